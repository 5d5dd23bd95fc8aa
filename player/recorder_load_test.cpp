// The recorder under load: a minute of paced 192 kHz capture, a stalled writer and a full disk.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/audio/audio.h"
#include "player/recorder.h"
#include "testing/fake_sound.h"
#include "testing/small_disk.h"
#include "testing/temp_dir.h"

// Counts heap allocations made on threads that asked to be watched.
namespace {
// Set per thread: only the pacing callback turns it on, and only from the warm-up block onward, so
// allocations on other threads never count.
thread_local bool t_watch = false;
// Relaxed is enough here, because only the total is read, and only after the stream has stopped
// pacing.
std::atomic<std::uint64_t> g_watched_allocs{0};
}  // namespace

// Replaces the global allocator so every allocation made while the calling thread's flag is set is
// counted; a zero-byte request asks malloc for one byte so that a distinct non-null pointer comes
// back.
void* operator new(std::size_t n) {
  if (t_watch) g_watched_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// The nothrow form counts too, so an allocation that avoids exceptions still shows up.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  if (t_watch) g_watched_allocs.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n ? n : 1);
}
// The deletes pair with the malloc calls of the replaced news.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

using namespace player;
using namespace player::recorder;
using testing_support::FakeHost;
using testing_support::range;
using testing_support::SmallDisk;
using testing_support::TempDir;

// A fake host with one stereo hw: device covering 44.1 to 192 kHz in the given format, made the
// default so an open without a key finds it.
struct Rig {
  FakeHost host;
  std::shared_ptr<testing_support::FakeDevice> device;
  explicit Rig(SampleFormat format) {
    device = host.add("Interface", "hw:CARD=Interface,DEV=0");
    device->inputs = std::vector{range(2, 44100, 192000, format)};
    host.set_default_input(device);
  }
  std::unique_ptr<Recorder> open(std::uint32_t rate, std::uint16_t bits) {
    // The empty deleter keeps the recorder from deleting the host, which belongs to the rig; the
    // rig therefore has to outlive the recorder.
    auto r = Recorder::open(std::shared_ptr<FakeHost>(&host, [](FakeHost*) {}), std::nullopt, rate, bits);
    EXPECT_TRUE(r) << r.error();
    return r ? std::move(*r) : nullptr;
  }
};

// The 24-bit value of the counter pattern for frame f and channel c.
std::int32_t pattern(std::uint64_t f, int c) {
  // The frame index wraps every 2^24 frames and is shifted into the signed 24-bit range; for
  // example, f = 0 gives -8388608 and f = 0x800000 gives 0. Channel 1 is the complement -(v+1),
  // which stays in range even at -8388608.
  const std::int32_t v = static_cast<std::int32_t>(f & 0xFFFFFF) - 0x800000;
  return c == 0 ? v : -(v + 1);
}

