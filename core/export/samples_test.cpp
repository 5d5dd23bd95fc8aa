/*
 * Tests for the export sample path. They write small WAV files into a temporary directory and read
 * them back through `TrackSamples` in Copy, Requantize and FloatGain mode. They check that the
 * dither generator and the fast requantiser match `std::round` and the one-sample loop bit for
 * bit. They also check the sample peak and the true peak, whose shortcuts are compared with an
 * exhaustive window scan. The last tests cut a stretch into parts with `true_peak_part` and check
 * that the largest part value equals the peak of the whole stretch.
 */
#include "core/export/samples.h"

#include <algorithm>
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

// Writes interleaved 16-bit PCM at 44100 Hz under the fixed name s16.wav, so every call in one
// directory names the same file and a path should be read before the next call.
std::string wav16(const TempDir& dir, const std::vector<std::int32_t>& s, std::uint16_t channels = 2) {
  return dir.write("s16.wav", testing_support::wav_pcm(s, channels, 44100, 16));
}
// The same for 32-bit float samples, always under the name f32.wav.
std::string wavf(const TempDir& dir, const std::vector<float>& s, std::uint16_t channels = 2) {
  return dir.write("f32.wav", testing_support::wav_float(s, channels, 44100));
}

// Every block of a reader, concatenated as integers (or floats' bits), read `per` frames at a time.
std::vector<std::int32_t> drain_ints(TrackSamples& t, std::uint64_t per = kBlockFrames) {
  std::vector<std::int32_t> out;
  for (;;) {
    // Each call asks for at most `per` frames; an error is reported once and ends the drain, and
    // what was gathered so far is returned.
    auto b = t.next(per);
    EXPECT_TRUE(b.has_value()) << (b ? "" : b.error().message());
    if (!b || b->is_end()) return out;
    // Requantize turns float sources into Int blocks too, so this helper fits Copy of integer
    // files and Requantize of any file.
    EXPECT_EQ(b->kind, SampleBlock::Kind::Int);
    out.insert(out.end(), b->ints.begin(), b->ints.end());
  }
}

// ---- Reading ----------------------------------------------------------------------------------

TEST(TrackSamples, DeliversTheRangeAndStopsAtItsEnd) {
  TempDir dir;
  std::vector<std::int32_t> s;
  // Sample i holds i - 100, so each expected value can be named by its index.
  for (int i = 0; i < 200; ++i) s.push_back(i - 100);
  const std::string path = wav16(dir, s);  // 100 stereo frames

  auto t = TrackSamples::open(path, 10, 40, GainMode::Copy{}, 0);
  ASSERT_TRUE(t);
  // Frames 10 to 40 of a stereo file are 30 frames, 60 samples: frame 10's left sample is s[20]
  // and frame 39's right sample is s[79].
  auto first = t->next(1000);  // asks the reader for the 30 frames left only
  ASSERT_TRUE(first);
  ASSERT_EQ(first->ints.size(), 60u);
  EXPECT_EQ(first->ints.front(), s[20]);
  EXPECT_EQ(first->ints.back(), s[79]);
  // A reader that has delivered its track keeps answering End on every later call.
  EXPECT_TRUE(t->next(1000)->is_end());
  EXPECT_TRUE(t->next(1000)->is_end());

  // An empty range (start equal to end) and a reversed one (start past end) both open with nothing
  // remaining.
  for (auto [start, end] : {std::pair<std::uint64_t, std::uint64_t>{40, 40}, {50, 10}}) {
    auto empty = TrackSamples::open(path, start, end, GainMode::Copy{}, 0);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->remaining(), 0u);
    EXPECT_TRUE(empty->next(kBlockFrames)->is_end());
  }
}

