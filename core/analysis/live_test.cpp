#include "core/analysis/live.h"

#include <cctype>
#include <limits>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "testing/envelopes.h"

namespace core::live {
namespace {

using testing_support::EnvelopeBuilder;

release::Release release_of(const std::vector<std::pair<std::string, std::optional<std::uint64_t>>>& tracks) {
  release::Release r;
  for (const auto& [position, secs] : tracks) {
    release::Track t;
    t.position = position;
    t.title = "Song " + position;
    t.duration = secs;
    r.tracks.push_back(t);
  }
  return r;
}

// Sides A and B listed at 20:00, five tracks of 4:00 each.
release::Release two_sides() {
  return release_of({{"A1", 240}, {"A2", 240}, {"A3", 240}, {"A4", 240}, {"A5", 240},
                     {"B1", 240}, {"B2", 240}, {"B3", 240}, {"B4", 240}, {"B5", 240}});
}

// The first 800 s of side A: a low lead-in second (it keeps the floor below the groove noise used
// later, so that noise counts as sound), then music with four 2 s gaps, ending at 802 s.
EnvelopeBuilder side_a() {
  EnvelopeBuilder b(0.1);  // 100 ms windows keep whole sides cheap
  b.of(2, -58);
  for (int i = 0; i < 4; ++i) b.jitter(158, -15, 3, 10 + i).of(2, -120);
  b.jitter(160, -15, 3, 20);
  return b;
}

TEST(LivePlaceCuts, ATrackTakesItsOwnGapNotTheNextOneAFractionOfADecibelDeeper) {
  LiveSide side;
  side.start = 0.5;
  for (double listed : {7.0, 8.0, 6.0}) side.tracks.push_back(LiveTrack{listed, {}, "", "", 0, false});
  // Both gaps hiss far below the tones; which is deeper by a few tenths says nothing.
  const std::vector<audio::gaps::Gap> gaps = {{6.5, 8.5, 58.3f}, {14.5, 16.5, 58.9f}};
  place_cuts(18.0, side, gaps, split::cuts::CutOptions{});
  ASSERT_TRUE(side.tracks[1].start);
  EXPECT_EQ(*side.tracks[1].start, 8.5);
  ASSERT_TRUE(side.tracks[2].start);
  EXPECT_EQ(*side.tracks[2].start, 16.5);
  EXPECT_TRUE(side.tracks[2].found);
}

TEST(LiveFollow, EmptyEnvelopeShowsTheSidesAwaited) {
  const auto view = follow(EnvelopeBuilder().build(), two_sides(), {});
  ASSERT_EQ(view.sides.size(), 2u);
  EXPECT_EQ(view.sides[0].name, "A");
  EXPECT_EQ(view.sides[0].listed, 1200.0);
  ASSERT_EQ(view.sides[1].tracks.size(), 5u);
  EXPECT_EQ(view.sides[1].tracks[0].index, 5u);
  EXPECT_EQ(view.sides[1].tracks[0].position, "B1");
  EXPECT_FALSE(view.sides[0].start);
  EXPECT_TRUE(view.gaps.empty());
  EXPECT_EQ(view.current, 0u);
  EXPECT_TRUE(view.waiting);
  EXPECT_FALSE(view.finished);
}

TEST(LiveFollow, LeadInNoiseAloneIsNoMusic) {
  const auto env = EnvelopeBuilder().jitter(30, -60, 3).jitter(10, -54, 1, 2).build();
  const auto view = follow(env, two_sides(), {});
  EXPECT_FALSE(view.sides[0].start);
  EXPECT_EQ(view.current, 0u);
  EXPECT_TRUE(view.waiting);
}

TEST(LiveFollow, ALongSilenceEndsTheSide) {
  auto b = side_a();
  b.of(25, -120);
  const auto view = follow(b.build(), two_sides(), {});
  const auto& a = view.sides[0];
  ASSERT_TRUE(a.start);
  ASSERT_TRUE(a.end);
  EXPECT_NEAR(*a.start, 2.0, 0.05);
  EXPECT_NEAR(*a.end, 802.0, 0.05);
  EXPECT_EQ(view.current, 1u);
  EXPECT_TRUE(view.waiting);
  EXPECT_FALSE(view.finished);
  EXPECT_FALSE(view.sides[1].start);
  // Planned like a recorded side: every track placed, the later ones on the four gaps.
  for (std::size_t i = 1; i < 5; ++i) {
    ASSERT_TRUE(a.tracks[i].start) << i;
    EXPECT_NEAR(*a.tracks[i].start, 2.0 + 160.0 * static_cast<double>(i), 0.05) << i;
    EXPECT_TRUE(a.tracks[i].found) << i;
  }
}

TEST(LiveFollow, ASilenceHoldingGrooveNoiseDoesNotEndTheSide) {
  // 10 s between the music: 2 s silent, 6 s of groove noise (the arm lifted), 2 s silent.
  auto with_noise = side_a();
  with_noise.of(2, -120).jitter(6, -40, 1, 5).of(2, -120).jitter(60, -15, 3, 6);
  auto view = follow(with_noise.build(), two_sides(), {});
  EXPECT_EQ(view.current, 0u);
  EXPECT_FALSE(view.waiting);
  EXPECT_FALSE(view.sides[0].end);

  // The same pause without the noise ends the side: the four expected gaps were heard.
  auto quiet_pause = side_a();
  quiet_pause.of(10, -120).jitter(60, -15, 3, 6);
  view = follow(quiet_pause.build(), two_sides(), {});
  EXPECT_TRUE(view.sides[0].end);
  EXPECT_EQ(view.current, 1u);
  EXPECT_FALSE(view.waiting);
  ASSERT_TRUE(view.sides[1].start);
  EXPECT_NEAR(*view.sides[1].start, 812.0, 0.05);
}

TEST(LiveFollow, TheLastSideEndsTheTake) {
  auto b = side_a();
  b.of(25, -120);
  for (int i = 0; i < 4; ++i) b.jitter(158, -15, 3, 30 + i).of(2, -120);
  b.jitter(160, -15, 3, 40).of(21, -120);
  const auto view = follow(b.build(), two_sides(), {});
  EXPECT_TRUE(view.finished);
  EXPECT_EQ(view.current, 1u);
  EXPECT_TRUE(view.sides[1].end);
}

// Side A's music, a pause, and a minute of side B: whether the pause ends side A.
struct PauseCase {
  const char* what;
  double music;    // seconds of side A's music (it starts at 2 s)
  int gaps;        // 2 s gaps inside that music
  double pause;    // seconds between side A's music and side B's
  double noise;    // groove noise in the middle of the pause
  bool listed;     // side A listed at 20:00 with five tracks, or one track without a duration
  bool ends;
};

void PrintTo(const PauseCase& c, std::ostream* os) { *os << c.what; }

class LivePause : public ::testing::TestWithParam<PauseCase> {};

TEST_P(LivePause, EndsTheSideOnlyWhenTheRulesAgree) {
  const auto& c = GetParam();
  EnvelopeBuilder b(0.1);
  b.of(2, -58);
  const double piece = (c.music - 2.0 * c.gaps) / (c.gaps + 1);
  for (int i = 0; i < c.gaps; ++i) b.jitter(piece, -15, 3, 10 + i).of(2, -120);
  b.jitter(piece, -15, 3, 20);
  const double silent = (c.pause - c.noise) / 2.0;
  b.of(silent, -120);
  if (c.noise > 0) b.jitter(c.noise, -40, 1, 5);
  b.of(silent, -120).jitter(60, -15, 3, 6);
  const auto release = c.listed ? two_sides()
                                : release_of({{"A1", std::nullopt}, {"B1", std::nullopt}});
  const auto view = follow(b.build(), release, {});
  EXPECT_EQ(view.sides[0].end.has_value(), c.ends);
  EXPECT_EQ(view.current, c.ends ? 1u : 0u);
  EXPECT_FALSE(view.waiting);
}

INSTANTIATE_TEST_SUITE_P(
    LivePauseRules, LivePause,
    ::testing::Values(
        PauseCase{"12 s, four gaps, no noise", 780, 4, 12, 0, true, true},
        PauseCase{"12 s holding 6 s of noise", 780, 4, 12, 6, true, true},
        PauseCase{"12 s holding 8 s of noise", 780, 4, 12, 8, true, false},
        PauseCase{"12 s after three gaps", 780, 3, 12, 0, true, false},
        PauseCase{"25 s after three gaps", 780, 3, 25, 0, true, true},
        PauseCase{"25 s holding 20 s of noise", 780, 4, 25, 20, true, true},
        PauseCase{"a pause of 7.5 s", 780, 4, 7.5, 0, true, false},
        PauseCase{"25 s before 12:00 of music", 700, 4, 25, 0, true, false},
        PauseCase{"25 s after 50 s, no listed length", 50, 0, 25, 0, false, false},
        PauseCase{"25 s after 70 s, no listed length", 70, 0, 25, 0, false, true}),
    [](const auto& info) {
      std::string name;
      for (const char* p = info.param.what; *p; ++p) {
        if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
      }
      return name;
    });

TEST(LivePlaceCuts, SnapsToTheDeepestGapNearTheExpectedStart) {
  LiveSide side;
  side.start = 0.0;
  side.tracks.resize(3);
  side.tracks[0].listed = 100.0;
  side.tracks[1].listed = 100.0;
  const std::vector<audio::gaps::Gap> gaps = {
      {99.0, 101.0, 12.0f},   // cut position 101, 1 s from the expected 100
      {102.0, 103.0, 15.0f},  // cut position 103, 3 s away but deeper
  };
  place_cuts(150.0, side, gaps, {});
  ASSERT_TRUE(side.tracks[1].start);
  EXPECT_EQ(*side.tracks[1].start, 103.0);
  EXPECT_TRUE(side.tracks[1].found);
  // No gap near 203 yet: the expected start, beyond what has been recorded.
  EXPECT_EQ(side.tracks[2].start, 203.0);
  EXPECT_FALSE(side.tracks[2].found);
}

TEST(LivePlaceCuts, WithoutDurationsTracksTakeConsecutiveGaps) {
  LiveSide side;
  side.start = 1.0;
  side.tracks.resize(4);
  const std::vector<audio::gaps::Gap> gaps = {{50.0, 52.0, 20.0f}, {90.0, 93.0, 20.0f}};
  place_cuts(120.0, side, gaps, {});
  EXPECT_EQ(side.tracks[0].start, 1.0);
  EXPECT_EQ(side.tracks[1].start, 52.0);
  EXPECT_EQ(side.tracks[2].start, 93.0);
  EXPECT_FALSE(side.tracks[3].start);
}

TEST(LiveMedianDb, StretchesWithoutAWindow) {
  const auto env = EnvelopeBuilder().levels({-30, -10, -20, -40}).build();
  EXPECT_EQ(median_db(env, 0.0, 1.0), -20.0f);  // sorted -40 -30 -20 -10: the upper middle
  EXPECT_EQ(median_db(env, 0.011, 0.019), std::numeric_limits<float>::lowest());
  EXPECT_EQ(median_db(env, -5.0, 0.01), -30.0f);
  EXPECT_EQ(median_db(env, 0.035, 100.0), -40.0f);
}

}  // namespace
}  // namespace core::live
