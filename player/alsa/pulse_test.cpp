// Real, paced capture and playback through a PulseAudio server with a null sink.
#include <alsa/asoundlib.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>

#include <gtest/gtest.h>

#include "core/audio/audio.h"
#include "player/alsa/alsa.h"
#include "player/recorder.h"
#include "player/thread.h"
#include "testing/audio_bytes.h"
#include "testing/pulse_server.h"
#include "testing/stop_program.h"
#include "testing/temp_dir.h"

namespace {

using namespace player;
using testing_support::Child;
using testing_support::PulseServer;

// A stereo 1 kHz sine of amplitude `amp` at 48 kHz, as a float WAV.
std::string tone(const testing_support::TempDir& dir, const std::string& name, double secs, float amp) {
  const std::size_t frames = static_cast<std::size_t>(secs * 48000);
  std::vector<float> s(frames * 2);
  for (std::size_t i = 0; i < frames; ++i)
    s[2 * i] = s[2 * i + 1] = amp * static_cast<float>(std::sin(2 * M_PI * 1000.0 * i / 48000.0));
  return dir.write(name, testing_support::wav_float(s, 2, 48000));
}

// Amplitude of a sine on channel 0 from `from_secs` to `to_secs` after the first sample above 0.1
// (the sound server starts its streams with a delay of its own): the median over 10 ms windows
// of sqrt(2 x mean square), so that a gap a starved server may leave does not count.
double amplitude(const std::string& path, double from_secs, double to_secs) {
  auto r = core::audio::read_f32(path, 0, UINT64_MAX);
  EXPECT_TRUE(r) << r.error().message();
  if (!r) return 0;
  const auto rate = r->info.sample_rate;
  const std::size_t ch = r->info.channels;
  const std::size_t frames = r->samples.size() / ch;
  std::size_t onset = 0;
  while (onset < frames && std::fabs(r->samples[onset * ch]) <= 0.1f) ++onset;
  const std::size_t a = onset + static_cast<std::size_t>(from_secs * rate);
  const std::size_t b = std::min(onset + static_cast<std::size_t>(to_secs * rate), frames);
  EXPECT_LT(a, b) << path << " holds only " << frames << " frames";
  const std::size_t window = rate / 100;
  std::vector<double> amps;
  for (std::size_t w = a; w + window <= b; w += window) {
    double sum = 0;
    for (std::size_t i = w; i < w + window; ++i) sum += double(r->samples[i * ch]) * r->samples[i * ch];
    amps.push_back(std::sqrt(2 * sum / double(window)));
  }
  if (amps.empty()) return 0;
  std::nth_element(amps.begin(), amps.begin() + amps.size() / 2, amps.end());
  return amps[amps.size() / 2];
}

// Plays a moment of recording `silent` until the playhead moves past its start, that is until the
// device has played a frame of it, and stops. The null sink starts a new stream only after a
// second or so, later on a loaded machine, and the player rightly takes a stream silent that long
// for a stalled one (its playhead goes) and opens it again at the next play, as a user who presses
// play again would have it. False when the output never ran within `most`.
bool until_the_output_runs(player::thread::PlayerThread& t, std::size_t silent, std::chrono::seconds most) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + most;
  while (Clock::now() < deadline) {
    if (!t.play(silent, 0, 4800)) return false;
    // (a server with a long queue plays the first frame seconds after it was handed over)
    for (int i = 0; i < 300; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      const auto p = t.position();
      if (p && p->frame > 0) {
        t.stop();
        return true;
      }
      if (!p && i > 10) break;
    }
  }
  t.stop();
  return false;
}