TEST(TrackSamples, ARangePastTheFileGivesItsFramesThenTheDamagedFileError) {
  TempDir dir;
  // 200 samples are 100 stereo frames, so the range 90 to 150 runs 50 frames past the end of the
  // file.
  const std::string path = wav16(dir, std::vector<std::int32_t>(200, 7));
  auto t = TrackSamples::open(path, 90, 150, GainMode::Copy{}, 0);
  ASSERT_TRUE(t);
  auto b = t->next(kBlockFrames);
  ASSERT_TRUE(b);
  // Only frames 90 to 99 exist: 10 frames, 20 samples, delivered before any error.
  EXPECT_EQ(b->ints.size(), 20u);
  auto e = t->next(kBlockFrames);
  // The next read finds the file ended while frames are still owed, and fails with the
  // damaged-file message prefixed by the path.
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), path + ": damaged audio file: the file ends before the track does");

  // A missing file fails at open, not on the first read, with an Io error.
  auto missing = TrackSamples::open(dir.file("nope.wav"), 0, 10, GainMode::Copy{}, 0);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), audio::AudioError::Kind::Io);
}

// ---- Dither and requantisation ----------------------------------------------------------------

TEST(Dither, SeedsAndRange) {
  // kDitherBase XOR kDitherBase is 0, which the constructor replaces by 1; seed 0 leaves the base
  // itself.
  EXPECT_EQ(Dither(kDitherBase).state(), 1u);
  EXPECT_EQ(Dither(0).state(), kDitherBase);
  EXPECT_EQ(Dither(5).state(), 5u ^ kDitherBase);

  // Uniform in [-0.5, 0.5): mean near 0, variance near 1/12.
  Dither d(1);
  // lo starts at 1 and hi at -1, so the first draw sets both.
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
  // Over 200000 draws the standard error of the mean is about sqrt((1/12)/200000), roughly
  // 0.00065, so these margins are wide and a failure means a real bias.
  EXPECT_NEAR(sum / n, 0.0, 0.005);
  EXPECT_NEAR(sq / n, 1.0 / 12.0, 0.002);
}

// A user's re-export should give the same bytes: the generator, its base and the order of draws
// are fixed. The values come from an independent implementation of xorshift64*.
TEST(Dither, FixedSequence) {
  Dither d(0);
  EXPECT_EQ(d.next(), -0x1.c9f13075977aep-2);
  EXPECT_EQ(d.next(), -0x1.59dd9c30700b4p-3);
  EXPECT_EQ(d.next(), 0x1.422f9a1003d04p-3);
  EXPECT_EQ(d.next(), -0x1.48fa3c3ac3600p-7);

  TempDir dir;
  const std::string path = wav16(dir, {1000, -1000, 0, 5, 7, -3, 12, 100});
  // At scale 1.0 and the same depth only the dither moves a sample; the expected list pins the
  // effect of the fixed draws, two per sample in interleaved order.
  auto t = TrackSamples::open(path, 0, 4, GainMode::Requantize{16, 1.0}, 0);
  ASSERT_TRUE(t);
  EXPECT_EQ(drain_ints(*t), (std::vector<std::int32_t>{999, -1000, 0, 5, 7, -3, 12, 99}));
}

// The reference is `std::round` (half away from zero), clamped to [-2^(bits-1), 2^(bits-1) - 1],
// with NaN giving 0.
TEST(Requantize, RoundingMatchesTheLibraryAtTiesAndEdges) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Four to a vector step: every value meets every lane, and the last three go the scalar way.
  const std::vector<double> cases = {0.0, -0.0, 0.5, -0.5, 1.5, -1.5, 2.5, -2.5, 0.49999999999999994,
                                     -0.49999999999999994, 0.5000000000000001, 32766.5, 32767.5, -32768.5,
                                     -32767.5, 8388606.5, 8388607.5, -8388608.5, 0x1p52 - 0.5, -(0x1p52 - 0.5),
                                     0x1p53, -0x1p60, 1e-300, inf, -inf, nan, -nan};
  for (std::uint16_t bits : {std::uint16_t{16}, std::uint16_t{24}, std::uint16_t{32}}) {
    // For 16 bits this gives hi = 32767 and lo = -32768; at 32 bits both limits are exact doubles
    // and fit an int32.
    const double hi = std::ldexp(1.0, bits - 1) - 1.0;
    const double lo = -std::ldexp(1.0, bits - 1);
    for (std::size_t shift = 0; shift < 4; ++shift) {
      std::vector<double> v(shift, 0.25);
      v.insert(v.end(), cases.begin(), cases.end());
      std::vector<std::int32_t> got(v.size());
      round_clamp(v.data(), v.size(), bits, got.data());
      for (std::size_t i = 0; i < v.size(); ++i) {
        const double r = std::round(v[i]);
        // Infinities round to themselves and clamp to the range ends; values like 2^53 or -2^60
        // clamp the same way.
        const std::int32_t want = std::isnan(r) ? 0 : static_cast<std::int32_t>(std::clamp(r, lo, hi));
        EXPECT_EQ(got[i], want) << "bits " << bits << " value " << v[i];
      }
    }
  }
}

