#include "core/analysis/waveform.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "testing/audio_bytes.h"
#include "testing/envelopes.h"
#include "testing/temp_dir.h"

namespace core::waveform {
namespace {

using audio::gaps::Gap;
using audio::peaks::Peak;
using testing_support::EnvelopeBuilder;

constexpr std::uint32_t kRate = 44100;  // 441 frames per 10 ms window
constexpr std::uint64_t kW = 441;

std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges(std::uint64_t from, std::uint64_t to,
                                                            std::size_t n) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  for (std::size_t i = 0; i < n; ++i) {
    auto r = column_range(from, to, i, n);
    out.emplace_back(r.start, r.end);
  }
  return out;
}

TEST(WaveformColumns, ZeroColumnsGiveEmptyLists) {
  audio::Envelope e = EnvelopeBuilder().of(1, -20).build();
  std::vector<Gap> gaps{{0.1, 0.2, 10}};
  std::vector<Peak> none;
  EXPECT_TRUE(envelope_loudness(e, kRate, 0, 1000, 0).empty());
  EXPECT_TRUE(shape(e, kRate, 0, 1000, 0, nullptr).empty());
  EXPECT_TRUE(shape(e, kRate, 0, 1000, 0, &none).empty());
  EXPECT_TRUE(column_flags(gaps, kRate, 0, 1000, 0, 1000, 0).empty());
  EXPECT_TRUE(live_flags(gaps, kRate, 500, 0, 900, 0, 1000, 0).empty());
}

TEST(WaveformColumns, RangesSplitTheSpanEvenly) {
  using R = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
  EXPECT_EQ(ranges(100, 110, 4), (R{{100, 102}, {102, 105}, {105, 107}, {107, 110}}));
  EXPECT_EQ(ranges(5, 7, 4), (R{{5, 5}, {5, 6}, {6, 6}, {6, 7}}));
  // A reversed range is an empty one.
  EXPECT_EQ(ranges(7, 5, 2), (R{{7, 7}, {7, 7}}));
  // No overflow at the top of the frame range.
  std::uint64_t top = UINT64_MAX;
  EXPECT_EQ(ranges(top - 10, top, 2), (R{{top - 10, top - 5}, {top - 5, top}}));
}

TEST(WaveformLoudness, LoudestWindowOnASixtyDecibelScale) {
  audio::Envelope e = EnvelopeBuilder().levels({-20, -40, -60, -80}).build();
  using C = std::vector<Column>;
  EXPECT_EQ(envelope_loudness(e, kRate, 0, 4 * kW, 4),
            (C{{-1, 1}, {-0.5f, 0.5f}, {0, 0}, {0, 0}}));
  EXPECT_EQ(envelope_loudness(e, kRate, 0, 4 * kW, 2), (C{{-1, 1}, {0, 0}}));
  // A column touching part of a window sees all of it.
  EXPECT_EQ(envelope_loudness(e, kRate, kW + 200, 2 * kW + 1, 1), (C{{-0.5f, 0.5f}}));
  // Past the end of the recording there is nothing to draw.
  EXPECT_EQ(envelope_loudness(e, kRate, 3 * kW, 6 * kW, 3), (C{{0, 0}, {0, 0}, {0, 0}}));
}

TEST(WaveformLoudness, QuietRecordingIsDrawnAgainstMinus59) {
  audio::Envelope e = EnvelopeBuilder().levels({-70, -75, -120}).build();
  for (const Column& c : envelope_loudness(e, kRate, 0, 3 * kW, 3)) EXPECT_EQ(c, (Column{0, 0}));

  audio::Envelope barely = EnvelopeBuilder().levels({-70, -59.5f}).build();
  std::vector<Column> cols = envelope_loudness(barely, kRate, 0, 2 * kW, 2);
  EXPECT_EQ(cols[0], (Column{0, 0}));
  EXPECT_FLOAT_EQ(cols[1].high, 0.5f);
}

TEST(WaveformLoudness, LevelsThatAreNotNumbersArePassedOver) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  audio::Envelope e = EnvelopeBuilder().levels({nan, -30, nan}).build();
  std::vector<Column> cols = envelope_loudness(e, kRate, 0, 3 * kW, 3);
  EXPECT_EQ(cols[0], (Column{0, 0}));
  EXPECT_EQ(cols[1], (Column{-1, 1}));
  EXPECT_EQ(cols[2], (Column{0, 0}));
}