TEST(Pulse, RecordsAPlayingToneAt192kHz24BitInRealTime) {
  PulseServer server;
  ASSERT_TRUE(server.running()) << "PulseAudio test server: " << server.error();
  snd_config_update_free_global();
  const auto file = tone(server.dir(), "tone.wav", 14, 0.5f);
  Child play({"paplay", file});
  ASSERT_TRUE(play.started()) << "couldn't start paplay";

  auto host = alsa::make_host();
  auto rec = recorder::Recorder::open(host, std::nullopt, 192000, 24);
  ASSERT_TRUE(rec) << rec.error();
  EXPECT_EQ((*rec)->rate(), 192000u);
  EXPECT_EQ((*rec)->note(), std::nullopt);
  EXPECT_TRUE((*rec)->advice());
  // The null sink starts a stream only after a second or two of its own, and a loaded machine may
  // hold it back for many more: wait for the tone (here, and for the first frames below) as long
  // as a test may.
  float heard = -120.0f;
  for (int i = 0; i < 600 && heard <= -10.0f; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    heard = (*rec)->meter().peak_db[0];
  }
  ASSERT_GT(heard, -10.0f) << "the tone never reached the capture";
  const auto path = server.dir().file("take.wav");
  ASSERT_TRUE((*rec)->start(path));
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(10));
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  auto stopped = (*rec)->stop();
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(stopped->dropped_frames, 0u);
  EXPECT_EQ(stopped->xruns, 0u);
  EXPECT_EQ(stopped->failure, std::nullopt);
  // paced: about as many frames as the wall clock allows, not a flood
  EXPECT_NEAR(double(stopped->frames) / 192000.0, wall, 0.5);
  EXPECT_NEAR(amplitude(path, 0.5, 8), 0.5, 0.01);
  auto reader = core::audio::open(path);
  ASSERT_TRUE(reader);
  EXPECT_EQ((*reader)->info().bits, 24);
  EXPECT_EQ((*reader)->info().sample_rate, 192000u);
}

TEST(Pulse, PlaysThroughTheDefaultOutput) {
  PulseServer server;
  ASSERT_TRUE(server.running()) << "PulseAudio test server: " << server.error();
  snd_config_update_free_global();
  const auto file = tone(server.dir(), "tone.wav", 6, 0.5f);
  const auto silence = tone(server.dir(), "silence.wav", 0.2, 0.0f);
  const auto captured = server.dir().file("captured.wav");
  Child record({"parecord", "--device=fake.monitor", "--file-format=wav", "--format=float32le",
                "--rate=48000", "--channels=2", captured});
  ASSERT_TRUE(record.started()) << "couldn't start parecord";
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  {
    player::thread::PlayerThread t(std::vector<std::string>{file, silence});
    // The player opens the output at once, while on a loaded machine the server is held up.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    server.hang();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    server.resume();
    ASSERT_TRUE(until_the_output_runs(t, 1, std::chrono::seconds(30))) << "the output never ran";
    ASSERT_TRUE(t.play(0, 0, 6 * 48000)) << "play failed";
    // On a loaded machine the null sink's thread may starve for over a second, which the player
    // rightly takes for a stalled device (the playhead goes): follow the playhead while it
    // shows and check that it only moves forward, no faster than real time.
    std::optional<std::pair<double, std::uint64_t>> first, last;
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 160; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      const double now = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      auto p = t.position();
      if (!p) {
        if (last) break;
        continue;
      }
      if (last) {
        ASSERT_GE(p->frame, last->second);
      }
      if (!first) first = std::pair(now, p->frame);
      last = std::pair(now, p->frame);
    }
    ASSERT_TRUE(first) << "the playhead never showed";
    EXPECT_GE(last->second - first->second, 24000u) << "the playhead hardly moved";
    EXPECT_GE(last->first - first->first + 0.2, double(last->second - first->second) / 48000);
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  record.stop();
  EXPECT_NEAR(amplitude(captured, 0.2, 0.7), 0.5, 0.01);
}