// The chunked, vectorised path against the one-sample loop: same draws, same bits, across chunk
// edges, for integer and float input, in place, with clamping, infinities and not-a-number.
TEST(Requantize, TheFastPathGivesThePlainLoopsBits) {
  std::mt19937_64 rng(11);
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::uint16_t bits;
    double scale;
  };
  // The scales cover shrinking (1/256), float-to-integer scaling (8388608), full scale driven past
  // the 16-bit limits (32768 x 1.3), and 8-bit and 32-bit depths where clamping meets the int32
  // limits.
  for (const Case c : {Case{16, 1.0}, Case{16, 1.0 / 256}, Case{24, 0.7}, Case{24, 8388608.0}, Case{16, 32768.0 * 1.3},
                       Case{8, 3.0}, Case{32, 1.0}, Case{32, 2147483648.0}}) {
    // The sizes sit just around 2048 and its multiples, plus 0 and 1, so an exact fit, a short
    // last stretch and an empty call are all compared.
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{2047}, std::size_t{2048}, std::size_t{2049},
                          std::size_t{3 * 2048 + 77}, std::size_t{131072}}) {
      std::vector<std::int32_t> ints(n);
      std::vector<float> floats(n);
      for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t r = rng();
        // One in eight values is arbitrary, one in eight is an int32 extreme, and the rest lie in
        // [-512, 512], where scaled values often fall on ties.
        switch (r % 8) {
          case 0: ints[i] = static_cast<std::int32_t>(r >> 32); break;                  // anything
          case 1: ints[i] = (r >> 40) % 2 ? 2147483647 : -2147483647 - 1; break;      // the extremes
          default: ints[i] = static_cast<std::int32_t>((r >> 32) % 1025) - 512; break;  // small, for ties
        }
        // Floats are infinities, NaN, half steps from -16 to 15.5, or otherwise uniform in [-2,
        // 2): 53 random bits times 2^-53 lie in [0, 1).
        switch (r % 11) {
          case 0: floats[i] = (r >> 40) % 2 ? inf : -inf; break;
          case 1: floats[i] = nan; break;
          case 2: floats[i] = static_cast<float>((r >> 32) % 64) * 0.5f - 16.0f; break;  // half steps
          default: floats[i] = static_cast<float>(static_cast<double>(r >> 11) * 0x1p-53 * 4.0 - 2.0); break;
        }
      }
      for (bool is_float : {false, true}) {
        // Both generators get the same seed, which varies with size and depth; comparing their
        // final states checks that the fast path draws as many values as the loop.
        Dither plain_d(n + c.bits), fast_d(n + c.bits);
        // `fast` starts as a copy of the input, so the integer run reads and writes the same
        // buffer.
        std::vector<std::int32_t> plain(n), fast(ints);
        const std::int32_t* in_i = is_float ? nullptr : ints.data();
        const float* in_f = is_float ? floats.data() : nullptr;
        requantize_plain(plain_d, c.scale, c.bits, in_i, in_f, n, plain.data());
        // In place for integers, as the reader does.
        requantize(fast_d, c.scale, c.bits, is_float ? nullptr : fast.data(), in_f, n, fast.data());
        EXPECT_EQ(fast, plain) << "bits " << c.bits << " scale " << c.scale << " n " << n << " float " << is_float;
        EXPECT_EQ(fast_d.state(), plain_d.state());
      }
    }
  }
}

