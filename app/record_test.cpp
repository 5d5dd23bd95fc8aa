/*
 * Exercises the record commands through the app harness. Most tests run against FakeRecorder,
 * scripted and counted through a shared RecorderScript; others use the device recorder on a fake
 * sound host or on a test card. RecordHarness points the config at a temporary takes folder, a
 * fake clock and an opener that logs each open. Tests step the countdown with clock.advance and
 * check warnings, file names and statuses word for word. Tests that install a before-sync hook
 * remove it again, and first wait out earlier takes' syncs, because the hook and the pending
 * failures are shared across tests.
 */
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "app/harness_test.h"
#include "app/record.h"
#include "testing/envelopes.h"
#include "testing/fake_clock.h"

namespace app::test {
namespace {

using nlohmann::ordered_json;
using namespace std::chrono_literals;

// What the test scripts and reads of the fake recorder.
struct RecorderScript {
  std::uint32_t rate = 96000;
  std::uint16_t bits = 24;
  std::uint16_t channels = 2;
  bool writing = false;
  std::string path;
  std::optional<std::string> start_error;
  std::optional<std::string> stop_error;
  std::size_t bytes_on_stop = 1000;  // the file size when the take ends
  record::Stopped stopped;
  record::RecorderProgress progress = [] {
    record::RecorderProgress p;
    p.bytes = 44;  // a fresh recorder counts its header
    return p;
  }();
  std::optional<core::audio::Envelope> envelope;
  // discards counts discard calls, and dropped counts FakeRecorder destructions, that is, devices
  // closed.
  int discards = 0;
  int dropped = 0;
};

class FakeRecorder final : public record::Recorder {
 public:
  explicit FakeRecorder(std::shared_ptr<RecorderScript> s) : s_(std::move(s)) {}
  ~FakeRecorder() override { ++s_->dropped; }
  std::string device_name() const override { return "Fake Input"; }
  std::optional<std::string> note() const override { return std::nullopt; }
  std::optional<std::string> advice() const override { return "use hw"; }
  bool dither() const override { return false; }
  std::uint32_t rate() const override { return s_->rate; }
  std::uint16_t bits() const override { return s_->bits; }
  std::uint16_t channels() const override { return s_->channels; }
  bool writing() const override { return s_->writing; }
  core::Result<void, std::string> start(const std::string& path) override {
    if (s_->start_error) return core::fail(*s_->start_error);
    // Writes zeros of the header size that header_bytes expects for the bit depth, so a new take
    // holds only its header.
    std::ofstream(path, std::ios::binary) << std::string(s_->bits > 16 ? 68 : 44, '\0');
    s_->path = path;
    s_->writing = true;
    s_->progress.recording = true;
    return {};
  }
  core::Result<record::Stopped, std::string> stop() override {
    s_->writing = false;
    // The file is resized before the error is checked, so a failed stop still leaves bytes_on_stop
    // bytes for the keep-or-delete check.
    std::filesystem::resize_file(s_->path, s_->bytes_on_stop);
    if (s_->stop_error) return core::fail(*s_->stop_error);
    auto st = s_->stopped;
    st.path = s_->path;
    return st;
  }
  core::Result<void, std::string> discard() override {
    ++s_->discards;
    // The file is deleted only while a take runs.
    if (s_->writing) std::filesystem::remove(s_->path);
    s_->writing = false;
    return {};
  }
  record::RecorderProgress progress() override { return s_->progress; }
  // Two channels: one peaking at -12.5 dB, the other at -120 dB and marked clipped.
  record::RecorderMeter meter() override { return {{-12.5f, -120.0f}, {false, true}}; }
  std::optional<core::audio::Envelope> envelope() override { return s_->envelope; }

 private:
  std::shared_ptr<RecorderScript> s_;
};

// Opens arrive on the workers of overlapping record_ready commands at once.
struct Opens {
  std::mutex mutex;
  // Holds each call's device key, rate and bits, appended under the mutex.
  std::vector<std::tuple<std::optional<std::string>, std::uint32_t, std::uint16_t>> calls;
};

core::release::Release release_ab(std::string artist = "B", std::string title = "A") {
  core::release::Release r;
  r.id = 9;
  r.artist = std::move(artist);
  r.title = std::move(title);
  // One track, "A1", of 20 s, which ready lists as side A with one track.
  r.tracks.push_back({"A1", "One", std::nullopt, 20, core::release::DurationSource::Discogs, {}, std::nullopt});
  return r;
}

// A harness whose recordings go to a temporary folder through a fake recorder.
struct RecordHarness {
  RecordHarness() {
    ::setenv("XDG_CONFIG_HOME", h.dir.file("xdg").c_str(), 1);
    std::filesystem::create_directories(h.dir.file("takes"));
    auto app = h.lock();
    app->config.record_dir_path = h.dir.file("takes");
    app->release = release_ab();
    app->clock = &clock;
    auto script = this->script;
    auto opens = this->opens;
    app->recorder_opener = std::make_shared<const record::RecorderOpener>(
        [script, opens](const std::optional<std::string>& key, std::uint32_t rate, std::uint16_t bits)
            -> core::Result<std::unique_ptr<record::Recorder>, std::string> {
          {
            std::lock_guard lock(opens->mutex);
            opens->calls.emplace_back(key, rate, bits);
          }
          // Each open makes a new FakeRecorder over the same script, so the counts add up across
          // opens.
          return std::unique_ptr<record::Recorder>(std::make_unique<FakeRecorder>(script));
        });
  }
  ~RecordHarness() { ::unsetenv("XDG_CONFIG_HOME"); }

