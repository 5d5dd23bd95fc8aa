/*
 * Checks each step's kind name and pins its place in the variant.
 */
#include "core/analysis/progress.h"

#include <gtest/gtest.h>

namespace core::progress {
namespace {

TEST(ProgressStep, KindsFollowTheVariantOrder) {
  EXPECT_EQ(kind(Reading{0, 2, "a.wav", 0.5}), "reading");
  EXPECT_EQ(kind(Searching{"x"}), "searching");
  EXPECT_EQ(kind(Fetching{1, 3}), "fetching");
  EXPECT_EQ(kind(FillingDurations{}), "filling_durations");
  EXPECT_EQ(kind(Measuring{}), "measuring");
  EXPECT_EQ(kind(Writing{1, 10, "01.flac"}), "writing");
  // Pins Measuring at index 4, so reordering the variant fails this test.
  EXPECT_EQ(Step(Measuring{}).index(), 4u);
}

}  // namespace
}  // namespace core::progress