TEST(TrackSamples, RequantizingAtTheSameDepthMovesSamplesByOneLsbAtMostWithTriangularShares) {
  TempDir dir;
  std::mt19937 rng(3);
  std::vector<std::int32_t> s(2 * 100000);
  // Values in [-30000, 29999] keep dithered results far from the 16-bit limits, so no clamping
  // blurs the counts.
  for (auto& v : s) v = static_cast<std::int32_t>(rng() % 60000) - 30000;
  const std::string path = wav16(dir, s);

  auto t = TrackSamples::open(path, 0, 100000, GainMode::Requantize{16, 1.0}, 1);
  ASSERT_TRUE(t);
  // 7000 frames per read does not divide 100000, so the last block is short and dither state must
  // run across uneven block edges.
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
  // With 200000 samples the standard error of each share is below 0.001, so 0.005 allows about
  // five of them.
  EXPECT_NEAR(counts[0] / n, 0.125, 0.005);
  EXPECT_NEAR(counts[1] / n, 0.75, 0.005);
  EXPECT_NEAR(counts[2] / n, 0.125, 0.005);

  // Same seed, other block sizes: the same bits, since the state runs on across blocks.
  auto again = TrackSamples::open(path, 0, 100000, GainMode::Requantize{16, 1.0}, 1);
  EXPECT_EQ(drain_ints(*again, kBlockFrames), out);
  // Another seed gives another draw sequence, and so other bits.
  auto other = TrackSamples::open(path, 0, 100000, GainMode::Requantize{16, 1.0}, 2);
  EXPECT_NE(drain_ints(*other), out);
}

TEST(TrackSamples, RequantizingClampsAndZeroesWhatIsNotANumber) {
  TempDir dir;
  const float inf = std::numeric_limits<float>::infinity();
  // Eight floats make four stereo frames, all read by the range 0 to 4.
  const std::vector<float> s{1.0f, -1.0f, std::nanf(""), inf, -inf, 0.5f, 0.0f, -0.25f};
  const std::string path = wavf(dir, s);
  // Scale 2^23 maps 1.0 to 8388608, one past the largest 24-bit value.
  auto t = TrackSamples::open(path, 0, 4, GainMode::Requantize{24, 8388608.0}, 9);
  ASSERT_TRUE(t);
  const auto out = drain_ints(*t);
  ASSERT_EQ(out.size(), 8u);
  // 8388608 plus dither in (-1, 1) rounds to at least 8388607, so it always clamps to 8388607;
  // -1.0 can land on -8388608 or -8388607.
  EXPECT_EQ(out[0], 8388607);
  EXPECT_GE(out[1], -8388608);
  EXPECT_LE(out[1], -8388607);
  EXPECT_EQ(out[2], 0);
  EXPECT_EQ(out[3], 8388607);
  EXPECT_EQ(out[4], -8388608);
  // 0.5 x 2^23 = 4194304 and -0.25 x 2^23 = -2097152; the dither may move each by one step.
  EXPECT_NEAR(out[5], 4194304, 1);
  EXPECT_NEAR(out[6], 0, 1);
  EXPECT_NEAR(out[7], -2097152, 1);

  // A 16-bit full-scale source widened to 24 bits stays inside the 24-bit range.
  const std::string p16 = wav16(dir, {32767, -32768});
  // The scale is 384: 32767 x 384 = 12582528 and -32768 x 384 = -12582912, both far past the
  // 24-bit limits, so they clamp whatever the dither.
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
  // The expected second value is built the same way as the product, -0.1f times the double 2.0
  // narrowed to float.
  EXPECT_EQ(b->floats, (std::vector<float>{1.5f, static_cast<float>(-0.1f * 2.0)}));

  // Copy of a float file hands back the stored floats unchanged.
  auto c = TrackSamples::open(path, 0, 1, GainMode::Copy{}, 0);
  EXPECT_EQ(c->next(kBlockFrames)->floats, (std::vector<float>{0.75f, -0.1f}));
}

// ---- Peaks ------------------------------------------------------------------------------------