TEST(RecorderLoad, AMinuteAt192kHzLosesNothingAndNeverAllocatesOnTheAudioThread) {
  // PLATTERHAND_STRESS_SECS changes the run length; without it the test runs for 60 seconds.
  const int secs = std::getenv("PLATTERHAND_STRESS_SECS") ? std::atoi(std::getenv("PLATTERHAND_STRESS_SECS")) : 60;
  Rig rig(SampleFormat::I32);
  auto rec = rig.open(192000, 24);
  ASSERT_TRUE(rec);
  ASSERT_FALSE(rec->dither());
  TempDir dir;
  const auto path = dir.file("stress.wav");
  ASSERT_TRUE(rec->start(path));
  auto& stream = *rig.device->wait_stream();
  constexpr std::size_t kPeriod = 3840;  // 20 ms at 192 kHz
  constexpr std::uint64_t kWarmUp = 50;  // one second: the writer has sent buffers back by then
  stream.pace_i32(kPeriod, std::chrono::milliseconds(20), [](std::uint64_t index, std::span<std::int32_t> block) {
    // The flag is set on the thread that runs the callback, so from block 50 onward any allocation
    // there counts against the audio thread.
    t_watch = index >= kWarmUp;
    const std::uint64_t first = index * kPeriod;
    for (std::size_t k = 0; k < kPeriod; ++k) {
      // The 24-bit value goes into the top of the 32-bit word, as an I32 device delivers it;
      // shifting through uint32 avoids a left shift of a negative signed value.
      block[2 * k] = static_cast<std::int32_t>(static_cast<std::uint32_t>(pattern(first + k, 0)) << 8);
      block[2 * k + 1] = static_cast<std::int32_t>(static_cast<std::uint32_t>(pattern(first + k, 1)) << 8);
    }
  });
  for (int s = 0; s < secs; ++s) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const auto p = rec->progress();
    ASSERT_EQ(p.dropped_frames, 0u) << "after " << s << " s";
    ASSERT_EQ(p.failure, std::nullopt);
  }
  stream.stop_pacing();
  // For example, 60 s at 50 blocks a second gives 3000 × 3840 = 11,520,000 frames.
  const std::uint64_t delivered = stream.paced() * kPeriod;
  auto stopped = rec->stop();
  ASSERT_TRUE(stopped) << stopped.error();
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer slows the writer below real time at 192 kHz, so the audio thread may run out
  // of returned buffers; there the count is only shown.
  std::printf("allocations on the audio thread after warm-up: %llu\n",
              static_cast<unsigned long long>(g_watched_allocs.load()));
#else
  EXPECT_EQ(g_watched_allocs.load(), 0u);
#endif
  EXPECT_EQ(stopped->dropped_frames, 0u);
  EXPECT_EQ(stopped->xruns, 0u);
  EXPECT_EQ(stopped->frames, delivered);
  // Pacing may fall short at the end, so only one second less than the run is required.
  EXPECT_GE(delivered, std::uint64_t(secs - 1) * 192000);
  // The 24-bit header is 68 bytes (the extensible layout of the header test), followed by 6 bytes
  // per stereo frame.
  EXPECT_EQ(std::filesystem::file_size(path), 68 + delivered * 6);

  auto reader = core::audio::open(path);
  ASSERT_TRUE(reader) << reader.error().message();
  ASSERT_EQ((*reader)->info().frames, delivered);
  std::uint64_t frame = 0;
  core::audio::SampleBlock block;
  for (;;) {
    ASSERT_TRUE((*reader)->read_into(1 << 16, block));
    if (block.is_end()) break;
    // The bound on i + 1 skips a trailing half frame instead of reading past the block.
    for (std::size_t i = 0; i + 1 < block.ints.size(); i += 2, ++frame) {
      if (block.ints[i] != pattern(frame, 0) || block.ints[i + 1] != pattern(frame, 1))
        FAIL() << "frame " << frame << " holds " << block.ints[i] << ", " << block.ints[i + 1];
    }
  }
  EXPECT_EQ(frame, delivered);
}

