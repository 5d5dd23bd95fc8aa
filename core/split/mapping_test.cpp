#include "core/split/mapping.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace core::split::mapping {
namespace {

using ::testing::ElementsAre;
using Lengths = std::vector<std::optional<double>>;

Gap gap(double start, double end, float depth = 30) { return Gap{start, end, depth}; }

TEST(MappingSideBreaks, LongestGapNearTheListedEndWins) {
  // 20 + 20 minutes over 0..40:00: a 4 s gap at 19:50 beats a 1 s gap right at 20:05.
  std::vector<Gap> gaps{gap(1188, 1192), gap(1204.5, 1205.5)};
  EXPECT_THAT(side_breaks(0, 2400, gaps, Lengths{1200.0, 1200.0}, {5, 5}),
              ElementsAre(gap(1188, 1192)));
}

TEST(MappingSideBreaks, EqualLengthsGoToTheNearerMiddleThenTheLaterGap) {
  std::vector<Gap> gaps{gap(1100, 1102), gap(1197, 1199), gap(1201, 1203)};
  // Middles 1198 and 1202 are equally near 1200: the later gap wins.
  EXPECT_THAT(side_breaks(0, 2400, gaps, Lengths{1200.0, 1200.0}, {5, 5}),
              ElementsAre(gap(1201, 1203)));
}

TEST(MappingSideBreaks, TargetsAreStretchedToTheMusicSpan) {
  // Sides listed as 10 + 20 minutes over a 33-minute span: the break is expected at 11:00.
  std::vector<Gap> gaps{gap(599, 601), gap(659, 661)};
  EXPECT_THAT(side_breaks(0, 1980, gaps, Lengths{600.0, 1200.0}, {4, 4}),
              ElementsAre(gap(659, 661)));
}

TEST(MappingSideBreaks, FarGapsServeWhenNoneIsNearAndMissingBreaksAreLeftOut) {
  // Three sides of 10 minutes: no gap within 90 s of 10:00, so the longest later gap (however far)
  // is taken; nothing is left after it for the second break.
  std::vector<Gap> gaps{gap(100, 101), gap(1500, 1503)};
  EXPECT_THAT(side_breaks(0, 1800, gaps, Lengths{600.0, 600.0, 600.0}, {3, 3, 3}),
              ElementsAre(gap(1500, 1503)));

  // A gap 75 s from the expected 20:00 is still near, so it beats a longer gap far away.
  std::vector<Gap> near_and_far{gap(1274, 1276), gap(1800, 1806)};
  EXPECT_THAT(side_breaks(0, 2400, near_and_far, Lengths{1200.0, 1200.0}, {5, 5}),
              ElementsAre(gap(1274, 1276)));
}

TEST(MappingSideBreaks, GapsTouchingTheMusicSpanAreNeverBreaks) {
  std::vector<Gap> gaps{gap(0, 5), gap(1195, 1200)};
  EXPECT_TRUE(side_breaks(0, 1200, gaps, Lengths{600.0, 600.0}, {2, 2}).empty());
}

TEST(MappingSideBreaks, OneSideHasNoBreaks) {
  EXPECT_TRUE(side_breaks(0, 600, {gap(300, 304)}, Lengths{600.0}, {3}).empty());
}

TEST(MappingSideBreaks, WithoutAllLengthsTheTrackCountsDecide) {
  std::vector<Gap> gaps{gap(100, 102), gap(200, 202), gap(300, 302), gap(400, 402)};
  EXPECT_THAT(side_breaks(0, 500, gaps, Lengths{250.0, std::nullopt}, {3, 2}),
              ElementsAre(gap(300, 302)));
  // Lengths summing to 0 are no guide either.
  EXPECT_THAT(side_breaks(0, 500, gaps, Lengths{0.0, 0.0}, {3, 2}), ElementsAre(gap(300, 302)));
}

TEST(MappingByCount, CountsTheCandidatesInsideEachSide) {
  // Sides of 3 and 2 tracks expect 2 and 1 gaps inside them.
  std::vector<Gap> four{gap(100, 102), gap(200, 202), gap(300, 302), gap(400, 402)};
  EXPECT_THAT(by_count(four, {3, 2}), ElementsAre(gap(300, 302)));
  // With five, the third and the fourth each miss by one: the later wins.
  std::vector<Gap> five = four;
  five.push_back(gap(500, 502));
  EXPECT_THAT(by_count(five, {3, 2}), ElementsAre(gap(400, 402)));
}

TEST(MappingByCount, ThreeSidesFindTwoBreaks) {
  std::vector<Gap> gaps;
  for (int i = 1; i <= 7; ++i) gaps.push_back(gap(100.0 * i, 100.0 * i + 2));
  // 3, 2 and 3 tracks: 2 + 1 + 2 gaps inside, 2 breaks.
  EXPECT_THAT(by_count(gaps, {3, 2, 3}), ElementsAre(gap(300, 302), gap(500, 502)));
}

TEST(MappingByCount, AStrongerCandidateOutweighsOneMissedCount) {
  // A long deep gap at 200 costs ln 2 against the counts but scores far more.
  std::vector<Gap> gaps{gap(100, 101, 5), gap(200, 210), gap(300, 301, 5), gap(400, 401, 5)};
  EXPECT_THAT(by_count(gaps, {3, 2}), ElementsAre(gap(200, 210)));
}

TEST(MappingByCount, FewCandidatesAreAllBreaks) {
  EXPECT_THAT(by_count({gap(100, 102)}, {3, 2}), ElementsAre(gap(100, 102)));
  EXPECT_TRUE(by_count({}, {3, 2}).empty());
  EXPECT_TRUE(by_count({gap(100, 102)}, {3}).empty());
  EXPECT_TRUE(by_count({gap(100, 102)}, {}).empty());
}

TEST(MappingMerged, GapsLessThanTwoSecondsApartJoin) {
  // 1.5 s apart: one candidate; the 20 dB gap counts fully, the 10 dB one by half.
  auto c = merged({gap(12.0, 13.0, 10), gap(10, 10.5, 20)});
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].gap, gap(10, 13.0, 10));
  EXPECT_DOUBLE_EQ(c[0].score, 0.5 + 0.5);
  // Exactly 2 s apart: two candidates.
  EXPECT_EQ(merged({gap(10, 11), gap(13, 14)}).size(), 2u);
}