TEST(Peak, FullScaleIsExactAndNonFiniteSamplesAreSkipped) {
  TempDir dir;
  // Frames 0 to 2 hold -32768, and -32768 / 32768 is exactly 1.0: full scale is the negative
  // limit.
  EXPECT_EQ(*peak(wav16(dir, {5, -32768, 100, 0}), 0, 2), 1.0);
  EXPECT_EQ(*peak(wav16(dir, {16384, -3, 100, 0}), 0, 2), 0.5);
  // Start equal to end reads nothing and answers 0.
  EXPECT_EQ(*peak(wav16(dir, {16384, -3, 100, 0}), 1, 1), 0.0);

  const float inf = std::numeric_limits<float>::infinity();
  // Frames 0 to 3 hold 0.25, NaN, inf, -0.5, -inf and 0.125; the first three frames' largest
  // finite magnitude is 0.5.
  const std::string f = wavf(dir, {0.25f, std::nanf(""), inf, -0.5f, -inf, 0.125f});
  EXPECT_EQ(*peak(f, 0, 3), 0.5);
  const auto tp = true_peak(f, 0, 3);
  ASSERT_TRUE(tp);
  // The true peak also skips non-finite samples: it stays finite, at least the sample peak, and
  // below full scale.
  EXPECT_TRUE(std::isfinite(*tp));
  EXPECT_GE(*tp, 0.5);
  EXPECT_LT(*tp, 1.0);

  EXPECT_FALSE(peak(dir.file("missing.wav"), 0, 1));
  EXPECT_FALSE(true_peak(dir.file("missing.wav"), 0, 1));
}

TEST(Interpolator, TapsAreASymmetricWindowedSincNearUnityGain) {
  // Phase 4 sits halfway between two samples, so its taps are symmetric.
  const Taps mid = interpolator(4);
  for (int k = 0; k < 32; ++k) EXPECT_DOUBLE_EQ(mid[k], mid[31 - k]) << k;
  for (int p = 1; p <= 7; ++p) {
    const Taps h = interpolator(p);
    double sum = 0;
    for (double c : h) sum += c;
    EXPECT_NEAR(sum, 1.0, 0.01) << p;  // a windowed sinc passes DC nearly unchanged
    // Phase 8 - p is phase p seen from the other side, so its taps are p's taps reversed.
    const Taps mirror = interpolator(8 - p);
    for (int k = 0; k < 32; ++k) EXPECT_NEAR(h[k], mirror[31 - k], 1e-12);
  }
}

TEST(TruePeak, AQuarterRateSineBetweenItsCrestsReadsNearFullScale) {
  TempDir dir;
  // sin(pi/2 n + pi/4): 0.7071, 0.7071, -0.7071, -0.7071, ...; its crests are exactly 1.0.
  std::vector<float> s;
  for (int i = 0; i < 8000; ++i) {
    // (i / 2) % 2 gives the pattern +, +, -, - of the quarter-rate sine.
    const float v = (i / 2) % 2 == 0 ? 0.70710678f : -0.70710678f;
    s.push_back(v);
  }
  const std::string path = wavf(dir, s, 1);
  EXPECT_NEAR(*peak(path, 0, 8000), 0.70710678, 1e-7);
  const double tp = *true_peak(path, 0, 8000);
  // The upper bound leaves room for the filter's small deviation from the exact crest of 1.0.
  EXPECT_GT(tp, 0.99);
  EXPECT_LT(tp, 1.02);
}

TEST(TruePeak, EmptyAndShortStretches) {
  TempDir dir;
  const std::string path = wav16(dir, {0, 0, 16384, -16384, 0, 0});
  // An empty stretch answers 0 from both measures.
  EXPECT_EQ(*true_peak(path, 2, 2), 0.0);
  EXPECT_EQ(*peak(path, 2, 2), 0.0);
  // One frame between zeros still makes complete windows, and the sample itself counts.
  const double tp = *true_peak(path, 1, 2);
  EXPECT_GE(tp, 0.5);
  EXPECT_LT(tp, 0.6);
}