  Harness h;
  testing_support::FakeClock clock;
  std::shared_ptr<RecorderScript> script = std::make_shared<RecorderScript>();
  std::shared_ptr<Opens> opens = std::make_shared<Opens>();
};

TEST(Record, CommandsWithoutADeviceAskToGetReady) {
  Harness h;
  // Every command that needs a device refuses without one. record_close alone succeeds, and
  // record_ready first asks for a release.
  for (const char* cmd : {"record_start", "record_status", "record_keep", "record_stop", "record_discard"}) {
    EXPECT_EQ(error_of(h.run(cmd)), "get ready to record first") << cmd;
  }
  EXPECT_EQ(error_of(h.run("record_waveform", {{"columns", 4}})), "get ready to record first");
  EXPECT_EQ(error_of(h.run("record_hold", {{"held", true}})), "get ready to record first");
  EXPECT_TRUE(value_of(h.run("record_close")).is_null());
  EXPECT_EQ(error_of(h.run("record_ready")), "find the release first");
}

TEST(Record, ReadyChecksTheFolderAndTheReleaseBeforeTheDevice) {
  RecordHarness r;
  {
    auto app = r.h.lock();
    // The checks come in order: a missing folder, then no folder at all, then a release with no
    // tracks, and none of them reaches the opener.
    app->config.record_dir_path = r.h.dir.file("gone");
  }
  EXPECT_EQ(error_of(r.h.run("record_ready")),
            "the recordings folder " + r.h.dir.file("gone") + " doesn't exist: choose another in Settings");
  {
    auto app = r.h.lock();
    app->config.record_dir_path.reset();
    app->config.output_dir.reset();
  }
  ::setenv("HOME", r.h.dir.path().c_str(), 1);
  EXPECT_EQ(error_of(r.h.run("record_ready")),
            "there's no folder to record to: choose a recordings folder in Settings");
  {
    auto app = r.h.lock();
    app->config.record_dir_path = r.h.dir.file("takes");
    app->release->tracks.clear();
  }
  EXPECT_EQ(error_of(r.h.run("record_ready")),
            "this release lists no tracks on Discogs, so there's nothing to follow: pick another release");
  EXPECT_TRUE(r.opens->calls.empty());
}

TEST(Record, ReadyOpensTheConfiguredDeviceAndDescribesTheTake) {
  RecordHarness r;
  {
    auto app = r.h.lock();
    // A blank device name reaches the opener as no key, and the unset rate and bits arrive as
    // 96000 and 24.
    app->config.input_device_name = "  ";
  }
  auto v = value_of(r.h.run("record_ready"));
  EXPECT_TRUE(same_shape(golden("ready.json"), v));
  ASSERT_EQ(r.opens->calls.size(), 1u);
  EXPECT_EQ(r.opens->calls[0], std::make_tuple(std::optional<std::string>(), 96000u, std::uint16_t{24}));
  EXPECT_EQ(v["device"], "Fake Input");
  EXPECT_EQ(v["format"].dump(), R"({"rate":96000,"bits":24,"channels":2})");
  EXPECT_TRUE(v["note"].is_null());
  EXPECT_EQ(v["path"], r.h.dir.file("takes") + "/B - A.wav");
  // 4293918719 / 576000 bytes a second gives 7454.72 s; at 44.1 kHz stereo 16-bit, dividing by
  // 176400 gives 24341.94 s.
  EXPECT_NEAR(v["max_secs"].get<double>(), 7454.72, 0.005);
  EXPECT_EQ(v["sides"].dump(), R"([{"name":"A","tracks":1,"expected_secs":20.0}])");
  EXPECT_NEAR(record::max_secs(44100, 2, 16), 24341.94, 0.005);
}

TEST(Record, ChoosingFilesClosesAnIdleDevice) {
  RecordHarness r;
  value_of(r.h.run("record_ready"));
  // Choosing files closes the idle device and clears the release.
  value_of(r.h.run("set_files", {{"paths", {"x.wav"}}}));
  EXPECT_EQ(r.script->dropped, 1);
  auto app = r.h.lock();
  EXPECT_FALSE(app->recording);
  EXPECT_FALSE(app->release);
}

TEST(Record, TakeNamesNeverOverwrite) {
  testing_support::TempDir dir;
  auto r = release_ab();
  EXPECT_EQ(record::file_for(dir.path(), r), dir.path() + "/B - A.wav");
  dir.write("B - A.wav", "");
  // Each name already taken moves the next take up by one number.
  EXPECT_EQ(record::file_for(dir.path(), r), dir.path() + "/B - A (2).wav");
  dir.write("B - A (2).wav", "");
  EXPECT_EQ(record::file_for(dir.path(), r), dir.path() + "/B - A (3).wav");
  EXPECT_EQ(record::file_for(dir.path(), release_ab("AC/DC", "x")), dir.path() + "/AC_DC - x.wav");
}

TEST(Record, TheLaterOfTwoQuickOpensWins) {
  RecordHarness r;
  // Holding the runtime lets both opens get under way before either worker runs.
  r.h.runtime.hold();
  Outcome first, second;
  bool first_done = false, second_done = false;
  r.h.start("record_ready", ordered_json::object(), first, first_done);
  r.h.start("record_ready", ordered_json::object(), second, second_done);
  r.h.runtime.release();
  r.h.drain_until(first_done);
  r.h.drain_until(second_done);
  EXPECT_EQ(error_of(first), "superseded by a later open");
  EXPECT_EQ(value_of(second)["device"], "Fake Input");
  // The superseded open's recorder is the one dropped; the newer one stays in App.
  EXPECT_EQ(r.script->dropped, 1);
  auto app = r.h.lock();
  EXPECT_TRUE(app->recording);
  EXPECT_EQ(app->open_generation, 2u);
}

TEST(Record, StopMakesTheTakeTheOneFileWithItsWarningsInOrder) {
  RecordHarness r;
  value_of(r.h.run("record_ready"));
  EXPECT_TRUE(value_of(r.h.run("record_start")).is_null());
  // While a take is being written, choosing files is refused, closing leaves the take running, and
  // a new ready is refused.
  EXPECT_EQ(error_of(r.h.run("set_files", {{"paths", {"x.wav"}}})), "stop the recording first");
  EXPECT_TRUE(value_of(r.h.run("record_close")).is_null());
  EXPECT_EQ(error_of(r.h.run("record_ready")), "already recording");
  auto& s = r.script->stopped;
  // Failure and full are both set, yet only the failure is told. 480000 frames read 0:05, 4800
  // frames read 0.05 s, and the two glitches are counted because no gap is kept.
  s.failure = "the input device stopped: gone";
  s.full = true;
  s.clipped_samples = 1;
  s.first_clip = 480000;
  s.dropped_frames = 4800;
  s.xruns = 2;
  s.rerouted = true;
  auto v = value_of(r.h.run("record_stop"));
  std::string take = r.h.dir.file("takes") + "/B - A.wav";
  EXPECT_EQ(v["files"][0]["path"], take);
  auto app = r.h.lock();
  // The take becomes the only file, the release stays, and the device is gone.
  EXPECT_EQ(app->files, std::vector<std::string>{take});
  ASSERT_TRUE(app->release);
  EXPECT_EQ(app->release->id, 9u);
  EXPECT_FALSE(app->recording);
  EXPECT_EQ(app->pending_notes,
            (std::vector<std::string>{
                "the input device stopped: gone; the recording stopped there, and what was recorded is kept",
                "1 sample clipped on the way in, the first at 0:05; for the cleanest sound, lower the input gain and record again",
                "the recording is missing 0.05 s of audio the computer couldn't keep up with; listen through it",
                "the input device glitched 2 times and lost some audio; listen through it",
                "the system's default input changed during the recording; choose the input in Settings so it can't"}));
}

TEST(Record, AFullTakeNamesItsLength) {
  RecordHarness r;
  value_of(r.h.run("record_ready"));
  value_of(r.h.run("record_start"));
  r.script->stopped.full = true;
  r.script->stopped.clipped_samples = 3;
  // A first clip at frame 0 still gives a clip warning.
  r.script->stopped.first_clip = 0;
  value_of(r.h.run("record_stop"));
  auto app = r.h.lock();
  ASSERT_EQ(app->pending_notes.size(), 2u);
  // 7454 s at 96 kHz stereo 24-bit read as 2:04:14.
  EXPECT_EQ(app->pending_notes[0], "the recording stopped at the largest size a WAV file can hold (2:04:14)");
  EXPECT_EQ(app->pending_notes[1].rfind("3 samples clipped", 0), 0u);
}

TEST(Record, LostStretchesAreToldByLengthPlaceAndCause) {
  RecordHarness r;
  value_of(r.h.run("record_ready"));
  value_of(r.h.run("record_start"));
  // 4 s lost at 0:03 because the reader was late, 50 ms dropped by the writer's queue
  auto& p = r.script->progress;
  p.dropped_frames = 4800;
  p.lost_frames = 384000;
  p.xruns = 1;
  p.gaps = {{288000, 384000, true}};
  auto v = value_of(r.h.run("record_status"));
  // (4800 + 384000) / 96000 = 4.05 s.
  EXPECT_EQ(v["overrun_secs"], 4.05);
  EXPECT_EQ(v["missing"], ordered_json::array({"4.0 s missing at 0:03: the computer fell behind"}));
  auto& s = r.script->stopped;
  // Two glitches but two kept gaps: no glitch count is told, and with no stretches counted there
  // is no more-stretches line.
  s.xruns = 2;
  s.lost_frames = 384000 + 9600;
  // Frame 5760000 / 96000 = 60 s, which reads 1:00, and 9600 frames read 0.1 s.
  s.gaps = {{288000, 384000, true}, {5760000, 9600, false}};
  value_of(r.h.run("record_stop"));
  auto app = r.h.lock();
  EXPECT_EQ(app->pending_notes,
            (std::vector<std::string>{
                "4.0 s missing at 0:03: the computer fell behind; listen there, and record that side again if it is spoiled",
                "0.1 s missing at 1:00: the input device dropped it; listen there, and record that side again if it is spoiled"}));
}

TEST(Record, ASilentDeviceIsToldWhileItLastsAndStretchesPastTheKeptOnesAreCountedInAll) {
  RecordHarness r;
  value_of(r.h.run("record_ready"));
  value_of(r.h.run("record_start"));
  auto& p = r.script->progress;
  // 900 ms stays under the stall threshold, 3999 ms truncates to 3 s, and a reported failure hides
  // the silence even at 9800 ms.
  struct Case {
    std::uint64_t silence_ms;
    bool failed;
    ordered_json want;
  } cases[] = {{0, false, nullptr},
               {900, false, nullptr},
               {1000, false, "no sound from the input device for 1 s"},
               {3999, false, "no sound from the input device for 3 s"},
               {9800, false, "no sound from the input device for 9 s"},
               {9800, true, nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.silence_ms);
    p.silence_ms = c.silence_ms;
    p.failure = c.failed ? std::optional<std::string>(player::recorder::kStalledText) : std::nullopt;
    EXPECT_EQ(value_of(r.h.run("record_status"))["silence"], c.want);
  }
  p.silence_ms = 0;
  p.failure.reset();
  // 18 stretches lost 73.2 s in all; the first 16 are kept with their place
  p.stretches = 18;
  // 7027200 / 96000 = 73.2 s over all 18 stretches.
  p.lost_frames = 7027200;
  p.gaps.clear();
  // Sixteen gaps of 4 s, one each minute from 1:00 to 16:00.
  for (std::uint64_t i = 0; i < 16; ++i) p.gaps.push_back({96000 * 60 * (i + 1), 384000, true});
  auto v = value_of(r.h.run("record_status"));
  ASSERT_EQ(v["missing"].size(), 17u);
  EXPECT_EQ(v["missing"][15], "4.0 s missing at 16:00: the computer fell behind");
  EXPECT_EQ(v["missing"][16], "and 2 more stretches, 73.2 s in all");
  p.stretches = 17;
  EXPECT_EQ(value_of(r.h.run("record_status"))["missing"][16], "and 1 more stretch, 73.2 s in all");
  p.stretches = 16;
  // With as many stretches as kept gaps, no more-stretches line is added.
  EXPECT_EQ(value_of(r.h.run("record_status"))["missing"].size(), 16u);
  auto& s = r.script->stopped;
  s.stretches = 18;
  s.lost_frames = p.lost_frames;
  s.gaps = p.gaps;
  value_of(r.h.run("record_stop"));
  auto app = r.h.lock();
  ASSERT_EQ(app->pending_notes.size(), 17u);
  // At stop, the same line ends with its advice, after the sixteen gap warnings.
  EXPECT_EQ(app->pending_notes.back(), "and 2 more stretches, 73.2 s in all; listen through the take");
}

TEST(Record, AFailedStopKeepsTheTakeOnlyWithAFrameBeyondItsHeader) {
  struct Case {
    std::uint16_t bits;
    std::size_t size;
    bool kept;
  } cases[] = {{24, 68, false}, {24, 60, false}, {24, 69, true}, {16, 44, false}, {16, 45, true}};
  for (const auto& c : cases) {
    RecordHarness r;
    r.script->bits = c.bits;
    r.script->stop_error = "couldn't write the recording: disk full";
    r.script->bytes_on_stop = c.size;
    value_of(r.h.run("record_ready"));
    value_of(r.h.run("record_start"));
    std::string take = r.script->path;
    auto o = r.h.run("record_stop");
    if (c.kept) {
      EXPECT_EQ(value_of(o)["files"][0]["path"], take);
      auto app = r.h.lock();
      EXPECT_EQ(app->pending_notes, std::vector<std::string>{
                                        "couldn't write the recording: disk full; what was written up to then is kept, listen to its end"});
    } else {
      EXPECT_EQ(error_of(o), "couldn't write the recording: disk full") << c.bits << " " << c.size;
      EXPECT_FALSE(std::filesystem::exists(take)) << c.bits << " " << c.size;
    }
    auto app = r.h.lock();
    // Whether the take is kept or not, the device is closed.
    EXPECT_FALSE(app->recording);
  }
}

TEST(Record, DiscardDeletesTheTakeAndClosesTheDevice) {
  RecordHarness r;
  value_of(r.h.run("record_ready"));
  value_of(r.h.run("record_start"));
  std::string take = r.script->path;
  // Discard answers null, deletes the file and closes the device, so the next discard finds no
  // device.
  EXPECT_TRUE(value_of(r.h.run("record_discard")).is_null());
  EXPECT_FALSE(std::filesystem::exists(take));
  EXPECT_EQ(r.script->dropped, 1);
  EXPECT_EQ(error_of(r.h.run("record_discard")), "get ready to record first");
}

TEST(Record, StatusBeforeATakeAndTheEmptyPicture) {
  RecordHarness r;
  value_of(r.h.run("record_ready"));
  // Before start the recorder isn't writing, so live, countdown and the other optional fields are
  // null, and bytes counts only the header.
  auto v = value_of(r.h.run("record_status"));
  EXPECT_TRUE(same_shape(golden("status_idle.json"), v));
  EXPECT_EQ(v.dump(),
            R"({"recording":false,"secs":0.0,"bytes":44,"overrun_secs":0.0,"dropouts":0,"missing":[],"clipped_samples":0,)"
            R"("meter":{"peak_db":[-12.5,-120.0],"clipped":[false,true]},"live":null,"countdown":null,"must_stop":null,)"
            R"("silence":null,"notice":null})");
  // Zero columns draw one column, and 100000 columns are capped at 8192. The reply sizes asserted
  // are 4 + 9 × columns: 13 bytes for one column and 73732 bytes for 8192.
  auto pic = r.h.run("record_waveform", {{"columns", 0}});
  EXPECT_EQ(pic.reply.bytes, (std::vector<std::uint8_t>{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4}));
  EXPECT_EQ(r.h.run("record_waveform", {{"columns", 100000}}).reply.bytes.size(), 73732u);
  EXPECT_TRUE(value_of(r.h.run("record_close")).is_null());
  auto app = r.h.lock();
  EXPECT_FALSE(app->recording);
}

// Starts a take of 52 s whose side has ended (2 s of silence, 20 s of music, 30 s of silence)
// and answers its envelope.
core::audio::Envelope start_a_take_whose_side_ended(RecordHarness& r) {
  value_of(r.h.run("record_ready"));
  value_of(r.h.run("record_start"));
  auto ended = testing_support::EnvelopeBuilder().of(2, -120).jitter(20, -15, 3, 7).of(30, -120).build();
  r.script->envelope = ended;
  // 52 s of frames at the fake recorder's 96000 Hz.
  r.script->progress.frames = 52 * 96000;
  return ended;
}

TEST(Record, CountdownAfterTheLastSideFollowsThePolls) {
  RecordHarness r;
  start_a_take_whose_side_ended(r);
  // With both set, must_stop tells only the failure.
  r.script->progress.failure = "the input device stopped: unplugged";
  r.script->progress.full = true;
  auto countdown_at = [&r](std::chrono::milliseconds after) {
    r.clock.advance(after);
    return value_of(r.h.run("record_status"));
  };
  auto first = countdown_at(0ms);
  ASSERT_FALSE(first["live"].is_null()) << first.dump();
  EXPECT_TRUE(same_shape(golden("status_recording.json"), first));
  ASSERT_EQ(first["live"]["finished"], true) << first["live"].dump();
  EXPECT_EQ(first["countdown"], 5);
  EXPECT_EQ(first["must_stop"], "the input device stopped: unplugged; what was recorded is kept");
  // The time left rounds up: 4.5 s shows 5, 4 s shows 4, 0.8 s shows 1, and from 5 s on it shows
  // 0.
  EXPECT_EQ(countdown_at(500ms)["countdown"], 5);
  EXPECT_EQ(countdown_at(500ms)["countdown"], 4);
  EXPECT_EQ(countdown_at(3200ms)["countdown"], 1);
  EXPECT_EQ(countdown_at(800ms)["countdown"], 0);
  EXPECT_EQ(countdown_at(1000ms)["countdown"], 0);

  // Keep lands while the countdown runs and hides it; neither a hold nor its release brings it
  // back.
  value_of(r.h.run("record_keep"));
  EXPECT_TRUE(countdown_at(100ms)["countdown"].is_null());
  value_of(r.h.run("record_hold", {{"held", true}}));
  EXPECT_TRUE(countdown_at(100ms)["countdown"].is_null());
  value_of(r.h.run("record_hold", {{"held", false}}));
  // keep is still set: only a view that is no longer finished clears it.
  EXPECT_TRUE(countdown_at(100ms)["countdown"].is_null());

  auto pic = r.h.run("record_waveform", {{"columns", 10}});
  // Ten columns give 4 + 10 × 9 = 94 bytes.
  ASSERT_EQ(pic.reply.bytes.size(), 94u);
}

TEST(Record, TheCountdownStandsStillWhileTheDiscardQuestionIsOpen) {
  RecordHarness r;
  const auto ended = start_a_take_whose_side_ended(r);
  auto countdown_at = [&r](std::chrono::milliseconds after) {
    r.clock.advance(after);
    return value_of(r.h.run("record_status"))["countdown"];
  };
  EXPECT_EQ(countdown_at(0ms), 5);
  // 2.2 s gone leaves 2.8 s, which shows as 3.
  EXPECT_EQ(countdown_at(2200ms), 3);
  // the question is shown: no countdown runs, however long the user takes, and no stop comes
  value_of(r.h.run("record_hold", {{"held", true}}));
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(countdown_at(1000ms).is_null());
  // answered: the countdown goes on with the time it had
  value_of(r.h.run("record_hold", {{"held", false}}));
  // The 2.2 s run before the hold are kept, so one more second leaves 1.8 s, shown as 2, and 1.8 s
  // after that it reaches 0.
  EXPECT_EQ(countdown_at(0ms), 3);
  EXPECT_EQ(countdown_at(1000ms), 2);
  EXPECT_EQ(countdown_at(1800ms), 0);
  // a question opened before the end: the countdown begins in full once it is answered
  value_of(r.h.run("record_keep"));
  // Without the trailing silence the view is unfinished, which clears keep and the held time; each
  // 300 ms step outlasts the 200 ms cache.
  r.script->envelope = testing_support::EnvelopeBuilder().of(2, -120).jitter(20, -15, 3, 7).build();
  EXPECT_TRUE(countdown_at(300ms).is_null());
  value_of(r.h.run("record_hold", {{"held", true}}));
  r.script->envelope = ended;
  EXPECT_TRUE(countdown_at(300ms).is_null());
  value_of(r.h.run("record_hold", {{"held", false}}));
  // The hold began with no countdown running, so its release restores nothing, and the next poll
  // starts a full five seconds.
  EXPECT_EQ(countdown_at(300ms), 5);
}

TEST(LiveDto, WindowOfASideWithoutListedLength) {
  core::live::LiveView view;
  view.sides.resize(1);
  view.sides[0].name = "A";
  view.current = 0;
  // No start, no listing, nothing recorded, at 100 Hz: the window runs from 0 to 1236 s, that is
  // 123600 frames.
  auto j = record::live_dto(view, 100, 0);
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["view_from"], 0);
  EXPECT_EQ((*j)["view_to"], 123600);

