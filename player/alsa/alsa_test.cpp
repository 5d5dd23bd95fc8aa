#include "player/alsa/alsa.h"

#include <alsa/asoundlib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/audio/audio.h"
#include "player/device.h"
#include "player/recorder.h"
#include "testing/temp_dir.h"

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

}  // namespace