TEST(MappingMerged, ANotANumberDepthNeverWinsTheMinimum) {
  auto c = merged({gap(10, 11, std::numeric_limits<float>::quiet_NaN()), gap(11.5, 12, 8)});
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].gap.depth, 8);
  EXPECT_DOUBLE_EQ(c[0].score, 0.5 * 0.4);  // the NaN-deep gap weighs nothing
}

TEST(MappingAssignSides, SwapsOnlyWhenThatSavesFiveSeconds) {
  struct Case {
    std::vector<double> recorded;
    Lengths sides;
    std::vector<std::size_t> want;
  };
  const Case cases[] = {
      {{1140, 1260}, {1260.0, 1140.0}, {1, 0}},    // 19:00 / 21:00 against 21:00 / 19:00
      {{100, 102.45}, {102.45, 100.0}, {0, 1}},    // saves 4.9 s
      {{100, 102.5}, {102.5, 100.0}, {1, 0}},      // saves exactly 5 s
      {{1140, 1260}, {1260.0, std::nullopt}, {0, 1}},
      {{1140, 1260}, {1260.0}, {0, 1}},            // lists of different lengths
      {{100, 300, 200}, {200.0, 100.0, 300.0}, {1, 2, 0}},
      {{}, {}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(assign_sides(c.recorded, c.sides), c.want);
}

TEST(MappingAssignSides, ALengthThatIsNotANumberKeepsTheGivenOrder) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(assign_sides({nan, 1260}, Lengths{1260.0, 1140.0}), (std::vector<std::size_t>{0, 1}));
}

}  // namespace
}  // namespace core::split::mapping
