#include "core/export/samples.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "testing/audio_bytes.h"
#include "testing/temp_dir.h"

namespace core::export_::samples {
namespace {

using audio::SampleBlock;
using testing_support::TempDir;

std::string wav16(const TempDir& dir, const std::vector<std::int32_t>& s, std::uint16_t channels = 2) {
  return dir.write("s16.wav", testing_support::wav_pcm(s, channels, 44100, 16));
}
std::string wavf(const TempDir& dir, const std::vector<float>& s, std::uint16_t channels = 2) {
  return dir.write("f32.wav", testing_support::wav_float(s, channels, 44100));
}

// Every block of a reader, concatenated as integers (or floats' bits), read `per` frames at a time.
std::vector<std::int32_t> drain_ints(TrackSamples& t, std::uint64_t per = kBlockFrames) {
  std::vector<std::int32_t> out;
  for (;;) {
    auto b = t.next(per);
    EXPECT_TRUE(b.has_value()) << (b ? "" : b.error().message());
    if (!b || b->is_end()) return out;
    EXPECT_EQ(b->kind, SampleBlock::Kind::Int);
    out.insert(out.end(), b->ints.begin(), b->ints.end());
  }
}

// ---- Reading ----------------------------------------------------------------------------------

TEST(TrackSamples, DeliversTheRangeAndStopsAtItsEnd) {
  TempDir dir;
  std::vector<std::int32_t> s;
  for (int i = 0; i < 200; ++i) s.push_back(i - 100);
  const std::string path = wav16(dir, s);  // 100 stereo frames

  auto t = TrackSamples::open(path, 10, 40, GainMode::Copy{}, 0);
  ASSERT_TRUE(t);
  auto first = t->next(1000);  // asks the reader for the 30 frames left only
  ASSERT_TRUE(first);
  ASSERT_EQ(first->ints.size(), 60u);
  EXPECT_EQ(first->ints.front(), s[20]);
  EXPECT_EQ(first->ints.back(), s[79]);
  EXPECT_TRUE(t->next(1000)->is_end());
  EXPECT_TRUE(t->next(1000)->is_end());

  for (auto [start, end] : {std::pair<std::uint64_t, std::uint64_t>{40, 40}, {50, 10}}) {
    auto empty = TrackSamples::open(path, start, end, GainMode::Copy{}, 0);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->remaining(), 0u);
    EXPECT_TRUE(empty->next(kBlockFrames)->is_end());
  }
}

TEST(TrackSamples, ARangePastTheFileGivesItsFramesThenTheDamagedFileError) {
  TempDir dir;
  const std::string path = wav16(dir, std::vector<std::int32_t>(200, 7));
  auto t = TrackSamples::open(path, 90, 150, GainMode::Copy{}, 0);
  ASSERT_TRUE(t);
  auto b = t->next(kBlockFrames);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->ints.size(), 20u);
  auto e = t->next(kBlockFrames);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), path + ": damaged audio file: the file ends before the track does");

  auto missing = TrackSamples::open(dir.file("nope.wav"), 0, 10, GainMode::Copy{}, 0);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), audio::AudioError::Kind::Io);
}

// ---- Dither and requantisation ----------------------------------------------------------------

TEST(Dither, SeedsAndRange) {
  EXPECT_EQ(Dither(kDitherBase).state(), 1u);
  EXPECT_EQ(Dither(0).state(), kDitherBase);
  EXPECT_EQ(Dither(5).state(), 5u ^ kDitherBase);

  // Uniform in [-0.5, 0.5): mean near 0, variance near 1/12.
  Dither d(1);
  double sum = 0, sq = 0, lo = 1, hi = -1;
  const int n = 200000;
  for (int i = 0; i < n; ++i) {
    const double u = d.next();
    sum += u;
    sq += u * u;
    lo = std::min(lo, u);
    hi = std::max(hi, u);
  }
  EXPECT_GE(lo, -0.5);
  EXPECT_LT(hi, 0.5);
  EXPECT_NEAR(sum / n, 0.0, 0.005);
  EXPECT_NEAR(sq / n, 1.0 / 12.0, 0.002);
}

