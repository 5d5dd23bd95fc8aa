// Cut planning on record sides as a turntable plays them: groove noise with crackle and a needle
// drop, tracks that fade into the noise, rise out of it or open with a quiet steady intro. Each
// cut and the music span's start must lie where the track becomes audible, at most 250 ms early.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "core/audio/envelope.h"
#include "core/audio/gaps.h"
#include "core/audio/trim.h"
#include "core/split/cuts.h"
#include "testing/groove.h"

namespace core::split::cuts {
namespace {

using testing_support::GrooveNoise;
using testing_support::GrooveSide;
using testing_support::GrooveTrack;

constexpr double kEarliest = 0.25;  // seconds a cut may lie before the track becomes audible

struct Planned {
  audio::trim::Music music;
  SidePlan plan;
  std::vector<Gap> gaps;
};

// The side as loading and album analysis see it: envelope, levels, gaps and span, then a plan
// from the durations a catalogue would list (start to the next track's start, whole seconds).
Planned plan_of(GrooveSide& side, const CutOptions& options) {
  const std::vector<float> samples = side.render_all();
  audio::envelope::Builder builder(side.sample_rate(), side.channels());
  builder.push(samples);
  const audio::Envelope env = builder.envelope();
  const audio::gaps::Levels levels = audio::gaps::levels(env);
  const std::vector<bool> quiet = audio::gaps::quiet_mask(env, levels);
  const std::vector<Gap> gaps = audio::gaps::find_gaps_in(env, levels, quiet);
  const auto music = audio::trim::music_in(env, levels, quiet, 0, env.duration_secs);
  EXPECT_TRUE(music) << "no music found";
  if (!music) return {};

  const std::vector<double> listed = side.listed_secs();
  const std::vector<std::optional<double>> durations(listed.begin(), listed.end());
  return Planned{*music, plan_side(gaps, durations, music->span, options), gaps};
}

// Checks every edge of the plan against where the tracks are audible.
void expect_at_audible_starts(GrooveSide& side, const CutOptions& options, const std::string& what) {
  SCOPED_TRACE(what);
  const Planned p = plan_of(side, options);
  const std::size_t n = side.tracks().size();

  const double first = side.audible_start(0);
  EXPECT_FALSE(p.music.lead_in);
  EXPECT_LE(p.music.span.start, first) << "the span starts inside audible music";
  EXPECT_GE(p.music.span.start, first - kEarliest);
  if (auto drop = side.needle_drop_end()) {
    EXPECT_GT(p.music.span.start, *drop);
  }
  EXPECT_GE(p.music.span.end, side.audible_end(n - 1)) << "the span ends inside audible music";

  ASSERT_EQ(p.plan.cuts.size(), n - 1);
  for (std::size_t i = 1; i < n; ++i) {
    const double audible = side.audible_start(i);
    const double at = p.plan.cuts[i - 1].at + options.cut_lead;
    EXPECT_LE(at, audible) << "cut " << i << " lies inside track " << i + 1;
    EXPECT_GE(at, audible - kEarliest) << "cut " << i << " lies too early";
    EXPECT_GE(p.plan.cuts[i - 1].at, side.audible_end(i - 1))
        << "cut " << i << " lies inside the fade of track " << i;
  }
}

GrooveNoise lp_noise() {
  GrooveNoise noise;
  noise.needle_drop = 0.4;
  noise.run_out_from = 131;
  return noise;
}

// An LP side: a crescendo out of the lead-in groove that ends in a slow fade, a track rising out
// of the noise at 3 dB/s, and one opening with a steady intro 12 dB above the noise.
GrooveSide lp_side(std::uint64_t seed) {
  GrooveNoise noise = lp_noise();
  const double floor = GrooveSide(44100, 1, 1, noise, {}, 1).noise_db();
  GrooveTrack crescendo{.start = 3, .end = 50, .level_db = -18, .rise_db_per_sec = 3,
                        .rise_from_db = floor - 15, .fade_db_per_sec = 4, .fade_to_db = -80};
  GrooveTrack rising{.start = 52, .end = 95, .level_db = -16, .rise_db_per_sec = 3,
                     .rise_from_db = floor - 15};
  GrooveTrack intro{.start = 97.5, .end = 130, .level_db = -17, .intro_secs = 8,
                    .intro_db = floor + 12, .fade_db_per_sec = 6, .fade_to_db = -80};
  return GrooveSide(44100, 1, 140, noise, {crescendo, rising, intro}, seed);
}

// A 7" side: twelve seconds of steady intro 12 dB above the groove noise open the first track.
GrooveSide single_side(std::uint64_t seed) {
  GrooveNoise noise;
  noise.needle_drop = 0.3;
  noise.run_out_from = 92;
  const double floor = GrooveSide(44100, 1, 1, noise, {}, 1).noise_db();
  GrooveTrack intro{.start = 2.5, .end = 60, .level_db = -15, .intro_secs = 12,
                    .intro_db = floor + 12, .fade_db_per_sec = 5, .fade_to_db = -80};
  GrooveTrack rising{.start = 62, .end = 90, .level_db = -16, .rise_db_per_sec = 3,
                     .rise_from_db = floor - 15};
  return GrooveSide(44100, 1, 100, noise, {intro, rising}, seed);
}

TEST(CutsOnRecordSides, CutsAndSpanStartWhereTheTracksBecomeAudible) {
  for (std::uint64_t seed = 1; seed <= 3; ++seed) {
    GrooveSide lp = lp_side(seed);
    expect_at_audible_starts(lp, CutOptions{}, "LP side, seed " + std::to_string(seed));
    GrooveSide single = single_side(seed);
    expect_at_audible_starts(single, CutOptions{}, "7\" side, seed " + std::to_string(seed));
  }
}

// A faint intro is music, not lead-in groove: it moves where the groove noise is steady. The
// span starts where it becomes audible, within 250 ms either way, and no start is reported moved.
TEST(CutsOnRecordSides, AFaintIntroIsMusicNotLeadIn) {
  std::uint64_t seed = 40;
  for (double above : {3.0, 5.0, 8.0}) {
    for (double secs : {5.0, 10.0, 15.0}) {
      const double swing = seed % 2 == 0 ? 4.0 : 6.0;
      // A low rate keeps the table fast.
      GrooveSide side = testing_support::faint_intro_side(above, secs, swing, 8000, 1, ++seed);
      SCOPED_TRACE("intro " + std::to_string(above) + " dB above the noise, " +
                   std::to_string(secs) + " s, swinging " + std::to_string(swing) + " dB");
      const Planned p = plan_of(side, CutOptions{});
      const double audible = side.audible_start(0);
      EXPECT_FALSE(p.music.lead_in);
      EXPECT_LE(p.music.span.start, audible + 0.25) << "the span leaves the intro out";
      EXPECT_GE(p.music.span.start, audible - 0.25);
      EXPECT_GT(p.music.span.start, *side.needle_drop_end());
      ASSERT_EQ(p.plan.cuts.size(), 1u);
      EXPECT_LE(p.plan.cuts[0].at, side.audible_start(1));
      EXPECT_GE(p.plan.cuts[0].at, side.audible_start(1) - kEarliest);
    }
  }
}

// How far after the last track's audible end the span may end: the decay of its last note and
// the fall into the run-out's noise, not the run-out itself.
constexpr double kLatestEnd = 2.0;

// Sides that end and begin as a turntable makes them: the music span holds the music from where
// it becomes audible to where it has died away, and none of the run-out groove, the arm lift, the
// needle drop or what sounds before the stylus lands.
struct EdgeCase {
  std::string name;
  GrooveNoise noise;
};

GrooveSide edge_side(const EdgeCase& c, std::uint64_t seed) {
  const double floor = GrooveSide(8000, 1, 1, c.noise, {}, 1).noise_db();
  GrooveTrack first{.start = 6, .end = 40, .level_db = -17};
  GrooveTrack last{.start = 42, .end = 80, .level_db = -16, .fade_db_per_sec = 6,
                   .fade_to_db = floor - 20};
  return GrooveSide(8000, 1, 100, c.noise, {first, last}, seed);
}

TEST(CutsOnRecordSides, TheSpanHoldsTheMusicAndNoneOfTheTurntable) {
  std::vector<EdgeCase> cases;
  GrooveNoise lift;  // a run-out groove of 9 s, then the arm lifts for 1.3 s
  lift.needle_drop = 3;
  lift.run_out_from = 80;
  lift.arm_lift = 89;
  cases.push_back({"arm lift after the run-out", lift});
  const double noise = GrooveSide(8000, 1, 1, GrooveNoise{}, {}, 1).noise_db();
  GrooveNoise motor;  // the motor and preamp, 5 dB under the groove, before the stylus lands
  motor.needle_drop = 3.3;
  motor.run_out_from = 80;
  motor.stretches = {{0, 3, noise - 5}};
  cases.push_back({"quieter noise before the needle drop", motor});
  GrooveNoise pressing = motor;  // the same after the run-out: another pressing's groove
  pressing.needle_drop = 2;
  pressing.stretches = {{95, 98, noise - 5}};
  cases.push_back({"quieter noise after the run-out", pressing});
  GrooveNoise pre_roll;  // near silence, a step of preamp hiss, then the stylus lands
  pre_roll.needle_drop = 3.3;
  pre_roll.run_out_from = 80;
  pre_roll.stretches = {{0, 3, -90}, {3, 3.3, noise - 15}};
  cases.push_back({"3 s of near silence before the needle drop", pre_roll});
  GrooveNoise zero = pre_roll;
  zero.stretches = {{0, 3, -300}, {3, 3.3, noise - 15}};
  cases.push_back({"3 s of digital silence before the needle drop", zero});

  for (const EdgeCase& c : cases) {
    for (std::uint64_t seed = 1; seed <= 3; ++seed) {
      GrooveSide side = edge_side(c, seed);
      SCOPED_TRACE(c.name + ", seed " + std::to_string(seed));
      const Planned p = plan_of(side, CutOptions{});
      const double audible = side.audible_start(0), end = side.audible_end(1);
      EXPECT_FALSE(p.music.lead_in);
      EXPECT_LE(p.music.span.start, audible) << "the span starts inside audible music";
      EXPECT_GE(p.music.span.start, audible - kEarliest);
      EXPECT_GE(p.music.span.end, end) << "the span ends inside audible music";
      EXPECT_LE(p.music.span.end, end + kLatestEnd) << "the span holds the run-out";
      // With the listed lengths, and without them, when the longest gap inside the span wins.
      const SidePlan unlisted = plan_side(p.gaps, {std::nullopt, std::nullopt}, p.music.span, {});
      for (const SidePlan* plan : {&p.plan, &unlisted}) {
        ASSERT_EQ(plan->cuts.size(), 1u);
        EXPECT_LE(plan->cuts[0].at, side.audible_start(1));
        EXPECT_GE(plan->cuts[0].at, side.audible_start(1) - kEarliest);
      }
    }
  }
}

// A track that opens with plucked notes, one every 2.25 s, each 25 dB over the groove noise and
// dying away into it before the next: the cut lies before the first note, not before the last.
TEST(CutsOnRecordSides, ATrackOpeningWithSparseNotesKeepsThem) {
  for (std::uint64_t seed = 1; seed <= 3; ++seed) {
    GrooveNoise noise = lp_noise();
    noise.run_out_from = 91;
    const double floor = GrooveSide(8000, 1, 1, noise, {}, 1).noise_db();
    GrooveTrack first{.start = 3, .end = 40, .level_db = -17};
    GrooveTrack plucked{.start = 42, .end = 90, .level_db = -16, .intro_secs = 9,
                        .intro_db = floor + 25, .pluck_every = 2.25};
    GrooveSide side(8000, 1, 100, noise, {first, plucked}, seed);
    expect_at_audible_starts(side, CutOptions{}, "sparse notes, seed " + std::to_string(seed));
  }
}

// A live side: applause joins the tracks, never sinking to a gap, and the second track has a
// quiet passage of its own 6.5 s in, not as deep as a silence would be. A cut that lands in that
// passage rather than near where the listing puts the boundary is flagged for review.
TEST(CutsOnRecordSides, ACutFarFromTheListingInAShallowGapIsFlagged) {
  for (std::uint64_t seed = 1; seed <= 3; ++seed) {
    GrooveNoise noise = lp_noise();
    noise.run_out_from = 171;
    GrooveTrack first{.start = 3, .end = 60, .level_db = -16, .applause_secs = 4};
    GrooveTrack quiet{.start = 64, .end = 120, .level_db = -26, .dip_at = 6.5, .dip_secs = 3,
                      .dip_db = -45, .applause_secs = 4};
    GrooveTrack last{.start = 124, .end = 170, .level_db = -16};
    GrooveSide side(8000, 1, 180, noise, {first, quiet, last}, seed);
    SCOPED_TRACE("live side, seed " + std::to_string(seed));
    const Planned p = plan_of(side, CutOptions{});
    ASSERT_EQ(p.plan.cuts.size(), 2u);
    const Cut& cut = p.plan.cuts[0];
    EXPECT_TRUE(std::fabs(cut.at - side.tracks()[1].start) <= 2.0 || cut.flagged)
        << "a cut " << cut.at - side.tracks()[1].start << " s from the boundary, confidence "
        << cut.confidence << ", is not flagged";
  }
}

TEST(CutsOnRecordSides, TheLeadCountsBackFromWhereTheTrackBecomesAudible) {
  CutOptions options;
  options.cut_lead = 0.5;
  GrooveSide lp = lp_side(3);
  expect_at_audible_starts(lp, options, "LP side, 0.5 s lead");
}

}  // namespace
}  // namespace core::split::cuts
