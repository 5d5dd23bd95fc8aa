/*
 * Checks PlayerThread against a FakePlayer whose state the test changes under its mutex. It also
 * drives a DevicePlayer on a fake host output, whose stream the test pulls frames from by hand.
 * The thread publishes on its own ticks, so most checks poll.
 */
#include "player/thread.h"

#include <thread>

#include <gtest/gtest.h>

#include "player/device_player.h"
#include "testing/audio_bytes.h"
#include "testing/fake_clock.h"
#include "testing/fake_player.h"
#include "testing/fake_sound.h"
#include "testing/temp_dir.h"

namespace {

using namespace player;
using player::thread::PlayerThread;
using player::thread::Position;
using testing_support::FakePlayer;

TEST(PlayerThread, PositionAfterPlayStopAndQuit) {
  auto [fake, state] = FakePlayer::make();
  // std::function needs a copyable callable, so the fake sits behind a shared_ptr and the factory
  // moves it out on its single call.
  auto holder = std::make_shared<std::unique_ptr<FakePlayer>>(std::move(fake));
  PlayerThread t([holder]() -> std::unique_ptr<core::review::Player> { return std::move(*holder); });
  EXPECT_EQ(t.position(), std::nullopt);
  ASSERT_TRUE(t.play(1, 4410, 8820));
  EXPECT_EQ(t.position(), (Position{1, 4410}));  // published before play returned
  t.stop();
  EXPECT_EQ(t.position(), std::nullopt);  // at once, before the thread handled it
  {
    std::lock_guard lock(state->mu);
    state->fail = "the device is gone";
  }
  EXPECT_EQ(t.play(0, 0, 1).error(), "the device is gone");
  t.quit();
  // After quit the channel refuses the Play, and a later stop still clears the playhead.
  EXPECT_EQ(t.play(0, 0, 1).error(), "the player has stopped");
  t.stop();
  EXPECT_EQ(t.position(), std::nullopt);
}

TEST(PlayerThread, ThePlayheadDisappearsAfterTheClipEnds) {
  auto [fake, state] = FakePlayer::make();
  auto holder = std::make_shared<std::unique_ptr<FakePlayer>>(std::move(fake));
  PlayerThread t([holder]() -> std::unique_ptr<core::review::Player> { return std::move(*holder); });
  ASSERT_TRUE(t.play(0, 100, 200));
  {
    std::lock_guard lock(state->mu);
    state->position = Position{0, 150};
  }
  // Polls up to 200 times 5 ms, one second, for the thread's 16 ms tick to publish the fake's new
  // position.
  for (int i = 0; i < 200 && t.position() != Position{0, 150}; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(t.position(), (Position{0, 150}));
  {
    std::lock_guard lock(state->mu);
    state->position.reset();
  }
  for (int i = 0; i < 200 && t.position(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(t.position(), std::nullopt);
}

// A fake host's default output and a second of sound in a file, for a DevicePlayer on the thread.
struct Speakers {
  testing_support::FakeHost host;
  testing_support::TempDir dir;
  decltype(host.add("", "")) out = host.add("Speakers", "default");
  std::string file;
  Speakers() {
    out->output = true;
    out->outputs = std::vector{testing_support::range(2, 8000, 48000, SampleFormat::F32)};
    host.set_default_output(out);
    // One second of stereo at 48000 Hz: 96000 samples of value 1000, written as a 16-bit file.
    std::vector<std::int32_t> samples(2 * 48000, 1000);
    file = dir.write("a.wav", testing_support::wav_pcm(samples, 2, 48000, 16));
  }
  // What the thread calls to make its player.
  std::function<std::unique_ptr<core::review::Player>()> device_player() {
    // A no-op deleter leaves the host owned by Speakers, so Speakers must outlive every thread
    // using it.
    auto shared_host = std::shared_ptr<testing_support::FakeHost>(&host, [](auto*) {});
    return [shared_host, file = file]() -> std::unique_ptr<core::review::Player> {
      return std::make_unique<device_player::DevicePlayer>(std::vector{file}, shared_host,
                                                           core::base::system_clock());
    };
  }
};

TEST(PlayerThread, DrivesADevicePlayerAndClosesItsStreamOnDrop) {
  Speakers speakers;
  auto& out = speakers.out;
  {
    PlayerThread t(speakers.device_player());
    ASSERT_TRUE(t.play(0, 24000, 48000));
    EXPECT_EQ(t.position(), (Position{0, 24000}));
    auto streams = out->streams();
    ASSERT_EQ(streams.size(), 1u);
    // Pulling 480 frames moves the playhead from 24000 to 24480.
    streams[0]->pull(480);
    for (int i = 0; i < 200 && t.position() != Position{0, 24480}; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(t.position(), (Position{0, 24480}));
  }
  // Leaving the scope destroys the thread and, with its player, the stream.
  EXPECT_TRUE(out->streams().empty());
}

// The playhead published by the thread, and with it the playing state, lasts while the device
// still has frames of the stretch to play, after the last one was handed over.
TEST(PlayerThread, ThePlayheadLastsUntilTheOutputHasPlayedTheLastFrame) {
  Speakers speakers;
  auto& out = speakers.out;
  PlayerThread t(speakers.device_player());
  auto* s = out->wait_stream();
  ASSERT_NE(s, nullptr);
  // The play covers 4800 frames, from 1000 to 5800, which is fewer than this 9600-frame latency.
  s->set_latency(9600);
  ASSERT_TRUE(t.play(0, 1000, 5800));
  auto settles_at = [&](std::optional<Position> want) {
    for (int i = 0; i < 400 && t.position() != want; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return t.position() == want;
  };
  s->pull(4800);  // every frame handed over, none played yet
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // several of the thread's ticks
  EXPECT_EQ(t.position(), (Position{0, 1000}));
  // The expected 3400 fits 1000 plus the 12000 frames pulled so far, less the 9600 of latency.
  s->pull(7200);
  EXPECT_TRUE(settles_at(Position{0, 3400}));
  // 14400 pulled less 9600 is 4800 played, the whole stretch, so the playhead goes.
  s->pull(2400);
  EXPECT_TRUE(settles_at(std::nullopt));
}

}  // namespace
