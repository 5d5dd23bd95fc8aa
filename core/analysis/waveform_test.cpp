#include "core/analysis/waveform.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "testing/envelopes.h"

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

}  // namespace
}  // namespace core::waveform
