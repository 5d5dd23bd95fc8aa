#include "player/device_player.h"

#include <gtest/gtest.h>

#include "testing/audio_bytes.h"
#include "testing/fake_clock.h"
#include "testing/fake_sound.h"
#include "testing/temp_dir.h"

namespace {

using namespace player;
using player::device_player::DevicePlayer;
using player::device_player::Position;
using testing_support::FakeClock;
using testing_support::FakeDevice;
using testing_support::FakeHost;
using testing_support::FakeStream;
using testing_support::range;
using testing_support::TempDir;

// A ramp of `frames` frames: sample k of channel c is (k * channels + c) / 2^15.
std::string ramp_wav(const TempDir& dir, const std::string& name, std::uint32_t rate,
                     std::uint16_t channels, std::uint32_t frames) {
  std::vector<std::int32_t> s(static_cast<std::size_t>(frames) * channels);
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::int32_t>(i % 30000);
  return dir.write(name, testing_support::wav_pcm(s, channels, rate, 16));
}

struct Rig {
  FakeHost host;
  FakeClock clock;
  TempDir dir;
  std::shared_ptr<FakeDevice> out;
  Rig() { out = add_output("Speakers", "default", {range(2, 8000, 48000, SampleFormat::F32)}); }
  std::shared_ptr<FakeDevice> add_output(std::string name, std::string pcm,
                                         std::vector<ConfigRange> ranges) {
    auto d = host.add(std::move(name), std::move(pcm));
    d->input = false;
    d->output = true;
    d->outputs = std::move(ranges);
    host.set_default_output(d);
    return d;
  }
  std::shared_ptr<FakeHost> share() { return std::shared_ptr<FakeHost>(&host, [](FakeHost*) {}); }
  std::unique_ptr<DevicePlayer> player(std::vector<std::string> files) {
    return std::make_unique<DevicePlayer>(std::move(files), share(), clock);
  }
  static FakeStream& stream(FakeDevice& d) {
    auto s = d.streams();
    EXPECT_EQ(s.size(), 1u);
    return *s.back();
  }
};

TEST(DevicePlayer, OpensAtCreationAndFollowsAMonoFileOnAStereoStream) {
  Rig rig;
  rig.out->outputs = std::vector{range(2, 48000, 48000, SampleFormat::F32)};
  const auto file = ramp_wav(rig.dir, "a.wav", 44100, 1, 100000);
  auto p = rig.player({file});
  ASSERT_EQ(rig.out->builds(), 1);  // open before the first play
  EXPECT_EQ(p->position(), std::nullopt);
  ASSERT_TRUE(p->play(0, 1000, 1000 + 88200));
  EXPECT_EQ(p->position(), (Position{0, 1000}));
  auto& s = Rig::stream(*rig.out);
  const auto first = s.pull(2);
  // ratio 0.91875: output frame 1 sounds source position 1000.91875
  EXPECT_EQ(first[0], 1000.0f / 32768.0f);
  EXPECT_EQ(first[1], first[0]);
  EXPECT_FLOAT_EQ(first[2], (1000.0f + 0.91875f) / 32768.0f);
  for (int i = 0; i < 47998 / 2; ++i) s.pull(2);
  EXPECT_EQ(p->position(), (Position{0, 1000 + 44100}));
  for (int i = 0; i < 48000 / 480; ++i) s.pull(480);
  EXPECT_EQ(p->position(), std::nullopt);  // the clip has ended
}

TEST(DevicePlayer, ASecondPlayRestartsAndAnEmptyStretchIsDoneAtOnce) {
  Rig rig;
  const auto file = ramp_wav(rig.dir, "a.wav", 48000, 2, 96000);
  auto p = rig.player({file});
  ASSERT_TRUE(p->play(0, 0, 48000));
  auto& s = Rig::stream(*rig.out);
  s.pull(1000);
  EXPECT_EQ(p->position(), (Position{0, 1000}));
  ASSERT_TRUE(p->play(0, 5000, 9000));
  EXPECT_EQ(p->position(), (Position{0, 5000}));
  const auto got = s.pull(1);
  EXPECT_EQ(got[0], static_cast<float>(10000 % 30000) / 32768.0f);
  EXPECT_EQ(p->position(), (Position{0, 5001}));
  for (auto [from, to] : {std::pair<std::uint64_t, std::uint64_t>{500, 500}, {9000, 100}, {200000, 300000}}) {
    ASSERT_TRUE(p->play(0, from, to));
    EXPECT_EQ(p->position(), std::nullopt);
  }
  p->stop();
  const auto silence = s.pull(4);
  for (float x : silence) EXPECT_EQ(x, 0.0f);
}

TEST(DevicePlayer, ThePlayheadFollowsWhatTheDeviceHasPlayedNotWhatItWasHanded) {
  Rig rig;
  const auto file = ramp_wav(rig.dir, "a.wav", 48000, 2, 96000);
  auto p = rig.player({file});
  auto& s = Rig::stream(*rig.out);
  s.set_latency(24000);  // each frame sounds half a second after it was handed over
  auto pull = [&](std::size_t frames) {
    for (; frames >= 480; frames -= 480) s.pull(480);
    if (frames) s.pull(frames);
  };
  ASSERT_TRUE(p->play(0, 1000, 1000 + 48000));
  EXPECT_EQ(p->position(), (Position{0, 1000}));
  pull(12000);  // handed over, none of it heard yet
  EXPECT_EQ(p->position(), (Position{0, 1000}));
  pull(24000);
  EXPECT_EQ(p->position(), (Position{0, 13000}));
  pull(12000);  // the whole stretch handed over: half of it is still to be heard
  EXPECT_EQ(p->position(), (Position{0, 25000}));
  EXPECT_EQ(p->idle(), std::chrono::seconds(10));  // sounding, so not idle
  pull(23999);
  EXPECT_EQ(p->position(), (Position{0, 48999}));
  pull(1);
  EXPECT_EQ(p->position(), std::nullopt);  // its last frame has been heard

  // The next stretch sounds after the silence still queued before it.
  ASSERT_TRUE(p->play(0, 5000, 6000));
  pull(24000);
  EXPECT_EQ(p->position(), (Position{0, 5000}));
  pull(500);
  EXPECT_EQ(p->position(), (Position{0, 5500}));
  pull(499);
  EXPECT_EQ(p->position(), (Position{0, 5999}));
  pull(1);
  EXPECT_EQ(p->position(), std::nullopt);

  // A delay that grows (a server that lengthens its queue) holds the playhead; it never goes back.
  s.set_latency(0);
  ASSERT_TRUE(p->play(0, 0, 48000));
  pull(4800);
  EXPECT_EQ(p->position(), (Position{0, 4800}));
  s.set_latency(2400);
  pull(1200);
  EXPECT_EQ(p->position(), (Position{0, 4800}));
  pull(2400);
  EXPECT_EQ(p->position(), (Position{0, 6000}));
  p->stop();
  EXPECT_EQ(p->position(), std::nullopt);
}

TEST(DevicePlayer, ReusesTheStreamForTheSameFormatAndReopensForAnother) {
  Rig rig;
  rig.out->outputs = std::vector{range(2, 44100, 44100, SampleFormat::F32),
                                 range(2, 48000, 48000, SampleFormat::F32)};
  const auto a = ramp_wav(rig.dir, "a.wav", 44100, 2, 1000);
  const auto b = ramp_wav(rig.dir, "b.wav", 44100, 1, 1000);
  const auto c = ramp_wav(rig.dir, "c.wav", 48000, 2, 1000);
  auto p = rig.player({a, b, c});
  ASSERT_TRUE(p->play(0, 0, 100));
  ASSERT_TRUE(p->play(0, 0, 100));
  ASSERT_TRUE(p->play(1, 0, 100));  // mono: the same stream configuration carries it
  EXPECT_EQ(rig.out->builds(), 1);
  ASSERT_TRUE(p->play(2, 0, 100));
  EXPECT_EQ(rig.out->builds(), 2);
  EXPECT_EQ(Rig::stream(*rig.out).config.rate, 48000u);
}

TEST(DevicePlayer, PausesAfterTenIdleSecondsAndResumesOnPlay) {
  Rig rig;
  const auto file = ramp_wav(rig.dir, "a.wav", 48000, 2, 1000);
  auto p = rig.player({file});
  auto& s = Rig::stream(*rig.out);
  EXPECT_EQ(p->idle(), std::chrono::seconds(10));
  rig.clock.advance(std::chrono::seconds(4));
  EXPECT_EQ(p->idle(), std::chrono::seconds(6));
  rig.clock.advance(std::chrono::seconds(6));
  EXPECT_EQ(p->idle(), std::nullopt);
  EXPECT_TRUE(p->output_paused());
  EXPECT_EQ(s.pauses(), 1);
  EXPECT_EQ(p->idle(), std::nullopt);
  ASSERT_TRUE(p->play(0, 0, 500));
  EXPECT_EQ(rig.out->builds(), 1);
  EXPECT_EQ(s.plays(), 2);
  EXPECT_TRUE(s.playing());
  EXPECT_EQ(p->position(), (Position{0, 0}));  // stamped at resume: alive at once
  EXPECT_EQ(p->idle(), std::chrono::seconds(10));

  // a failed resume opens a new stream
  p->stop();
  rig.clock.advance(std::chrono::seconds(1));
  (void)p->idle();
  rig.clock.advance(std::chrono::seconds(10));
  EXPECT_EQ(p->idle(), std::nullopt);
  Rig::stream(*rig.out).play_error = "cannot resume";
  ASSERT_TRUE(p->play(0, 0, 500));
  EXPECT_EQ(rig.out->builds(), 2);
}

TEST(DevicePlayer, ReopensAfterTheDeviceGoesStallsOrChanges) {
  Rig rig;
  const auto file = ramp_wav(rig.dir, "a.wav", 48000, 2, 1000);
  auto p = rig.player({file});
  ASSERT_TRUE(p->play(0, 0, 500));
  Rig::stream(*rig.out).raise(ErrorKind::Xrun, "underrun");
  ASSERT_TRUE(p->play(0, 0, 500));
  EXPECT_EQ(rig.out->builds(), 1);
  Rig::stream(*rig.out).raise(ErrorKind::DeviceNotAvailable, "unplugged");
  ASSERT_TRUE(p->play(0, 0, 500));
  EXPECT_EQ(rig.out->builds(), 2);

  rig.clock.advance(std::chrono::milliseconds(1000));  // a second without a callback: alive
  EXPECT_EQ(p->position(), (Position{0, 0}));
  rig.clock.advance(std::chrono::milliseconds(1));  // over a second: stalled
  EXPECT_EQ(p->position(), std::nullopt);
  ASSERT_TRUE(p->play(0, 0, 500));
  EXPECT_EQ(rig.out->builds(), 3);

  auto hdmi = rig.add_output("HDMI", "hdmi:0", {range(2, 8000, 192000, SampleFormat::F32)});
  ASSERT_TRUE(p->play(0, 0, 500));
  EXPECT_EQ(hdmi->builds(), 1);
  EXPECT_TRUE(rig.out->streams().empty());
}

TEST(DevicePlayer, AClipWhoseStreamStallsGoesOnOnceOnANewStreamFromTheFrameHeard) {
  Rig rig;
  const auto file = ramp_wav(rig.dir, "a.wav", 48000, 2, 96000);
  auto p = rig.player({file});
  ASSERT_TRUE(p->play(0, 1000, 1000 + 48000));
  {
    auto& s = Rig::stream(*rig.out);
    s.set_latency(500);
    s.pull(2000);  // 1500 frames heard, 500 still queued
  }
  EXPECT_EQ(p->position(), (Position{0, 2500}));
  EXPECT_EQ(p->idle(), std::chrono::seconds(10));  // sounding: nothing to do
  rig.clock.advance(std::chrono::milliseconds(1001));
  EXPECT_EQ(p->position(), std::nullopt);  // stalled: the playhead goes
  EXPECT_EQ(p->idle(), std::chrono::milliseconds(16));
  EXPECT_EQ(rig.out->builds(), 2);
  EXPECT_EQ(p->position(), (Position{0, 2500}));  // stamped at the open: alive again
  {
    // the new stream starts from the first frame not heard, and the playhead follows it
    auto& s = Rig::stream(*rig.out);
    const auto first = s.pull(1);
    EXPECT_EQ(first[0], static_cast<float>((2500 * 2) % 30000) / 32768.0f);
    EXPECT_EQ(p->position(), (Position{0, 2501}));
    s.pull(99);
    EXPECT_EQ(p->position(), (Position{0, 2600}));
  }
  // once only: a clip whose second stream stalls too leaves its playhead gone until a play
  rig.clock.advance(std::chrono::milliseconds(1001));
  EXPECT_EQ(p->position(), std::nullopt);
  EXPECT_NE(p->idle(), std::chrono::milliseconds(16));
  EXPECT_EQ(rig.out->builds(), 2);
  EXPECT_EQ(p->position(), std::nullopt);
  ASSERT_TRUE(p->play(0, 0, 500));
  EXPECT_EQ(rig.out->builds(), 3);

  // a stopped clip, or one heard to its end, is not carried on
  p->stop();
  rig.clock.advance(std::chrono::milliseconds(1001));
  (void)p->idle();
  EXPECT_EQ(rig.out->builds(), 3);
  ASSERT_TRUE(p->play(0, 0, 100));  // (the stream silent since: opened anew by the play)
  EXPECT_EQ(rig.out->builds(), 4);
  Rig::stream(*rig.out).pull(100);
  rig.clock.advance(std::chrono::milliseconds(1001));
  (void)p->idle();
  EXPECT_EQ(rig.out->builds(), 4);
}

TEST(DevicePlayer, Failures) {
  Rig rig;
  const auto file = ramp_wav(rig.dir, "a.wav", 48000, 2, 1000);
  const auto missing = rig.dir.file("missing.wav");
  auto p = rig.player({file, missing});
  ASSERT_TRUE(p->play(0, 0, 500));
  auto bad = p->play(1, 0, 500);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().rfind("could not read " + missing + ": ", 0), 0u) << bad.error();
  EXPECT_EQ(p->position(), std::nullopt);

  rig.out->outputs = std::vector{range(2, 8000, 48000, SampleFormat::I16)};
  rig.out->build_error = [](const StreamConfig&) { return std::optional<std::string>("gone"); };
  Rig::stream(*rig.out).raise(ErrorKind::StreamInvalidated, "x");
  EXPECT_EQ(p->play(0, 0, 500).error(), "the audio device doesn't take float samples");
  rig.host.set_default_output(nullptr);
  EXPECT_EQ(p->play(0, 0, 500).error(), "no audio output device");
}

}  // namespace
