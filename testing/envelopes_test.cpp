/*
 * Checks the builder against hand-traced sequences: window counts from seconds, pieces appended in
 * order, the peak and duration overrides, and jitter that repeats for a seed and stays within its
 * spread.
 */
#include "testing/envelopes.h"

#include <gtest/gtest.h>

#include <cmath>

namespace testing_support {
namespace {

TEST(EnvelopeBuilder, SecondsOfLevelsUntilAnEnd) {
  core::audio::Envelope e = EnvelopeBuilder().of(12, -120).until(300, -15).build();
  // 12 s gives 1200 windows of -120, at indices 0 to 1199. `until(300)` then fills up to 30000
  // windows in total.
  ASSERT_EQ(e.db.size(), 30000u);
  EXPECT_EQ(e.db[1199], -120);
  EXPECT_EQ(e.db[1200], -15);
  EXPECT_EQ(e.window_secs, 0.01);
  EXPECT_DOUBLE_EQ(e.duration_secs, 300);
  EXPECT_DOUBLE_EQ(e.peak, std::pow(10.0, -15.0 / 20));
}

TEST(EnvelopeBuilder, PiecesAndOverrides) {
  EnvelopeBuilder b(0.02);
  // At 0.02 s per window: 2 windows of -30, then a 5-window ramp. `until(0.1)` asks for 5 windows,
  // but 7 already exist, so it adds nothing. Finally -1 and -2 are appended.
  b.windows(2, -30).ramp(0.1, -60, -20).until(0.1, -10).levels({-1, -2});
  const core::audio::Envelope e = b.peak(0.25).duration(0.13).build();
  EXPECT_EQ(e.db, (std::vector<float>{-30, -30, -60, -50, -40, -30, -20, -1, -2}));
  EXPECT_EQ(e.peak, 0.25);
  EXPECT_EQ(e.duration_secs, 0.13);
  EXPECT_EQ(EnvelopeBuilder().of(1, -120).build().peak, 0.0);
  // +3 dB works out to a peak above 1, so the cap brings it down to 1.
  EXPECT_EQ(EnvelopeBuilder().of(1, 3).build().peak, 1.0);
}

TEST(EnvelopeBuilder, JitterIsRepeatableAndWithinItsSpread) {
  core::audio::Envelope a = EnvelopeBuilder().jitter(1, -20, 3, 5).build();
  core::audio::Envelope b = EnvelopeBuilder().jitter(1, -20, 3, 5).build();
  core::audio::Envelope c = EnvelopeBuilder().jitter(1, -20, 3, 6).build();
  EXPECT_EQ(a.db, b.db);
  // The same seed 5 repeats its levels, and seed 6 gives a different sequence; every value stays
  // within -20 ± 3.
  EXPECT_NE(a.db, c.db);
  for (float l : a.db) {
    EXPECT_GE(l, -23);
    EXPECT_LE(l, -17);
  }
}

}  // namespace
}  // namespace testing_support
