#include "core/audio/gaps.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>

#include "core/base/number.h"
#include "testing/envelopes.h"

namespace core::audio::gaps {
namespace {

using testing_support::EnvelopeBuilder;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(GapsWindowsIn, RoundsHalvesAwayAndSaturates) {
  struct Case {
    double secs;
    double window_secs;
    std::uint64_t want;
  } cases[] = {
      {1, 0.01, 100},  {0.5, 0.01, 50}, {2, 0.01, 200}, {0.2, 0.01, 20},
      {0.03, 0.01, 3}, {0.015, 0.01, 2}, {-1, 0.01, 0}, {1, 0, UINT64_MAX},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(windows_in(c.secs, c.window_secs), c.want) << c.secs << " / " << c.window_secs;
  }
}

TEST(GapsRuns, MaximalStretchesInOrder) {
  EXPECT_TRUE(runs({}).empty());
  EXPECT_THAT(runs({true, true, false, true}),
              testing::ElementsAre(gaps::Run{true, 0, 2}, gaps::Run{false, 2, 3}, gaps::Run{true, 3, 4}));
  EXPECT_THAT(runs({false}), testing::ElementsAre(gaps::Run{false, 0, 1}));
}

TEST(GapsLevels, EmptyEnvelope) {
  Envelope empty;
  empty.window_secs = 0.01;
  EXPECT_EQ(levels(empty), (Levels{-120, -120, -130}));
  EXPECT_EQ(levels_while_recording(empty), (Levels{-120, -120, -130}));
  EXPECT_TRUE(quiet_mask(empty, levels(empty)).empty());
  EXPECT_TRUE(find_gaps_in(empty, levels(empty), {}).empty());
}

TEST(GapsLevels, ThresholdBetweenFloorAndTypical) {
  // 30 % of the way up from the floor, at least 6 dB above it, never above typical - 10.
  struct Case {
    float floor;
    float typical;
    float threshold;
  } cases[] = {{-60, -20, -48}, {-25, -20, -30}, {-64, -20, -50.8f}, {-33, -20, -30}};
  for (const Case& c : cases) {
    Envelope e = EnvelopeBuilder().of(1, c.floor).of(9, c.typical).build();
    Levels l = levels(e);
    EXPECT_EQ(l.floor, c.floor);
    EXPECT_EQ(l.typical, c.typical);
    EXPECT_FLOAT_EQ(l.threshold, c.threshold) << c.floor << " " << c.typical;
  }
  // The -48 of typical -20 and floor -60 is exact in single precision.
  EXPECT_EQ(levels(EnvelopeBuilder().of(1, -60).of(9, -20).build()).threshold, -48.0f);
}

TEST(GapsLevels, TypicalIsTheUpperMedian) {
  Envelope e = EnvelopeBuilder().levels({-30, -10, -20, -40}).build();
  EXPECT_EQ(levels(e).typical, -20);
}

TEST(GapsLevels, FloorIsTheQuietestSteadySecond) {
  // Seconds at -20, -50 and -35; a second holding digital silence is more than 45 dB below the
  // typical level and does not count, however quiet it is.
  Envelope e = EnvelopeBuilder()
                   .of(5, -20)
                   .of(1, -50)
                   .of(3, -20)
                   .of(0.5, -120)
                   .of(1.5, -20)
                   .of(1, -35)
                   .of(5, -20)
                   .build();
  EXPECT_EQ(levels(e).floor, -50);
}

TEST(GapsLevels, FloorIsTheMedianOfTheBlockNotItsMinimum) {
  Envelope e = EnvelopeBuilder().of(3, -20).of(0.4, -55).of(0.6, -45).of(3, -20).build();
  // The fourth second: 40 windows at -55 and 60 at -45.
  EXPECT_EQ(levels(e).floor, -45);
}

TEST(GapsLevels, FloorFallsBackToTheSecondPercentile) {
  // Shorter than a second: 100 levels would be needed for a block.
  std::vector<float> short_db;
  for (int i = 0; i < 99; ++i) short_db.push_back(-10.0f - static_cast<float>(i));
  // Sorted ascending: -108 ... -10; index round(98 * 0.02) = 2 -> -106.
  EXPECT_EQ(levels(EnvelopeBuilder().levels(short_db).build()).floor, -106);

  // Every second holds one window far below the music.
  EnvelopeBuilder b;
  for (int s = 0; s < 10; ++s) b.windows(99, -20).windows(1, -120);
  // 1000 levels, 10 of them -120: index round(999 * 0.02) = 20 is -20.
  EXPECT_EQ(levels(b.build()).floor, -20);
  EnvelopeBuilder c;
  for (int s = 0; s < 50; ++s) c.windows(99, -20).windows(1, -120);
  // 5000 levels, 50 of them -120: index round(4999 * 0.02) = 100 is -20; 60 of -120 would reach.
  EXPECT_EQ(levels(c.build()).floor, -20);
  EnvelopeBuilder d = EnvelopeBuilder().windows(101, -120);
  for (int s = 0; s < 49; ++s) d.windows(1, -120).windows(99, -20);
  EXPECT_EQ(levels(d.build()).floor, -120);
}

TEST(GapsLevels, TypicalLeavesOutTheQuietAtEitherEnd) {
  struct Case {
    const char* what;
    Envelope envelope;
    float typical;
  };
  const Case cases[] = {
      // A take of 45 s of music with a minute of silence or of groove noise left after it.
      {"silence after", EnvelopeBuilder().of(2, -60).of(45, -18).of(60, -120).build(), -18},
      {"groove noise after", EnvelopeBuilder().of(45, -18).of(60, -58).build(), -18},
      {"groove noise before", EnvelopeBuilder().of(60, -58).of(45, -18).of(0.5, -120).build(), -18},
      // Quiet between the music is the music's own and counts.
      {"quiet inside", EnvelopeBuilder().of(10, -18).of(30, -60).of(10, -18).build(), -60},
      // A soft last song, within 20 dB of the loudest seconds, is music.
      {"soft song at the end", EnvelopeBuilder().of(20, -12).of(40, -30).build(), -30},
      // Loud seconds a tenth of the take or fewer do not make the rest quiet.
      {"music under a tenth", EnvelopeBuilder().of(95, -58).of(9, -18).build(), -58},
  };
  for (const Case& c : cases) {
    const Levels l = levels(c.envelope);
    EXPECT_EQ(l.typical, c.typical) << c.what;
    // The floor is still the quietest steady second near the music.
    if (std::string_view(c.what) == "silence after") {
      EXPECT_EQ(l.floor, -60);
      EXPECT_FLOAT_EQ(l.threshold, -47.4f);  // 30 % of the way up from the floor
    }
  }
}

TEST(GapsLevels, WhileRecordingTypicalComesFromTheMusicOnceTwoSecondsExist) {
  Envelope groove_then_little = EnvelopeBuilder().of(30, -60).of(1.5, -15).build();
  EXPECT_EQ(levels_while_recording(groove_then_little).typical, -60);
  EXPECT_EQ(levels(groove_then_little).typical, -60);

  Envelope groove_then_music = EnvelopeBuilder().of(30, -60).of(2, -15).build();
  Levels l = levels_while_recording(groove_then_music);
  EXPECT_EQ(l.typical, -15);
  EXPECT_EQ(l.floor, -60);
  EXPECT_FLOAT_EQ(l.threshold, -46.5f);  // -60 + 45 * 0.3
}

TEST(GapsLevels, WhileRecordingCountsTheShortRestAsAChunk) {
  // The quietest chunk is the last 0.5 s, so the -45 seconds count as loud too; were the rest
  // left out, only the -10 windows would.
  Envelope e = EnvelopeBuilder().of(3, -45).of(2, -10).of(0.5, -70).build();
  EXPECT_EQ(levels_while_recording(e).typical, -45);
}

TEST(GapsQuietMask, FillsShortBlipsBetweenQuietWindows) {
  Levels l{-60, -20, -48};
  struct Case {
    std::vector<float> db;
    std::vector<bool> want;
  } cases[] = {
      // 3 loud windows between quiet ones become quiet; 4 stay loud.
      {{-90, -10, -10, -10, -90}, {true, true, true, true, true}},
      {{-90, -10, -10, -10, -10, -90}, {true, false, false, false, false, true}},
      // At the very start or end a loud stretch stays loud whatever its length.
      {{-10, -90, -90, -10}, {false, true, true, false}},
      // Filled blips do not join into longer ones.
      {{-90, -10, -10, -90, -10, -10, -90}, {true, true, true, true, true, true, true}},
      // A level that is not a number is not quiet, but may be a blip.
      {{kNaN, -90, kNaN, -90}, {false, true, true, true}},
      // Exactly at the threshold is not quiet.
      {{-48, -48.001f}, {false, true}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quiet_mask(EnvelopeBuilder().levels(c.db).build(), l), c.want);
  }
}

// Music at -20 with a stretch of digital silence of `windows` windows at 10 s.
Envelope silence_between(std::size_t windows) {
  return EnvelopeBuilder().of(10, -20).windows(windows, -120).of(10, -20).build();
}

std::vector<Gap> gaps_of(const Envelope& e) {
  Levels l = levels(e);
  return find_gaps_in(e, l, quiet_mask(e, l));
}

TEST(GapsFind, HalfASecondIsTheShortestGap) {
  EXPECT_TRUE(gaps_of(silence_between(49)).empty());
  std::vector<Gap> g = gaps_of(silence_between(50));
  ASSERT_EQ(g.size(), 1u);
  EXPECT_NEAR(g[0].start, 10.0, 1e-9);
  EXPECT_NEAR(g[0].end, 10.5, 1e-9);
  EXPECT_FLOAT_EQ(g[0].depth, 100);
}

TEST(GapsFind, QuietStretchesUnderASecondApartAreOneGap) {
  Envelope near = EnvelopeBuilder().of(10, -20).of(0.6, -90).of(0.8, -20).of(0.6, -90).of(10, -20).build();
  std::vector<Gap> one = gaps_of(near);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_NEAR(one[0].start, 10.0, 1e-9);
  EXPECT_NEAR(one[0].end, 12.0, 1e-9);
  // Only the quiet windows count inside, so the music between does not make it shallower.
  EXPECT_FLOAT_EQ(one[0].depth, 70);

  Envelope apart = EnvelopeBuilder().of(10, -20).of(0.6, -90).of(1.2, -20).of(0.6, -90).of(10, -20).build();
  std::vector<Gap> two = gaps_of(apart);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_NEAR(two[0].end, 10.6, 1e-9);
  EXPECT_NEAR(two[1].start, 11.8, 1e-9);
  EXPECT_NEAR(two[1].end, 12.4, 1e-9);

  // A note that dies away between them is where the gap ends: the quiet after it belongs to it.
  Envelope note = EnvelopeBuilder().of(10, -20).of(0.6, -90).ramp(0.8, -22, -29.5).of(0.6, -90)
                      .of(10, -20).build();
  std::vector<Gap> split = gaps_of(note);
  ASSERT_EQ(split.size(), 2u);
  EXPECT_NEAR(split[0].end, 10.6, 1e-9);
  EXPECT_NEAR(split[1].start, 11.4, 1e-9);

  // Exactly a second apart is not closer than the merge distance.
  Envelope second = EnvelopeBuilder().of(10, -20).of(0.6, -90).of(1.0, -20).of(0.6, -90).of(10, -20).build();
  std::vector<Gap> both = gaps_of(second);
  ASSERT_EQ(both.size(), 2u);
  EXPECT_NEAR(both[0].end, 10.6, 1e-9);
  EXPECT_NEAR(both[1].start, 11.6, 1e-9);
}

TEST(GapsFind, SlowFadeInExtendsTheGapToTheLastQuietPatch) {
  Levels l{-60, -20, -48};  // fade level -32
  auto fade_in = [](double patch_secs) {
    return EnvelopeBuilder()
        .of(10, -20)
        .of(1, -120)
        .of(0.2, -40)  // loud, but still more than 12 dB under the music
        .of(patch_secs, -55)
        .of(0.5, -40)
        .of(10, -20)
        .build();
  };
  Envelope long_patch = fade_in(0.3);
  std::vector<Gap> g = find_gaps_in(long_patch, l, quiet_mask(long_patch, l));
  ASSERT_EQ(g.size(), 1u);
  EXPECT_NEAR(g[0].start, 10.0, 1e-9);
  EXPECT_NEAR(g[0].end, 11.5, 1e-9);
  // Inside: 100 windows at -120 and 30 at -55; around: 200 at -20 before, 20 + 50 at -40 and
  // 130 at -20 after.
  EXPECT_FLOAT_EQ(g[0].depth, 100);

  Envelope short_patch = fade_in(0.1);
  g = find_gaps_in(short_patch, l, quiet_mask(short_patch, l));
  ASSERT_EQ(g.size(), 1u);
  EXPECT_NEAR(g[0].end, 11.0, 1e-9);
}

TEST(GapsFind, NoExtensionWhenTheMusicComesBackLaterThanTwoSeconds) {
  Levels l{-60, -20, -48};
  Envelope e =
      EnvelopeBuilder().of(10, -20).of(1, -120).of(0.2, -40).of(0.3, -55).of(2, -40).of(5, -20).build();
  std::vector<Gap> g = find_gaps_in(e, l, quiet_mask(e, l));
  ASSERT_EQ(g.size(), 1u);
  EXPECT_NEAR(g[0].end, 11.0, 1e-9);
}

TEST(GapsFind, GapsAtTheEdgesSeeOnlyOneSide) {
  // Starts quiet: the surroundings are the 2 s after it (-26), not the music further on.
  Envelope start = EnvelopeBuilder().of(1, -120).of(2, -26).of(10, -14).build();
  Levels l{-60, -20, -48};
  std::vector<Gap> g = find_gaps_in(start, l, quiet_mask(start, l));
  ASSERT_EQ(g.size(), 1u);
  EXPECT_EQ(g[0].start, 0.0);
  EXPECT_FLOAT_EQ(g[0].depth, 94);

  // Ends quiet: the end is capped at the recording's duration.
  Envelope end = EnvelopeBuilder().of(10, -14).of(2, -26).of(1, -110).duration(12.995).build();
  g = find_gaps_in(end, l, quiet_mask(end, l));
  ASSERT_EQ(g.size(), 1u);
  EXPECT_NEAR(g[0].start, 12.0, 1e-9);
  EXPECT_EQ(g[0].end, 12.995);
  EXPECT_FLOAT_EQ(g[0].depth, 84);
}

TEST(GapsFind, DepthIsNeverNegative) {
  // Quiet only by the given threshold: the "music" around is quieter than the gap.
  Envelope e = EnvelopeBuilder().of(3, -80).of(1, -50).of(3, -80).build();
  Levels l{-90, -40, -45};
  std::vector<bool> quiet(e.db.size(), false);
  for (std::size_t i = 300; i < 400; ++i) quiet[i] = true;
  std::vector<Gap> g = find_gaps_in(e, l, quiet);
  ASSERT_EQ(g.size(), 1u);
  EXPECT_EQ(g[0].depth, 0.0f);
}

TEST(GapsFind, ShortQuietListCountsTheRestAsLoud) {
  Envelope e = silence_between(60);
  Levels l = levels(e);
  std::vector<bool> quiet = quiet_mask(e, l);
  quiet.resize(1005);
  std::vector<Gap> g = find_gaps_in(e, l, quiet);
  EXPECT_TRUE(g.empty());
}

TEST(GapsFind, SilenceWithMusicAroundAfterRealisticLevels) {
  // Jittered music with a quiet run-out and a two-second gap.
  Envelope e = EnvelopeBuilder()
                   .jitter(60, -18, 6, 1)
                   .jitter(2, -62, 2, 2)
                   .jitter(60, -18, 6, 3)
                   .build();
  Levels l = levels(e);
  EXPECT_NEAR(l.typical, -18, 0.5);
  std::vector<Gap> g = find_gaps_in(e, l, quiet_mask(e, l));
  ASSERT_EQ(g.size(), 1u);
  EXPECT_NEAR(g[0].start, 60.0, 1e-9);
  EXPECT_NEAR(g[0].end, 62.0, 1e-9);
  EXPECT_NEAR(g[0].depth, 44, 1.5);
}

}  // namespace
}  // namespace core::audio::gaps