TEST(TrackSamples, RequantizingAtTheSameDepthMovesSamplesByOneLsbAtMostWithTriangularShares) {
  TempDir dir;
  std::mt19937 rng(3);
  std::vector<std::int32_t> s(2 * 100000);
  for (auto& v : s) v = static_cast<std::int32_t>(rng() % 60000) - 30000;
  const std::string path = wav16(dir, s);

  auto t = TrackSamples::open(path, 0, 100000, GainMode::Requantize{16, 1.0}, 1);
  ASSERT_TRUE(t);
  const auto out = drain_ints(*t, 7000);
  ASSERT_EQ(out.size(), s.size());
  std::size_t counts[3] = {0, 0, 0};
  for (std::size_t i = 0; i < s.size(); ++i) {
    const int d = out[i] - s[i];
    ASSERT_GE(d, -1);
    ASSERT_LE(d, 1);
    ++counts[d + 1];
  }
  // TPDF over (-1, 1): |d| rounds to 1 with probability 1/4, split evenly.
  const double n = static_cast<double>(s.size());
  EXPECT_NEAR(counts[0] / n, 0.125, 0.005);
  EXPECT_NEAR(counts[1] / n, 0.75, 0.005);
  EXPECT_NEAR(counts[2] / n, 0.125, 0.005);

  // Same seed, other block sizes: the same bits, since the state runs on across blocks.
  auto again = TrackSamples::open(path, 0, 100000, GainMode::Requantize{16, 1.0}, 1);
  EXPECT_EQ(drain_ints(*again, kBlockFrames), out);
  auto other = TrackSamples::open(path, 0, 100000, GainMode::Requantize{16, 1.0}, 2);
  EXPECT_NE(drain_ints(*other), out);
}

TEST(TrackSamples, RequantizingClampsAndZeroesWhatIsNotANumber) {
  TempDir dir;
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<float> s{1.0f, -1.0f, std::nanf(""), inf, -inf, 0.5f, 0.0f, -0.25f};
  const std::string path = wavf(dir, s);
  auto t = TrackSamples::open(path, 0, 4, GainMode::Requantize{24, 8388608.0}, 9);
  ASSERT_TRUE(t);
  const auto out = drain_ints(*t);
  ASSERT_EQ(out.size(), 8u);
  EXPECT_EQ(out[0], 8388607);
  EXPECT_GE(out[1], -8388608);
  EXPECT_LE(out[1], -8388607);
  EXPECT_EQ(out[2], 0);
  EXPECT_EQ(out[3], 8388607);
  EXPECT_EQ(out[4], -8388608);
  EXPECT_NEAR(out[5], 4194304, 1);
  EXPECT_NEAR(out[6], 0, 1);
  EXPECT_NEAR(out[7], -2097152, 1);

  // A 16-bit full-scale source widened to 24 bits stays inside the 24-bit range.
  const std::string p16 = wav16(dir, {32767, -32768});
  auto w = TrackSamples::open(p16, 0, 1, GainMode::Requantize{24, 256.0 * 1.5}, 1);
  const auto wide = drain_ints(*w);
  EXPECT_EQ(wide, (std::vector<std::int32_t>{8388607, -8388608}));
}

TEST(TrackSamples, FloatGainScalesWithoutClampingAndCopyLeavesFloats) {
  TempDir dir;
  const std::string path = wavf(dir, {0.75f, -0.1f});
  auto t = TrackSamples::open(path, 0, 1, GainMode::FloatGain{2.0}, 0);
  ASSERT_TRUE(t);
  auto b = t->next(kBlockFrames);
  ASSERT_TRUE(b);
  ASSERT_EQ(b->kind, SampleBlock::Kind::Float);
  EXPECT_EQ(b->floats, (std::vector<float>{1.5f, static_cast<float>(-0.1f * 2.0)}));

  auto c = TrackSamples::open(path, 0, 1, GainMode::Copy{}, 0);
  EXPECT_EQ(c->next(kBlockFrames)->floats, (std::vector<float>{0.75f, -0.1f}));
}

// ---- Peaks ------------------------------------------------------------------------------------

TEST(Peak, FullScaleIsExactAndNonFiniteSamplesAreSkipped) {
  TempDir dir;
  EXPECT_EQ(*peak(wav16(dir, {5, -32768, 100, 0}), 0, 2), 1.0);
  EXPECT_EQ(*peak(wav16(dir, {16384, -3, 100, 0}), 0, 2), 0.5);
  EXPECT_EQ(*peak(wav16(dir, {16384, -3, 100, 0}), 1, 1), 0.0);

  const float inf = std::numeric_limits<float>::infinity();
  const std::string f = wavf(dir, {0.25f, std::nanf(""), inf, -0.5f, -inf, 0.125f});
  EXPECT_EQ(*peak(f, 0, 3), 0.5);
  const auto tp = true_peak(f, 0, 3);
  ASSERT_TRUE(tp);
  EXPECT_TRUE(std::isfinite(*tp));
  EXPECT_GE(*tp, 0.5);
  EXPECT_LT(*tp, 1.0);

  EXPECT_FALSE(peak(dir.file("missing.wav"), 0, 1));
  EXPECT_FALSE(true_peak(dir.file("missing.wav"), 0, 1));
}

TEST(Interpolator, TapsAreASymmetricWindowedSincNearUnityGain) {
  const Taps mid = interpolator(4);
  for (int k = 0; k < 32; ++k) EXPECT_DOUBLE_EQ(mid[k], mid[31 - k]) << k;
  for (int p = 1; p <= 7; ++p) {
    const Taps h = interpolator(p);
    double sum = 0;
    for (double c : h) sum += c;
    EXPECT_NEAR(sum, 1.0, 0.01) << p;  // a windowed sinc passes DC nearly unchanged
    const Taps mirror = interpolator(8 - p);
    for (int k = 0; k < 32; ++k) EXPECT_NEAR(h[k], mirror[31 - k], 1e-12);
  }
}