TEST(WaveformShape, WithoutPeaksDrawsTheEnvelope) {
  audio::Envelope e = EnvelopeBuilder().levels({-20, -40, -60, -80}).build();
  EXPECT_EQ(shape(e, kRate, 0, 4 * kW, 4, nullptr), envelope_loudness(e, kRate, 0, 4 * kW, 4));
}

TEST(WaveformShape, PeaksOnTheSameScaleWithThePeakSampleAtFullHeight) {
  audio::Envelope e = EnvelopeBuilder().levels({-20}).peak(1.0).build();
  std::vector<Peak> peaks{{-0.5f, 0.001f}, {0.2f, 0.9f}, {-1.0f, -0.1f}, {0, 0}};
  std::vector<Column> cols = shape(e, kRate, 0, 0, 1, &peaks);
  ASSERT_EQ(cols.size(), 4u);  // one per peak, whatever the count asked
  EXPECT_NEAR(cols[0].low, -(60 - 20 * std::log10(2.0)) / 60, 1e-6);
  EXPECT_EQ(cols[0].high, 0.0f);  // 0.001 is exactly -60 dB
  EXPECT_EQ(cols[1].low, 0.0f);
  EXPECT_NEAR(cols[1].high, (60 + 20 * std::log10(0.9)) / 60, 1e-6);
  EXPECT_EQ(cols[2].low, -1.0f);
  EXPECT_EQ(cols[2].high, 0.0f);
  EXPECT_EQ(cols[3], (Column{0, 0}));

  // Against a peak of 0.5 (about -6 dB) a sample of 0.5 or more is full height.
  audio::Envelope half = EnvelopeBuilder().levels({-20}).peak(0.5).build();
  std::vector<Peak> loud{{-0.75f, 0.5f}};
  EXPECT_EQ(shape(half, kRate, 0, 0, 1, &loud), (std::vector<Column>{{-1, 1}}));
}

TEST(WaveformShape, SilentRecordingDrawsNoPeaks) {
  std::vector<Peak> peaks{{-0.5f, 0.5f}, {-1, 1}};
  for (double peak : {0.0, 0.001, std::nan("")}) {
    audio::Envelope e = EnvelopeBuilder().levels({-120}).peak(peak).build();
    EXPECT_EQ(shape(e, kRate, 0, 0, 2, &peaks), (std::vector<Column>{{0, 0}, {0, 0}})) << peak;
  }
}

TEST(WaveformFlags, GapsAndMusicSpan) {
  // At 1000 Hz a frame is a millisecond.
  std::vector<Gap> gaps{{1.0, 2.0, 30}};
  using F = std::vector<std::uint8_t>;
  EXPECT_EQ(column_flags(gaps, 1000, 1000, 2000, 0, 3000, 3), (F{2, 1, 2}));
  // The column's middle decides: 1.5 s lies in [1.5, 2.5) but not in [0.5, 1.5).
  EXPECT_EQ(column_flags({{1.5, 2.5, 1}}, 1000, 0, 3000, 1000, 2000, 1), (F{1}));
  EXPECT_EQ(column_flags({{0.5, 1.5, 1}}, 1000, 0, 3000, 1000, 2000, 1), (F{0}));
  // A view past the end of a side that ended earlier.
  EXPECT_EQ(column_flags({}, 1000, 0, 3000, 2000, 4000, 4), (F{0, 0, 2, 2}));
}