  view.sides[0].listed = 1200;
  view.sides[0].start = 3.0;
  view.recorded = 600;
  // With a start of 3 s and 1200 s listed, the end is max(600 + 12, 3 + 1236) = 1239 s; with 1300
  // s recorded it becomes 1312 s.
  j = record::live_dto(view, 96000, 0);
  EXPECT_EQ((*j)["view_from"], 0);
  EXPECT_EQ((*j)["view_to"], 1239u * 96000);
  view.recorded = 1300;
  j = record::live_dto(view, 96000, 0);
  EXPECT_EQ((*j)["view_to"], 1312u * 96000);

  view.sides.push_back(view.sides[0]);
  view.sides[0].end = 1300.0;
  view.sides[1].name = "B";
  view.sides[1].start.reset();
  view.current = 1;
  view.waiting = true;
  // Side B has no start, so the window is anchored at A's end: 1300 − 24 = 1276 s.
  j = record::live_dto(view, 96000, 0);
  EXPECT_EQ((*j)["flip_from"], "A");
  EXPECT_TRUE((*j)["side"]["start"].is_null());
  EXPECT_EQ((*j)["view_from"], static_cast<std::uint64_t>(1276) * 96000);
  view.current = 2;
  // A current side past the last gives no record.
  EXPECT_FALSE(record::live_dto(view, 96000, 0));
}

}  // namespace
}  // namespace app::test