TEST(TruePeak, AQuarterRateSineBetweenItsCrestsReadsNearFullScale) {
  TempDir dir;
  // sin(pi/2 n + pi/4): 0.7071, 0.7071, -0.7071, -0.7071, ...; its crests are exactly 1.0.
  std::vector<float> s;
  for (int i = 0; i < 8000; ++i) {
    const float v = (i / 2) % 2 == 0 ? 0.70710678f : -0.70710678f;
    s.push_back(v);
  }
  const std::string path = wavf(dir, s, 1);
  EXPECT_NEAR(*peak(path, 0, 8000), 0.70710678, 1e-7);
  const double tp = *true_peak(path, 0, 8000);
  EXPECT_GT(tp, 0.99);
  EXPECT_LT(tp, 1.02);
}

TEST(TruePeak, EmptyAndShortStretches) {
  TempDir dir;
  const std::string path = wav16(dir, {0, 0, 16384, -16384, 0, 0});
  EXPECT_EQ(*true_peak(path, 2, 2), 0.0);
  EXPECT_EQ(*peak(path, 2, 2), 0.0);
  // One frame between zeros still makes complete windows, and the sample itself counts.
  const double tp = *true_peak(path, 1, 2);
  EXPECT_GE(tp, 0.5);
  EXPECT_LT(tp, 0.6);
}

// The whole measurement over interleaved samples, fed in blocks as `true_peak` feeds it.
double measure(const std::vector<double>& s, std::size_t channels, bool plain, bool skip) {
  TruePeak tp(channels);
  tp.set_plain(plain);
  tp.set_skip(skip);
  const std::size_t block = kBlockFrames * channels;
  for (std::size_t at = 0; at < s.size(); at += block) {
    const std::size_t end = std::min(s.size(), at + block);
    for (std::size_t i = at; i < end; ++i) tp.history((i - at) % channels).push_back(s[i]);
    tp.scan();
  }
  return tp.finish();
}

// Every phase of every window, no shortcut.
double brute_force(const std::vector<double>& s, std::size_t channels) {
  double best = 0;
  std::array<Taps, 7> taps;
  for (int p = 1; p <= 7; ++p) taps[p - 1] = interpolator(p);
  for (std::size_t c = 0; c < channels; ++c) {
    std::vector<double> x(16, 0.0);
    for (std::size_t i = c; i < s.size(); i += channels) x.push_back(s[i]);
    x.insert(x.end(), 16, 0.0);
    for (std::size_t j = 0; j + 32 <= x.size(); ++j) {
      best = std::max({best, std::fabs(x[j + 15]), std::fabs(x[j + 16])});
      for (const Taps& h : taps) {
        double y = 0;
        for (int k = 0; k < 32; ++k) y += x[j + k] * h[k];
        best = std::max(best, std::fabs(y));
      }
    }
  }
  return best;
}

TEST(TruePeak, ShortcutsChangeNothingAndNeverExceedTheFullScan) {
  std::mt19937_64 rng(11);
  for (int round = 0; round < 6; ++round) {
    const std::size_t channels = 1 + round % 2;
    // Loud and quiet stretches, so that chunks are both skipped and scanned; long enough to
    // cross a block boundary in some rounds.
    const std::size_t frames = round < 4 ? 3000 + 997 * round : kBlockFrames + 5000;
    std::vector<double> s(frames * channels);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (std::size_t i = 0; i < s.size(); ++i) {
      const double level = (i / 4096) % 3 == 0 ? 0.9 : 0.05;
      s[i] = u(rng) * level;
    }
    double sample_peak = 0;
    for (double v : s) sample_peak = std::max(sample_peak, std::fabs(v));

    const double fast = measure(s, channels, false, true);
    EXPECT_EQ(fast, measure(s, channels, true, true)) << "round " << round;
    EXPECT_EQ(fast, measure(s, channels, false, false)) << "round " << round;
    EXPECT_EQ(fast, measure(s, channels, true, false)) << "round " << round;
    EXPECT_GE(fast, sample_peak);
    if (frames < 10000) {
      EXPECT_LE(fast, brute_force(s, channels)) << "round " << round;
    }
  }
}

TEST(TruePeak, TheFileMeasureMatchesTheStateFedDirectly) {
  TempDir dir;
  std::mt19937 rng(5);
  std::vector<std::int32_t> s(2 * 9000);
  for (auto& v : s) v = static_cast<std::int32_t>(rng() % 50000) - 25000;
  const std::string path = wav16(dir, s);
  std::vector<double> d;
  for (std::size_t i = 2 * 100; i < 2 * 8100; ++i) d.push_back(s[i] / 32768.0);
  EXPECT_EQ(*true_peak(path, 100, 8100), measure(d, 2, true, false));
}

}  // namespace
}  // namespace core::export_::samples