// The whole measurement over interleaved samples, fed in blocks as `true_peak` feeds it.
double measure(const std::vector<double>& s, std::size_t channels, bool plain, bool skip) {
  // The stretch starts with the default 16 leading zeros per channel, as `true_peak` does.
  TruePeak tp(channels);
  tp.set_plain(plain);
  tp.set_skip(skip);
  // A block holds whole frames, so (i - at) % channels is each sample's channel.
  const std::size_t block = kBlockFrames * channels;
  for (std::size_t at = 0; at < s.size(); at += block) {
    const std::size_t end = std::min(s.size(), at + block);
    for (std::size_t i = at; i < end; ++i) tp.history((i - at) % channels).push_back(s[i]);
    tp.scan();
  }
  // `finish` adds the default 16 trailing zeros and runs a last scan.
  return tp.finish();
}

// Every phase of every window, no shortcut.
double brute_force(const std::vector<double>& s, std::size_t channels) {
  double best = 0;
  std::array<Taps, 7> taps;
  for (int p = 1; p <= 7; ++p) taps[p - 1] = interpolator(p);
  for (std::size_t c = 0; c < channels; ++c) {
    // Pads each channel with 16 zeros on both sides, the same padding `TruePeak` applies at the
    // ends of a stretch.
    std::vector<double> x(16, 0.0);
    for (std::size_t i = c; i < s.size(); i += channels) x.push_back(s[i]);
    x.insert(x.end(), 16, 0.0);
    // Window j spans x[j] to x[j + 31]; the points it measures lie between x[j + 15] and x[j +
    // 16], both samples and all seven phases.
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
    // Rounds alternate between mono and stereo.
    const std::size_t channels = 1 + round % 2;
    // Loud and quiet stretches, so that chunks are both skipped and scanned; long enough to
    // cross a block boundary in some rounds.
    const std::size_t frames = round < 4 ? 3000 + 997 * round : kBlockFrames + 5000;
    std::vector<double> s(frames * channels);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (std::size_t i = 0; i < s.size(); ++i) {
      // Every 4096 samples the level changes, one loud stretch in three, so some chunks can be
      // skipped and others must be scanned.
      const double level = (i / 4096) % 3 == 0 ? 0.9 : 0.05;
      s[i] = u(rng) * level;
    }
    double sample_peak = 0;
    for (double v : s) sample_peak = std::max(sample_peak, std::fabs(v));

    // All four combinations of plain and skip must give the same double, bit for bit.
    const double fast = measure(s, channels, false, true);
    EXPECT_EQ(fast, measure(s, channels, true, true)) << "round " << round;
    EXPECT_EQ(fast, measure(s, channels, false, false)) << "round " << round;
    EXPECT_EQ(fast, measure(s, channels, true, false)) << "round " << round;
    EXPECT_GE(fast, sample_peak);
    // The exhaustive scan costs 7 x 32 products per window, so it runs only on the short rounds.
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
  // Frames 100 to 8100 are samples 200 to 16200, scaled so that 32768 is full scale 1.0.
  for (std::size_t i = 2 * 100; i < 2 * 8100; ++i) d.push_back(s[i] / 32768.0);
  // The plain, unskipped state is the reference for the file measure.
  EXPECT_EQ(*true_peak(path, 100, 8100), measure(d, 2, true, false));
}

// Parts that tile a stretch measure what the whole does: a burst whose crests fall between its
// samples, wherever a part's edge cuts it (the edges' neighbours then come from the next part),
// in a stretch that starts and ends inside the file and at its ends; and noise cut at many edges.
TEST(TruePeak, PartsThatTileAStretchMeasureTheWhole) {
  TempDir dir;
  constexpr std::uint64_t kFrames = 4000;
  // Walks the parts [start, cut1), [cut1, cut2), ... up to end and keeps the largest answer; a
  // failed part counts as -1.
  auto max_over_parts = [](const std::string& path, std::uint64_t start, std::uint64_t end,
                           const std::vector<std::uint64_t>& cuts) {
    double best = 0.0;
    std::uint64_t from = start;
    for (std::size_t k = 0; k <= cuts.size(); ++k) {
      const std::uint64_t to = k < cuts.size() ? cuts[k] : end;
      auto part = true_peak_part(path, start, end, from, to);
      EXPECT_TRUE(part);
      best = std::max(best, part.value_or(-1.0));
      from = to;
    }
    return best;
  };
  // The bursts lie near the start, in the middle and near the end of the file, where the last
  // burst frame is kFrames - 2.
  for (const std::uint64_t burst : {std::uint64_t{3}, std::uint64_t{2000}, kFrames - 9}) {
    // sin(pi/2 n + pi/4) for 8 frames in the left channel, silence elsewhere.
    std::vector<std::int32_t> s(2 * kFrames, 0);
    // 23170 / 32768 is about 0.7071, the sample value of that sine; the left channel of frame f is
    // s[2f].
    for (std::uint64_t i = 0; i < 8; ++i) s[2 * (burst + i)] = (i / 2) % 2 == 0 ? 23170 : -23170;
    const std::string path = wav16(dir, s);
    // One stretch covers the whole file; the other starts one frame in and ends two frames early.
    for (const auto& [start, end] : {std::pair<std::uint64_t, std::uint64_t>{0, kFrames}, {1, kFrames - 2}}) {
      const double whole = *true_peak(path, start, end);
      ASSERT_GT(whole, 23170 / 32768.0 * 1.05) << burst;  // the crests lie between the samples
      for (std::int64_t d = -20; d <= 20; ++d) {
        // The cuts lie within 20 frames of the burst's centre; a cut at or outside the stretch's
        // ends would leave an empty part, so it is skipped.
        const std::int64_t cut = static_cast<std::int64_t>(burst) + 4 + d;
        if (cut <= static_cast<std::int64_t>(start) || cut >= static_cast<std::int64_t>(end)) continue;
        EXPECT_EQ(max_over_parts(path, start, end, {static_cast<std::uint64_t>(cut)}), whole)
            << "burst " << burst << ", stretch " << start << ".." << end << ", cut " << cut;
      }
    }
  }
  std::mt19937 rng(9);
  std::vector<std::int32_t> noise(2 * kFrames);
  for (auto& v : noise) v = static_cast<std::int32_t>(rng() % 60000) - 30000;
  const std::string path = wav16(dir, noise);
  const double whole = *true_peak(path, 0, kFrames);
  // The cuts fall close to 16 and 32 frames from the start and 15 and 16 frames from the end,
  // where a part's windows reach back into earlier frames or on into the trailing zeros.
  EXPECT_EQ(max_over_parts(path, 0, kFrames, {1, 15, 16, 17, 31, 32, 33, 1000, kFrames - 16, kFrames - 15, kFrames - 1}), whole);
  std::vector<std::uint64_t> every_seventh;
  for (std::uint64_t c = 7; c < kFrames; c += 7) every_seventh.push_back(c);
  // 571 cuts make 572 parts, each shorter than one 32-tap window.
  EXPECT_EQ(max_over_parts(path, 0, kFrames, every_seventh), whole);
}

// A part's first window reaches 16 frames back: a part whose only non-zero sample lies 16 frames
// before it answers what the whole stretch does, and one frame further back it sees nothing.
TEST(TruePeak, APartReadsItsWholeHistory) {
  TempDir dir;
  constexpr std::uint64_t kFrom = 100, kTo = 150, kEnd = 300;
  for (const std::uint64_t back : {16, 17}) {
    std::vector<std::int32_t> s(kEnd, 0);
    // Mono, so frame kFrom - back is sample kFrom - back.
    s[kFrom - back] = 32000;
    const std::string path = wav16(dir, s, 1);
    const auto part = true_peak_part(path, 0, kEnd, kFrom, kTo);
    ASSERT_TRUE(part) << part.error().message();
    if (back == 16) {
      EXPECT_GT(*part, 0.0);
      // The whole stretch holds only that sample, so the part must match the whole measure
      // exactly.
      EXPECT_EQ(*part, *true_peak(path, 0, kEnd));
    } else {
      EXPECT_EQ(*part, 0.0);
    }
  }
}

}  // namespace
}  // namespace core::export_::samples
