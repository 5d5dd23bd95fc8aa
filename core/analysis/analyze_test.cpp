/*
 * Tests Recordings::load_with, which reads each given file on a thread it starts and reports
 * reading progress to a progress::Progress sink. Sink collects what those threads report and
 * answers their cancellation polls. The tests use it to check per-file fractions, the thinning to
 * one step per percent, and how a load ends on bad files, cancellation, a throwing sink or a
 * thread that cannot start. Every file is written into a TempDir from WAV bytes built by the
 * testing helpers.
 */
#include "core/analysis/analyze.h"

#include <atomic>
#include <cmath>
#include <map>
#include <mutex>
#include <stdexcept>

#include <gtest/gtest.h>

#include "testing/audio_bytes.h"
#include "testing/signal.h"
#include "testing/temp_dir.h"

namespace core::analyze {
namespace {

using testing_support::TempDir;

// Keeps every step; may cancel after a number of steps, or throw from `report`.
class Sink : public progress::Progress {
 public:
  // Several reading threads may report at once, so the step list is guarded by the mutex. The
  // throw comes before the lock is taken. std::get throws if a step other than a Reading arrives.
  void report(progress::Step step) override {
    if (throw_on_report) throw std::runtime_error("sink broke");
    std::lock_guard lock(mutex_);
    steps_.push_back(std::get<progress::Reading>(std::move(step)));
    ++reports_;
  }
  // Cancellation turns on once reports_ reaches cancel_after, and a zero cancel_after keeps it
  // off. Each poll is counted so tests can check that the readers ask.
  bool cancelled() override {
    std::lock_guard lock(mutex_);
    ++polls_;
    return cancel_after > 0 && reports_ >= cancel_after;
  }
  std::vector<progress::Reading> steps() const {
    std::lock_guard lock(mutex_);
    return steps_;
  }
  // Filters a copy taken under the lock, so the mutex is not held while filtering.
  std::vector<progress::Reading> steps_of(std::size_t file) const {
    std::vector<progress::Reading> out;
    for (const auto& s : steps()) {
      if (s.file == file) out.push_back(s);
    }
    return out;
  }
  int polls() const {
    std::lock_guard lock(mutex_);
    return polls_;
  }

  // Set before load_with. cancel_after counts reports from all files together, not per file.
  int cancel_after = 0;
  bool throw_on_report = false;

 private:
  // Mutable so the const getters can lock it.
  mutable std::mutex mutex_;
  std::vector<progress::Reading> steps_;
  int reports_ = 0;
  int polls_ = 0;
};

// A 44.1 kHz stereo 16-bit WAV of `secs` seconds of a quiet tone.
std::string tone_wav(double secs) {
  // Gives 44100 frames per second, so 3.0 s is the 132300 frames checked below.
  testing_support::Signal s(44100, 2);
  s.tone(secs, 440.0, 0.25);
  const auto ints = s.ints(16);
  return testing_support::wav_pcm(ints, 2, 44100, 16);
}

// A mono 16-bit WAV of digital silence, `frames` long, with a data chunk that declares
// `declared_frames` (more than it holds makes the file end early).
std::string silent_wav(std::uint32_t frames, std::uint32_t declared_frames) {
  // Mono 16-bit means 2 bytes per frame. The data chunk declares declared_frames * 2 bytes but
  // holds frames * 2, so a larger declared count leaves the reader short.
  testing_support::WavFormat f;
  f.channels = 1;
  const std::string fmt_chunk = testing_support::chunk_le("fmt ", testing_support::fmt_payload(f));
  return testing_support::riff_wave(
      fmt_chunk + testing_support::chunk_le_declared("data", declared_frames * 2,
                                                     std::string(std::size_t{frames} * 2, '\0')));
}

// Each step's whole percent must rise strictly, so no two steps share a percent and there are at
// most 101 (0 to 100). For example, fractions 0.015 and 0.019 both truncate to 1, and this would
// fail on the second.
void expect_thinned(const std::vector<progress::Reading>& steps) {
  ASSERT_FALSE(steps.empty());
  EXPECT_LE(steps.size(), 101u);
  std::int64_t last = -1;
  for (const auto& s : steps) {
    const auto percent = static_cast<std::int64_t>(s.fraction * 100.0);
    EXPECT_GT(percent, last) << s.fraction;
    EXPECT_LE(s.fraction, 1.0);
    last = percent;
  }
}

TEST(AnalyzeLoad, NoFilesGivenReportsNothing) {
  Sink sink;
  const auto result = Recordings::load_with({}, sink);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "no files given");
  EXPECT_TRUE(sink.steps().empty());
  EXPECT_EQ(sink.polls(), 0);
}

TEST(AnalyzeLoad, ReadsEveryFileReportingEachBlock) {
  TempDir dir;
  const std::vector<std::string> paths = {dir.write("a.wav", tone_wav(3.0)),
                                          dir.write("b.wav", tone_wav(1.0))};
  Sink sink;
  const auto result = Recordings::load_with(paths, sink);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->paths, paths);
  ASSERT_EQ(result->analyses.size(), 2u);
  // 300 envelope values over 132300 frames is one per 441 frames, which is 10 ms at 44.1 kHz. The
  // quiet list has the same length.
  EXPECT_EQ(result->analyses[0].info.frames, 132300u);
  EXPECT_EQ(result->analyses[0].envelope.db.size(), 300u);
  EXPECT_EQ(result->analyses[0].quiet.size(), 300u);
  EXPECT_NEAR(result->analyses[1].duration(), 1.0, 1e-9);