namespace app::test {
namespace {

TEST(Record, AWorkerThatThrowsIsAnsweredAndLeavesNoRecording) {
  RecordHarness r;
  {
    auto app = r.h.lock();
    app->recorder_opener = std::make_shared<const record::RecorderOpener>(
        [](const std::optional<std::string>&, std::uint32_t, std::uint16_t)
            -> core::Result<std::unique_ptr<record::Recorder>, std::string> {
          throw std::runtime_error("device layer exploded");
        });
  }
  // The runtime turns the worker's exception into an error answer. The generation was already
  // raised before the worker ran.
  EXPECT_EQ(error_of(r.h.run("record_ready")), "the step stopped unexpectedly: device layer exploded");
  auto app = r.h.lock();
  EXPECT_FALSE(app->recording);
  EXPECT_EQ(app->open_generation, 1u);
}

}  // namespace
}  // namespace app::test

#include <future>
#include <thread>

#include "core/audio/audio.h"
#include "player/alsa/alsa.h"
#include "player/wav_writer.h"
#include "testing/fake_sound.h"
#include "testing/test_card.h"

namespace app::test {
namespace {

// A stereo USB input on `host`, its default, which the app records from at 48 kHz, 16-bit.
std::shared_ptr<testing_support::FakeDevice> usb_input(RecordHarness& r,
                                                       const std::shared_ptr<testing_support::FakeHost>& host) {
  auto device = host->add("USB Audio", "hw:CARD=USB,DEV=0");
  // One input range: two channels, 44.1 to 96 kHz, 32-bit integer samples.
  device->inputs = std::vector<player::ConfigRange>{{2, 44100, 96000, player::SampleFormat::I32, std::nullopt}};
  host->set_default_input(device);
  auto app = r.h.lock();
  // The real host opener over the fake host, recording at 48 kHz and 16 bits rather than the
  // defaults.
  app->recorder_opener = std::make_shared<const record::RecorderOpener>(record::host_opener(host));
  app->config.record_rate = 48000;
  app->config.record_bits = 16;
  return device;
}

// A second of the USB input's audio (at 48 kHz, in ten blocks), once its stream runs.
void push_a_second(testing_support::FakeDevice& device) {
  // Ten blocks of 4800 stereo frames make 48000 frames, one second at 48 kHz.
  std::vector<std::int32_t> block(2 * 4800, 1 << 24);
  for (int i = 0; i < 10; ++i) device.wait_stream()->push(std::span<const std::int32_t>(block));
}

TEST(Record, ATakeThroughTheDeviceRecorderOnTheFakeHost) {
  RecordHarness r;
  auto host = std::make_shared<testing_support::FakeHost>();
  auto device = usb_input(r, host);
  auto ready = value_of(r.h.run("record_ready"));
  EXPECT_EQ(ready["device"], "USB Audio");
  EXPECT_EQ(ready["format"].dump(), R"({"rate":48000,"bits":16,"channels":2})");
  EXPECT_TRUE(value_of(r.h.run("record_start")).is_null());
  push_a_second(*device);
  auto status = value_of(r.h.run("record_status"));
  EXPECT_EQ(status["recording"], true);
  auto files = value_of(r.h.run("record_stop"));
  std::string take = r.h.dir.file("takes") + "/B - A.wav";
  EXPECT_EQ(files["files"][0]["path"], take);
  // 44 header bytes plus 48000 frames × 2 channels × 2 bytes.
  EXPECT_EQ(files["files"][0]["size"], 44 + 48000 * 2 * 2);
  auto app = r.h.lock();
  EXPECT_FALSE(app->recording);
  EXPECT_TRUE(app->pending_notes.empty());
  // the device closes in the background
  for (int i = 0; i < 500 && !device->streams().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Up to 500 polls, 10 ms apart, give the close 5 s.
  EXPECT_TRUE(device->streams().empty());
}

TEST(Record, TheStopAnswersWhileTheTakesSyncIsHeldUpAndTheTakeReadsWhole) {
  using Clock = std::chrono::steady_clock;
  RecordHarness r;
  auto host = std::make_shared<testing_support::FakeHost>();
  auto device = usb_input(r, host);
  // a disk under load, a USB stick, a network share: the take's sync takes its time
  struct Sync {
    std::promise<void> reached;
    std::promise<void> let_go;
  };
  auto sync = std::make_shared<Sync>();
  std::shared_future<void> gate = sync->let_go.get_future().share();
  auto reached = sync->reached.get_future();
  // The hook signals that the sync began, blocks until let go, and returns 0 as a successful sync.
  player::recorder::set_before_sync([sync, gate] {
    sync->reached.set_value();
    gate.wait_for(std::chrono::seconds(20));
    return 0;
  });
  value_of(r.h.run("record_ready"));
  EXPECT_TRUE(value_of(r.h.run("record_start")).is_null());
  push_a_second(*device);
  const auto asked = Clock::now();
  auto files = value_of(r.h.run("record_stop"));
  // The stop answers while the sync is still blocked.
  EXPECT_LT(Clock::now() - asked, std::chrono::seconds(5)) << "the answer waited for the sync";
  EXPECT_EQ(reached.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  // while the sync is still held, the take reads whole, as its loading will read it
  const std::string take = r.h.dir.file("takes") + "/B - A.wav";
  EXPECT_EQ(files["files"][0]["size"], 44 + 48000 * 2 * 2);
  auto reader = core::audio::open(take);
  ASSERT_TRUE(reader) << reader.error().message();
  // One second at 48 kHz, readable as 48000 frames before the sync finishes.
  EXPECT_EQ((*reader)->info().frames, 48000u);
  sync->let_go.set_value();
  // The hook is removed so that later takes sync normally.
  player::recorder::set_before_sync(nullptr);
}

// Waits for the takes of earlier tests still being forced to disk and forgets their failures, so
// that none meets this test's failing volume.
bool earlier_takes_synced() {
  // Waits up to 30 s for pending syncs, then takes their failures and throws them away.
  if (!player::recorder::wait_for_syncs(std::chrono::steady_clock::now() + std::chrono::seconds(30))) return false;
  (void)player::recorder::take_sync_failures();
  return true;
}

// Records one second from `device` and stops; answers the take's path.
std::string record_a_second(RecordHarness& r, testing_support::FakeDevice& device) {
  value_of(r.h.run("record_ready"));
  value_of(r.h.run("record_start"));
  push_a_second(device);
  value_of(r.h.run("record_stop"));
  return r.h.dir.file("takes") + "/B - A.wav";
}

TEST(Record, ATakesFailedSyncIsToldByTheNextStatusAndTheExitWaitsForIt) {
  RecordHarness r;
  auto host = std::make_shared<testing_support::FakeHost>();
  auto device = usb_input(r, host);
  ASSERT_TRUE(earlier_takes_synced());
  // a network volume that reports its failure only when the take is forced to it, later
  auto let_go = std::make_shared<std::promise<void>>();
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::shared_future<void> gate = let_go->get_future().share();
  // This hook waits for let_go and then reports EIO as the sync's result.
  player::recorder::set_before_sync([gate, done] {
    gate.wait_for(std::chrono::seconds(20));
    done->store(true);
    return EIO;
  });
  const std::string take = record_a_second(r, *device);
  // the program ends now: its end waits for the sync, which ends a moment later
  std::thread later([let_go] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    let_go->set_value();
  });
  r.h.shared->shutdown();
  // shutdown has to block until the sync ends, about 300 ms later.
  EXPECT_TRUE(done->load()) << "the program's end did not wait for the take's sync";
  later.join();
  EXPECT_TRUE(player::recorder::wait_for_syncs(std::chrono::steady_clock::now() + std::chrono::seconds(20)));
  player::recorder::set_before_sync(nullptr);
  // the next status says so, once
  value_of(r.h.run("record_ready"));
  auto status = value_of(r.h.run("record_status"));
  // The failure is told with the take's path and the OS error, and only once.
  EXPECT_EQ(status["notice"], "couldn't save the recording " + take + " to disk: Input/output error (os error 5)");
  EXPECT_TRUE(value_of(r.h.run("record_status"))["notice"].is_null());
  value_of(r.h.run("record_close"));
}

TEST(Record, ATakesSyncThatFailsAfterItsAnalysisIsToldOnTheReviewOrTheWriteThatFollows) {
  for (const bool writes : {false, true}) {
    SCOPED_TRACE(writes ? "accepted and written" : "reviewed");
    RecordHarness r;
    auto host = std::make_shared<testing_support::FakeHost>();
    auto device = usb_input(r, host);
    ASSERT_TRUE(earlier_takes_synced());
    // a disk that reports its failure only when the take is forced to it, after the analysis
    struct Gate {
      std::promise<void> let_go;
      std::shared_future<void> open;
      Gate() : open(let_go.get_future().share()) {}
    };
    auto gate = std::make_shared<Gate>();
    player::recorder::set_before_sync([gate] {
      gate->open.wait_for(std::chrono::seconds(20));
      return EIO;
    });
    const std::string take = record_a_second(r, *device);
    value_of(r.h.run("load_recordings", {{"progress", {{"channel", 1}}}}));
    auto analysis = value_of(r.h.run("analyze", {{"fresh", false}}));
    const std::string told = "couldn't save the recording " + take + " to disk: Input/output error (os error 5)";
    // At analysis time the sync is still blocked, so no note can tell its failure.
    for (const auto& note : analysis["notes"]) EXPECT_NE(note, told);
    gate->let_go.set_value();
    ASSERT_TRUE(player::recorder::wait_for_syncs(std::chrono::steady_clock::now() + std::chrono::seconds(20)));
    player::recorder::set_before_sync(nullptr);
    if (!writes) {
      // the review's next answer tells it, once
      auto view = value_of(r.h.run("review_apply", {{"action", {{"kind", "zoom_in"}}}}));
      EXPECT_EQ(view["message"], told);
      EXPECT_TRUE(value_of(r.h.run("review_apply", {{"action", {{"kind", "zoom_out"}}}}))["message"].is_null());
      continue;
    }
    // accepted at once: the write's summary tells it among its warnings
    EXPECT_EQ(value_of(r.h.run("review_apply", {{"action", {{"kind", "accept"}}}}))["outcome"], "write");
    auto summary = value_of(r.h.run(
        "write_tracks", {{"options",
                          {{"flac", true}, {"normalize", false}, {"true_peak", false}, {"to_24_bit", false},
                           {"out_dir", r.h.dir.file("out")}, {"overwrite", false}}},
                         {"progress", {{"channel", 1}}}}));
    ASSERT_FALSE(summary["warnings"].empty());
    EXPECT_EQ(summary["warnings"].back(), told);
    // Once the summary has told it, no failure remains to be taken.
    EXPECT_TRUE(player::recorder::take_sync_failures().empty());
  }
}

TEST(Record, ATakeFromACardThatNeverDeliversIsRemovedAndNotChosen) {
  RecordHarness r;
  testing_support::TestCardHome home;
  // The test card is set to stall, so its stream never delivers audio.
  home.set("stall", true);
  {
    auto app = r.h.lock();
    app->recorder_opener =
        std::make_shared<const record::RecorderOpener>(record::host_opener(player::alsa::make_host()));
    app->config.input_device_name = "alsa:card";
    app->config.record_rate = 48000;
    app->config.record_bits = 16;
  }
  value_of(r.h.run("record_ready"));
  EXPECT_TRUE(value_of(r.h.run("record_start")).is_null());
  const std::string take = r.h.dir.file("takes") + "/B - A.wav";
  ASSERT_TRUE(std::filesystem::exists(take));
  ordered_json status;
  // Polls every 50 ms, for up to 30 s, until the status reports a must_stop.
  for (int i = 0; i < 600 && (status.empty() || status["must_stop"].is_null()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    status = value_of(r.h.run("record_status"));
  }
  ASSERT_EQ(status["must_stop"], "the input device stopped delivering audio; what was recorded is kept");
  EXPECT_EQ(status["secs"], 0.0);
  // The stop removes the header-only file and fails with kNothingRecordedText.
  EXPECT_EQ(error_of(r.h.run("record_stop")), record::kNothingRecordedText);
  EXPECT_FALSE(std::filesystem::exists(take));
  auto app = r.h.lock();
  EXPECT_TRUE(app->files.empty());
  EXPECT_FALSE(app->recording);
  EXPECT_TRUE(app->release) << "the found release stays for the next take";
}

TEST(Record, ADeviceThatHangsWhileClosingHoldsUpNeitherTheAnswerNorTheLock) {
  using Clock = std::chrono::steady_clock;
  RecordHarness r;
  auto host = std::make_shared<testing_support::FakeHost>();
  auto device = usb_input(r, host);
  std::promise<void> let_go;
  std::shared_future<void> gate = let_go.get_future().share();
  // The device's close blocks until let go, or for up to 20 s.
  device->on_close = [gate] { gate.wait_for(std::chrono::seconds(20)); };
  value_of(r.h.run("record_ready"));
  EXPECT_TRUE(value_of(r.h.run("record_start")).is_null());
  push_a_second(*device);
  const auto asked = Clock::now();
  auto files = value_of(r.h.run("record_stop"));
  EXPECT_LT(Clock::now() - asked, std::chrono::seconds(5)) << "the answer waited for the device";
  EXPECT_EQ(files["files"][0]["size"], 44 + 48000 * 2 * 2);
  {
    auto app = r.h.lock();  // not held by the close
    EXPECT_FALSE(app->recording);
  }
  // The device is still closing in the background after the answer.
  EXPECT_EQ(device->streams().size(), 1u) << "the device should still be closing";
  let_go.set_value();
  for (int i = 0; i < 500 && !device->streams().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(device->streams().empty());
}

}  // namespace
}  // namespace app::test

namespace app::test {
namespace {

TEST(Record, InputDevicesUnderThePagesKeys) {
  testing_support::FakeHost host;
  auto usb = host.add("USB Audio", "hw:CARD=USB,DEV=0");
  usb->inputs = std::vector<player::ConfigRange>{{2, 44100, 96000, player::SampleFormat::I32, std::nullopt}};
  host.set_default_input(usb);
  auto list = record::input_devices(host);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_TRUE(same_shape(golden("input_devices.json"), list));
  // The id is the device's name prefixed with "alsa:"; the four rates listed all lie within the
  // device's 44.1–96 kHz range.
  EXPECT_EQ(list[0]["id"], "alsa:hw:CARD=USB,DEV=0");
  EXPECT_EQ(list[0]["is_default"], true);
  EXPECT_EQ(list[0]["direct"], true);
  EXPECT_EQ(list[0]["rates"].dump(), "[44100,48000,88200,96000]");
}

TEST(Record, InputDevicesAnswerInTimeWhileADeviceHangs) {
  testing_support::FakeHost host;
  auto usb = host.add("USB Audio", "hw:CARD=USB,DEV=0");
  usb->inputs = std::vector<player::ConfigRange>{{2, 44100, 96000, player::SampleFormat::I32, std::nullopt}};
  auto server = host.add("Sound server", "pulse");
  server->inputs = usb->inputs;
  std::promise<void> let_go;
  std::shared_future<void> gate = let_go.get_future().share();
  // The sound server's config query blocks, yet the list answers within 2 s with only the USB
  // input.
  server->on_configs = [gate] { gate.wait_for(std::chrono::seconds(20)); };
  const auto asked = std::chrono::steady_clock::now();
  auto list = record::input_devices(host);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(2));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], "alsa:hw:CARD=USB,DEV=0");
  let_go.set_value();
}

}  // namespace
}  // namespace app::test