TEST(RecorderLoad, AStalledWriterNeverHoldsUpTheCallbackAndWritesWhatWasQueued) {
  Rig rig(SampleFormat::I32);
  auto rec = rig.open(48000, 24);
  ASSERT_TRUE(rec);
  TempDir dir;
  const auto path = dir.file("stall.wav");
  ASSERT_TRUE(rec->start(path));
  auto& stream = *rig.device->wait_stream();
  constexpr std::size_t kFrames = 480;
  constexpr std::uint64_t kBlocks = 1500;
  std::vector<std::int32_t> block(kFrames * 2);
  std::atomic<bool> locked{false};
  std::atomic<bool> pushed{false};
  std::atomic<bool> timed_out{false};
  // The writer takes the envelope lock for every block: holding it stalls the writer as a slow
  // disk would, here until every block has been pushed (and for two seconds at least). A
  // callback that waited for the writer would keep the lock held until the time-out.
  std::thread stall([&, shared = rec->shared()] {
    // While this lock is held the writer can't take a block, so queued blocks pile up exactly as
    // they would behind a slow disk.
    std::lock_guard held(shared->envelope_mutex);
    locked.store(true);
    const auto start = std::chrono::steady_clock::now();
    // The loop ends once every block is pushed and at least two seconds have passed; after 60 s it
    // gives up and records the time-out.
    while (!pushed.load() || std::chrono::steady_clock::now() - start < std::chrono::seconds(2)) {
      if (std::chrono::steady_clock::now() - start > std::chrono::seconds(60)) {
        timed_out.store(true);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  while (!locked.load()) std::this_thread::yield();
  for (std::uint64_t b = 0; b < kBlocks; ++b) {
    for (std::size_t k = 0; k < kFrames; ++k) {
      block[2 * k] = static_cast<std::int32_t>(static_cast<std::uint32_t>(pattern(b * kFrames + k, 0)) << 8);
      block[2 * k + 1] = static_cast<std::int32_t>(static_cast<std::uint32_t>(pattern(b * kFrames + k, 1)) << 8);
    }
    stream.push(std::span<const std::int32_t>(block));
  }
  // Read before the stall ends, so the count covers only what was dropped while the writer was
  // stuck.
  const std::uint64_t dropped = rec->progress().dropped_frames;
  pushed.store(true);
  stall.join();
  EXPECT_FALSE(timed_out.load()) << "a callback waited for the stalled writer";
  auto stopped = rec->stop();
  ASSERT_TRUE(stopped) << stopped.error();
  // The writer held one block when it stalled and the queue took 1024 more.
  EXPECT_GE(dropped, (kBlocks - 1025) * kFrames);
  EXPECT_LE(dropped, (kBlocks - 1024) * kFrames);
  EXPECT_EQ(stopped->dropped_frames, dropped);
  // Every pushed frame is either written or counted as dropped, never both.
  EXPECT_EQ(stopped->frames + dropped, kBlocks * kFrames);
  auto reader = core::audio::open(path);
  ASSERT_TRUE(reader);
  core::audio::SampleBlock got;
  std::uint64_t frame = 0;
  for (;;) {
    ASSERT_TRUE((*reader)->read_into(1 << 16, got));
    if (got.is_end()) break;
    for (std::size_t i = 0; i + 1 < got.ints.size(); i += 2, ++frame)
      ASSERT_EQ(got.ints[i], pattern(frame, 0)) << frame;  // what was queued, in order
  }
  EXPECT_EQ(frame, stopped->frames);
}

TEST(RecorderLoad, AFullDiskFailsTheRecordingAndEveryLaterStart) {
  SmallDisk disk;
  // An empty error text means the small disk was set up.
  ASSERT_EQ(disk.error(), "");
  Rig rig(SampleFormat::I16);
  auto rec = rig.open(48000, 16);
  ASSERT_TRUE(rec);
  ASSERT_TRUE(rec->start(disk.file("take.wav")));
  auto& stream = *rig.device->wait_stream();
  std::vector<std::int16_t> block(48000 * 2, 1000);
  // 8 × 48000 frames × 4 bytes = 1,536,000 bytes, more than the disk holds.
  for (int i = 0; i < 8; ++i) stream.push(std::span<const std::int16_t>(block));  // 1.5 MB
  const std::string text = "couldn't write the recording: No space left on device (os error 28)";
  // Polls for up to 5 s (500 × 10 ms), because the failure arrives from the writer thread.
  for (int i = 0; i < 500 && !rec->progress().failure; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(rec->progress().failure, text);
  auto stopped = rec->stop();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), text);
  EXPECT_FALSE(rec->recording());
  // The write failure stays stored, so the next start refuses with the same text.
  EXPECT_EQ(rec->start(disk.file("again.wav")).error(), text);
}

}  // namespace
