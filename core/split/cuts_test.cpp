#include "core/split/cuts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace core::split::cuts {
namespace {

using ::testing::ElementsAre;
using Durations = std::vector<std::optional<double>>;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr auto kAbsent = std::nullopt;

Gap gap(double start, double end, float depth = 30) { return Gap{start, end, depth}; }

MATCHER_P3(IsCut, at, confidence, flagged, "") {
  return std::abs(arg.at - at) < 1e-9 && std::abs(arg.confidence - confidence) < 1e-6 &&
         arg.flagged == flagged;
}

TEST(CutsPlanSide, OneMissingDurationIsFilledFromTheSpan) {
  // 180, absent, 200 on 600 s: the absent track is 220 s, so boundaries are expected at 180 and 400.
  std::vector<Gap> gaps{gap(178, 182), gap(398, 402)};
  SidePlan plan = plan_side(gaps, {180.0, kAbsent, 200.0}, Span{0, 600}, CutOptions{});
  EXPECT_EQ(plan.music, (Span{0, 600}));
  EXPECT_FALSE(plan.hidden);
  EXPECT_THAT(plan.cuts, ElementsAre(IsCut(182, 1.0, false), IsCut(402, 1.0, false)));
}

TEST(CutsPlanSide, DurationsLongerThanTheSpanAreNotCompleted) {
  // Known durations sum to 380 s on a 350 s span: planning without durations, every cut flagged.
  std::vector<Gap> gaps{gap(178, 182), gap(398, 402)};
  SidePlan plan = plan_side(gaps, {180.0, kAbsent, 200.0}, Span{0, 350}, CutOptions{});
  EXPECT_THAT(plan.cuts, ElementsAre(IsCut(91, 0, true), IsCut(182, 0.25, true)));
}

TEST(CutsPlanSide, BoundariesNoGapTakesStayAtTheirTarget) {
  SidePlan plan = plan_side({}, {100.0, 100.0, 200.0}, Span{0, 400}, CutOptions{});
  EXPECT_THAT(plan.cuts, ElementsAre(IsCut(100, 0, true), IsCut(200, 0, true)));
  // With no lowest confidence set, such a cut is not flagged.
  plan = plan_side({}, {100.0, 100.0}, Span{0, 200}, CutOptions{10, 0, 0});
  EXPECT_THAT(plan.cuts, ElementsAre(IsCut(100, 0, false)));
}

TEST(CutsPlanSide, ListedBoundariesAreScaledOntoTheMusic) {
  // 100 + 100 listed, 240 s of music: the boundary is expected at 120.
  SidePlan plan = plan_side({gap(99, 101), gap(119, 121)}, {100.0, 100.0}, Span{0, 240},
                            CutOptions{});
  EXPECT_THAT(plan.cuts, ElementsAre(IsCut(121, 1.0, false)));
}

TEST(CutsPlanSide, ASpanLongPastTheMusicMovesNoLaterCut) {
  // 34 + 27 + 19 listed on a span that keeps 13 s of loud run-out past the music, which ends at
  // 83.1 with a short dip into the run-out. Scaled from the span's start, the second boundary would
  // be expected at 74.2, nearer that dip than the gap before the last track; a listed length after
  // the first gap puts it at 67.1.
  SidePlan plan = plan_side({gap(34.3, 36.8), gap(61.5, 64.0), gap(83.1, 83.65)}, {34.0, 27.0, 19.0},
                            Span{3, 96.4}, CutOptions{});
  ASSERT_EQ(plan.cuts.size(), 2u);
  EXPECT_DOUBLE_EQ(plan.cuts[0].at, 36.8);
  EXPECT_DOUBLE_EQ(plan.cuts[1].at, 64.0);
  EXPECT_FALSE(plan.cuts[1].flagged);
}

TEST(CutsPlanSide, AWeakSnapIsFlagged) {
  // A 5 dB gap right on the target: confidence 0.25, below the default 0.3.
  SidePlan plan = plan_side({gap(99, 101, 5)}, {100.0, 100.0}, Span{0, 200}, CutOptions{});
  EXPECT_THAT(plan.cuts, ElementsAre(IsCut(101, 0.25, true)));
}

TEST(CutsPlanSide, TheDepthFactorIsSinglePrecisionAndOnlyALowerConfidenceIsFlagged) {
  // 6 dB / 20 in single precision is 0.300000012, not the double 0.3.
  const double factor = static_cast<double>(6.0f / 20.0f);
  ASSERT_NE(factor, 0.3);
  SidePlan plan = plan_side({gap(99, 101, 6)}, {100.0, 100.0}, Span{0, 200}, CutOptions{10, factor, 0});
  ASSERT_EQ(plan.cuts.size(), 1u);
  EXPECT_EQ(plan.cuts[0].confidence, factor);
  EXPECT_FALSE(plan.cuts[0].flagged);
  plan = plan_side({gap(99, 101, 6)}, {100.0, 100.0}, Span{0, 200},
                   CutOptions{10, std::nextafter(factor, 1.0), 0});
  EXPECT_TRUE(plan.cuts[0].flagged);
}

TEST(CutsPlanSide, AShallowGapFarFromTheBoundaryIsFlagged) {
  // The boundary is expected at 100 s; a gap not fully clear of the music (under 20 dB) that lies
  // more than 3 s from it is flagged, one that holds it (the long gap of a fade and a slow rise)
  // or lies nearer is not, nor is a fully clear gap.
  struct Case {
    Gap g;
    bool flagged;
  };
  for (const Case& c : {Case{gap(103.5, 105.5, 18), true}, Case{gap(103, 105, 18), false},
                        Case{gap(94.5, 96.4, 18), true}, Case{gap(95, 117, 13), false},
                        Case{gap(107, 109, 20), false}, Case{gap(107, 109, 30), false}}) {
    SCOPED_TRACE(testing::Message() << c.g.start << "-" << c.g.end << ", " << c.g.depth << " dB");
    SidePlan plan = plan_side({c.g}, {100.0, 100.0}, Span{0, 200}, CutOptions{});
    ASSERT_EQ(plan.cuts.size(), 1u);
    EXPECT_GT(plan.cuts[0].confidence, 0.3);
    EXPECT_EQ(plan.cuts[0].flagged, c.flagged);
  }
}

TEST(CutsPlanSide, SecondPassWidensTheWindowAndFlags) {
  // The only gap has its middle 26 s past the first target: too far for 10 s, near enough for 40 s.
  // The second boundary (target 200) stays unsnapped: the gap lies 74 s away.
  SidePlan plan = plan_side({gap(125, 127)}, {100.0, 100.0, 100.0}, Span{0, 300}, CutOptions{});
  EXPECT_THAT(plan.cuts, ElementsAre(IsCut(127, 1 - 0.5 * 26 / 40, true), IsCut(200, 0, true)));
}

TEST(CutsPlanSide, SecondPassStaysBetweenTheNeighbouringCuts) {
  // The gap near the first target lies past the second cut, which snapped at 110: not taken.
  std::vector<Gap> gaps{gap(109, 110), gap(124, 126)};
  SidePlan plan = plan_side(gaps, {80.0, 30.0, 190.0}, Span{0, 300}, CutOptions{});
  EXPECT_THAT(plan.cuts, ElementsAre(IsCut(80, 0, true), IsCut(110, 1 - 0.5 * 0.5 / 10, false)));
}

TEST(CutsPlanSide, HiddenTrack) {
  struct Case {
    Gap hidden_gap;
    bool hidden;
  };
  // Four tracks of 100 s on a 500 s span: a gap of at least 4 s that starts at or after 360 s
  // and ends at least 2 s before the span's end marks a hidden track.
  const Case cases[] = {
      {gap(360, 364), true},   {gap(420, 425), true},      {gap(359.9, 365), false},
      {gap(400, 403.9), false}, {gap(493, 498.1), false}, {gap(493, 498), true},
  };
  for (const Case& c : cases) {
    SidePlan plan = plan_side({gap(99, 101), c.hidden_gap}, {100.0, 100.0, 100.0, 100.0},
                              Span{0, 500}, CutOptions{});
    if (c.hidden) {
      EXPECT_EQ(plan.music, (Span{0, c.hidden_gap.start}));
      EXPECT_EQ(plan.hidden, (Span{c.hidden_gap.end, 500}));
    } else {
      EXPECT_EQ(plan.music, (Span{0, 500})) << c.hidden_gap.start;
      EXPECT_FALSE(plan.hidden);
    }
    EXPECT_EQ(plan.cuts.size(), 3u);
  }
}

// A long gap late in the side followed by sound as long as the listed last track, the music
// before it as long as the rest of the listing: that sound is the last track, and the cut before
// it lies at the gap, whether the track is short or not.
TEST(CutsPlanSide, AGapBeforeTheListedLastTrackIsNoHiddenTracksGap) {
  struct Case {
    std::vector<std::optional<double>> durations;
    Span span;
    Gap before_last;
  };
  const Case cases[] = {{{100.0, 100.0, 10.0}, Span{0, 215}, gap(200, 205)},
                        {{100.0, 100.0, 5.0}, Span{0, 210.5}, gap(200, 204.5)},
                        {{100.0, 100.0, 60.0}, Span{0, 266}, gap(200, 206)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.span.end);
    SidePlan plan = plan_side({gap(99, 101), c.before_last}, c.durations, c.span, CutOptions{});
    EXPECT_FALSE(plan.hidden);
    EXPECT_EQ(plan.music, c.span);
    ASSERT_EQ(plan.cuts.size(), 2u);
    EXPECT_DOUBLE_EQ(plan.cuts[1].at, c.before_last.end);
  }
}

// A long quiet stretch late in the side that starts while the last track, from a sure cut at its
// start, still runs by its listed length (its faint last notes and the run-out after them, read as
// one gap) is part of that track: the sound after it is not split off as a hidden track. Past
// where the listing ends the track (give or take the listing's rounding), a long gap still marks
// one, and so does a gap past 0.9 of the listing where the cut before the last track is unsure.
TEST(CutsPlanSide, AGapInsideTheListedLastTrackIsNoHiddenTracksGap) {
  struct Case {
    std::vector<Gap> gaps;
    std::vector<std::optional<double>> durations;
    Span span;
    std::optional<Span> hidden;
  };
  const Case cases[] = {
      // The last track starts sure at 45 and runs 45 or 46 s: quiet from 81.96 or 87.72 on.
      {{gap(43.6, 45), gap(81.96, 97.56, 10)}, {42.0, 45.0}, Span{3, 99.65}, std::nullopt},
      {{gap(43.6, 45), gap(87.72, 93.51, 11)}, {42.0, 46.0}, Span{3, 104.73}, std::nullopt},
      // Quiet from 89.5, within the listing's rounding of its end, or well past it; or inside the
      // track, then again past its end.
      {{gap(43.6, 45), gap(89.5, 95)}, {42.0, 46.0}, Span{3, 104}, Span{95, 104}},
      {{gap(43.6, 45), gap(96, 101)}, {42.0, 46.0}, Span{3, 110}, Span{101, 110}},
      {{gap(43.6, 45), gap(82.21, 91.06, 11), gap(91.34, 100, 9)}, {42.0, 45.0}, Span{3, 102.2},
       Span{100, 102.2}},
      // A gap inside the listed last track, then the long silence before a hidden track.
      {{gap(43.6, 45), gap(84, 89), gap(93, 99)}, {42.0, 46.0}, Span{3, 120}, Span{99, 120}},
      // No gap takes the boundary before the last track: the listing does not say where it ends.
      {{gap(81.96, 97.56, 10)}, {42.0, 45.0}, Span{3, 99.65}, Span{97.56, 99.65}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.span.end);
    const SidePlan plan = plan_side(c.gaps, c.durations, c.span, CutOptions{});
    EXPECT_EQ(plan.hidden, c.hidden);
    EXPECT_EQ(plan.music, (Span{c.span.start, c.hidden ? c.gaps.back().start : c.span.end}));
    if (c.gaps.front().start < 44) {
      ASSERT_EQ(plan.cuts.size(), 1u);
      EXPECT_DOUBLE_EQ(plan.cuts[0].at, 45);
      EXPECT_FALSE(plan.cuts[0].flagged);
    }
  }
}

// A gap whose next track may open before its found end (a soft note struck in it) flags the cut it
// takes; which gap takes the boundary is as sure as before, so no cut moves and the listing still
// counts on from that gap: the next boundary, and where the last track ends, come out the same.
TEST(CutsPlanSide, AGapWhoseTrackMayOpenEarlierFlagsItsCutAndMovesNone) {
  auto early = [](Gap g) {
    g.onset_doubtful = true;
    return g;
  };
  struct Case {
    std::vector<Gap> gaps;
    std::vector<std::optional<double>> durations;
    Span span;
  };
  const Case cases[] = {
      // Measured from the side's start instead, the second boundary would take the dip at 83.1.
      {{early(gap(34.3, 36.8)), gap(61.5, 64.0), gap(83.1, 83.65)}, {34.0, 27.0, 19.0}, Span{3, 96.4}},
      {{gap(34.3, 36.8), early(gap(61.5, 64.0)), gap(83.1, 83.65)}, {34.0, 27.0, 19.0}, Span{3, 96.4}},
      // The last track's faint end after its cut stays in it, split off as no hidden track.
      {{early(gap(43.6, 45)), gap(81.96, 97.56, 10)}, {42.0, 45.0}, Span{3, 99.65}},
      {{early(gap(43.6, 45)), gap(96, 101)}, {42.0, 46.0}, Span{3, 110}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.span.end);
    std::vector<Gap> plain = c.gaps;
    for (Gap& g : plain) g.onset_doubtful = false;
    const SidePlan want = plan_side(plain, c.durations, c.span, CutOptions{});
    const SidePlan plan = plan_side(c.gaps, c.durations, c.span, CutOptions{});
    EXPECT_EQ(plan.music, want.music);
    EXPECT_EQ(plan.hidden, want.hidden);
    ASSERT_EQ(plan.cuts.size(), want.cuts.size());
    std::size_t flagged_early = 0;
    for (std::size_t i = 0; i < plan.cuts.size(); ++i) {
      EXPECT_EQ(plan.cuts[i].at, want.cuts[i].at) << "cut " << i;
      EXPECT_EQ(plan.cuts[i].confidence, want.cuts[i].confidence) << "cut " << i;
      const bool took_early = std::any_of(c.gaps.begin(), c.gaps.end(), [&](const Gap& g) {
        return g.onset_doubtful && core::audio::gaps::cut_position(g, 0) == plan.cuts[i].at;
      });
      EXPECT_EQ(plan.cuts[i].flagged, want.cuts[i].flagged || took_early) << "cut " << i;
      if (took_early && !want.cuts[i].flagged) ++flagged_early;
    }
    EXPECT_EQ(flagged_early, 1u);
  }
}

TEST(CutsPlanSide, OneOrNoListedTracks) {
  // One track of known length: no cuts, but the hidden-track test runs from 0.9 × 300 s.
  SidePlan plan = plan_side({gap(271, 276)}, {300.0}, Span{0, 400}, CutOptions{});
  EXPECT_TRUE(plan.cuts.empty());
  EXPECT_EQ(plan.music, (Span{0, 271}));
  EXPECT_EQ(plan.hidden, (Span{276, 400}));

  // One track of unknown length: the span as it is.
  plan = plan_side({gap(271, 276)}, {kAbsent}, Span{0, 400}, CutOptions{});
  EXPECT_TRUE(plan.cuts.empty());
  EXPECT_EQ(plan.music, (Span{0, 400}));
  EXPECT_FALSE(plan.hidden);

  // No tracks: any usable long gap is the hidden track's.
  plan = plan_side({gap(10, 14)}, {}, Span{5, 400}, CutOptions{});
  EXPECT_TRUE(plan.cuts.empty());
  EXPECT_EQ(plan.music, (Span{5, 10}));
  EXPECT_EQ(plan.hidden, (Span{14, 400}));
}

TEST(CutsPlanSide, WithoutGapsCutsSplitTheWidestInterval) {
  SidePlan plan = plan_side({}, {kAbsent, kAbsent, kAbsent}, Span{0, 400}, CutOptions{});
  EXPECT_THAT(plan.cuts, ElementsAre(IsCut(200, 0, true), IsCut(300, 0, true)));
  plan = plan_side({}, {kAbsent, kAbsent, kAbsent, kAbsent}, Span{0, 400}, CutOptions{});
  EXPECT_THAT(plan.cuts, ElementsAre(IsCut(100, 0, true), IsCut(200, 0, true), IsCut(300, 0, true)));
  EXPECT_EQ(plan.music, (Span{0, 400}));
  EXPECT_FALSE(plan.hidden);
}

TEST(CutsPlanSide, GapsTouchingTheSpanAreNeverUsed) {
  SidePlan plan = plan_side({gap(10, 12), gap(198, 200)}, {kAbsent, kAbsent}, Span{10, 200},
                            CutOptions{});
  EXPECT_THAT(plan.cuts, ElementsAre(IsCut(105, 0, true)));
}

TEST(CutsPlanSide, ExactlyEnoughGapsBecomeCuts) {
  SidePlan plan = plan_side({gap(199, 201, 30), gap(99, 101, 10)}, {kAbsent, kAbsent, kAbsent},
                            Span{0, 300}, CutOptions{});
  EXPECT_THAT(plan.cuts, ElementsAre(IsCut(101, 0.125, true), IsCut(201, 0.25, true)));
}

TEST(CutsPlanSide, BestPathPrefersStrongGapsAtEvenSpacing) {
  // Three tracks on 300 s. Short or shallow gaps lose against long deep ones ...
  std::vector<Gap> gaps{gap(99, 101), gap(149, 149.6, 10), gap(199, 201), gap(250, 250.5, 5)};
  SidePlan plan = plan_side(gaps, {kAbsent, kAbsent, kAbsent}, Span{0, 300}, CutOptions{});
  EXPECT_THAT(plan.cuts, ElementsAre(IsCut(101, 0.25, true), IsCut(201, 0.25, true)));
  // ... and among equal gaps, even track lengths win.
  gaps = {gap(49, 51), gap(99, 101), gap(199, 201)};
  plan = plan_side(gaps, {kAbsent, kAbsent, kAbsent}, Span{0, 300}, CutOptions{});
  EXPECT_THAT(plan.cuts, ElementsAre(IsCut(101, 0.25, true), IsCut(201, 0.25, true)));
}

TEST(CutsPlanSide, ASpanOfZeroLengthPutsEveryCutAtItsStart) {
  SidePlan plan = plan_side({}, {kAbsent, kAbsent, kAbsent}, Span{50, 50}, CutOptions{});
  EXPECT_THAT(plan.cuts, ElementsAre(IsCut(50, 0, true), IsCut(50, 0, true)));
  plan = plan_side({}, {100.0, 100.0, 100.0}, Span{50, 50}, CutOptions{});
  EXPECT_THAT(plan.cuts, ElementsAre(IsCut(50, 0, true), IsCut(50, 0, true)));
}

TEST(CutsDeepestCut, ChoosesDepthThenDistanceThenTheLaterGap) {
  struct Case {
    std::vector<Gap> gaps;
    double at;
    double confidence;
  };
  const Case cases[] = {
      // Equal depth, equal distance on either side of the target: the later gap.
      {{gap(94, 96), gap(104, 106)}, 106, 0.75},
      // The deeper gap wins over the nearer.
      {{gap(99, 101, 10), gap(107, 109, 20)}, 109, 0.6},
      // At equal depth the nearer.
      {{gap(96, 98), gap(104, 108)}, 98, 0.85},
      // 12 dB, 5 s away in a 10 s window.
      {{gap(104, 106, 12)}, 106, 0.45},
      // 10 s away is still inside the window.
      {{gap(109, 111)}, 111, 0.5},
  };
  for (const Case& c : cases) {
    auto snap = deepest_cut(c.gaps, 100, 10, 0, kInf, 0);
    ASSERT_TRUE(snap);
    EXPECT_DOUBLE_EQ(snap->at, c.at);
    EXPECT_NEAR(snap->confidence, c.confidence, 1e-6);
  }
  EXPECT_FALSE(deepest_cut({gap(109, 111.1)}, 100, 10, 0, kInf, 0));
}

TEST(CutsDeepestCut, CutPositionAndLimits) {
  // The lead places the cut before the gap's end but never before its start.
  EXPECT_DOUBLE_EQ(deepest_cut({gap(100, 110)}, 105, 10, 0, kInf, 0)->at, 110);
  EXPECT_DOUBLE_EQ(deepest_cut({gap(100, 110)}, 105, 10, 0, kInf, 3)->at, 107);
  EXPECT_DOUBLE_EQ(deepest_cut({gap(100, 102)}, 105, 10, 0, kInf, 3)->at, 100);
  // The limits are strict and apply to the cut position.
  EXPECT_FALSE(deepest_cut({gap(100, 110)}, 105, 10, 110, kInf, 0));
  EXPECT_FALSE(deepest_cut({gap(100, 110)}, 105, 10, 0, 110, 0));
  EXPECT_TRUE(deepest_cut({gap(100, 110)}, 105, 10, 0, 110, 1));
}

TEST(CutsKeepSpacing, MovesCutsThatCrowdTogetherAndFlagsThem) {
  std::vector<Cut> cuts{{100, 0.9, false}, {100.4, 0.8, false}};
  keep_spacing(cuts, 0, 300);
  EXPECT_THAT(cuts, ElementsAre(IsCut(100, 0.9, false), IsCut(101, 0, true)));

  // Near the span's edges, one step in from each; the step shrinks on a short span.
  cuts = {{0.5, 1, false}, {299.8, 1, false}};
  keep_spacing(cuts, 0, 300);
  EXPECT_THAT(cuts, ElementsAre(IsCut(1, 0, true), IsCut(299, 0, true)));
  cuts = {{0.1, 1, false}, {0.2, 1, false}};
  keep_spacing(cuts, 0, 1.5);
  EXPECT_THAT(cuts, ElementsAre(IsCut(0.5, 0, true), IsCut(1.0, 0, true)));

  cuts.clear();
  keep_spacing(cuts, 0, 300);
  EXPECT_TRUE(cuts.empty());
}

}  // namespace
}  // namespace core::split::cuts