namespace core::audio::gaps {
namespace {

// A sound rising (or falling) at `db_per_sec` from `from_db` to `to_db` over noise at `noise_db`,
// the two added in power as a recording adds them, in 10 ms windows.
std::vector<float> over_noise(float noise_db, float from_db, float to_db, float db_per_sec) {
  std::vector<float> out;
  const int windows = static_cast<int>(std::lround(std::fabs(to_db - from_db) / db_per_sec * 100));
  for (int i = 0; i <= windows; ++i) {
    const double sound = from_db + (to_db - from_db) * i / windows;
    out.push_back(static_cast<float>(10 * std::log10(std::pow(10.0, noise_db / 10.0) +
                                                     std::pow(10.0, sound / 10.0))));
  }
  return out;
}

// Where a sound at `from_db` rising at 3 dB/s over noise at -60 dB crosses the cut mark: the
// sound alone is then 10 log10(10^(mark / 10) - 1) dB from the noise.
double crossing_secs(float from_db, float noise_db = -60) {
  const double sound = noise_db + 10 * std::log10(std::pow(10.0, kCutMark / 10.0) - 1);
  return (sound - from_db) / 3.0;
}

TEST(GapsRise, StepsKeepTheStretchEnd) {
  struct Case {
    const char* what;
    EnvelopeBuilder quiet;
  };
  std::vector<float> crackle;
  for (int i = 0; i < 300; ++i) crackle.push_back(i % 25 == 7 ? -40 : -60);
  Case cases[] = {
      {"digital silence", EnvelopeBuilder().of(3, -120)},
      {"steady noise", EnvelopeBuilder().of(3, -60)},
      {"noise with crackle", EnvelopeBuilder().levels(crackle)},
      {"a partial window before the step", EnvelopeBuilder().of(3, -60).of(0.01, -50)},
  };
  for (Case& c : cases) {
    const std::size_t b = c.quiet.size();
    const Envelope e = c.quiet.of(5, -15).build();
    EXPECT_EQ(rise_in(e, 0, b), b) << c.what;
  }
}

TEST(GapsRise, ASlowRiseIsCutWhereItJoinsTheNoise) {
  // 3 s of noise at -60, then a sound rising from -75 at 3 dB/s until it is 8 dB above the noise.
  const std::vector<float> rise = over_noise(-60, -75, -52, 3);
  const Envelope e = EnvelopeBuilder().of(3, -60).levels(rise).of(5, -15).build();
  const std::size_t b = 300 + rise.size();
  const double want = 300 + crossing_secs(-75) * 100;
  EXPECT_NEAR(static_cast<double>(rise_in(e, 0, b)), want, 3);
  // Never before the stretch's start.
  EXPECT_GE(rise_in(e, 600, b), 600u);
  // Played backwards, the same is a fade sinking into the noise.
  std::vector<float> fade(rise.rbegin(), rise.rend());
  const Envelope f = EnvelopeBuilder().of(5, -15).levels(fade).of(3, -60).build();
  EXPECT_NEAR(static_cast<double>(fall_in(f, 500, f.db.size())),
              500 + static_cast<double>(rise.size()) - crossing_secs(-75) * 100, 3);
}

TEST(GapsRise, DigitalSilenceBelowTheQuietestIsNotTheNoise) {
  // Silence, then lead-in groove at -33 dB, then music: with -33 as the noise the music rises at
  // its step; with the silence as the noise the groove would be sound.
  const Envelope e = EnvelopeBuilder().of(2, -120).of(5, -33).of(5, -15).build();
  EXPECT_EQ(rise_in(e, 0, 700, -40), 700u);
  EXPECT_EQ(rise_in(e, 0, 700), 200u);
}

TEST(GapsFind, OnsetOnlyForASlowRise) {
  // A gap of noise after music, then a rise at 3 dB/s: the gap's onset lies where the rise joins
  // the noise; a gap ending in a step has none.
  const std::vector<float> rise = over_noise(-60, -75, -30, 3);
  const Envelope e = EnvelopeBuilder()
                         .of(30, -15)
                         .of(3, -60)
                         .levels(rise)
                         .of(30, -15)
                         .of(3, -60)
                         .of(30, -15)
                         .build();
  const Levels l = levels(e);
  const std::vector<Gap> g = find_gaps_in(e, l, quiet_mask(e, l));
  ASSERT_EQ(g.size(), 2u);
  ASSERT_TRUE(g[0].onset);
  EXPECT_NEAR(*g[0].onset, 33 + crossing_secs(-75), 0.03);
  EXPECT_LT(*g[0].onset, g[0].end);
  EXPECT_NEAR(cut_position(g[0], 0), *g[0].onset, 1e-12);
  EXPECT_NEAR(cut_position(g[0], 100), g[0].start, 1e-12);
  EXPECT_FALSE(g[1].onset);
  EXPECT_EQ(cut_position(g[1], 0), g[1].end);
}

TEST(GapsLevels, SelectedStatisticsMatchASortedList) {
  // The same levels from selection as from a sorted copy: on a list with NaN and both zeros, and
  // on one where every second holds a window far below the typical level (so the floor is the
  // 2nd percentile). Neither ends in quiet, so the typical level is the median of every window.
  const Envelope cases[] = {
      EnvelopeBuilder().jitter(7.3, -40, 30, 5).levels({kNaN, -0.0f, 0.0f}).build(),
      EnvelopeBuilder().jitter(1.5, -30, 50, 9).levels({-120, -120, -120}).jitter(1.5, -30, 50, 10).build(),
  };
  for (const Envelope& e : cases) {
    std::vector<float> sorted = e.db;
    std::sort(sorted.begin(), sorted.end(),
              [](float a, float b) { return base::total_less(a, b); });
    EXPECT_EQ(levels(e), levels_with(e, sorted, sorted[sorted.size() / 2]));
  }
}

}  // namespace
}  // namespace core::audio::gaps
