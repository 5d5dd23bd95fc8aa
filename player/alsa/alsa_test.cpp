#include "player/alsa/alsa.h"

#include <alsa/asoundlib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <thread>


#include <gtest/gtest.h>

#include "core/audio/audio.h"
#include "player/device.h"
#include "player/recorder.h"
#include "testing/small_disk.h"
#include "testing/stop_program.h"
#include "testing/temp_dir.h"
#include "testing/test_card.h"

namespace {

using namespace player;
using testing_support::TempDir;

// A HOME of its own with a test-only ~/.asoundrc; alsa-lib reads it afresh.
class AlsaHome {
 public:
  explicit AlsaHome(const std::string& asoundrc) {
    if (const char* h = std::getenv("HOME")) old_ = h;
    dir_.write(".asoundrc", asoundrc);
    setenv("HOME", dir_.path().c_str(), 1);
    snd_config_update_free_global();
  }
  ~AlsaHome() {
    if (old_) setenv("HOME", old_->c_str(), 1);
    else unsetenv("HOME");
    snd_config_update_free_global();
  }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  std::optional<std::string> old_;
};

std::string file_capture_rc(const std::string& infile) {
  return "pcm.filecap { type file; slave.pcm \"null\"; file \"/dev/null\"; infile \"" + infile +
         "\"; format \"raw\"; hint { show on description \"Capture from a raw file\" } }\n"
         "pcm.s16only { type linear; slave { pcm \"null\"; format S16_LE } "
         "hint { show on description \"No float samples\" } }\n";
}

std::shared_ptr<Device> find(Host& host, const std::string& pcm) {
  auto list = host.devices();
  EXPECT_TRUE(list) << (list ? "" : list.error());
  if (!list) return nullptr;
  for (auto& d : *list)
    if (d->pcm() == pcm) return d;
  return nullptr;
}

TEST(AlsaHost, ListsHintedPcmsWithCappedRangesAndLeavesNullOutOfTheInputs) {
  AlsaHome home(file_capture_rc("/dev/zero"));
  auto host = alsa::make_host();
  auto null = find(*host, "null");
  ASSERT_TRUE(null) << "alsa-lib lists no null PCM";
  auto ranges = null->input_configs();
  ASSERT_TRUE(ranges) << ranges.error();
  ASSERT_FALSE(ranges->empty());
  for (const auto& r : *ranges) {
    EXPECT_LE(r.max_rate, 384000u);
    EXPECT_LE(r.channels, 32);
  }
  auto filecap = find(*host, "filecap");
  ASSERT_TRUE(filecap) << "the test's file PCM is not listed";
  EXPECT_EQ(filecap->name(), "Capture from a raw file");
  EXPECT_TRUE(filecap->supports_input());

  const auto list = recorder::input_devices(*host);
  bool saw_filecap = false;
  for (const auto& d : list) {
    EXPECT_NE(d.key, "alsa:null");
    if (d.key == "alsa:filecap") {
      saw_filecap = true;
      EXPECT_EQ(d.rates, (std::vector<std::uint32_t>(recorder::RATES.begin(), recorder::RATES.end())));
      EXPECT_EQ(d.direct, false);
    }
  }
  EXPECT_TRUE(saw_filecap);

  // a device without float samples cannot play
  auto s16 = find(*host, "s16only");
  ASSERT_TRUE(s16);
  EXPECT_EQ(device::output_config(*s16, 44100, 2).error(), "the audio device doesn't take float samples");
}

// Captures the first `frames` frames of `device` in `format` through the layer.
template <class T>
std::vector<T> capture(Device& device, SampleFormat format, std::size_t frames) {
  std::vector<T> got;
  got.reserve(frames * 2 + (1 << 16));
  std::atomic<bool> enough{false};
  std::mutex mu;
  auto stream = device.build_input(
      StreamConfig{2, 48000, format, std::nullopt},
      [&](const InputBlock& block) {
        std::lock_guard lock(mu);
        auto span = std::get<std::span<const T>>(block);
        if (got.size() < frames * 2) got.insert(got.end(), span.begin(), span.end());
        if (got.size() >= frames * 2) enough.store(true);
      },
      [](const StreamError&) {});
  EXPECT_TRUE(stream) << stream.error();
  if (!stream) return {};
  EXPECT_TRUE((*stream)->play());
  for (int i = 0; i < 500 && !enough.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  stream->reset();
  got.resize(std::min(got.size(), frames * 2));
  return got;
}

TEST(AlsaStream, FileCaptureIsBitExact) {
  TempDir data;
  const std::size_t frames = 30000;
  std::vector<std::int16_t> s16(frames * 2);
  for (std::size_t i = 0; i < s16.size(); ++i) s16[i] = static_cast<std::int16_t>(i * 7919 % 65536 - 32768);
  const std::string raw16 = data.write("in16.raw", std::string(reinterpret_cast<const char*>(s16.data()), s16.size() * 2));
  {
    AlsaHome home(file_capture_rc(raw16));
    auto dev = find(*alsa::make_host(), "filecap");
    ASSERT_TRUE(dev);
    EXPECT_EQ(capture<std::int16_t>(*dev, SampleFormat::I16, frames), s16);
  }
  std::vector<std::int32_t> s32(frames * 2);
  for (std::size_t i = 0; i < s32.size(); ++i) s32[i] = static_cast<std::int32_t>(i * 2654435761u);
  const std::string raw32 = data.write("in32.raw", std::string(reinterpret_cast<const char*>(s32.data()), s32.size() * 4));
  {
    AlsaHome home(file_capture_rc(raw32));
    auto dev = find(*alsa::make_host(), "filecap");
    ASSERT_TRUE(dev);
    EXPECT_EQ(capture<std::int32_t>(*dev, SampleFormat::I32, frames), s32);
  }
}

TEST(AlsaRecorder, RecordsFromTheNullDevice) {
  AlsaHome home(file_capture_rc("/dev/zero"));
  auto rec = recorder::Recorder::open(alsa::make_host(), "alsa:null", 96000, 24);
  ASSERT_TRUE(rec) << rec.error();
  EXPECT_EQ((*rec)->rate(), 96000u);
  EXPECT_EQ((*rec)->channels(), 2);
  EXPECT_TRUE((*rec)->advice());
  TempDir dir;
  const auto path = dir.file("null.wav");
  ASSERT_TRUE((*rec)->start(path));
  // the null PCM is not paced: stop as soon as a second is in
  for (int i = 0; i < 500 && (*rec)->progress().frames < 96000; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto stopped = (*rec)->stop();
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_GE(stopped->frames, 96000u);
  EXPECT_EQ(stopped->failure, std::nullopt);
  auto reader = core::audio::open(path);
  ASSERT_TRUE(reader) << reader.error().message();
  EXPECT_EQ((*reader)->info().frames, stopped->frames);
  EXPECT_EQ((*reader)->info().bits, 24);
  EXPECT_EQ((*reader)->info().sample_rate, 96000u);
  const auto meter = (*rec)->meter();
  EXPECT_EQ(meter.peak_db, (std::vector<float>{-120.0f, -120.0f}));
}

TEST(AlsaRecorder, AMissingDeviceIsNamed) {
  AlsaHome home(file_capture_rc("/dev/zero"));
  auto rec = recorder::Recorder::open(alsa::make_host(), "alsa:hw:CARD=Nothing,DEV=0", 48000, 16);
  ASSERT_FALSE(rec);
  EXPECT_EQ(rec.error(),
            "the input device 'alsa:hw:CARD=Nothing,DEV=0' isn't connected: plug it in, or pick another in Settings");
}

// ---- The test card: a capture device that behaves like a sound card ------------------------

using testing_support::CardSpec;
using testing_support::count_pattern;
using testing_support::PatternCount;
using testing_support::TestCardHome;

// The counter pattern of a 24-bit stereo take, read back from the file.
PatternCount pattern_of(const std::string& path) {
  PatternCount count;
  auto reader = core::audio::open(path);
  EXPECT_TRUE(reader) << reader.error().message();
  if (!reader) return count;
  core::audio::SampleBlock block;
  for (;;) {
    auto r = (*reader)->read_into(1 << 16, block);
    EXPECT_TRUE(r) << path;
    if (!r || block.is_end()) break;
    count_pattern(count, block.ints, (*reader)->info().channels);
  }
  return count;
}

int stress_secs(int otherwise) {
  const char* v = std::getenv("PLATTERHAND_STRESS_SECS");
  return v ? std::atoi(v) : otherwise;
}

TEST(TestCardRecorder, AMinuteAt192kHzWithTheReaderHeldUpLosesNoFrame) {
  // The reader is held up for 300 ms every 2 s of audio, as a busy machine holds it up.
  TestCardHome home({CardSpec{.name = "card", .hold_ms = 300, .hold_every_ms = 2000}});
  auto rec = recorder::Recorder::open(alsa::make_host(), "alsa:card", 192000, 24);
  ASSERT_TRUE(rec) << rec.error();
  ASSERT_EQ((*rec)->rate(), 192000u);
  ASSERT_EQ((*rec)->advice(), recorder::kServerAdvice);
  const auto path = home.dir().file("take.wav");
  ASSERT_TRUE((*rec)->start(path));
  const int secs = stress_secs(60);
  for (int s = 0; s < secs; ++s) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ASSERT_EQ((*rec)->progress().xruns, 0u) << "overrun after " << s + 1 << " s";
  }
  auto stopped = (*rec)->stop();
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(stopped->xruns, 0u);
  EXPECT_EQ(stopped->dropped_frames, 0u);
  EXPECT_EQ(stopped->failure, std::nullopt);
  EXPECT_GE(stopped->frames, std::uint64_t(secs - 1) * 192000);
  const auto count = pattern_of(path);
  EXPECT_EQ(count.frames, stopped->frames);
  EXPECT_EQ(count.wrong, 0u);
  EXPECT_EQ(count.lost, 0u) << count.gaps << " gaps";
}

TEST(TestCardRecorder, AReaderHeldUpForASecondOrMoreFindsEveryFrameWaitingAndTheTakeGoesOn) {
  // The capture buffer holds about 4 s: a reader held up for a second (a busy machine) or for
  // 1.5 s (one that swaps) finds every frame still waiting when it wakes, with room to spare for
  // a loaded machine that is slow to let it catch up. Neither is a stall,
  // since the device moved all along.
  for (const unsigned hold_ms : {1000u, 1500u}) {
    SCOPED_TRACE(std::to_string(hold_ms) + " ms hold-ups");
    TestCardHome home({CardSpec{.name = "card", .hold_ms = hold_ms, .hold_every_ms = 2000}});
    auto rec = recorder::Recorder::open(alsa::make_host(), "alsa:card", 192000, 24);
    ASSERT_TRUE(rec) << rec.error();
    const auto path = home.dir().file("take.wav");
    ASSERT_TRUE((*rec)->start(path));
    // two hold-ups, at 2 s and 4 s of audio: wait for the frames after the second
    const std::uint64_t wanted = 192000ull * 9 / 2;
    const auto begun = std::chrono::steady_clock::now();
    while ((*rec)->progress().frames < wanted && !(*rec)->progress().failure &&
           std::chrono::steady_clock::now() - begun < std::chrono::seconds(60))
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto stopped = (*rec)->stop();
    ASSERT_TRUE(stopped) << stopped.error();
    EXPECT_EQ(stopped->failure, std::nullopt);
    EXPECT_EQ(stopped->xruns, 0u);
    EXPECT_EQ(stopped->dropped_frames, 0u);
    ASSERT_GE(stopped->frames, wanted);
    const auto count = pattern_of(path);
    EXPECT_EQ(count.frames, stopped->frames);
    EXPECT_EQ(count.wrong, 0u);
    EXPECT_EQ(count.lost, 0u) << count.gaps << " gaps";
  }
}

TEST(TestCardRecorder, AProgramStoppedForOneAndAHalfSecondsLosesNothingAndTheTakeGoesOn) {
  TestCardHome home;
  auto rec = recorder::Recorder::open(alsa::make_host(), "alsa:card", 48000, 24);
  ASSERT_TRUE(rec) << rec.error();
  const auto path = home.dir().file("take.wav");
  ASSERT_TRUE((*rec)->start(path));
  for (int i = 0; i < 3; ++i) {
    // the frames the stop left waiting and half a second more: the reader has caught up
    const std::uint64_t before = (*rec)->progress().frames;
    const std::uint64_t caught_up = before + (i == 0 ? 24000 : 48000 * 3 / 2 + 24000);
    for (int j = 0; j < 1000 && (*rec)->progress().frames < caught_up; ++j)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GE((*rec)->progress().frames, caught_up);
    ASSERT_TRUE(testing_support::stop_the_program_for(1500)) << "couldn't start the process that wakes the program";
  }
  const std::uint64_t before = (*rec)->progress().frames;
  for (int j = 0; j < 1000 && (*rec)->progress().frames < before + 48000 * 2; ++j)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto stopped = (*rec)->stop();
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(stopped->failure, std::nullopt);
  EXPECT_EQ(stopped->xruns, 0u);
  const auto count = pattern_of(path);
  EXPECT_EQ(count.frames, stopped->frames);
  EXPECT_EQ(count.lost, 0u) << count.gaps << " gaps";
}

TEST(TestCardRecorder, AnOverrunOfAHeldReaderTellsTheSecondsLostAndWhere) {
  // The reader is held up for longer than the capture buffer lasts, so the card overruns and what
  // it captured meanwhile is gone. The take goes on, and says how much is missing, where, and
  // that the computer (not the card) was the cause: every frame from the reader's position on,
  // also those that were already waiting for it when it was held up again.
  struct Case {
    const char* what;
    unsigned hold_ms;
    unsigned every_ms;
  } cases[] = {
      {"held 5 s after 2 s of audio", 5000, 2000},
      {"held 3 s after 1 s, then again with 2 s waiting", 3000, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestCardHome home({CardSpec{.name = "card", .hold_ms = c.hold_ms, .hold_every_ms = c.every_ms}});
    auto rec = recorder::Recorder::open(alsa::make_host(), "alsa:card", 48000, 24);
    ASSERT_TRUE(rec) << rec.error();
    const auto path = home.dir().file("take.wav");
    ASSERT_TRUE((*rec)->start(path));
    // the take goes on past the gap
    std::vector<recorder::Gap> gaps;
    for (int i = 0; i < 2000; ++i) {
      const auto p = (*rec)->progress();
      gaps = p.gaps;
      if (p.failure || (!gaps.empty() && p.frames > gaps[0].at + 24000)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    auto stopped = (*rec)->stop();
    ASSERT_TRUE(stopped) << stopped.error();
    EXPECT_EQ(stopped->failure, std::nullopt);
    ASSERT_GE(stopped->gaps.size(), 1u);
    const auto gap = stopped->gaps[0];
    EXPECT_TRUE(gap.late);
    // the counter the card records tells where frames are missing, and how many
    auto reader = core::audio::open(path);
    ASSERT_TRUE(reader) << reader.error().message();
    std::vector<std::int32_t> samples;
    for (;;) {
      auto block = (*reader)->read(65536);
      ASSERT_TRUE(block);
      if (block->is_end()) break;
      samples.insert(samples.end(), block->ints.begin(), block->ints.end());
    }
    std::vector<std::pair<std::uint64_t, std::uint64_t>> jumps;  // where, how many
    for (std::size_t f = 1; f < samples.size() / 2; ++f) {
      const std::uint32_t before = static_cast<std::uint32_t>(samples[2 * (f - 1)] + 0x800000) & 0xFFFFFF;
      const std::uint32_t now = static_cast<std::uint32_t>(samples[2 * f] + 0x800000) & 0xFFFFFF;
      if (now != ((before + 1) & 0xFFFFFF)) jumps.emplace_back(f, ((now - before) & 0xFFFFFF) - 1);
    }
    ASSERT_FALSE(jumps.empty()) << "no frame is missing";
    EXPECT_EQ(jumps.size(), stopped->gaps.size());
    EXPECT_EQ(gap.at, jumps[0].first);
    EXPECT_NEAR(double(gap.frames), double(jumps[0].second), 0.05 * 48000)
        << "told " << gap.frames << ", lost " << jumps[0].second;
    EXPECT_GT(jumps[0].second, 48000u * 4);
  }
}

TEST(TestCardRecorder, OnlyTheRatesTheCardTakesAreListedAndChosen) {
  TestCardHome home({CardSpec{.name = "card", .description = "Four-rate card"},
                     CardSpec{.name = "card48", .description = "One-rate card", .rates = {48000}}});
  auto host = alsa::make_host();
  const auto list = recorder::input_devices(*host);
  std::map<std::string, std::vector<std::uint32_t>> rates;
  for (const auto& d : list) rates[d.key] = d.rates;
  EXPECT_EQ(rates["alsa:card"], (std::vector<std::uint32_t>{44100, 48000, 96000, 192000}));
  EXPECT_EQ(rates["alsa:card48"], (std::vector<std::uint32_t>{48000}));
  // asked for 176.4 kHz, the four-rate card records at 96 kHz, not at a rate it refuses
  auto rec = recorder::Recorder::open(host, "alsa:card", 176400, 24);
  ASSERT_TRUE(rec) << rec.error();
  EXPECT_EQ((*rec)->rate(), 96000u);
  EXPECT_EQ((*rec)->note(), "Four-rate card can't record at 176.4 kHz; recording at 96 kHz");
}

TEST(TestCardRecorder, ACardThatStopsDeliveringEndsTheTakeWithWhatCame) {
  TestCardHome home;
  auto rec = recorder::Recorder::open(alsa::make_host(), "alsa:card", 48000, 24);
  ASSERT_TRUE(rec) << rec.error();
  const auto path = home.dir().file("take.wav");
  ASSERT_TRUE((*rec)->start(path));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  home.set("stall", true);
  const auto stalled = std::chrono::steady_clock::now();
  std::optional<std::string> failure;
  std::uint64_t silence_ms = 0;
  while (!failure && std::chrono::steady_clock::now() - stalled < std::chrono::seconds(40)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto p = (*rec)->progress();
    failure = p.failure;
    if (!failure) silence_ms = std::max(silence_ms, p.silence_ms);
  }
  const double after = std::chrono::duration<double>(std::chrono::steady_clock::now() - stalled).count();
  ASSERT_EQ(failure, "the input device stopped delivering audio");
  // the card dates its stall from its switch file, a clock tick before the test does
  EXPECT_GE(after, recorder::kSilenceLimitMs / 1000.0 - 0.1);
  // a loaded machine wakes the reader late at times, and the time it was away does not count
  EXPECT_LT(after, 2.0 * recorder::kSilenceLimitMs / 1000.0);
  EXPECT_GT(silence_ms, std::uint64_t(recorder::kSilenceLimitMs) - 1000);
  // The card comes back: the meter moves again, but the take said it stopped there, and so it
  // did: nothing more is written into it.
  const std::uint64_t at_failure = (*rec)->progress().frames;
  (void)(*rec)->meter();
  home.set("stall", false);
  int moving = 0;
  for (int i = 0; i < 250 && moving < 5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if ((*rec)->meter().peak_db[0] > -120.0f) ++moving;
  }
  ASSERT_EQ(moving, 5) << "the card did not come back";
  EXPECT_EQ((*rec)->progress().frames, at_failure);
  auto stopped = (*rec)->stop();
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(stopped->failure, failure);
  EXPECT_GT(stopped->frames, 48000u / 4);
  EXPECT_EQ(stopped->frames, at_failure);
  const auto count = pattern_of(path);
  EXPECT_EQ(count.frames, stopped->frames);
  EXPECT_EQ(count.lost, 0u);
  EXPECT_EQ((*rec)->start(home.dir().file("again.wav")).error(), *failure);
}

TEST(TestCardRecorder, AnUnpluggedCardEndsTheTakeAndABusyOneIsNamed) {
  TestCardHome home;
  {
    auto rec = recorder::Recorder::open(alsa::make_host(), "alsa:card", 48000, 16);
    ASSERT_TRUE(rec) << rec.error();
    ASSERT_TRUE((*rec)->start(home.dir().file("take.wav")));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    home.set("gone", true);
    std::optional<std::string> failure;
    for (int i = 0; i < 100 && !failure; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      failure = (*rec)->progress().failure;
    }
    EXPECT_EQ(failure, "the input device stopped: No such device");
    home.set("gone", false);
  }
  home.set("busy", true);
  auto busy = recorder::Recorder::open(alsa::make_host(), "alsa:card", 48000, 16);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), "Platterhand test card can't record: Device or resource busy");
  // a refused open leaves nothing behind to wait for: the card, free again, opens at once
  home.set("busy", false);
  const auto asked = std::chrono::steady_clock::now();
  auto free = recorder::Recorder::open(alsa::make_host(), "alsa:card", 48000, 16);
  const auto took = std::chrono::steady_clock::now() - asked;
  ASSERT_TRUE(free) << free.error();
  EXPECT_LT(took, recorder::kOpenWait / 4) << "the open waited for a close that wasn't there";
}

TEST(TestCardRecorder, AFullDiskLeavesEveryByteOnDiskInsideTheWav) {
  testing_support::SmallDisk disk;
  ASSERT_EQ(disk.error(), "");
  TestCardHome home;
  auto rec = recorder::Recorder::open(alsa::make_host(), "alsa:card", 48000, 24);
  ASSERT_TRUE(rec) << rec.error();
  const auto path = disk.file("take.wav");
  ASSERT_TRUE((*rec)->start(path));
  // 288 kB a second: the first flush, after a second, fills the 64 KiB disk part way
  std::optional<std::string> failure;
  std::uint64_t shown = 0;  // the frames reported beside the failure, as the record screen shows them
  for (int i = 0; i < 300 && !failure; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto progress = (*rec)->progress();
    failure = progress.failure;
    shown = progress.frames;
  }
  ASSERT_EQ(failure, "couldn't write the recording: No space left on device (os error 28)");
  auto stopped = (*rec)->stop();
  ASSERT_FALSE(stopped);
  // the file holds the header and whole frames, and the header covers every one of them
  const std::string bytes = testing_support::read_all(path);
  ASSERT_GT(bytes.size(), 60000u) << "what reached the disk is gone";
  auto le32 = [&](std::size_t at) {
    return std::uint32_t(std::uint8_t(bytes[at])) | std::uint32_t(std::uint8_t(bytes[at + 1])) << 8 |
           std::uint32_t(std::uint8_t(bytes[at + 2])) << 16 | std::uint32_t(std::uint8_t(bytes[at + 3])) << 24;
  };
  ASSERT_EQ(bytes.substr(60, 4), "data");
  const std::uint32_t data = le32(64);
  EXPECT_EQ(data % 6, 0u);
  EXPECT_EQ(bytes.size(), 68 + data + (data & 1));
  EXPECT_EQ(le32(4), bytes.size() - 8);
  EXPECT_EQ(shown, data / 6) << "the length shown is not the length on disk";
  EXPECT_EQ((*rec)->progress().frames, data / 6);
  const auto count = pattern_of(path);
  EXPECT_EQ(count.frames, data / 6);
  EXPECT_EQ(count.wrong, 0u);
  EXPECT_EQ(count.lost, 0u);
  // the last frame is the one that followed the one before it
  EXPECT_EQ(*count.last, (*count.first + count.frames - 1) & 0xFFFFFF);
}

}  // namespace