TEST(WaveformFlags, LiveFlags) {
  using F = std::vector<std::uint8_t>;
  const std::vector<Gap> none;
  // Before the music has started every column is outside it.
  EXPECT_EQ(live_flags(none, 1000, 4000, std::nullopt, std::nullopt, 0, 4000, 4), (F{2, 2, 2, 2}));
  // Started at 1500, not ended: only columns ending at or before the start are outside.
  EXPECT_EQ(live_flags(none, 1000, 4000, 1500, std::nullopt, 0, 4000, 4), (F{2, 0, 0, 0}));
  EXPECT_EQ(live_flags(none, 1000, 4000, 1000, std::nullopt, 0, 4000, 4), (F{2, 0, 0, 0}));
  // Ended at 3000: columns starting there are outside again.
  EXPECT_EQ(live_flags(none, 1000, 4000, 1000, 3000, 0, 4000, 4), (F{2, 0, 0, 2}));
  // Not yet recorded from the limit on; gaps as in the review.
  EXPECT_EQ(live_flags({{1.0, 2.0, 5}}, 1000, 2500, 0, std::nullopt, 0, 4000, 4),
            (F{0, 1, 0, 4}));
}

// Deterministic noise in [-scale, scale).
std::vector<std::int32_t> noise(std::size_t n, std::int32_t scale, std::uint32_t seed) {
  std::vector<std::int32_t> out(n);
  std::uint32_t x = seed;
  for (auto& s : out) {
    x = x * 1664525u + 1013904223u;
    s = static_cast<std::int32_t>(static_cast<std::int64_t>(x >> 8) * 2 * scale / 16777216 - scale);
  }
  return out;
}

BucketPeaks built(const std::string& path) {
  auto index = BucketPeaks::read(path, [] { return true; });
  EXPECT_TRUE(index.has_value() && index->has_value());
  return std::move(**index);
}

// Recordings whose frame counts are no multiple of the bucket, in every sample format, each with
// the region its review cache would use.
struct IndexCase {
  const char* name;
  std::string bytes;
  std::uint64_t frames;
  std::uint32_t rate;
};

std::vector<IndexCase> index_cases() {
  std::vector<IndexCase> out;
  {
    const std::uint64_t frames = 44100 * 3 + 17;  // bucket 22
    auto s = noise(frames * 2, 32767, 1);
    out.push_back({"16-bit 44.1 kHz stereo", testing_support::wav_pcm(s, 2, 44100, 16), frames, 44100});
  }
  {
    const std::uint64_t frames = 96000 * 2 + 47;  // bucket 48
    auto s = noise(frames * 2, 8388607, 2);
    // A stretch of digital silence in the middle.
    std::fill(s.begin() + 40000, s.begin() + 50000, 0);
    out.push_back({"24-bit 96 kHz stereo", testing_support::wav_pcm(s, 2, 96000, 24), frames, 96000});
  }
  {
    const std::uint64_t frames = 48000 * 2 + 5;  // bucket 24
    auto s = noise(frames, 1 << 20, 3);
    std::vector<float> f(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) f[i] = static_cast<float>(s[i]) / (1 << 20);
    // Samples that are not numbers (a whole bucket of them, and single ones) and signed zeros.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::fill(f.begin() + 2400, f.begin() + 2448, nan);
    for (std::size_t i = 5000; i < 90000; i += 977) f[i] = nan;
    std::fill(f.begin() + 10000, f.begin() + 10100, -0.0f);
    std::fill(f.begin() + 10100, f.begin() + 10200, 0.0f);
    out.push_back({"float 48 kHz mono", testing_support::wav_float(f, 1, 48000), frames, 48000});
  }
  return out;
}