  // 132300 frames are three blocks of at most 65536.
  const auto a = sink.steps_of(0);
  ASSERT_EQ(a.size(), 3u);
  // The blocks are 65536, 65536 and 1164 frames, so the first fraction is 65536/132300, about
  // 0.495.
  EXPECT_EQ(a[0].fraction, 65536.0 / 132300.0);
  EXPECT_EQ(a[2].fraction, 1.0);
  EXPECT_EQ(a[0].name, "a.wav");
  EXPECT_EQ(a[0].of, 2u);
  const auto b = sink.steps_of(1);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].fraction, 1.0);
  EXPECT_EQ(b[0].name, "b.wav");
  // Expects a cancellation poll for at least each of the four blocks read across both files.
  EXPECT_GE(sink.polls(), 4);
}

TEST(AnalyzeLoad, ManyBlocksAreThinnedToOneStepPerPercent) {
  TempDir dir;
  // 110 blocks of 65536 frames and a little more.
  const std::uint32_t frames = 110 * 65536 + 1000;
  const auto path = dir.write("long.wav", silent_wav(frames, frames));
  Sink sink;
  ASSERT_TRUE(Recordings::load_with({path}, sink));
  const auto steps = sink.steps();
  expect_thinned(steps);
  EXPECT_EQ(steps.back().fraction, 1.0);
}

TEST(AnalyzeLoad, EmptyFileReportsNoStep) {
  TempDir dir;
  Sink sink;
  const auto result = Recordings::load_with({dir.write("empty.wav", silent_wav(0, 0))}, sink);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->analyses[0].envelope.db.empty());
  EXPECT_TRUE(sink.steps().empty());
}

TEST(AnalyzeLoad, TruncatedSecondFileFailsAfterBothWereRead) {
  TempDir dir;
  const auto good = dir.write("good.wav", tone_wav(3.0));
  // Declares 200000 frames but holds only 100000.
  const auto bad = dir.write("bad.wav", silent_wav(100000, 200000));
  Sink sink;
  const auto result = Recordings::load_with({good, bad}, sink);
  ASSERT_FALSE(result);
  // The error names the failing path, and the good file's steps still reach 1.0.
  EXPECT_EQ(result.error().message(), bad + ": damaged audio file: the file ends early");
  const auto first = sink.steps_of(0);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first.back().fraction, 1.0);
}

TEST(AnalyzeLoad, EarliestFailingFileDecides) {
  TempDir dir;
  // The first file fails only after many blocks, the second at once.
  const auto late = dir.write("late.wav", silent_wav(10 * 65536, 11 * 65536));
  const auto early = dir.write("early.wav", "not audio at all");
  Sink sink;
  const auto result = Recordings::load_with({late, early}, sink);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), late + ": damaged audio file: the file ends early");
}

TEST(AnalyzeLoad, CancellingStopsEveryThread) {
  TempDir dir;
  std::vector<std::string> paths;
  for (int i = 0; i < 4; ++i) {
    paths.push_back(dir.write("f" + std::to_string(i) + ".wav", silent_wav(20 * 65536, 20 * 65536)));
  }
  Sink sink;
  // Cancels after six reports counted across all four threads. Each file has 20 blocks, so a
  // fraction below 0.5 means fewer than ten blocks were read.
  sink.cancel_after = 6;
  const auto result = Recordings::load_with(paths, sink);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "cancelled");
  // Each thread stops within a block of the request, so no file got near its end.
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const auto steps = sink.steps_of(i);
    expect_thinned(steps);
    if (!steps.empty()) {
      EXPECT_LT(steps.back().fraction, 0.5) << i;
    }
  }
}

TEST(AnalyzeLoad, AThreadEndingByExceptionIsReportedNotFatal) {
  TempDir dir;
  Sink sink;
  sink.throw_on_report = true;
  const auto result = Recordings::load_with({dir.write("a.wav", tone_wav(0.5))}, sink);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "analysis thread panicked");
}

TEST(AnalyzeLoad, AThreadThatCannotStartEndsTheLoadAfterJoiningTheOthers) {
  TempDir dir;
  std::vector<std::string> paths;
  paths.push_back(dir.write("f0.wav", silent_wav(20 * 65536, 20 * 65536)));
  for (int i = 1; i < 3; ++i) paths.push_back(dir.write("f" + std::to_string(i) + ".wav", silent_wav(10, 10)));
  int started = 0;
  // Fails the second start attempt. Counting attempts shows that no third start is tried after a
  // failure.
  const StartThread start_one = [&](std::function<void()> body) -> Result<std::thread, std::string> {
    if (started++ == 1) return fail(std::string("Resource temporarily unavailable (os error 11)"));
    return start_system_thread(std::move(body));
  };
  Sink sink;
  const auto result = Recordings::load_with(paths, sink, start_one);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "could not start a reading thread: Resource temporarily unavailable (os error 11)");
  // f0 started, f1 failed to start and f2 was never tried.
  EXPECT_EQ(started, 2);
  // The thread that did start was stopped instead of reading its whole file, and has ended:
  // nothing is reported after the call.
  const auto steps = sink.steps();
  // Only file 0 may report. A last fraction below 1 shows it was stopped early. Re-reading the
  // steps after the call shows nothing was reported once load_with had returned.
  for (const auto& s : steps) EXPECT_EQ(s.file, 0u);
  if (!steps.empty()) {
    EXPECT_LT(steps.back().fraction, 1.0);
  }
  EXPECT_EQ(sink.steps().size(), steps.size());
}

}  // namespace
}  // namespace core::analyze