TEST(Pulse, APlayPressedWhileTheServerIsHeldUpIsHeardOnceItGoesOn) {
  // The output has taken nothing for over a second when the play comes, so the player opens it
  // again: the old one closes and the new one opens as the server goes on, and the server never
  // starts a stream opened at that moment. The one play is heard all the same, and its playhead
  // moves, no faster than real time.
  using Clock = std::chrono::steady_clock;
  PulseServer server;
  ASSERT_TRUE(server.running()) << "PulseAudio test server: " << server.error();
  snd_config_update_free_global();
  const auto file = tone(server.dir(), "tone.wav", 6, 0.5f);
  const auto captured = server.dir().file("captured.wav");
  Child record({"parecord", "--device=fake.monitor", "--file-format=wav", "--format=float32le",
                "--rate=48000", "--channels=2", captured});
  ASSERT_TRUE(record.started()) << "couldn't start parecord";
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  {
    player::thread::PlayerThread t(std::vector<std::string>{file});
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    server.hang();
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    // the play waits for the player, which waits for the server
    std::optional<Result<void, std::string>> played;
    std::thread press([&] { played = t.play(0, 0, 6 * 48000); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    server.resume();
    press.join();
    ASSERT_TRUE(played && *played) << "play failed";
    std::optional<std::pair<double, std::uint64_t>> first, last;
    const auto t0 = Clock::now();
    for (int i = 0; i < 200; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      const double now = std::chrono::duration<double>(Clock::now() - t0).count();
      auto p = t.position();
      if (!p) {
        // gone for a moment while the output is opened again; for good once the tone ends
        if (last && last->second > 0) break;
        continue;
      }
      if (last) {
        ASSERT_GE(p->frame, last->second);
      }
      if (!first || p->frame == 0) first = std::pair(now, p->frame);
      last = std::pair(now, p->frame);
    }
    ASSERT_TRUE(first) << "the playhead never showed";
    // A stream the server never starts leaves the playhead at the clip's first frame. Once it
    // moves, the null sink's thread starving for over a second on a loaded machine may stop it
    // again for good (a second stall), so a fifth of a second of it is asked for, not the whole.
    EXPECT_GE(last->second - first->second, 9600u) << "the playhead hardly moved";
    EXPECT_GE(last->first - first->first + 0.2, double(last->second - first->second) / 48000);
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  record.stop();
  EXPECT_NEAR(amplitude(captured, 0.2, 0.7), 0.5, 0.01);
}

TEST(Pulse, ThePlayheadFollowsWhatTheServerPlaysBehindItsLongQueue) {
  // The server queues two seconds of the player's stream (its latency raised for the program's
  // streams, as a busy desktop's server may): the sound is heard long after it was handed over,
  // and the playhead must show the frame being heard, from the first to the last.
  using Clock = std::chrono::steady_clock;
  PulseServer server;
  ASSERT_TRUE(server.running()) << "PulseAudio test server: " << server.error();
  snd_config_update_free_global();
  const auto file = tone(server.dir(), "tone.wav", 2, 0.5f);
  const auto silence = tone(server.dir(), "silence.wav", 0.2, 0.0f);
  // What is heard, through the sink's monitor, opened before the latency is raised.
  auto rec = recorder::Recorder::open(alsa::make_host(), std::nullopt, 48000, 16);
  ASSERT_TRUE(rec) << rec.error();
  setenv("PULSE_LATENCY_MSEC", "2000", 1);
  std::optional<player::thread::PlayerThread> t;
  t.emplace(std::vector<std::string>{file, silence});
  // The player opens its output on its own thread: the variable stays until the output runs.
  const bool runs = until_the_output_runs(*t, 1, std::chrono::seconds(30));
  unsetenv("PULSE_LATENCY_MSEC");
  ASSERT_TRUE(runs) << "the output never ran";
  (void)(*rec)->meter();
  ASSERT_TRUE(t->play(0, 0, 2 * 48000)) << "play failed";
  const auto t0 = Clock::now();
  auto secs = [&] { return std::chrono::duration<double>(Clock::now() - t0).count(); };
  struct Seen {
    double at;
    bool heard;
    std::optional<double> playhead;  // seconds into the tone
  };
  std::vector<Seen> seen;
  std::optional<double> heard_from, heard_to;
  while (secs() < 8) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const bool heard = (*rec)->meter().peak_db[0] > -20.0f;
    const auto p = t->position();
    const double at = secs();
    seen.push_back({at, heard, p ? std::optional(double(p->frame) / 48000) : std::nullopt});
    if (heard && !heard_from) heard_from = at;
    if (heard) heard_to = at;
    if (heard_to && !heard && !p && at > *heard_to + 0.5) break;
  }
  t.reset();
  ASSERT_TRUE(heard_from) << "the tone was never heard";
  EXPECT_GT(*heard_from, 1.0) << "the server's queue was not raised: the tone came at once";
  // Whenever the tone is heard the playhead shows, within a few tenths of a second of it.
  std::size_t compared = 0;
  for (const auto& s : seen) {
    if (s.at < *heard_from + 0.3 || s.at > *heard_to - 0.3) continue;
    ASSERT_TRUE(s.playhead) << "no playhead at " << s.at << " s while the tone was heard from "
                            << *heard_from << " s to " << *heard_to << " s";
    EXPECT_NEAR(*s.playhead, s.at - *heard_from, 0.35) << "at " << s.at << " s";
    ++compared;
  }
  EXPECT_GT(compared, 20u);
  // and long before it, the playhead stood at the start
  for (const auto& s : seen) {
    if (s.at < *heard_from - 0.5 && s.playhead) {
      EXPECT_LT(*s.playhead, 0.2) << "at " << s.at << " s";
    }
  }
}

// Waits until the take holds `frames` frames or fails; answers its progress then.
recorder::RecorderProgress wait_for_frames(recorder::Recorder& rec, std::uint64_t frames, double secs = 20) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(secs);
  auto p = rec.progress();
  while (p.frames < frames && !p.failure && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    p = rec.progress();
  }
  return p;
}

// Starts a take into `path` and waits for its first frames: the server starts a new stream
// only after a second or so, and a loaded machine may hold it back for as long as a test may.
void start_take(recorder::Recorder& rec, const std::string& path) {
  ASSERT_TRUE(rec.start(path));
  ASSERT_GT(wait_for_frames(rec, 1, 30).frames, 0u) << "the capture never started";
}

TEST(Pulse, AServerThatGoesAwayStopsTheRecordingWithItsReason) {
  PulseServer server;
  ASSERT_TRUE(server.running()) << "PulseAudio test server: " << server.error();
  snd_config_update_free_global();
  auto rec = recorder::Recorder::open(alsa::make_host(), std::nullopt, 48000, 16);
  ASSERT_TRUE(rec) << rec.error();
  const auto path = server.dir().file("take.wav");
  ASSERT_NO_FATAL_FAILURE(start_take(**rec, path));
  server.kill_now();
  std::optional<std::string> failure;
  for (int i = 0; i < 200 && !failure; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    failure = (*rec)->progress().failure;
  }
  ASSERT_TRUE(failure) << "the capture did not notice that the server went away";
  EXPECT_EQ(failure->rfind("the input device stopped: ", 0), 0u) << *failure;
  auto stopped = (*rec)->stop();
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(stopped->failure, failure);
  EXPECT_EQ((*rec)->start(server.dir().file("again.wav")).error(), *failure);
  // what was captured before is a finished file
  auto reader = core::audio::open(path);
  ASSERT_TRUE(reader) << reader.error().message();
  EXPECT_EQ((*reader)->info().frames, stopped->frames);
}

TEST(Pulse, AProgramStoppedForOneAndAHalfSecondsKeepsTheTakeAndLosesNothing) {
  // The whole program stops (a machine that swaps), the sound server's thread in it too, while
  // the server goes on recording: when the program goes on, the reader's first look finds
  // nothing, and the frames the server kept come a moment later.
  using Clock = std::chrono::steady_clock;
  PulseServer server;
  ASSERT_TRUE(server.running()) << "PulseAudio test server: " << server.error();
  snd_config_update_free_global();
  auto rec = recorder::Recorder::open(alsa::make_host(), std::nullopt, 48000, 16);
  ASSERT_TRUE(rec) << rec.error();
  ASSERT_NO_FATAL_FAILURE(start_take(**rec, server.dir().file("take.wav")));
  const std::uint64_t first = (*rec)->progress().frames;
  const auto begun = Clock::now();
  auto wait_for_frames = [&](double secs) {
    const std::uint64_t wanted = first + static_cast<std::uint64_t>(secs * 48000);
    for (int i = 0; i < 1000 && (*rec)->progress().frames < wanted && !(*rec)->progress().failure; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  };
  wait_for_frames(1.0);
  ASSERT_TRUE(testing_support::stop_the_program_for(1500)) << "couldn't start the process that wakes the program";
  wait_for_frames(3.5);
  ASSERT_TRUE(testing_support::stop_the_program_for(1500)) << "couldn't start the process that wakes the program";
  // every frame of the stops comes, and the take goes on
  wait_for_frames(7.0);
  const double wall = std::chrono::duration<double>(Clock::now() - begun).count();
  auto stopped = (*rec)->stop();
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(stopped->failure, std::nullopt);
  EXPECT_EQ(stopped->dropped_frames, 0u);
  EXPECT_EQ(stopped->lost_frames, 0u);
  // the server is paced by the clock: a stretch lost in a stop would leave the take short of it
  EXPECT_NEAR(double(stopped->frames - first) / 48000.0, wall, 1.0);
}

// A host whose capture streams' reader the test can hold up on its own, as a busy machine holds
// up one thread while the sound server's thread of the program goes on.
class HoldingHost final : public Host {
 public:
  explicit HoldingHost(std::shared_ptr<Host> inner) : inner_(std::move(inner)) {}
  void hold(unsigned ms) { hold_->store(ms); }
  Result<std::vector<std::shared_ptr<Device>>, std::string> devices() override {
    auto list = inner_->devices();
    if (!list) return list;
    for (auto& d : *list) d = wrap(d);
    return list;
  }
  std::shared_ptr<Device> default_input() override { return wrap(inner_->default_input()); }
  std::shared_ptr<Device> default_output() override { return inner_->default_output(); }

 private:
  class Held final : public Device {
   public:
    Held(std::shared_ptr<Device> d, std::shared_ptr<std::atomic<unsigned>> hold)
        : d_(std::move(d)), hold_(std::move(hold)) {}
    std::string name() const override { return d_->name(); }
    std::optional<std::string> pcm() const override { return d_->pcm(); }
    bool supports_input() const override { return d_->supports_input(); }
    bool supports_output() const override { return d_->supports_output(); }
    Result<std::vector<ConfigRange>, std::string> input_configs() override { return d_->input_configs(); }
    Result<std::vector<ConfigRange>, std::string> output_configs() override { return d_->output_configs(); }
    Result<StreamConfig, std::string> default_input_config() override { return d_->default_input_config(); }
    Result<std::unique_ptr<Stream>, std::string> build_input(const StreamConfig& config, InputCallback data,
                                                             ErrorCallback error) override {
      return d_->build_input(
          config,
          [hold = hold_, data = std::move(data)](const InputBlock& block) {
            if (const unsigned ms = hold->exchange(0)) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            data(block);
          },
          std::move(error));
    }
    Result<std::unique_ptr<Stream>, std::string> build_output(const StreamConfig& config, OutputCallback data,
                                                              ErrorCallback error) override {
      return d_->build_output(config, std::move(data), std::move(error));
    }

   private:
    std::shared_ptr<Device> d_;
    std::shared_ptr<std::atomic<unsigned>> hold_;
  };
  std::shared_ptr<Device> wrap(std::shared_ptr<Device> d) {
    return d ? std::make_shared<Held>(std::move(d), hold_) : nullptr;
  }
  std::shared_ptr<Host> inner_;
  std::shared_ptr<std::atomic<unsigned>> hold_ = std::make_shared<std::atomic<unsigned>>(0);
};

TEST(Pulse, AServerStoppedForOneAndAHalfOrFiveSecondsKeepsTheTake) {
  // The sound server itself is held up (SIGSTOP, then SIGCONT): the reader looks and finds
  // nothing while it stands; the take waits for it, and when it goes on the take goes on with
  // every frame its source kept.
  using Clock = std::chrono::steady_clock;
  PulseServer server;
  ASSERT_TRUE(server.running()) << "PulseAudio test server: " << server.error();
  snd_config_update_free_global();
  auto rec = recorder::Recorder::open(alsa::make_host(), std::nullopt, 48000, 16);
  ASSERT_TRUE(rec) << rec.error();
  ASSERT_NO_FATAL_FAILURE(start_take(**rec, server.dir().file("take.wav")));
  const std::uint64_t first = (*rec)->progress().frames;
  const auto begun = Clock::now();
  for (const unsigned stop_ms : {1500u, 5000u}) {
    SCOPED_TRACE(std::to_string(stop_ms) + " ms");
    wait_for_frames(**rec, (*rec)->progress().frames + 48000);
    server.hang();
    std::this_thread::sleep_for(std::chrono::milliseconds(stop_ms));
    const auto during = (*rec)->progress();
    server.resume();
    EXPECT_EQ(during.failure, std::nullopt);
    // the silence is told while it lasts
    EXPECT_GT(during.silence_ms, stop_ms - 700);
    const auto after = wait_for_frames(**rec, during.frames + 48000 * (stop_ms + 1500) / 1000);
    ASSERT_EQ(after.failure, std::nullopt);
  }
  const double wall = std::chrono::duration<double>(Clock::now() - begun).count();
  auto stopped = (*rec)->stop();
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(stopped->failure, std::nullopt);
  // what the server's source kept came when it went on, and nothing is told lost that came
  EXPECT_NEAR(double(stopped->frames - first + stopped->lost_frames) / 48000.0, wall, 0.5);
  EXPECT_LT(stopped->lost_frames, 4800u);
  rec->reset();
  EXPECT_TRUE(recorder::wait_for_closes(Clock::now() + std::chrono::seconds(20)));
}

TEST(Pulse, AReaderHeldUpLongerThanTheServerKeepsItsFramesIsToldTheSecondsLost) {
  // At 192 kHz the sound server keeps less than 3 s of frames for a reader that does not read:
  // a reader held up for 5 s loses the rest, though the server says nothing. The take tells
  // how much is missing, within a tenth of a second of the frames that never came.
  using Clock = std::chrono::steady_clock;
  PulseServer server;
  ASSERT_TRUE(server.running()) << "PulseAudio test server: " << server.error();
  snd_config_update_free_global();
  auto host = std::make_shared<HoldingHost>(alsa::make_host());
  auto rec = recorder::Recorder::open(host, std::nullopt, 192000, 24);
  ASSERT_TRUE(rec) << rec.error();
  ASSERT_EQ((*rec)->rate(), 192000u);
  ASSERT_NO_FATAL_FAILURE(start_take(**rec, server.dir().file("take.wav")));
  const std::uint64_t first = (*rec)->progress().frames;
  const auto begun = Clock::now();
  wait_for_frames(**rec, first + 192000 * 2);
  host->hold(5000);
  std::this_thread::sleep_for(std::chrono::seconds(5));
  // what the server kept, and two seconds more: the reckoning is closed after a second
  const auto back = wait_for_frames(**rec, (*rec)->progress().frames + 192000 * 5);
  ASSERT_EQ(back.failure, std::nullopt);
  const double wall = std::chrono::duration<double>(Clock::now() - begun).count();
  auto stopped = (*rec)->stop();
  ASSERT_TRUE(stopped) << stopped.error();
  const double missing = wall - double(stopped->frames - first) / 192000.0;
  ASSERT_GT(missing, 1.0) << "the server kept every frame: the test loses its point";
  EXPECT_NEAR(double(stopped->lost_frames) / 192000.0, missing, 0.1);
  ASSERT_EQ(stopped->gaps.size(), 1u);
  EXPECT_TRUE(stopped->gaps[0].late);
  EXPECT_GT(stopped->gaps[0].at, 192000u * 2);
  // the device is closed before its server goes
  rec->reset();
  EXPECT_TRUE(recorder::wait_for_closes(Clock::now() + std::chrono::seconds(20)));
}

TEST(Pulse, AHungServerEndsTheTakeAndNothingWaitsForIt) {
  using Clock = std::chrono::steady_clock;
  auto secs = [](Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); };
  PulseServer server;
  ASSERT_TRUE(server.running()) << "PulseAudio test server: " << server.error();
  snd_config_update_free_global();
  auto host = alsa::make_host();
  auto rec = recorder::Recorder::open(host, std::nullopt, 48000, 16);
  ASSERT_TRUE(rec) << rec.error();
  const auto path = server.dir().file("take.wav");
  ASSERT_NO_FATAL_FAILURE(start_take(**rec, path));

  server.hang();
  const auto hung = Clock::now();
  // the take waits for it, telling how long it has heard nothing, and ends past the limit
  std::optional<std::string> failure;
  std::uint64_t silence_ms = 0;
  while (!failure && secs(hung) < 40) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto p = (*rec)->progress();
    failure = p.failure;
    if (!failure) silence_ms = std::max(silence_ms, p.silence_ms);
  }
  ASSERT_EQ(failure, "the input device stopped delivering audio");
  EXPECT_GT(secs(hung), recorder::kSilenceLimitMs / 1000.0 - 0.1);
  // a loaded machine wakes the reader late at times, and the time it was away does not count
  EXPECT_LT(secs(hung), 2.0 * recorder::kSilenceLimitMs / 1000.0) << "the take failed only after " << secs(hung) << " s";
  EXPECT_GT(silence_ms, std::uint64_t(recorder::kSilenceLimitMs) - 1000);

  // the device list answers in time, without the hung server's devices
  auto asked = Clock::now();
  const auto list = recorder::input_devices(*host);
  EXPECT_LT(secs(asked), recorder::kListWait.count() / 1000.0 + 1.5);
  for (const auto& d : list) EXPECT_NE(d.key, "alsa:default");

  // the take ends at once with everything captured, in a finished file
  asked = Clock::now();
  auto stopped = (*rec)->stop();
  EXPECT_LT(secs(asked), 2.0);
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(stopped->failure, failure);
  auto reader = core::audio::open(path);
  ASSERT_TRUE(reader) << reader.error().message();
  EXPECT_EQ((*reader)->info().frames, stopped->frames);

  // letting the device go waits for nothing; opening it again waits once, for the open's own
  // time (the hung close included), and says that the device didn't answer
  asked = Clock::now();
  rec->reset();
  EXPECT_LT(secs(asked), 2.0);
  asked = Clock::now();
  auto again = recorder::Recorder::open(host, std::nullopt, 48000, 16);
  EXPECT_LT(secs(asked), recorder::kOpenWait.count() / 1000.0 + 2.0);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), recorder::kNoAnswerText);
  server.resume();
}

TEST(Pulse, AServerStartedAfterTheFirstListingIsFound) {
  // No server yet: the clients look for one where none listens.
  testing_support::TempDir nowhere;
  const char* saved = std::getenv("PULSE_SERVER");
  const std::optional<std::string> old = saved ? std::optional<std::string>(saved) : std::nullopt;
  setenv("PULSE_SERVER", ("unix:" + nowhere.file("native")).c_str(), 1);
  snd_config_update_free_global();
  auto host = alsa::make_host();
  auto has_default = [](const std::vector<recorder::InputDevice>& list) {
    for (const auto& d : list)
      if (d.key == "alsa:default") return d.default_;
    return false;
  };
  EXPECT_FALSE(has_default(recorder::input_devices(*host)));
  {
    PulseServer server;
    ASSERT_TRUE(server.running()) << "PulseAudio test server: " << server.error();
    EXPECT_TRUE(has_default(recorder::input_devices(*host))) << "the server started later is not listed";
  }
  if (old) setenv("PULSE_SERVER", old->c_str(), 1);
  else unsetenv("PULSE_SERVER");
}

}  // namespace