// Every view the review shows at close zoom is answered from the whole-recording index exactly as
// the 30-second cache answers it: at the start and end of the file, past its end, at views that
// are no multiple of the bucket, with columns narrower than a frame or than a bucket.
TEST(WaveformBucketPeaks, EqualsThePeakCacheForEveryView) {
  testing_support::TempDir dir;
  for (const IndexCase& c : index_cases()) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.write(std::string(c.name) + ".wav", c.bytes);
    BucketPeaks index = built(path);
    const std::uint64_t region = c.rate / 2;  // the cache holds half a second
    const std::uint64_t frames = c.frames;
    EXPECT_EQ(index.buckets().size(), (frames + index.bucket() - 1) / index.bucket());

    struct View {
      std::uint64_t from, to;
    };
    std::vector<View> views;
    // Zoom levels: the region, then halves of it, down to a few frames.
    for (std::uint64_t width = region; width >= 3; width /= 2) {
      views.push_back({0, width});                                  // the start of the file
      views.push_back({frames - width, frames});                    // its end
      views.push_back({frames - width / 2, frames - width / 2 + width});  // across the end
      views.push_back({frames / 3 + 7, frames / 3 + 7 + width});    // unaligned
      views.push_back({frames + 100, frames + 100 + width});        // wholly past the end
    }
    views.push_back({1, 2});
    views.push_back({frames - 1, frames});
    for (const View& v : views) {
      for (std::size_t n : {1u, 7u, 640u, 2000u}) {
        SCOPED_TRACE(::testing::Message() << "view " << v.from << ".." << v.to << " n " << n);
        // A cache that has just been filled for this view, and one left around the other end of
        // the file by an earlier view (so it is filled again, or answers from an old region).
        auto fresh = audio::peaks::PeakCache::with_region(path, region);
        ASSERT_TRUE(fresh.has_value());
        auto want = fresh->get(v.from, v.to, n);
        ASSERT_TRUE(want.has_value());
        EXPECT_EQ(index.columns(v.from, v.to, n), *want);
      }
    }

    // One cache following a walk through the recording, as next and previous cut move the view.
    auto walking = audio::peaks::PeakCache::with_region(path, region);
    ASSERT_TRUE(walking.has_value());
    const std::uint64_t width = region / 3;
    for (std::uint64_t from : {frames / 2, frames / 2 + 11, std::uint64_t{0}, frames - width,
                               frames / 2 - region, frames / 5, frames / 5 + region / 4}) {
      auto want = walking->get(from, from + width, 999);
      ASSERT_TRUE(want.has_value());
      EXPECT_EQ(index.columns(from, from + width, 999), *want) << from;
    }
  }
}

TEST(WaveformBucketPeaks, ReadingGivesUpWhenToldAndPassesOnReadErrors) {
  testing_support::TempDir dir;
  // 10 s at 44.1 kHz: 7 blocks of 65536 frames.
  auto samples = noise(441000 * 2, 20000, 4);
  const std::string path = dir.write("side.wav", testing_support::wav_pcm(samples, 2, 44100, 16));
  std::size_t asked = 0;
  auto stopped = BucketPeaks::read(path, [&asked] { return ++asked < 3; });
  ASSERT_TRUE(stopped.has_value());
  EXPECT_FALSE(stopped->has_value());
  EXPECT_EQ(asked, 3u);

  // A data chunk that promises more frames than arrive.
  testing_support::WavFormat format;
  std::vector<std::int32_t> few(1000, 7);
  const std::string short_path = dir.write(
      "short.wav", testing_support::riff_wave(
                       testing_support::chunk_le("fmt ", testing_support::fmt_payload(format)) +
                       testing_support::chunk_le_declared("data", 44100 * 4, testing_support::pcm_le(few, 2))));
  auto failed = BucketPeaks::read(short_path, [] { return true; });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), short_path + ": damaged audio file: the file ends early");

  auto missing = BucketPeaks::read(dir.file("gone.wav"), [] { return true; });
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), audio::AudioError::Kind::Io);
}

}  // namespace
}  // namespace core::waveform
