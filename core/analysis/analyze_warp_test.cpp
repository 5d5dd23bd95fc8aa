// The edges and cuts of warped record sides: a warp swells and ebbs the level of everything the
// record plays, its groove noise included, once a revolution. Its dips are the groove's own, not
// another quieter noise: no music at a side's edge is left out for them, and an edge or cut that
// lies further out than the swell blurs it is flagged.
#include <algorithm>
#include <cmath>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/analysis/analyze.h"
#include "testing/album_reports.h"
#include "testing/groove.h"
#include "testing/groove_takes.h"

namespace core::analyze {
namespace {

using testing_support::GrooveNoise;
using testing_support::GrooveSide;
using testing_support::GrooveTrack;

constexpr std::uint32_t kRate = 8000;

using testing_support::expect_kept;
using testing_support::kEarliest;
using testing_support::kLatestEnd;
using testing_support::kRounding;
using testing_support::mixed_side;
using testing_support::MixedSide;
using testing_support::Placed;
using testing_support::release_of;
using testing_support::Take;

AlbumAnalysis analysed(const Take& take, bool lengths = true) {
  return testing_support::analysed_take(take, kRate, release_of(take, lengths));
}
// The take at `rate`, with its listed lengths.
AlbumAnalysis analysed_at(const Take& take, std::uint32_t rate) {
  return testing_support::analysed_take(take, rate, release_of(take));
}

// An edge at the start of the envelope window the music starts or ends in lies a few milliseconds
// from it: a cut or a start after the music's first moment, an end before its last.
constexpr double kInItsWindow = 0.005;

// Each of a one-sided take's two cuts lies at its track's music (in the gap before it, by no more
// than a start may, or in the window it starts in), unflagged.
void expect_cuts_at_music(const Take& take, const AlbumAnalysis& a) {
  ASSERT_EQ(a.sides.size(), 1u);
  ASSERT_EQ(a.sides[0].cuts.size(), 2u);
  for (std::size_t i = 1; i < 3; ++i) {
    const double audible = take[0].audible_start(i);
    const split::cuts::Cut& cut = a.sides[0].cuts[i - 1];
    EXPECT_GE(cut.at, audible - kEarliest) << "cut " << i << " lies in the gap before its music";
    EXPECT_LE(cut.at, audible + kInItsWindow) << "cut " << i << " lies in the music";
    EXPECT_FALSE(cut.flagged) << "cut " << i << " is right, yet flagged";
  }
}

// The side starts at its music (in the window it opens in, or before it by no more than a start
// may), unflagged.
void expect_right_start(const Placed& p, const SideReport& s) {
  const double music = p.music_start();
  EXPECT_LE(s.start, music + kRounding) << "the side starts " << s.start - music
                                        << " s into its music";
  EXPECT_GE(s.start, music - kEarliest) << "the side starts " << music - s.start
                                        << " s before its music";
  EXPECT_FALSE(s.start_doubtful || s.start_moved) << "a right start, " << music - s.start
                                                   << " s before the music, is flagged";
}

// The side ends at its music (after its last sound by no more than an end may), unflagged.
void expect_right_end(const Placed& p, const SideReport& s) {
  const double music_end = p.music_end();
  EXPECT_GE(s.end, music_end - kRounding) << "the side ends " << music_end - s.end
                                          << " s before its music does";
  EXPECT_LE(s.end, music_end + kLatestEnd) << "the side ends " << s.end - music_end
                                           << " s after its music";
  EXPECT_FALSE(s.end_doubtful) << "a right end, " << s.end - music_end << " s after the music";
}

double noise_of(const GrooveNoise& noise) { return GrooveSide(kRate, 1, 1, noise, {}, 1).noise_db(); }

Take soft_chord_side(GrooveNoise noise, double over, bool lift, std::uint64_t seed) {
  noise.needle_drop = 0.4;
  noise.run_out_from = 77;
  if (lift) noise.arm_lift = 84;
  const double floor = noise_of(noise);
  const GrooveTrack first{.start = 3, .end = 40, .level_db = -17};
  const GrooveTrack second{.start = 42, .end = 70, .level_db = -16};
  const GrooveTrack chord{.start = 72.5, .end = 76.5, .level_db = floor + over,
                          .decay_db_per_sec = over / 3.5};
  return Take{{GrooveSide(kRate, 1, lift ? 88 : 77.5, noise, {first, second, chord}, seed), 0, {0, 1}}};
}

// ---- The end of a warped side --------------------------------------------------------------

// A soft final chord 6 dB over the groove noise, dying away into it 2.5 s after the last
// track's music, on a pressing warped `warp` dB either side once a turn (0.5 Hz, or 33 1/3 rpm),
// with the recording ending in the run-out or the arm lifting off: the warp's dips are the
// groove's own, so the chord is heard over the groove and kept, short of what the swell blurs
// (warp / the chord's fall per second).
TEST(AnalyzeWarp, ASoftChordOnAWarpedRecordIsKept) {
  struct Variant {
    double warp, hz;
  };
  const Variant variants[] = {{3, 0.5}, {3, 1 / 1.8}, {2, 0.5}, {4, 1 / 1.8}, {5, 0.5}};
  constexpr double kOver = 6;
  for (const Variant& v : variants) {
    for (const bool lift : {false, true}) {
      SCOPED_TRACE(fmt::format("{} dB warp at {:.2f} Hz, {}", v.warp, v.hz,
                               lift ? "arm lift" : "recording ends"));
      GrooveNoise noise;
      noise.warp_db = v.warp;
      noise.warp_hz = v.hz;
      const Take take = soft_chord_side(noise, kOver, lift, 7);
      expect_kept(take, analysed(take), v.warp / (kOver / 3.5));
    }
  }
}

// ---- The start of a warped side ------------------------------------------------------------

// A side of one track opening faintly, `above` dB over the groove noise, for 6 s before its
// body, 2 s of groove after the needle drop: steady with a slight swing, or soft notes one every
// `every` seconds, each dying away into the groove before the next.
Take faint_opening(GrooveNoise noise, double above, bool plucked, std::uint64_t seed,
                   double every = 1.6) {
  noise.needle_drop = 0.3;
  constexpr double kSecs = 6;
  const double start = 0.3 + 0.5 + 2.0, end = start + kSecs + 20;
  noise.run_out_from = end;
  const double floor = noise_of(noise);
  GrooveTrack first{.start = start, .end = end, .level_db = -14, .intro_secs = kSecs,
                    .intro_db = floor + above};
  if (plucked) {
    first.pluck_every = every;
    first.pluck_decay_db_per_sec = (above + 3) / (0.55 * every);
  } else {
    first.intro_swing_db = 0.5;
    first.intro_rise_db = 3;
  }
  return Take{{GrooveSide(kRate, 1, end + 10, noise, {first}, seed), 0, {}}};
}

// A faint opening (steady, or soft notes) 7 dB over a loud hiss's groove on a pressing warped 3 or
// 4 dB either side once a turn: the warp's crests reach as far over the groove as the opening
// does, yet the opening moves apart from the swell. The side starts no later than the opening
// becomes audible, or earlier with its start flagged, but for what the swell blurs of a note's
// fall (warp / its fall per second).
TEST(AnalyzeWarp, AFaintOpeningOnAWarpedRecordIsKept) {
  struct Variant {
    double warp, hz;
  };
  const Variant variants[] = {{3, 0.5}, {3, 1 / 1.8}, {4, 0.5}, {4, 1 / 1.8}};
  constexpr double kAbove = 7;
  for (const Variant& v : variants) {
    for (const bool plucked : {false, true}) {
      for (std::uint64_t seed = 1; seed <= 2; ++seed) {
        SCOPED_TRACE(fmt::format("{} dB warp at {:.2f} Hz, {}, seed {}", v.warp, v.hz,
                                 plucked ? "soft notes" : "steady", seed));
        GrooveNoise noise;
        noise.hiss_db = -45;
        noise.warp_db = v.warp;
        noise.warp_hz = v.hz;
        const Take take = faint_opening(noise, kAbove, plucked, seed);
        const double slack = plucked ? v.warp / ((kAbove + 3) / (0.55 * 1.6)) : 0;
        expect_kept(take, analysed(take), slack);
      }
    }
  }
}

// Soft notes 5 to 9 dB over the groove opening a side warped 2 to 5 dB either side, once a turn
// at 33 1/3 or 45 rpm or faster: a note whose peak falls in one of the warp's dips never stands
// over the swell's top, but it steps up out of the groove within a window or two where the swell
// rises over a few tenths of a second. The opening is kept whole; where the side starts earlier
// than the swell blurs a note's fall, its start is flagged.
TEST(AnalyzeWarp, SoftNotesOpeningAWarpedRecordAreKept) {
  struct Variant {
    double warp, hz, above, every;
  };
  const Variant variants[] = {
      {5, 0.5, 7, 1.6},  {5, 0.75, 7, 1.6}, {5, 1, 5, 1.6},   {5, 1, 7, 1.6},
      {4, 0.75, 7, 1.6}, {4, 1, 5, 1.6},    {3, 0.75, 5, 1.6}, {3, 1, 7, 1.6},
      {4, 0.5, 5, 0.7},  {2, 0.5, 5, 0.3},  {4, 1, 9, 0.7},    {6, 0.5, 9, 1.2},
  };
  for (const Variant& v : variants) {
    for (std::uint64_t seed = 1; seed <= 2; ++seed) {
      SCOPED_TRACE(fmt::format("{} dB warp at {:.2f} Hz, notes {} dB over the groove every {} s, "
                               "seed {}", v.warp, v.hz, v.above, v.every, seed));
      GrooveNoise noise;
      noise.hiss_db = -45;
      noise.warp_db = v.warp;
      noise.warp_hz = v.hz;
      const Take take = faint_opening(noise, v.above, true, seed, v.every);
      expect_kept(take, analysed(take), v.warp / ((v.above + 3) / (0.55 * v.every)));
    }
  }
}

// A worn run-out standing up to 7 dB over the groove before the music, most of them eccentric and
// swishing once a turn 8 dB over that, after a warped side that opens faintly (soft notes 5 to
// 8 dB over the groove, or a steady intro 5 or 6 dB over it) a few seconds after the needle
// drop. The run-out's many steady seconds are no measure of the groove the opening stands over,
// where a warp spreads the few seconds of the lead-in and the gaps over a few decibels; and a soft
// note's attack reaching the music's level for a window on a warp's crest is still struck where it
// steps up.
// The side keeps its opening whole; where it starts earlier than the swell blurs a note's fall,
// its start is flagged.
TEST(AnalyzeWarp, ALoudSwishingRunOutTakesNoOpeningOfAWarpedSide) {
  const MixedSide sides[] = {
      {.hiss = -55, .warp = 3.5, .hz = 0.6, .above = 6, .steady = true,
       .louder = 5, .swish = 8, .lift = true, .hum = true, .seed = 61, .at = 3.0},
      {.hiss = -44, .warp = 3.5, .hz = 0.6, .above = 7, .every = 0.8,
       .louder = 5, .swish = 8, .lift = true, .seed = 53, .at = 3.6},
      {.hiss = -49, .warp = 3.5, .hz = 0.6, .above = 6, .steady = true,
       .louder = 5, .swish = 8, .lift = true, .seed = 62, .at = 2.9},
      {.hiss = -44, .warp = 4.5, .hz = 0.8, .above = 5, .every = 1.3, .swish = 8,
       .seed = 32, .at = 3.6},
      {.hiss = -52, .warp = 3.5, .hz = 0.7, .above = 5, .steady = true,
       .louder = 7, .swish = 8, .seed = 162, .at = 3.4},
      {.hiss = -47, .warp = 3, .hz = 0.5, .above = 5, .steady = true,
       .louder = 7, .swish = 8, .seed = 178, .at = 2.9},
      {.hiss = -42, .warp = 3, .hz = 0.5, .above = 6, .every = 1.5,
       .louder = 5, .swish = 8, .lift = true, .seed = 185, .at = 3.7},
      {.hiss = -52, .warp = 5, .hz = 0.9, .above = 5, .steady = true,
       .louder = 5, .seed = 126, .at = 3.3},
      {.hiss = -42, .warp = 3.5, .hz = 0.7, .above = 5, .steady = true,
       .louder = 3, .lift = true, .seed = 196, .at = 3.4},
      {.hiss = -42, .warp = 3, .hz = 0.5, .above = 8, .every = 1.5,
       .louder = 3, .swish = 8, .lift = true, .seed = 153, .at = 3.6},
  };
  for (const MixedSide& m : sides) {
    SCOPED_TRACE(fmt::format("hiss {} dB, {} dB warp at {} Hz, {} {} dB over, run-out {} dB louder, "
                             "swish {} dB, {}, {}, seed {}, music from {} s",
                             m.hiss, m.warp, m.hz,
                             m.steady ? std::string("steady intro")
                                      : fmt::format("notes every {} s", m.every),
                             m.above, m.louder, m.swish, m.lift ? "arm lift" : "no lift",
                             m.hum ? "hum" : "no hum", m.seed, m.at));
    const Take take = mixed_side(m, kRate);
    const double slack = m.steady ? 0 : m.warp / ((m.above + 3) / (0.55 * m.every));
    expect_kept(take, analysed(take), slack);
  }
}

// Warped sides on a -44 dB pressing whose run-out plays 5 dB louder than the groove and swishes
// 8 dB over it once a turn. The warp's crests lift the level the run-out's last seconds share over
// its troughs, and the swish sought against that level is not found, though it rides the run-out
// as the end's groove measures it: the side ends at its music, unflagged.
TEST(AnalyzeWarp, AWarpedSidesLouderSwishingRunOutIsLeftOut) {
  const MixedSide sides[] = {
      {.hiss = -44, .warp = 3.5, .hz = 0.6, .every = 0.8, .louder = 5, .swish = 8, .lift = true,
       .seed = 34, .at = 3.7},
      {.hiss = -44, .warp = 4.5, .hz = 0.8, .above = 7, .every = 0.8, .louder = 5, .swish = 8,
       .seed = 51, .at = 3.7},
      {.hiss = -44, .warp = 3.5, .hz = 0.6, .above = 6, .steady = true, .louder = 5, .swish = 8,
       .seed = 67, .at = 3.7},
  };
  for (const MixedSide& m : sides) {
    SCOPED_TRACE(fmt::format("{} dB warp at {} Hz, {}, seed {}", m.warp, m.hz,
                             m.lift ? "arm lift" : "no lift", m.seed));
    const Take take = mixed_side(m, kRate);
    const AlbumAnalysis a = analysed(take);
    ASSERT_EQ(a.sides.size(), 1u);
    const double music_end = take[0].music_end();
    EXPECT_GE(a.sides[0].end, music_end - kRounding) << "the side ends inside its music";
    EXPECT_LE(a.sides[0].end, music_end + kLatestEnd) << "the side holds the run-out";
    EXPECT_FALSE(a.sides[0].end_doubtful);
  }
}

// Warped sides (4 to 5 dB either side, 0.75 to 1 Hz) on pressings of -42 to -55 dB, opening
// with their body or with a steady intro 6 dB over the groove. The groove's crests, a turn
// apart, stand a little over the swell's top as its quietest seconds measure it, and the foot of
// the music's rise may lie on one: neither is a faint opening. Each side starts at its music,
// within what the swell blurs, and its start carries no flag; nothing of its music is left out.
TEST(AnalyzeWarp, AWarpedSidesStartIsRightAndUnflagged) {
  const MixedSide sides[] = {
      {.hiss = -44, .warp = 4.5, .hz = 0.8, .steady = true, .seed = 63, .at = 3.4},
      {.hiss = -49, .warp = 4.5, .hz = 0.8, .steady = true, .lift = true, .seed = 65, .at = 3.2},
      {.hiss = -55, .warp = 4.5, .hz = 0.8, .seed = 64, .at = 2.9},
      {.hiss = -55, .warp = 4.5, .hz = 0.8, .swish = 8, .seed = 46, .at = 2.9},
      {.hiss = -49, .warp = 4.5, .hz = 0.8, .lift = true, .seed = 53, .at = 3.7},
      {.hiss = -49, .warp = 4.5, .hz = 0.8, .seed = 75, .at = 3.5},
      {.hiss = -44, .warp = 4.5, .hz = 0.8, .louder = 5, .seed = 79, .at = 3.0},
      {.hiss = -55, .warp = 4.5, .hz = 0.8, .louder = 5, .lift = true, .seed = 67, .at = 2.9},
      {.hiss = -42, .warp = 4, .hz = 1, .seed = 306, .at = 3.4},
      {.hiss = -52, .warp = 5, .hz = 0.75, .seed = 128, .at = 3.2},
      {.hiss = -42, .warp = 5, .hz = 0.75, .steady = true, .louder = 5, .seed = 182, .at = 2.8},
  };
  for (const MixedSide& m : sides) {
    SCOPED_TRACE(fmt::format("hiss {} dB, {} dB warp at {} Hz, {}, run-out {} dB louder, swish {}, "
                             "{}, seed {}, music at {} s",
                             m.hiss, m.warp, m.hz, m.steady ? "steady intro" : "no intro", m.louder,
                             m.swish, m.lift ? "arm lift" : "no lift", m.seed, m.at));
    const Take take = mixed_side(m, kRate);
    const AlbumAnalysis a = analysed(take);
    constexpr double kSwellBlurs = 0.3;
    expect_kept(take, a, kSwellBlurs);
    ASSERT_EQ(a.sides.size(), 1u);
    const SideReport& side = a.sides[0];
    EXPECT_GE(side.start, take[0].music_start() - kEarliest - kSwellBlurs)
        << "the side starts " << take[0].music_start() - side.start << " s before its music";
    EXPECT_FALSE(side.start_doubtful) << "a right start is flagged";
    EXPECT_FALSE(side.start_moved);
  }
}

// On a deeper warp (6 dB either side at 0.6 Hz) the foot of the music's rise may lie on the
// groove's last crest before it, further before the music than a start may: such a start is
// flagged, and nothing of the music is left out.
TEST(AnalyzeWarp, AWarpedSidesStartOnTheGroovesCrestIsFlagged) {
  const MixedSide sides[] = {
      {.hiss = -42, .warp = 6, .hz = 0.6, .every = 0.8, .louder = 5, .swish = 8, .lift = true,
       .seed = 547, .at = 4.0},
      {.hiss = -52, .warp = 6, .hz = 0.6, .steady = true, .every = 0.8, .louder = 5, .lift = true,
       .seed = 588, .at = 3.9},
  };
  for (const MixedSide& m : sides) {
    SCOPED_TRACE(fmt::format("hiss {} dB, {} dB warp at {} Hz, {}, seed {}, music at {} s", m.hiss,
                             m.warp, m.hz, m.steady ? "steady intro" : "no intro", m.seed, m.at));
    const Take take = mixed_side(m, kRate);
    expect_kept(take, analysed(take), 0.3);
  }
}

// A warped side's opening is kept: the side starts at its music, or earlier and flagged. The swell
// blurs a steady intro's start by up to 0.3 s, and soft notes' by the time the warp takes to lift
// the groove as far as a note stands over it.
void expect_opening_kept(const MixedSide& m) {
  SCOPED_TRACE(fmt::format("hiss {} dB, {} dB warp at {} Hz, {}, run-out {} dB louder, swish {}, "
                           "{}, {}, seed {}, music at {} s",
                           m.hiss, m.warp, m.hz,
                           m.steady ? std::string("steady intro")
                                    : fmt::format("notes {} dB over every {} s", m.above, m.every),
                           m.louder, m.swish, m.lift ? "arm lift" : "no lift",
                           m.hum ? "hum" : "no hum", m.seed, m.at));
  const Take take = mixed_side(m, kRate);
  constexpr double kSwellBlurs = 0.3;
  const double slack = m.steady ? kSwellBlurs : m.warp / ((m.above + 3) / (0.55 * m.every));
  expect_kept(take, analysed(take), slack);
}

// Soft notes 5 or 7 dB over the groove opening a side warped 3.5 or 4.5 dB either side, once a
// turn at 45 rpm and faster (0.8 to 2 Hz). A note struck as the warp's swell falls steps up out
// of where the swell is heading, less far out of where it was; and a fast swell bends between
// neighbouring tenths of a second, which lifts the groove's measured flutter, and with it the bar
// a note's attack must clear, over the notes themselves. The side keeps its first note; where it
// starts earlier than the swell blurs a note's fall, its start is flagged.
TEST(AnalyzeWarp, SoftNotesOverAFallingOrFastSwellOpenTheSide) {
  const MixedSide sides[] = {
      {.hiss = -55, .warp = 4.5, .hz = 0.8, .above = 7, .every = 0.8, .louder = 5, .swish = 8,
       .lift = true, .seed = 72, .at = 3.1},
      {.hiss = -44, .warp = 3.5, .hz = 1.3, .above = 5, .every = 0.8, .seed = 113, .at = 3.5},
      {.hiss = -49, .warp = 4.5, .hz = 1.3, .above = 5, .every = 1.3, .seed = 113, .at = 3.5},
      {.hiss = -55, .warp = 3.5, .hz = 1.3, .above = 5, .every = 1.3, .seed = 113, .at = 3.5},
      {.hiss = -44, .warp = 3.5, .hz = 1.6, .above = 7, .every = 0.8, .seed = 126, .at = 3.2},
      {.hiss = -55, .warp = 4.5, .hz = 1.6, .above = 7, .every = 1.3, .seed = 126, .at = 3.2},
      {.hiss = -49, .warp = 4.5, .hz = 1.6, .above = 5, .every = 0.8, .seed = 139, .at = 2.9},
      {.hiss = -44, .warp = 4.5, .hz = 2, .above = 5, .every = 1.3, .seed = 113, .at = 3.5},
      {.hiss = -55, .warp = 4.5, .hz = 2, .above = 7, .every = 0.8, .seed = 139, .at = 2.9},
      {.hiss = -49, .warp = 3.5, .hz = 2, .above = 5, .every = 0.8, .seed = 139, .at = 2.9},
  };
  for (const MixedSide& m : sides) {
    expect_opening_kept(m);
  }
}

// Warped sides (4.5 dB either side at 0.8 Hz) opening with a steady intro 6 dB over the groove,
// with or without hum, or with soft notes 7 dB over it before a louder, swishing run-out and an
// arm lift. A second or two before the opening the warp's swell climbs into a crest, and over a
// few hundredths of a second the groove's own flutter makes the climb step up about as far as
// the faintest note's attack does. That step may be a note or the groove: the side starts at its
// music, or earlier with its start flagged; nothing of its music is left out.
TEST(AnalyzeWarp, AWarpsClimbSteppingUpLikeANoteStartsNoSideEarlyUnflagged) {
  const MixedSide sides[] = {
      {.hiss = -44, .warp = 4.5, .hz = 0.8, .steady = true, .every = 0.8, .louder = 5, .swish = 8,
       .seed = 69, .at = 3.5},
      {.hiss = -49, .warp = 4.5, .hz = 0.8, .steady = true, .every = 0.8, .hum = true, .seed = 74,
       .at = 3.4},
      {.hiss = -44, .warp = 4.5, .hz = 0.8, .above = 7, .every = 1.3, .louder = 5, .swish = 8,
       .lift = true, .seed = 52, .at = 3.5},
  };
  for (const MixedSide& m : sides) {
    expect_opening_kept(m);
  }
}

// Warped sides (3.5 dB at 0.6 Hz, 4.5 dB at 0.8 Hz) opening with soft notes 5 dB over the groove
// or a steady intro 6 dB over it, under a -44 or -49 dB hiss, some with hum, a louder run-out, a
// swish or an arm lift. The first note may be struck on the warp's climb, where it steps up no
// further than the climb itself, and the climb before a note or a track after a gap steps up as
// far as a note does: the side starts, and each track is cut, at its music, or earlier and
// flagged; no note of the opening is left out.
TEST(AnalyzeWarp, AWarpedSidesOpeningsAndCutsLieAtTheirMusicOrAreFlagged) {
  const MixedSide sides[] = {
      {.hiss = -44, .warp = 4.5, .hz = 0.8, .above = 5, .every = 0.8, .lift = true, .seed = 38,
       .at = 3.2},
      {.hiss = -49, .warp = 4.5, .hz = 0.8, .above = 5, .every = 0.8, .swish = 8, .seed = 69,
       .at = 3.4},
      {.hiss = -44, .warp = 3.5, .hz = 0.6, .steady = true, .every = 1.3, .lift = true, .seed = 32,
       .at = 3.8},
      {.hiss = -44, .warp = 3.5, .hz = 0.6, .above = 5, .every = 1.3, .louder = 5, .lift = true,
       .hum = true, .seed = 45, .at = 3.8},
  };
  for (const MixedSide& m : sides) {
    expect_opening_kept(m);
  }
}

// Warped sides (3.5 to 5 dB either side at 0.6 to 1 Hz) whose first note, 4 to 5 dB over the
// groove, or steady intro, comes as the swell falls or out of its trough. Such a note steps up
// out of where the swell is heading, not out of where it was: its step clears the bar only with
// the swell's fall credited, and it dies away as the swell falls on, as the groove's own flutter
// there does. And a step out of the groove is seen by medians over a few hundredths of a second,
// which still read the groove with the step's first windows in them. The side starts at its
// first note, or earlier and flagged; not a window of the note is left out.
TEST(AnalyzeWarp, TheFirstNoteOnAFallingSwellStartsTheSide) {
  const MixedSide sides[] = {
      {.hiss = -49, .warp = 4.5, .hz = 0.8, .above = 5, .every = 0.8, .louder = 5, .swish = 8,
       .lift = true, .hum = true, .seed = 70, .at = 3.1},
      {.hiss = -44, .warp = 4.5, .hz = 0.8, .above = 5, .every = 0.8, .louder = 5, .swish = 8,
       .lift = true, .seed = 34, .at = 3.3},
      {.hiss = -49, .warp = 4.5, .hz = 0.8, .steady = true, .swish = 8, .seed = 73, .at = 3.4},
      {.hiss = -55, .warp = 4.5, .hz = 0.8, .steady = true, .louder = 5, .hum = true, .seed = 73,
       .at = 3.6},
      {.hiss = -47, .warp = 3.5, .hz = 1, .above = 5, .every = 0.6, .louder = 5, .hum = true,
       .seed = 805, .at = 3.5},
      {.hiss = -52, .warp = 5, .hz = 1, .above = 5, .every = 0.6, .louder = 5, .seed = 845,
       .at = 3.6},
      {.hiss = -44, .warp = 5, .hz = 1, .above = 5, .every = 1.3, .louder = 5, .lift = true,
       .seed = 182, .at = 3.5},
      {.hiss = -49, .warp = 4.5, .hz = 1, .above = 4, .every = 0.6, .louder = 5, .hum = true,
       .seed = 320, .at = 3.5},
      {.hiss = -44, .warp = 4.5, .hz = 0.6, .above = 7, .every = 0.6, .lift = true, .seed = 540,
       .at = 3.5},
  };
  for (const MixedSide& m : sides) {
    expect_opening_kept(m);
  }
}

// ---- Cuts between the tracks of a warped side -------------------------------------------------

// A side of three tracks of music that moves (phrases swinging 6 dB either side, a note every
// 0.45 s) `gap` seconds apart over a pressing's groove at `hiss` dB, the first `first` seconds
// long (which sets where in the warp's turn each gap falls). With `intro_above`, the second and
// third tracks open with 6 s of a faint steady intro that many dB over the groove noise (swinging
// 0.5 dB, climbing 3 dB).
Take warped_tracks(GrooveNoise noise, double first, double gap, std::uint64_t seed,
                   double intro_above = 0) {
  noise.needle_drop = 0.4;
  const double floor = intro_above > 0 ? noise_of(noise) : 0;
  std::vector<GrooveTrack> tracks;
  double at = 3;
  const double lengths[] = {first, 23.3, 17};
  for (std::size_t i = 0; i < 3; ++i) {
    tracks.push_back(GrooveTrack{.start = at, .end = at + lengths[i], .level_db = i % 2 ? -19.0 : -17.0,
                                 .phrase_db = 6, .phrase_secs = 3.0 + static_cast<double>(i),
                                 .phrase_seed = seed * 31 + i, .note_every = 0.45, .note_db = 5});
    if (i > 0 && intro_above > 0) {
      tracks.back().intro_secs = 6;
      tracks.back().intro_db = floor + intro_above;
      tracks.back().intro_swing_db = 0.5;
      tracks.back().intro_rise_db = 3;
    }
    at += lengths[i] + gap;
  }
  noise.run_out_from = tracks.back().end;
  return Take{{GrooveSide(kRate, 1, tracks.back().end + 6, noise, tracks, seed), 0, {}}};
}

// On a warped pressing a groove gap of a turn or two may hold a trough and the crest after it,
// which stands over the trough as far as a soft opening would. Each cut lies where the next track
// becomes audible, within the usual tolerance, or is flagged: a track never opens with a crest
// of the groove.
TEST(AnalyzeWarp, ACutAfterAGrooveGapOnAWarpedRecordIsAtTheNextTrack) {
  struct Variant {
    double warp, hz, turn, hiss, gap, first;
  };
  const Variant variants[] = {
      {4, 0.5, 1.8, -42, 2, 30.2},      {4, 0.5, 1.8, -45, 2, 30.7},  {5, 0.5, 1.8, -45, 2, 30.2},
      {3, 0.5, 1.8, -48, 5, 30.7},      {2, 0.5, 1.8, -42, 5, 30.7},  {4, 1 / 1.8, 1.8, -45, 3, 30.7},
      {4, 1.8, 1.8, -48, 2, 30.7},      {4, 0.75, 1.33, -42, 3, 30.7},
  };
  for (const Variant& v : variants) {
    SCOPED_TRACE(fmt::format("{} dB warp at {:.2f} Hz, {:.2f} s a turn, hiss {} dB, {} s gaps, first track {} s",
                             v.warp, v.hz, v.turn, v.hiss, v.gap, v.first));
    GrooveNoise noise = testing_support::pressing_noise(v.hiss);
    noise.warp_db = v.warp;
    noise.warp_hz = v.hz;
    noise.turn_secs = v.turn;
    const Take take = warped_tracks(noise, v.first, v.gap, 3 + static_cast<std::uint64_t>(v.first * 10) % 3);
    expect_kept(take, analysed(take));
  }
}

// Under a loud hiss (-40, -42 dB) a deep warp's crest rises over the quiet threshold itself: the
// groove between two tracks breaks into quiet runs a turn apart, none two seconds long, and a gap
// seems to end where a crest begins. The crest is the groove's, not the next track's opening: each
// cut lies where the next track becomes audible, or is flagged.
TEST(AnalyzeWarp, ACutOnALoudWarpedSurfaceIsAtTheNextTrackOrFlagged) {
  struct Variant {
    double hiss, warp, hz, gap, first;
  };
  const Variant variants[] = {
      {-40, 5, 0.5, 2, 30.2},  {-40, 6, 0.5, 2, 30.2},  {-40, 6, 0.5, 3, 30.7},
      {-40, 6, 0.5, 3, 31.1},  {-40, 5, 0.75, 3, 30.7}, {-40, 6, 0.75, 2, 30.2},
      {-42, 5, 0.5, 2, 30.7},  {-42, 6, 0.5, 3, 30.7},  {-42, 5, 0.75, 2, 30.2},
      {-42, 6, 0.75, 2, 30.2},
  };
  for (const Variant& v : variants) {
    SCOPED_TRACE(fmt::format("hiss {} dB, {} dB warp at {:.2f} Hz, {} s gaps, first track {} s",
                             v.hiss, v.warp, v.hz, v.gap, v.first));
    GrooveNoise noise = testing_support::pressing_noise(v.hiss);
    noise.warp_db = v.warp;
    noise.warp_hz = v.hz;
    noise.turn_secs = 1 / v.hz;
    const Take take =
        warped_tracks(noise, v.first, v.gap, 3 + static_cast<std::uint64_t>(v.first * 10) % 3);
    expect_kept(take, analysed(take));
  }
}

// A track opening after a groove gap with a faint steady intro 5 or 7 dB over the groove, on a
// pressing warped 4 to 6 dB either side: where the intro opens in one of the warp's dips it lies
// under the groove's crests and dips under the quiet threshold with the swell, so it seems part of
// the gap, and a crest of the groove before it seems the track's start. Each cut lies where the
// intro becomes audible, or is flagged.
TEST(AnalyzeWarp, AFaintOpeningAfterAGrooveGapOnAWarpedRecordStartsItsTrack) {
  struct Variant {
    double warp, hz, gap, first, above;
  };
  const Variant variants[] = {
      {4, 0.5, 2, 30.2, 5},  {4, 0.5, 3, 30.7, 5},  {5, 0.75, 2, 30.2, 5}, {6, 0.5, 3, 31.1, 5},
      {4, 0.5, 2, 30.2, 7},  {5, 0.5, 3, 30.2, 7},  {6, 0.75, 2, 30.2, 7}, {4, 0.75, 3, 30.7, 7},
      {5, 0.75, 3, 31.1, 7},
  };
  for (const Variant& v : variants) {
    SCOPED_TRACE(fmt::format("{} dB warp at {:.2f} Hz, {} s gaps, first track {} s, intro {} dB over the "
                             "groove", v.warp, v.hz, v.gap, v.first, v.above));
    GrooveNoise noise = testing_support::pressing_noise(-45);
    noise.warp_db = v.warp;
    noise.warp_hz = v.hz;
    noise.turn_secs = 1 / v.hz;
    const Take take = warped_tracks(noise, v.first, v.gap,
                                    3 + static_cast<std::uint64_t>(v.first * 10) % 3, v.above);
    expect_kept(take, analysed(take));
  }
}

// Warped sides of faint openings after groove gaps (`warped_tracks`, a steady intro `above` dB
// over a `hiss` dB groove warped `warp` dB at `hz`): nothing of their music is left out, and each
// edge or cut off its music is flagged.
struct IntroVariant {
  double hiss, warp, hz, gap, first, above;
};

void expect_openings_kept(std::span<const IntroVariant> variants) {
  for (const IntroVariant& v : variants) {
    SCOPED_TRACE(fmt::format("hiss {} dB, {} dB warp at {:.2f} Hz, {} s gaps, first track {} s, intro {} dB "
                             "over the groove", v.hiss, v.warp, v.hz, v.gap, v.first, v.above));
    GrooveNoise noise = testing_support::pressing_noise(v.hiss);
    noise.warp_db = v.warp;
    noise.warp_hz = v.hz;
    noise.turn_secs = 1 / v.hz;
    const Take take = warped_tracks(noise, v.first, v.gap,
                                    3 + static_cast<std::uint64_t>(v.first * 10) % 3, v.above);
    expect_kept(take, analysed(take));
  }
}

// A deeper warp (4 to 8 dB either side at 0.5 or 0.75 Hz) on a quiet pressing (-45, -48 dB) dips
// the next track's faint steady intro (5 to 7 dB over the groove) under the quiet threshold once a
// turn: the intro breaks into quiet stretches of its own, and the last, just before the track's
// body, stands as far under the music as the gap between the tracks. Those stretches never sink to
// the groove's trough; each cut lies where the intro becomes audible, or is flagged, never after
// the intro inside the track.
TEST(AnalyzeWarp, AFaintIntrosOwnDipsOnADeepWarpAreNoGap) {
  const IntroVariant variants[] = {
      {-48, 4, 0.75, 2, 30.7, 5}, {-48, 5, 0.75, 3, 30.7, 5}, {-48, 6, 0.75, 3, 30.7, 7},
      {-48, 7, 0.75, 2, 30.2, 5}, {-48, 8, 0.75, 3, 30.7, 7}, {-48, 7, 0.5, 2, 31.1, 5},
      {-48, 8, 0.5, 2, 30.7, 6},  {-45, 8, 0.75, 2, 30.2, 5},
  };
  expect_openings_kept(variants);
}

// The same faint openings after a groove gap (a steady intro 5 to 7 dB over the groove) on records
// warped 4 to 7 dB either side once a turn at 45 rpm and faster (1.3 and 1.6 Hz). A fast swell
// bends between neighbouring tenths of a second, which lifts the groove's measured flutter, and
// with it the bar an attack must clear, over the intro's own step; an intro struck as the swell
// falls steps up less far out of where the swell was than out of where it was heading. Each cut
// lies where the intro becomes audible, or is flagged: the intro's first moments never go to the
// track before.
TEST(AnalyzeWarp, AFaintOpeningAfterAGrooveGapOnAFastWarpStartsItsTrack) {
  const IntroVariant variants[] = {
      {-40, 4, 1.3, 2, 30.7, 5}, {-40, 5, 1.3, 3, 31.1, 6}, {-40, 7, 1.3, 2, 30.7, 7},
      {-42, 5, 1.3, 3, 31.1, 6}, {-48, 4, 1.3, 3, 31.1, 5}, {-48, 6, 1.3, 2, 30.2, 7},
      {-40, 6, 1.6, 2, 30.7, 5}, {-45, 6, 1.6, 3, 30.7, 5}, {-48, 5, 1.6, 2, 30.7, 5},
  };
  expect_openings_kept(variants);
}

// A warped side (3.5 to 4.5 dB either side, 0.6 to 0.8 Hz) whose arm lifts off a second or two
// after the music: alone in its recording, or side A of a take whose side B is dropped on after a
// flip of the preamp alone. Its lead-in, gap and run-out are a few seconds each, and the warp
// spreads their seconds over its swell, so no four of them agree on the groove's level; and the
// lift's rustle, which the warp's ebb breaks into pieces, is no sound run of its own. The side
// ends at its music, short of the lift, and its end carries no flag; side B keeps its music.
TEST(AnalyzeWarp, AnArmLiftSoonAfterTheMusicOfAWarpedSideIsLeftOut) {
  struct Case {
    double hiss, warp, hz, run_out, flip;  // flip 0: a single side
    std::uint64_t seed;
  };
  const Case cases[] = {
      {-44, 3.5, 0.6, 2, 3, 1},  {-44, 3.5, 0.6, 1.75, 3, 2}, {-44, 3.5, 0.6, 1, 3, 4},
      {-44, 4.5, 0.8, 1, 0, 1},  {-44, 4.5, 0.8, 1.5, 0, 2},  {-44, 4, 0.7, 1.25, 0, 3},
      {-49, 4.5, 0.8, 1, 0, 1},  {-44, 4.5, 0.8, 1, 3, 1},   {-44, 4, 0.7, 1.25, 3, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("hiss {} dB, {} dB warp at {} Hz, a {} s run-out, {}, seed {}", c.hiss,
                             c.warp, c.hz, c.run_out,
                             c.flip > 0 ? fmt::format("a {} s flip", c.flip) : "a single side",
                             c.seed));
    GrooveNoise noise = testing_support::pressing_noise(c.hiss);
    noise.warp_db = c.warp;
    noise.warp_hz = c.hz;
    GrooveNoise a_noise = noise;
    a_noise.needle_drop = 0.4;
    a_noise.run_out_from = 60;
    a_noise.arm_lift = 60 + c.run_out;
    GrooveSide a(kRate, 1, 60 + c.run_out + 1.8, a_noise,
                 {{.start = 3, .end = 30, .level_db = -17},
                  {.start = 32, .end = 60, .level_db = -16}},
                 c.seed);
    const double b_at = a.secs();
    Take take{{std::move(a), 0, {}}};
    if (c.flip > 0) {
      GrooveNoise b_noise = noise;
      b_noise.needle_drop = c.flip;
      b_noise.stretches = {{0, c.flip, -90}};
      b_noise.run_out_from = c.flip + 58;
      take.push_back({GrooveSide(kRate, 1, c.flip + 62, b_noise,
                                 {{.start = c.flip + 2.5, .end = c.flip + 30, .level_db = -17},
                                  {.start = c.flip + 32, .end = c.flip + 58, .level_db = -16}},
                                 c.seed + 10),
                      b_at, {}});
    }
    const AlbumAnalysis result = analysed(take);
    ASSERT_EQ(result.sides.size(), take.size());
    AlbumAnalysis side_a = result;
    side_a.sides.resize(1);
    expect_kept(Take{take[0]}, side_a);
    if (c.flip > 0) {
      EXPECT_LE(result.sides[1].start, take[1].music_start() + kRounding)
          << "side B starts inside its music";
      EXPECT_GE(result.sides[1].end, take[1].music_end() - kRounding)
          << "side B ends inside its music";
    }
    const SideReport& side = result.sides[0];
    const double music_end = take[0].music_end();
    EXPECT_GE(side.end, music_end - kRounding) << "the side ends inside its music";
    EXPECT_LE(side.end, music_end + kLatestEnd)
        << "the side ends " << side.end - music_end << " s after its music, the lift "
        << 60 + c.run_out - music_end << " s after it";
    EXPECT_FALSE(side.end_doubtful);
  }
}

// Sides warped 3 to 5 dB either side at 1.6 to 2.2 Hz (a warp at 45 rpm and over, or twice a
// turn), opening with soft notes 5 or 7 dB over the groove or a steady intro 6 dB over it. So
// fast a swell bends between neighbouring tenths of a second as far as the groove's own flutter,
// and steps over a few hundredths of a second as far as a soft note's attack, but alike a turn
// apart: the side is still told warped, and a note is told by how far it steps beyond the swell's
// step a turn before. The side keeps its first note and starts no earlier than the swell blurs,
// or its start is flagged.
TEST(AnalyzeWarp, AFastWarpIsToldAndItsSoftOpeningStartsTheSide) {
  const MixedSide sides[] = {
      {.hiss = -49, .warp = 3, .hz = 1.6, .above = 7, .every = 0.8, .lift = true, .seed = 104, .at = 3.4},
      {.hiss = -44, .warp = 4, .hz = 1.6, .above = 5, .every = 1.3, .seed = 204, .at = 3.4},
      {.hiss = -55, .warp = 5, .hz = 1.6, .steady = true, .lift = true, .seed = 106, .at = 3.4},
      {.hiss = -44, .warp = 3, .hz = 2, .above = 7, .every = 1.3, .seed = 105, .at = 3.1},
      {.hiss = -49, .warp = 3, .hz = 2, .steady = true, .lift = true, .seed = 207, .at = 3.0},
      {.hiss = -44, .warp = 4, .hz = 2, .above = 5, .every = 1.3, .seed = 204, .at = 3.3},
      {.hiss = -49, .warp = 5, .hz = 2, .above = 5, .every = 0.8, .lift = true, .seed = 102, .at = 3.7},
      {.hiss = -44, .warp = 3, .hz = 2.2, .above = 7, .every = 1.3, .seed = 105, .at = 3.5},
      {.hiss = -49, .warp = 3, .hz = 2.2, .above = 5, .every = 0.8, .lift = true, .seed = 203, .at = 3.7},
      {.hiss = -44, .warp = 4, .hz = 2.2, .above = 5, .every = 1.3, .seed = 103, .at = 3.3},
  };
  for (const MixedSide& m : sides) {
    SCOPED_TRACE(fmt::format("hiss {} dB, {} dB warp at {} Hz, {}, {}, seed {}, music from {} s",
                             m.hiss, m.warp, m.hz,
                             m.steady ? std::string("steady intro")
                                      : fmt::format("notes {} dB over every {} s", m.above, m.every),
                             m.lift ? "arm lift" : "no lift", m.seed, m.at));
    const Take take = mixed_side(m, kRate);
    constexpr double kSwellBlurs = 0.3;
    const double slack = m.steady ? kSwellBlurs : m.warp / ((m.above + 3) / (0.55 * m.every));
    expect_kept(take, analysed(take), slack);
  }
}

// Faint openings after a groove gap (a steady intro 5 or 7 dB over the groove) on records warped
// 3 to 5 dB either side at 1.6 and 2 Hz: the gap's fast swell is told, and the intro's first step
// out of it opens the track. Each cut lies where the intro becomes audible, or is flagged.
TEST(AnalyzeWarp, AFaintOpeningAfterAGrooveGapOnAFasterWarpStartsItsTrack) {
  const IntroVariant variants[] = {
      {-45, 4, 1.6, 3, 31.1, 5}, {-48, 5, 1.6, 3, 31.1, 5}, {-45, 3, 2, 2, 30.2, 5},
      {-48, 3, 2, 3, 30.2, 7},   {-40, 3, 2, 3, 30.7, 5},   {-45, 3, 2, 3, 30.7, 7},
      {-40, 4, 2, 2, 30.2, 5},
  };
  expect_openings_kept(variants);
}

// A side of three tracks `gap` seconds apart (as warped_tracks), the second and third opening
// with `intro` seconds of a faint opening `above` dB over the groove before their body: a steady
// intro (swinging 0.5 dB, climbing 3 dB), or soft notes struck every `every` seconds, each dying
// away under the groove before the next.
struct FaintOpening {
  double hiss, warp, hz, gap, first, above, intro, every;  // every 0: a steady intro
  std::uint64_t seed;
};

Take faint_openings(const FaintOpening& f) {
  GrooveNoise noise = testing_support::pressing_noise(f.hiss);
  noise.warp_db = f.warp;
  noise.warp_hz = f.hz;
  noise.turn_secs = 1 / f.hz;
  noise.needle_drop = 0.4;
  const double floor = noise_of(noise);
  std::vector<GrooveTrack> tracks;
  double at = 3;
  const double lengths[] = {f.first, 23.3, 17};
  for (std::size_t i = 0; i < 3; ++i) {
    GrooveTrack t{.start = at, .end = at + lengths[i], .level_db = i % 2 ? -19.0 : -17.0,
                  .phrase_db = 6, .phrase_secs = 3.0 + static_cast<double>(i),
                  .phrase_seed = f.seed * 31 + i, .note_every = 0.45, .note_db = 5};
    if (i > 0) {
      t.intro_secs = f.intro;
      t.intro_db = floor + f.above;
      if (f.every > 0) {
        t.pluck_every = f.every;
        t.pluck_decay_db_per_sec = (f.above + 3) / (0.55 * f.every);
      } else {
        t.intro_swing_db = 0.5;
        t.intro_rise_db = 3;
      }
    }
    tracks.push_back(t);
    at += lengths[i] + f.gap;
  }
  noise.run_out_from = tracks.back().end;
  return Take{{GrooveSide(kRate, 1, tracks.back().end + 6, noise, tracks, f.seed), 0, {}}};
}

std::string described(const FaintOpening& f) {
  const std::string opening =
      f.intro <= 0    ? std::string("plain gaps")
      : f.every > 0 ? fmt::format("{} s of notes every {} s {} dB over the groove", f.intro, f.every, f.above)
                    : fmt::format("{} s of steady intro {} dB over the groove", f.intro, f.above);
  return fmt::format("hiss {} dB, {} dB warp at {} Hz, {} s gaps, first track {} s, {}, seed {}", f.hiss,
                     f.warp, f.hz, f.gap, f.first, opening, f.seed);
}

// Faint openings 4 to 8 dB over the groove after a groove gap of 1 to 3 s, on flat records and on
// records warped 3 to 6 dB either side at 0.5 to 1 Hz: the opening lies wholly under the quiet
// threshold, for longer than a turn of the record, and joins the gap. The gap's last seconds are
// then the opening's own (a short gap holds no whole second of the groove before it), soft notes
// die into the groove between their attacks, and a note reaching over the threshold may leave the
// quiet between the next ones, in a warp's dip, as deep as the gap itself. Each cut lies where
// the opening becomes audible, or is flagged: the opening never goes to the track before.
TEST(AnalyzeWarp, AFaintOpeningUnderTheQuietThresholdAfterAGapStartsItsTrack) {
  const FaintOpening openings[] = {
      {-45, 0, 0.5, 1, 30.5, 5, 5, 0, 23},      {-45, 0, 0.5, 2.5, 30.6, 8, 5, 0.8, 36},
      {-48, 0, 0.5, 1.5, 30.9, 6, 6, 1.6, 33},  {-48, 5, 0.75, 1, 31, 6, 5, 0, 3},
      {-45, 6, 0.75, 1, 31.6, 4, 6, 0, 16},     {-45, 5, 0.75, 1, 31.3, 4, 6, 0, 29},
      {-45, 6, 0.75, 2, 30.2, 7, 5, 0.8, 24},   {-48, 5, 0.75, 1.5, 30.3, 6, 8, 1.3, 16},
      {-42, 5, 0.75, 3, 30.5, 4, 8, 0.8, 3},    {-48, 6, 0.75, 3, 30.8, 7, 4, 1.6, 5},
      {-48, 3, 0.5, 1, 31.5, 5, 8, 0.8, 24},    {-45, 4, 0.5, 1, 31, 4, 4, 0.8, 39},
      {-48, 5, 1, 2, 30.8, 5, 5, 0, 10},
  };
  for (const FaintOpening& f : openings) {
    SCOPED_TRACE(described(f));
    const Take take = faint_openings(f);
    expect_kept(take, analysed(take));
  }
}

// Sides warped 3 to 6 dB either side at 1.1 to 2.4 Hz, opening with soft notes 4 to 7 dB over the
// groove struck every 0.8 or 1.3 s, some with hum, a swish or an arm lift. The groove's quietest
// two seconds may hold one of those notes, or a crest, and leave more flutter over the swell
// fitted to them than the groove itself has; a soft note struck as the fast swell falls never
// stands a tenth of a second over what sounded before it; and a lead-in whose turns hold crests
// is still the groove's. The side keeps its first note, and starts no earlier than the swell
// blurs it, or its start is flagged.
TEST(AnalyzeWarp, SoftNotesOnAFastDeepWarpOpenTheSide) {
  const MixedSide sides[] = {
      {.hiss = -49, .warp = 6, .hz = 1.1, .above = 6, .every = 0.8, .seed = 311, .at = 3.2},
      {.hiss = -44, .warp = 6, .hz = 1.1, .above = 4, .every = 1.3, .seed = 726, .at = 3.0},
      {.hiss = -44, .warp = 4.5, .hz = 1.1, .above = 5, .every = 1.3, .hum = true, .seed = 508, .at = 2.9},
      {.hiss = -49, .warp = 6, .hz = 1.1, .above = 5, .every = 0.8, .swish = 8, .hum = true, .seed = 752,
       .at = 2.9},
      {.hiss = -49, .warp = 6, .hz = 1.2, .above = 4, .every = 1.3, .swish = 8, .seed = 696, .at = 3.7},
      {.hiss = -44, .warp = 4.5, .hz = 1.3, .above = 5, .every = 0.8, .seed = 527, .at = 3.4},
      {.hiss = -55, .warp = 3, .hz = 1.3, .above = 7, .every = 0.8, .hum = true, .seed = 465, .at = 3.3},
      {.hiss = -44, .warp = 4.5, .hz = 1.4, .above = 5, .every = 0.8, .lift = true, .seed = 556, .at = 3.7},
      {.hiss = -44, .warp = 3, .hz = 1.6, .above = 4, .every = 0.8, .swish = 8, .lift = true, .seed = 338,
       .at = 2.9},
      {.hiss = -49, .warp = 4.5, .hz = 1.8, .above = 4, .every = 1.3, .swish = 8, .lift = true, .seed = 728,
       .at = 3.1},
      {.hiss = -55, .warp = 3, .hz = 2, .above = 4, .every = 0.8, .swish = 8, .seed = 460, .at = 3.8},
      {.hiss = -44, .warp = 6, .hz = 2, .above = 6, .every = 1.3, .hum = true, .seed = 731, .at = 3.3},
      {.hiss = -49, .warp = 4.5, .hz = 2.2, .above = 7, .every = 0.8, .louder = 5, .seed = 337, .at = 3.0},
      {.hiss = -44, .warp = 6, .hz = 2.4, .above = 6, .every = 0.8, .swish = 8, .hum = true, .seed = 697,
       .at = 3.6},
      {.hiss = -49, .warp = 4.5, .hz = 2.4, .above = 6, .every = 0.8, .swish = 8, .seed = 437, .at = 3.1},
  };
  for (const MixedSide& m : sides) {
    expect_opening_kept(m);
  }
}

// Soft notes 4 or 5 dB over the groove opening a track after a gap, on flat records and on records
// warped 3 to 6 dB either side at 0.5 to 1 Hz: a note struck in a warp's trough steps up less far
// than the bar, and on a crest the first may too, so the notes' attacks break off before the
// gap's found end, and the cut lands seconds into the track with its opening in the track before.
// Such a cut is flagged. The same sides with plain gaps keep their cuts at the music, unflagged.
TEST(AnalyzeWarp, SoftNotesInAGapBeforeItsFoundEndFlagTheCut) {
  const FaintOpening openings[] = {
      {-45, 0, 0.5, 1, 31.1, 4, 8, 1.3, 774},   {-48, 0, 0.75, 3, 30.5, 4, 6, 1.3, 225},
      {-42, 3, 1, 1, 31.1, 4, 5, 0.8, 640},     {-42, 3, 1, 1, 30.2, 4, 8, 1.6, 766},
      {-48, 3, 1, 3, 31.1, 5, 6, 1.3, 289},     {-48, 4, 0.5, 1.5, 30.5, 4, 8, 1.6, 162},
      {-42, 5, 1, 1, 30.5, 4, 8, 1.3, 185},     {-45, 6, 0.5, 1.5, 31.1, 4, 5, 1.6, 599},
      {-42, 6, 0.75, 1.5, 30.5, 4, 8, 1.6, 790},
  };
  for (const FaintOpening& f : openings) {
    for (const bool plain : {false, true}) {
      FaintOpening side = f;
      if (plain) side.intro = 0;
      SCOPED_TRACE(described(side));
      const Take take = faint_openings(side);
      const AlbumAnalysis a = analysed(take);
      expect_kept(take, a);
      if (!plain || a.sides.size() != 1 || a.sides[0].cuts.size() != 2) continue;
      for (std::size_t i = 1; i < 3; ++i) {
        const double audible = take[0].audible_start(i);
        EXPECT_NEAR(a.sides[0].cuts[i - 1].at, audible - kEarliest / 2, kEarliest / 2 + kRounding)
            << "cut " << i;
        EXPECT_FALSE(a.sides[0].cuts[i - 1].flagged) << "cut " << i << " is right, yet flagged";
      }
    }
  }
}

// Steady intros 3 to 10 dB over the groove, opening a track a second or a second and a half after
// the track before, on records warped 3 to 6 dB either side at 1.1 to 1.3 Hz (a fast swell, told
// by its turn). Such a gap holds a single turn of the groove alone before the intro, where the
// swell's step is measured two turns back: that one turn tells the intro's step from the swell's,
// the intro standing over the groove's trough for the whole turn after it. Each cut lies where
// the intro becomes audible, unflagged, never inside the intro.
TEST(AnalyzeWarp, ASteadyIntroAfterAShortGapOnAFastWarpStartsItsTrack) {
  const FaintOpening openings[] = {
      {-45, 5, 1.2, 1, 31.4, 3, 4, 0, 178},   {-48, 5, 1.2, 1, 31.3, 10, 4, 0, 661},
      {-45, 5, 1.3, 1, 31.4, 8, 4, 0, 5},     {-40, 5, 1.1, 1.5, 30.9, 7, 4, 0, 629},
      {-48, 4, 1.1, 1.5, 31.6, 10, 5, 0, 996}, {-48, 4, 1.2, 1, 30.3, 7, 6, 0, 305},
      {-42, 6, 1.2, 1, 30, 6, 6, 0, 592},     {-45, 5, 1.3, 1, 31.1, 10, 8, 0, 850},
      {-48, 5, 1.3, 1.5, 30.5, 4, 6, 0, 647}, {-45, 3, 1.1, 1.5, 30.4, 8, 8, 0, 487},
      {-48, 5, 1.2, 1, 31.6, 10, 5, 0, 789},
  };
  for (const FaintOpening& f : openings) {
    SCOPED_TRACE(described(f));
    const Take take = faint_openings(f);
    const AlbumAnalysis a = analysed(take);
    expect_kept(take, a);
    ASSERT_EQ(a.sides.size(), 1u);
    ASSERT_EQ(a.sides[0].cuts.size(), 2u);
    for (std::size_t i = 1; i < 3; ++i) {
      const double audible = take[0].audible_start(i);
      EXPECT_NEAR(a.sides[0].cuts[i - 1].at, audible - kEarliest / 2, kEarliest / 2 + kRounding)
          << "cut " << i;
      EXPECT_FALSE(a.sides[0].cuts[i - 1].flagged) << "cut " << i << " is right, yet flagged";
    }
  }
}

// One take of two warped sides: side A's music ends at 60 s, `run_out` seconds before the arm
// lifts off (a 1.3 s rustle, then the preamp alone for half a second); the recording runs on
// through a flip of `flip` seconds of near silence to side B's needle drop, 2.5 s of lead-in
// groove and its music.
struct LiftTake {
  std::uint32_t rate;
  double hiss, warp, hz, run_out, flip;
  std::uint64_t seed;
};

Take lift_take(const LiftTake& c) {
  GrooveNoise noise = testing_support::pressing_noise(c.hiss);
  noise.warp_db = c.warp;
  noise.warp_hz = c.hz;
  GrooveNoise a_noise = noise;
  a_noise.needle_drop = 0.4;
  a_noise.run_out_from = 60;
  a_noise.arm_lift = 60 + c.run_out;
  GrooveSide a(c.rate, 1, 60 + c.run_out + 1.8, a_noise,
               {{.start = 3, .end = 30, .level_db = -17}, {.start = 32, .end = 60, .level_db = -16}},
               c.seed);
  const double b_at = a.secs();
  GrooveNoise b_noise = noise;
  b_noise.needle_drop = c.flip;
  b_noise.stretches = {{0, c.flip, -90}};
  b_noise.run_out_from = c.flip + 58;
  GrooveSide b(c.rate, 1, c.flip + 62, b_noise,
               {{.start = c.flip + 2.5, .end = c.flip + 30, .level_db = -17},
                {.start = c.flip + 32, .end = c.flip + 58, .level_db = -16}},
               c.seed + 10);
  return Take{{std::move(a), 0, {}}, {std::move(b), b_at, {}}};
}

// Takes of two warped sides (3 to 5.5 dB either side, 0.5 to 1 Hz) at 8 and 16 kHz, the flip
// between them 1 to 4.5 s: the lift's rustle, the preamp's near silence and side B's needle drop
// follow one another within a second or two, and the quiet around them may join into one gap with
// side A's run-out, or the needle drop part the flip's silence from side B's lead-in. The take is
// divided where the stylus is off the record, never inside the rustle or the lead-in: side A ends
// at its music, short of the lift and unflagged, and side B starts at its music, its needle drop
// and lead-in left out.
TEST(AnalyzeWarp, ATakeIsDividedWhereTheStylusIsOffTheRecord) {
  const LiftTake cases[] = {
      {16000, -44, 3.5, 0.6, 1, 2, 1},  {16000, -44, 3.5, 0.6, 1, 2, 3},
      {16000, -44, 4, 0.7, 1.25, 2, 2}, {16000, -44, 4, 0.7, 1, 2, 4},
      {8000, -44, 5.5, 0.5, 2, 1, 1},   {8000, -55, 5.5, 1, 2, 1, 2},
      {8000, -44, 5.5, 0.5, 1, 3, 1},
  };
  for (const LiftTake& c : cases) {
    SCOPED_TRACE(fmt::format("{} Hz, hiss {} dB, {} dB warp at {} Hz, a {} s run-out, a {} s flip, seed {}",
                             c.rate, c.hiss, c.warp, c.hz, c.run_out, c.flip, c.seed));
    const Take take = lift_take(c);
    const AlbumAnalysis result = analysed_at(take, c.rate);
    ASSERT_EQ(result.sides.size(), 2u);
    expect_kept(take, result);
    const SideReport& a = result.sides[0];
    const double music_end = take[0].music_end();
    EXPECT_LE(a.end, music_end + kLatestEnd)
        << "side A ends " << a.end - music_end << " s after its music, the lift " << c.run_out
        << " s after it";
    EXPECT_FALSE(a.end_doubtful);
    const SideReport& b = result.sides[1];
    EXPECT_GE(b.start, take[1].music_start() - kEarliest)
        << "side B starts " << take[1].music_start() - b.start << " s before its music";
    EXPECT_FALSE(b.start_doubtful || b.start_moved);
  }
}

// A warped side opening on a steady intro over the groove whose last track fades out at 2.5 dB a
// second into the run-out: the intro's seconds cluster where the warped run-out's do not, and the
// fade is judged against the run-out's own groove, kept to where it sinks into it, not cut short
// unflagged where it falls under the intro's level.
TEST(AnalyzeWarp, AFadeIntoAWarpedRunOutIsKept) {
  struct Case {
    std::uint32_t rate;
    double turn, hiss, warp_db, warp_hz;
    std::uint64_t seed;
  };
  const Case cases[] = {
      {8000, 60.0 / 45, -55, 4.5, 0.8, 66},
      {8000, 1.8, -55, 4.5, 0.8, 66},
      {8000, 60.0 / 45, -55, 4.5, 0.8, 41},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} Hz, turn {:.2f} s, hiss {} dB, warp {} dB at {} Hz, seed {}", c.rate,
                             c.turn, c.hiss, c.warp_db, c.warp_hz, c.seed));
    GrooveNoise noise = testing_support::pressing_noise(c.hiss);
    noise.warp_db = c.warp_db;
    noise.warp_hz = c.warp_hz;
    noise.needle_drop = 0.4;
    noise.turn_secs = c.turn;
    const double floor = GrooveSide(c.rate, 1, 1, noise, {}, 1).noise_db();
    std::vector<GrooveTrack> tracks;
    double at = 3.6;
    const double lengths[] = {31.3, 24.7, 19.1};
    for (int i = 0; i < 3; ++i) {
      GrooveTrack t{.start = at, .end = at + lengths[i], .level_db = i % 2 ? -19.0 : -16.0,
                    .phrase_db = 6, .phrase_secs = 3.0 + i, .phrase_seed = c.seed * 7 + i,
                    .note_every = 0.5, .note_db = 5};
      if (i == 0) {
        t.intro_secs = 5;
        t.intro_db = floor + 6;
        t.intro_swing_db = 0.5;
        t.intro_rise_db = 3;
      }
      if (i == 2) {
        t.fade_db_per_sec = 2.5;
        t.fade_to_db = floor + 3;
      }
      tracks.push_back(t);
      at += lengths[i] + 2.5;
    }
    const double end = tracks.back().end;
    noise.run_out_from = end;
    const Take take{{GrooveSide(c.rate, 1, end + 12, noise, tracks, c.seed), 0, {}}};
    const AlbumAnalysis a = analysed_at(take, c.rate);
    ASSERT_EQ(a.sides.size(), 1u);
    const Placed& p = take[0];
    const SideReport& s = a.sides[0];
    // What a warp's swell blurs of a fade's last decibels.
    const double blur = c.warp_db / 8;
    EXPECT_GE(s.end, p.music_end() - kRounding - blur);
    if (s.end > p.music_end() + kLatestEnd) {
      EXPECT_TRUE(s.end_doubtful);
    }
  }
}

// One-file sides at 8 and 16 kHz on records warped 3 to 5 dB either side at 0.5 to 1 Hz, whose
// needle drop is 14 or 18 dB softer than usual: over a -42 to -55 dB groove it stands no higher
// than a first note played hard, and falls back into the groove within a tenth or two, far faster
// than a note dies away. The warp's crest it lands on stands over the groove's level by as much
// as the drop still rings there. The side opens with its body, soft notes 5 or 7 dB over the
// groove, or a steady intro, a few seconds later. It keeps the drop and says its start is in
// doubt, or starts at the music.
TEST(AnalyzeWarp, ASoftNeedleDropOnAWarpedRecordIsKeptAndFlagged) {
  struct Case {
    std::uint32_t rate;
    MixedSide side;
  };
  const Case cases[] = {
      {8000, {.hiss = -55, .warp = 4.5, .hz = 0.8, .every = 1.3, .seed = 469, .at = 3.0,
              .drop_db = -18}},
      {8000, {.hiss = -49, .warp = 4.5, .hz = 0.8, .above = 5, .every = 0.8, .lift = true,
              .seed = 558, .at = 2.9, .drop_db = -18}},
      {8000, {.hiss = -49, .warp = 3, .hz = 1, .steady = true, .every = 0.8, .seed = 758,
              .at = 3.1, .drop_db = -18}},
      {8000, {.hiss = -55, .warp = 5, .hz = 0.5, .above = 7, .every = 1.3, .seed = 861, .at = 3.5,
              .drop_db = -18}},
      {16000, {.hiss = -42, .warp = 4.5, .hz = 0.8, .steady = true, .every = 1.3, .seed = 451,
               .at = 3.0, .drop_db = -18}},
      {16000, {.hiss = -55, .warp = 4.5, .hz = 0.8, .steady = true, .every = 1.3, .seed = 483,
               .at = 3.5, .drop_db = -18}},
      {16000, {.hiss = -55, .warp = 4.5, .hz = 0.8, .above = 7, .every = 0.8, .seed = 580,
               .at = 3.3, .drop_db = -18}},
      {16000, {.hiss = -49, .warp = 4.5, .hz = 0.8, .every = 1.3, .seed = 7, .at = 2.9,
               .drop_db = -14}},
      {16000, {.hiss = -49, .warp = 4.5, .hz = 0.8, .every = 1.3, .seed = 8, .at = 2.9,
               .drop_db = -14}},
  };
  for (const Case& c : cases) {
    const MixedSide& m = c.side;
    SCOPED_TRACE(fmt::format("{} Hz, hiss {} dB, {} dB warp at {} Hz, drop {} dB, {}, seed {}, "
                             "music from {} s",
                             c.rate, m.hiss, m.warp, m.hz, m.drop_db,
                             m.steady      ? std::string("steady intro")
                             : m.above > 0
                                 ? fmt::format("notes {} dB over every {} s", m.above, m.every)
                                 : std::string("no opening"),
                             m.seed, m.at));
    const Take take = mixed_side(m, c.rate);
    constexpr double kSwellBlurs = 0.3;
    const double slack = m.above > 0 ? m.warp / 8 : kSwellBlurs;
    expect_kept(take, analysed_at(take, c.rate), slack);
  }
}

// Sides warped 3 to 6 dB either side at 1.3 to 2.4 Hz, opening with soft notes 5 to 7 dB over the
// groove or straight with the body, at 8 or 16 kHz, some with a louder or swishing run-out or an
// arm lift. A fast swell's flutter now and then steps a few hundredths of a second up just past
// a note's bar and falls back within a tenth, as a soft note does: a lone step that clears the bar
// by less than a sure note does may be the groove's. The side starts at its music, or earlier with
// its start flagged; nothing of the opening is left out.
TEST(AnalyzeWarp, AFastSwellsFlutterStepStartsNoSideEarlyUnflagged) {
  struct Row {
    MixedSide m;
    std::uint32_t rate;
  };
  const Row rows[] = {
      {{.hiss = -49, .warp = 6, .hz = 2, .above = 5, .every = 0.8, .seed = 426, .at = 3.4}, 8000},
      {{.hiss = -49, .warp = 3, .hz = 1.4, .above = 6, .every = 0.8, .louder = 5, .swish = 8, .seed = 406,
        .at = 3.2},
       8000},
      {{.hiss = -49, .warp = 4, .hz = 1.8, .every = 0.8, .louder = 5, .seed = 44, .at = 3.1}, 16000},
      {{.hiss = -49, .warp = 4.5, .hz = 2.4, .above = 6, .every = 0.8, .louder = 5, .swish = 8, .seed = 626,
        .at = 3.8},
       8000},
      {{.hiss = -49, .warp = 4.5, .hz = 1.3, .above = 5, .every = 0.8, .louder = 5, .lift = true, .seed = 347,
        .at = 3.1},
       8000},
      {{.hiss = -44, .warp = 4.5, .hz = 2, .above = 6, .every = 1.3, .louder = 5, .lift = true, .seed = 627,
        .at = 3.8},
       8000},
      {{.hiss = -55, .warp = 6, .hz = 2.4, .above = 7, .every = 1.3, .lift = true, .seed = 783, .at = 3.8},
       8000},
  };
  for (const Row& r : rows) {
    const MixedSide& m = r.m;
    SCOPED_TRACE(testing_support::described(m, r.rate));
    const Take take = mixed_side(m, r.rate);
    const double slack = m.warp / ((m.above + 3) / (0.55 * m.every));
    expect_kept(take, analysed_at(take, r.rate), slack);
  }
}

// Warped sides (2.7 to 7 dB either side at 0.7 to 1.8 Hz) at 8 or 16 kHz, opening with their body,
// a steady intro or soft notes, their needle drop as loud as usual or 6 to 13 dB softer, some with
// a louder or swishing run-out, a fade at the end, an arm lift or hum. The rise the start is found
// by reaches back over the groove's last swell before the music, into the trough or onto the crest
// before it, and the warp's climb into that crest may step up as a note's attack does. A soft
// needle drop stands apart from the opening by no more than such climbs. The side starts at its
// music, or earlier with its start flagged; where what lies before the music is the groove's own
// swell, repeating the turn before it, or its trough, the side starts at the music, unflagged.
TEST(AnalyzeWarp, AWarpedSidesStartLiesAtItsMusicOrIsFlagged) {
  struct Row {
    MixedSide m;
    std::uint32_t rate;
    bool right;  // the start lies at the music, unflagged
  };
  const Row rows[] = {
      {{.hiss = -52.53, .warp = 5.43, .hz = 1.48, .above = 9.88, .every = 1.13, .lift = true,
        .seed = 73875, .at = 2.84, .drop_db = -13.15},
       8000, false},
      {{.hiss = -57.17, .warp = 3.89, .hz = 1.26, .every = 1.29, .lift = true, .seed = 87278,
        .at = 4.18, .drop_db = -11.38, .fades = true},
       8000, true},
      {{.hiss = -57.76, .warp = 5.65, .hz = 1.19, .above = 8.99, .steady = true, .every = 1.48,
        .louder = 3.67, .swish = 6.18, .lift = true, .seed = 34715, .at = 3.52, .drop_db = 0.38},
       8000, true},
      {{.hiss = -52.57, .warp = 2.66, .hz = 0.73, .every = 1.37, .louder = 1.99, .lift = true,
        .hum = true, .seed = 58818, .at = 2.03, .drop_db = -12.38, .turn_secs = 60.0 / 45.0},
       16000, false},
      {{.hiss = -45.9761, .warp = 6.1514, .hz = 1.194, .every = 1.2, .louder = 6.0365,
        .swish = 4.6149, .hum = true, .seed = 21292, .at = 4.4822, .drop_db = -6.3219,
        .fades = true},
       8000, true},
      {{.hiss = -48.11, .warp = 4.16, .hz = 0.75, .steady = true, .every = 0.92, .swish = 3.89,
        .lift = true, .seed = 9229, .at = 4.38, .drop_db = 2.06, .fades = true},
       16000, false},
      {{.hiss = -52.404, .warp = 6.6118, .hz = 1.8147, .steady = true, .every = 1.19,
        .louder = 5.8715, .seed = 54085, .at = 4.8085, .drop_db = -11.536, .fades = true},
       8000, true},
      {{.hiss = -54.9427, .warp = 6.0998, .hz = 1.177, .every = 1.4, .louder = 4.7855,
        .swish = 5.2971, .seed = 25585, .at = 4.3128, .drop_db = -2.079, .fades = true},
       8000, true},
      {{.hiss = -44.87, .warp = 5.67, .hz = 1.54, .steady = true, .every = 1.57, .louder = 4.13,
        .lift = true, .seed = 51302, .at = 4.96, .drop_db = -11.24},
       16000, true},
      {{.hiss = -48.64, .warp = 6.9, .hz = 1.37, .every = 1.39, .seed = 73885, .at = 3.73,
        .drop_db = -10.73, .fades = true},
       8000, true},
      {{.hiss = -47.9498, .warp = 4.6754, .hz = 1.5117, .above = 11.4949, .every = 1.8871,
        .swish = 6.3117, .lift = true, .seed = 55559, .at = 4.309, .drop_db = 5.6626},
       8000, true},
      {{.hiss = -54.01, .warp = 5.11, .hz = 0.98, .every = 1.13, .lift = true, .seed = 90711,
        .at = 3.44, .drop_db = 0.69},
       8000, true},
  };
  for (const Row& r : rows) {
    const MixedSide& m = r.m;
    SCOPED_TRACE(fmt::format("{} Hz rate, turn {:.2f} s, hiss {} dB, {} dB warp at {} Hz, {}, "
                             "run-out {} dB louder, swish {}, {}, {}, {}, seed {}, music at {} s, "
                             "drop {} dB",
                             r.rate, m.turn_secs, m.hiss, m.warp, m.hz,
                             m.steady      ? std::string("steady intro")
                             : m.above > 0
                                 ? fmt::format("notes {} dB over every {} s", m.above, m.every)
                                 : std::string("no opening"),
                             m.louder, m.swish, m.fades ? "fade" : "no fade",
                             m.lift ? "arm lift" : "no lift", m.hum ? "hum" : "no hum", m.seed,
                             m.at, m.drop_db));
    const Take take = mixed_side(m, r.rate);
    const AlbumAnalysis a = analysed_at(take, r.rate);
    ASSERT_EQ(a.sides.size(), 1u);
    const SideReport& side = a.sides[0];
    const double music = take[0].music_start();
    EXPECT_LE(side.start, music + kRounding) << "the side starts " << side.start - music
                                             << " s into its music";
    if (side.start < music - kEarliest) {
      EXPECT_TRUE(side.start_doubtful || side.start_moved)
          << "the side starts " << music - side.start << " s early, unflagged";
    }
    if (!r.right) continue;
    EXPECT_GE(side.start, music - kEarliest) << "the side starts " << music - side.start
                                             << " s before its music";
    EXPECT_FALSE(side.start_doubtful) << "a right start is flagged";
  }
}

// Warped sides whose opening the side's start once left out. A soft first note 3 dB over the
// groove on a fast warp (1.6 Hz at 45 rpm) steps up just past a note's bar and dies away, as the
// groove's flutter may: it is kept and the start flagged. A deep slow warp (7 dB at 0.8 Hz) sinks
// its dips under the groove's level further than silence was told by, and a note 11.5 dB over the
// groove struck in one is a note. A warp that spreads the groove's seconds too far for its level
// to be measured leaves the side's quietest 2 s measured flat in the music: the music's first loud
// note is no thump ringing out into it. A fast warp (2.2 Hz) is told from the groove's quietest
// 2 s though they reach a few hundredths of a second into the music. The music's body climbing
// out of soft notes a few windows before its rise is found is no thump cutting the notes off.
// Each side starts at its music, or earlier with its start flagged; nothing of the opening is left
// out.
TEST(AnalyzeWarp, AWarpedSidesOpeningIsKeptOrItsStartFlagged) {
  struct Row {
    MixedSide m;
    std::uint32_t rate;
  };
  const Row rows[] = {
      {{.hiss = -47.3563, .warp = 3.9493, .hz = 1.5576, .above = 3.2199, .every = 0.9278,
        .lift = true, .seed = 66329, .at = 2.8328, .drop_db = -1.3763, .turn_secs = 60.0 / 45.0,
        .fades = true},
       8000},
      {{.hiss = -56.3546, .warp = 5.7829, .hz = 1.0686, .every = 1.4654, .swish = 5.2594,
        .seed = 14109, .at = 2.0207, .drop_db = -13.6786, .turn_secs = 60.0 / 45.0},
       16000},
      {{.hiss = -45.4334, .warp = 6.957, .hz = 0.7876, .above = 11.4736, .every = 1.1916,
        .louder = 3.3265, .seed = 35982, .at = 2.3328, .drop_db = -1.2701},
       8000},
      {{.hiss = -45.6037, .warp = 3.77, .hz = 2.1885, .above = 3.8599, .every = 0.7931,
        .swish = 9.8837, .lift = true, .seed = 57924, .at = 3.7598, .drop_db = -4.386},
       8000},
      {{.hiss = -58, .warp = 7, .hz = 1, .above = 8, .every = 1.4, .seed = 1036, .at = 2.87}, 8000},
  };
  for (const Row& r : rows) {
    const MixedSide& m = r.m;
    SCOPED_TRACE(testing_support::described(m, r.rate));
    const Take take = mixed_side(m, r.rate);
    expect_kept(take, analysed_at(take, r.rate));
  }
}

// Sides whose last track fades at 2.5 dB a second and stops 3 dB over the run-out (which may play
// louder than the groove before the music), on records warped 1.5 to 6 dB either side 0.85 to 2.3
// times a second, at 8 and 16 kHz and at 33 and 45 rpm: the swell lifts and sinks the fade's last
// seconds with the run-out, whose crests stand as high as the fade's troughs. The side ends at
// the fade's last sound or later, unflagged; an end short of it is flagged and lies within a
// turn of the warp.
TEST(AnalyzeWarp, AWarpedFadeIsKeptToItsLastSound) {
  struct Row {
    MixedSide m;
    std::uint32_t rate;
  };
  const Row rows[] = {
      {{.hiss = -60, .warp = 3, .hz = 0.93, .louder = 3, .seed = 30024, .at = 2.3, .drop_db = 3.2,
        .turn_secs = 60.0 / 45, .fades = true},
       8000},
      {{.hiss = -55.3, .warp = 3, .hz = 0.99, .louder = 6, .seed = 32419, .at = 4.24, .drop_db = -4.5,
        .fades = true},
       16000},
      {{.hiss = -51.7, .warp = 4.5, .hz = 0.9, .lift = true, .seed = 15484, .at = 2.89, .drop_db = 1.9,
        .turn_secs = 60.0 / 45, .fades = true},
       8000},
      {{.hiss = -49.5, .warp = 4.5, .hz = 1.63, .louder = 3, .lift = true, .seed = 54396, .at = 3.82,
        .drop_db = 3.9, .fades = true},
       8000},
      {{.hiss = -58.1, .warp = 4.5, .hz = 1.51, .louder = 3, .lift = true, .seed = 5624, .at = 3.75,
        .drop_db = -0.8, .fades = true},
       16000},
      {{.hiss = -60.3, .warp = 4.5, .hz = 2.26, .louder = 6, .seed = 46762, .at = 4.83, .drop_db = 2.9,
        .fades = true},
       16000},
      {{.hiss = -45.7, .warp = 6, .hz = 0.91, .hum = true, .seed = 15662, .at = 3.54, .drop_db = 1.7,
        .fades = true},
       8000},
      {{.hiss = -48.4, .warp = 6, .hz = 0.85, .louder = 6, .seed = 89395, .at = 4.57, .drop_db = -5.2,
        .fades = true},
       16000},
      {{.hiss = -61.1, .warp = 6, .hz = 1.46, .louder = 3, .lift = true, .seed = 22303, .at = 2.79,
        .drop_db = -2.9, .fades = true},
       16000},
      {{.hiss = -60.1, .warp = 6, .hz = 1.61, .louder = 6, .lift = true, .seed = 75694, .at = 2.21,
        .drop_db = -4, .fades = true},
       16000},
      {{.hiss = -45.9, .warp = 1.5, .hz = 0.95, .louder = 3, .seed = 90763, .at = 2.03, .drop_db = -4.6,
        .fades = true},
       16000},
      {{.hiss = -51.4, .warp = 1.5, .hz = 1.54, .lift = true, .seed = 10909, .at = 2.7, .drop_db = 1,
        .fades = true},
       8000},
  };
  for (const Row& r : rows) {
    const MixedSide& m = r.m;
    SCOPED_TRACE(fmt::format("{} Hz rate, turn {:.2f} s, hiss {} dB, {} dB warp at {} Hz, run-out {} dB "
                             "louder, {}, {}, seed {}, music at {} s",
                             r.rate, m.turn_secs, m.hiss, m.warp, m.hz, m.louder,
                             m.lift ? "arm lift" : "no lift", m.hum ? "hum" : "no hum", m.seed, m.at));
    const Take take = mixed_side(m, r.rate);
    const AlbumAnalysis a = analysed_at(take, r.rate);
    ASSERT_EQ(a.sides.size(), 1u);
    const double music_end = take[0].music_end();
    const SideReport& s = a.sides[0];
    if (s.end < music_end - kRounding) {
      EXPECT_TRUE(s.end_doubtful) << "the side ends " << music_end - s.end << " s before its music";
      EXPECT_GE(s.end, music_end - 1 / m.hz);
    } else if (s.end > music_end + kLatestEnd) {
      EXPECT_TRUE(s.end_doubtful) << "the side ends " << s.end - music_end << " s after its music";
    } else {
      EXPECT_FALSE(s.end_doubtful) << "a right end, " << s.end - music_end << " s after the music";
    }
  }
}

// Sides of three tracks 2.5 s apart on records warped 3.4 to 6.5 dB either side at 0.3 to 2.2 Hz,
// at 33 1/3 and 45 rpm, each track after the first opening with its body. A groove gap holds a
// trough or two and the crest before the next track, which rises out of the trough as a faint
// opening would; where the swell is deeper than a measure of the groove allows, or slower than a
// gap, it goes unmeasured, and a burst of crackle on the crest lifts a few windows as a note's
// attack does. Each cut lies at its track's music, or is flagged; a cut at its music carries no
// flag.
TEST(AnalyzeWarp, ACutAfterAWarpsCrestIsAtTheNextTrackOrFlagged) {
  struct Row {
    MixedSide m;
    std::uint32_t rate;
    bool clean = true;  // a cut at its music carries no flag (else crackle in its gap is doubted as
                        // a note struck before it)
  };
  const Row rows[] = {
      {{.hiss = -50.6, .warp = 3.4, .hz = 0.3, .above = 8.4, .steady = true, .swish = 4.4, .seed = 97154,
        .at = 3.61, .drop_db = -11.1, .turn_secs = 60.0 / 45},
       16000},
      {{.hiss = -49.1, .warp = 5.3, .hz = 0.54, .above = 8.2, .every = 0.62, .louder = 4.8, .lift = true,
        .seed = 17602, .at = 3.21, .drop_db = -10.3},
       16000, false},
      {{.hiss = -60.8, .warp = 6.5, .hz = 0.62, .above = 11.4, .every = 0.67, .seed = 2123, .at = 3.69,
        .drop_db = 5.2},
       8000},
      {{.hiss = -57.5, .warp = 5.6, .hz = 2.16, .above = 7.6, .every = 1.44, .lift = true, .seed = 28321,
        .at = 4.99, .drop_db = 0.5, .turn_secs = 60.0 / 45},
       8000},
  };
  for (const Row& r : rows) {
    const MixedSide& m = r.m;
    SCOPED_TRACE(testing_support::described(m, r.rate));
    const Take take = mixed_side(m, r.rate);
    const AlbumAnalysis a = analysed_at(take, r.rate);
    expect_kept(take, a);
    if (a.sides.size() != 1 || a.sides[0].cuts.size() != 2) continue;
    for (std::size_t i = 1; i < 3; ++i) {
      const double audible = take[0].audible_start(i);
      const split::cuts::Cut& cut = a.sides[0].cuts[i - 1];
      if (r.clean && cut.at >= audible - kEarliest && cut.at <= audible + kRounding) {
        EXPECT_FALSE(cut.flagged) << "cut " << i << " is right, yet flagged";
      }
    }
  }
}

// Faint steady intros 4 to 8 dB over the groove after a groove gap of 1 to 2 s, on records warped
// 4 to 6 dB either side once a turn at 45 rpm and faster (1 and 1.3 Hz): the intro lies under the
// quiet threshold and joins the gap, and its onset is found late, seconds into the intro, where
// the body steps in or a crest of the intro rises. The gap's groove sinks to its trough once a
// swell; the intro before the onset never does. Each cut lies at its track's music, or is flagged:
// the intro never goes to the track before unflagged.
TEST(AnalyzeWarp, AFaintOpeningOnAFastWarpBeforeALateOnsetFlagsTheCut) {
  const FaintOpening openings[] = {
      {-45, 5, 1, 2, 31.13, 4, 8, 0, 928},  {-48, 4, 1, 1, 30.4, 8, 5, 0, 410},
      {-52, 4, 1, 1, 30.62, 5, 5, 0, 614},  {-58, 4, 1.3, 1, 30.52, 6, 6, 0, 807},
      {-58, 6, 1, 1.5, 31.04, 4, 6, 0, 767},
  };
  for (const FaintOpening& f : openings) {
    SCOPED_TRACE(described(f));
    const Take take = faint_openings(f);
    expect_kept(take, analysed(take));
  }
}

// One take of two warped sides, as lift_take but with the flip's near silence, the needle drop's
// level, side B's lead-in and the record's speed given: side A's music ends at 60 s and the arm
// lifts off `run_out` seconds later; after a flip of `flip` seconds side B's needle drops (`drop`
// dB louder or softer than usual) and its music starts `lead` seconds later, straight with its
// body.
struct FlipTake {
  std::uint32_t rate;
  double hiss, warp, hz, run_out, flip, drop, lead, turn;
  std::uint64_t seed;
};

Take flip_take(const FlipTake& c) {
  GrooveNoise noise = testing_support::pressing_noise(c.hiss);
  noise.warp_db = c.warp;
  noise.warp_hz = c.hz;
  noise.turn_secs = c.turn;
  noise.needle_drop_db = c.drop;
  GrooveNoise a_noise = noise;
  a_noise.needle_drop = 0.4;
  a_noise.run_out_from = 60;
  a_noise.arm_lift = 60 + c.run_out;
  GrooveSide a(c.rate, 1, 60 + c.run_out + 1.8, a_noise,
               {{.start = 3, .end = 30, .level_db = -17}, {.start = 32, .end = 60, .level_db = -16}},
               c.seed);
  const double b_at = a.secs();
  const double music = c.flip + c.lead;
  GrooveNoise b_noise = noise;
  b_noise.needle_drop = c.flip;
  b_noise.stretches = {{0, c.flip, -90}};
  b_noise.run_out_from = music + 55.5;
  GrooveSide b(c.rate, 1, music + 59.5, b_noise,
               {{.start = music, .end = music + 27.5, .level_db = -17},
                {.start = music + 29.5, .end = music + 55.5, .level_db = -16}},
               c.seed + 10);
  return Take{{std::move(a), 0, {}}, {std::move(b), b_at, {}}};
}

// Takes of two sides warped 2.4 to 6.5 dB either side at 0.3 to 1.9 Hz, at 8 to 22.05 kHz, with
// flips of 1.2 to 4.7 s, needle drops from 13 dB softer to 6 dB louder than usual and lead-ins of
// 1.6 to 3.8 s. The quiet before side B's music holds the flip's near silence, far under the
// groove: the music's rise measured against it takes in the lead-in, whose warp's crests stand
// over its troughs as far as the rise's mark, and so do the needle drop's ring-out and soft drop.
// Side B starts at its music, its lead-in left out, or its start is flagged; side A keeps its end
// at its music, unflagged.
TEST(AnalyzeWarp, SideBOfAWarpedTakeStartsAtItsMusicOrIsFlagged) {
  const FlipTake cases[] = {
      {22050, -51.1, 5.0, 1.10, 2.46, 4.01, -0.6, 2.61, 1.8, 74506},
      {11025, -47.9, 6.5, 1.92, 2.14, 3.75, -6.4, 2.70, 1.8, 59672},
      {16000, -52.7, 4.5, 1.09, 2.32, 1.18, -7.6, 2.89, 1.8, 22947},
      {8000, -54.9, 2.4, 0.79, 1.93, 4.41, -1.9, 3.60, 1.8, 27566},
      {16000, -50.1, 4.2, 0.36, 1.87, 3.55, -12.9, 2.28, 1.8, 82320},
      {16000, -48.5, 4.4, 1.32, 1.94, 1.68, -1.4, 3.80, 1.8, 56931},
      {11025, -49.7, 6.5, 0.62, 2.44, 1.66, -11.0, 3.67, 1.8, 65406},
      {22050, -50.1, 5.3, 1.55, 2.33, 3.03, 6.0, 3.80, 1.8, 93190},
      {16000, -50.7, 5.1, 1.28, 1.62, 4.39, -10.9, 3.34, 1.8, 34461},
      {22050, -49.9, 4.8, 1.63, 2.43, 4.70, -8.8, 1.68, 1.8, 10882},
      {22050, -49.0, 5.7, 1.26, 2.10, 4.60, 4.1, 1.57, 1.8, 69916},
      {16000, -45.5, 4.8, 0.31, 1.40, 3.73, -11.9, 1.76, 1.8, 25070},
  };
  for (const FlipTake& c : cases) {
    SCOPED_TRACE(fmt::format("{} Hz, hiss {} dB, {} dB warp at {} Hz, turn {:.2f} s, a {} s run-out, "
                             "a {} s flip, drop {} dB, a {} s lead-in, seed {}",
                             c.rate, c.hiss, c.warp, c.hz, c.turn, c.run_out, c.flip, c.drop, c.lead,
                             c.seed));
    const Take take = flip_take(c);
    const AlbumAnalysis result = analysed_at(take, c.rate);
    ASSERT_EQ(result.sides.size(), 2u);
    expect_kept(take, result);
    const SideReport& a = result.sides[0];
    EXPECT_LE(a.end, take[0].music_end() + kLatestEnd);
    EXPECT_FALSE(a.end_doubtful);
    const SideReport& b = result.sides[1];
    const double early = take[1].music_start() - b.start;
    if (early > kEarliest) {
      EXPECT_TRUE(b.start_doubtful || b.start_moved)
          << "side B starts " << early << " s before its music, unflagged";
    }
  }
}

// Sides on records warped 2.7 to 5.6 dB either side 1.74 to 2.06 times a second, at 8 and 16 kHz
// and at 33 and 45 rpm, opening with their body, a steady intro or soft notes after a needle drop
// up to 12.5 dB softer than usual. So fast a swell fills each quarter second with as much crest as
// trough, and only the groove's tenths show it; and the foot of the music's rise may lie on the
// crest just before the music, a little more than a quarter second out. The side starts at its
// music, unflagged, or keeps what lies before and flags it; it never starts inside the music.
TEST(AnalyzeWarp, AFastWarpsCrestBeforeTheMusicIsNoStart) {
  struct Row {
    MixedSide m;
    std::uint32_t rate;
  };
  const Row rows[] = {
      {{.hiss = -58.644, .warp = 4.0405, .hz = 1.85474, .steady = true, .every = 1.82,
        .louder = 3.658, .seed = 22435, .at = 3.5774, .drop_db = -10.06, .fades = true},
       8000},
      {{.hiss = -58.284, .warp = 3.915, .hz = 2.02091, .every = 0.9, .louder = 3.659,
        .lift = true, .seed = 15092, .at = 2.4872, .drop_db = -8.039, .fades = true},
       8000},
      {{.hiss = -51.718, .warp = 4.2357, .hz = 2.05939, .above = 4.2595, .every = 0.97247,
        .louder = 5.391, .swish = 6.193, .seed = 33236, .at = 3.4065, .drop_db = -6.114},
       8000},
      {{.hiss = -50.191, .warp = 5.6242, .hz = 1.74469, .steady = true, .every = 1.61,
        .louder = 2.29, .swish = 5.508, .lift = true, .seed = 12968, .at = 4.8229, .drop_db = -8.281,
        .turn_secs = 60.0 / 45},
       16000},
      {{.hiss = -50.064, .warp = 2.7015, .hz = 1.92054, .above = 3.7991, .every = 1.22228,
        .seed = 61138, .at = 2.0959, .drop_db = -12.471, .turn_secs = 60.0 / 45},
       8000},
  };
  for (const Row& r : rows) {
    const MixedSide& m = r.m;
    SCOPED_TRACE(fmt::format("{} Hz rate, turn {:.2f} s, hiss {} dB, {} dB warp at {} Hz, {}, "
                             "drop {} dB, seed {}, music at {} s",
                             r.rate, m.turn_secs, m.hiss, m.warp, m.hz,
                             m.steady     ? std::string("steady intro")
                             : m.above > 0 ? fmt::format("notes {} dB over", m.above)
                                           : std::string("no soft opening"),
                             m.drop_db, m.seed, m.at));
    const Take take = mixed_side(m, r.rate);
    const AlbumAnalysis a = analysed_at(take, r.rate);
    ASSERT_EQ(a.sides.size(), 1u);
    const SideReport& s = a.sides[0];
    const double music = take[0].music_start();
    const bool flagged = s.start_doubtful || s.start_moved;
    EXPECT_LE(s.start, music + kRounding) << "the side starts " << s.start - music
                                          << " s into its music";
    if (s.start < music - kEarliest) {
      EXPECT_TRUE(flagged) << "the side starts " << music - s.start << " s before its music";
    } else {
      EXPECT_FALSE(flagged) << "a right start, " << music - s.start << " s before the music";
    }
  }
}

// Quiet pressings whose groove lies about 45 dB under loud music, its windows fluttering (and on
// a warped record swelling) further under it now and then: no second of the groove counts for the
// floor, which lies in the music, and the quiet threshold stands so high over the groove that the
// next track's first windows stay under it; so may a soft attack's first window on a louder
// pressing. The gap's step into the music starts at those windows: each cut lies at its track's
// music, unflagged.
TEST(AnalyzeWarp, ACutOnAQuietPressingUnderLoudMusicIsAtTheNextTrack) {
  struct Row {
    MixedSide m;
    std::uint32_t rate;
  };
  const Row rows[] = {
      {{.hiss = -60.1830, .warp = 0, .hz = 0.7364, .every = 1.5844, .hum = true, .seed = 60389,
        .at = 3.9193, .drop_db = -2.9851},
       8000},
      {{.hiss = -60.3950, .warp = 3.5439, .hz = 2.1264, .above = 3.5881, .every = 1.1706, .lift = true,
        .seed = 13242, .at = 2.8196, .drop_db = -6.4518},
       8000},
      {{.hiss = -60.2171, .warp = 3.3917, .hz = 2.0914, .every = 0.6213, .seed = 16902, .at = 3.5181,
        .drop_db = -10.4559},
       8000},
      {{.hiss = -45.3680, .warp = 0, .hz = 0.8485, .every = 1.0604, .louder = 4.6687, .lift = true,
        .seed = 4454, .at = 3.4923, .drop_db = -3.1203},
       8000},
  };
  for (const Row& r : rows) {
    const MixedSide& m = r.m;
    SCOPED_TRACE(testing_support::described(m, r.rate));
    const Take take = mixed_side(m, r.rate);
    expect_cuts_at_music(take, analysed_at(take, r.rate));
  }
}

// Soft notes 10 dB over the groove opening a side warped 5.3 dB at 0.56 Hz stand, on the warp's
// crests, within 10 dB of the music for a quarter second: they are no needle drop nor the music,
// and the side starts at the first of them. A flat side with a soft opening, whose gaps between
// tracks are little longer than the groove's quietest 2 s are measured over, is told unwarped by
// those gaps though the stretches measured there reach a tenth into the music: its right start
// carries no flag. A side warped 4.2 dB at 1.98 Hz (45 rpm) whose first note, in the swell's
// trough, steps up no further than the swell's own climb may is started at it, or earlier with
// its start flagged.
TEST(AnalyzeWarp, AnOpeningOnAWarpsCrestsOrBeforeAFlatSidesShortGapsStartsTheSide) {
  struct Row {
    MixedSide m;
    bool right;  // the start lies at the music, unflagged
  };
  const Row rows[] = {
      {{.hiss = -44.1925, .warp = 5.2554, .hz = 0.5621, .above = 9.9338, .every = 1.6234,
        .lift = true, .seed = 64256, .at = 4.1539, .drop_db = 3.6997, .turn_secs = 60.0 / 45,
        .fades = true},
       true},
      {{.hiss = -61.4947, .warp = 0, .hz = 0.6849, .above = 11.0935, .every = 1.5391,
        .louder = 4.7854, .lift = true, .seed = 1344, .at = 2.7588, .drop_db = 3.8976},
       true},
      {{.hiss = -57.1691, .warp = 4.1936, .hz = 1.98, .above = 5.5927, .every = 1.146,
        .hum = true, .seed = 42600, .at = 2.7866, .drop_db = -7.2356, .turn_secs = 60.0 / 45},
       false},
  };
  for (const Row& r : rows) {
    const MixedSide& m = r.m;
    SCOPED_TRACE(fmt::format("hiss {} dB, {} dB warp at {} Hz, turn {:.2f} s, notes {} dB over "
                             "every {} s, run-out {} dB louder, seed {}, music at {} s, drop {} dB",
                             m.hiss, m.warp, m.hz, m.turn_secs, m.above, m.every, m.louder, m.seed,
                             m.at, m.drop_db));
    const Take take = mixed_side(m, kRate);
    const AlbumAnalysis a = analysed(take);
    expect_kept(take, a);
    ASSERT_EQ(a.sides.size(), 1u);
    const SideReport& side = a.sides[0];
    const double music = take[0].music_start();
    EXPECT_LE(side.start, music + kRounding) << "the side starts " << side.start - music
                                             << " s into its music";
    if (!r.right) continue;
    EXPECT_GE(side.start, music - kEarliest) << "the side starts " << music - side.start
                                             << " s before its music";
    EXPECT_FALSE(side.start_doubtful || side.start_moved) << "a right start is flagged";
  }
}

// Warped sides whose run-out plays 5.7 and 7.1 dB louder than the groove before the music, with a
// swish once a turn 5.2 and 7.5 dB over that which is not told as a swish: its crests, and the
// swell between them, stand over the run-out as a warped fade's last crests do. The side's end
// is not carried out over them: it lies within `latest` seconds after the music, or is flagged.
// (On the second side the louder run-out's first swish and swell join the music's last sound run,
// and the end already lies 2.25 s into the run-out before them.) A fade on a fast warp whose last
// crest stands hardly over the run-out's swell, a 5 dB swish once a turn after it, is still kept.
// No side ends before its music.
TEST(AnalyzeWarp, ALouderSwishingRunOutCarriesNoWarpedEndFurther) {
  struct Row {
    MixedSide m;
    std::uint32_t rate;
    double latest;
  };
  const Row rows[] = {
      {{.hiss = -48.234, .warp = 3.7566, .hz = 1.9114, .steady = true, .louder = 5.6622,
        .swish = 5.2468, .seed = 87556, .at = 3.5936, .drop_db = -8.7058},
       16000, kLatestEnd},
      {{.hiss = -51.8415, .warp = 3.5411, .hz = 0.6395, .above = 4.0044, .every = 1.0618,
        .louder = 7.0841, .swish = 7.5261, .lift = true, .seed = 58998, .at = 3.2784,
        .drop_db = -3.8195, .fades = true},
       8000, 2.3},
      {{.hiss = -55.0207, .warp = 4.282, .hz = 2.2154, .above = 5.5581, .every = 0.6437,
        .swish = 5, .lift = true, .seed = 74458, .at = 3.8181, .drop_db = -2.3049, .fades = true},
       8000, kLatestEnd},
  };
  for (const Row& r : rows) {
    const MixedSide& m = r.m;
    SCOPED_TRACE(testing_support::described(m, r.rate));
    const Take take = mixed_side(m, r.rate);
    const AlbumAnalysis a = analysed_at(take, r.rate);
    ASSERT_EQ(a.sides.size(), 1u);
    const double music_end = take[0].music_end();
    const SideReport& s = a.sides[0];
    EXPECT_GE(s.end, music_end - kRounding);
    if (!s.end_doubtful) {
      EXPECT_LE(s.end, music_end + r.latest)
          << "the side ends " << s.end - music_end << " s after its music, unflagged";
    }
  }
}

// Warped sides whose last track fades at 2.5 dB a second to 3 dB over the run-out and stops there:
// on a warp slower than the turns measured (0.37 Hz), with a swish once a turn (8.6 and 6.0 dB)
// at another pace than the warp's, the fade's last seconds rise out of the run-out on the swell's
// crests only, and the end is measured up to 2.7 s short of them. Such an end is flagged where it
// does not reach the music's last sound. Warped sides whose music stops without a fade, over a
// louder run-out or a swishing one, end right and unflagged.
TEST(AnalyzeWarp, AWarpedFadeEndingShortOfItsLastSecondsIsFlagged) {
  struct Row {
    MixedSide m;
    std::uint32_t rate;
    bool right;  // the end is right as it is: no flag
  };
  const Row rows[] = {
      {{.hiss = -53.8178, .warp = 3.19467, .hz = 0.367107, .every = 1.02716, .louder = 1.92069,
        .lift = true, .seed = 79592, .at = 3.09591, .drop_db = -3.43512, .fades = true},
       8000, false},
      {{.hiss = -46.3024, .warp = 6.44682, .hz = 0.608409, .above = 5.55479, .steady = true,
        .every = 0.952209, .swish = 8.61227, .seed = 22981, .at = 4.02428, .drop_db = -6.9383,
        .fades = true},
       8000, false},
      {{.hiss = -61.0442, .warp = 6.56578, .hz = 0.651111, .above = 11.7455, .every = 1.32209,
        .swish = 6.02239, .hum = true, .seed = 76526, .at = 3.1083, .drop_db = -10.7937,
        .fades = true},
       8000, false},
      {{.hiss = -59.5243, .warp = 5.53548, .hz = 0.546854, .steady = true, .every = 1.04689,
        .louder = 6.58571, .lift = true, .seed = 51164, .at = 2.24208, .drop_db = -9.76261},
       8000, true},
      {{.hiss = -49.7603, .warp = 6.74787, .hz = 0.479326, .steady = true, .every = 1.79265,
        .swish = 7.72363, .seed = 33491, .at = 4.15269, .drop_db = -3.57383},
       8000, true},
  };
  for (const Row& r : rows) {
    const MixedSide& m = r.m;
    SCOPED_TRACE(testing_support::described(m, r.rate));
    const Take take = mixed_side(m, r.rate);
    const AlbumAnalysis a = analysed_at(take, r.rate);
    ASSERT_EQ(a.sides.size(), 1u);
    const double music_end = take[0].music_end();
    const SideReport& s = a.sides[0];
    if (s.end < music_end - kRounding) {
      EXPECT_TRUE(s.end_doubtful) << "the side ends " << music_end - s.end
                                  << " s before its music has died away, unflagged";
    }
    if (!r.right) continue;
    EXPECT_GE(s.end, music_end - kRounding);
    EXPECT_LE(s.end, music_end + kLatestEnd);
    EXPECT_FALSE(s.end_doubtful) << "a right end is flagged";
  }
}

// A warp swelling once in about 3 s (0.31 to 0.34 Hz, slower than a record's turn) swells for
// longer than the 2.5 s gap between tracks: its crest rises out of the gap's trough a second or
// more before the next track's music, and may end the gap there, as a faint opening rising without
// an attack would. The gap before it holds no whole turn of the swell to tell the two apart by. A
// burst of a few clicks on an unwarped side's groove, a third of a second before the music, steps
// up as a note's attack does but leaves the quieter windows between its clicks at the groove.
// Each cut lies at its track's music, or before it and flagged; a right cut carries no flag.
TEST(AnalyzeWarp, ACutBeforeASlowWarpsCrestOrACrackleBurstIsFlagged) {
  struct Row {
    MixedSide m;
    std::uint32_t rate;
  };
  const Row rows[] = {
      {{.hiss = -46.0225, .warp = 6.8737, .hz = 0.3089, .every = 1.2554, .lift = true, .hum = true,
        .seed = 70293, .at = 3.1656, .drop_db = -5.4802},
       8000},
      {{.hiss = -45.7026, .warp = 4.4361, .hz = 0.3307, .every = 1.9020, .lift = true, .seed = 7649,
        .at = 3.6160, .drop_db = -3.1104, .fades = true},
       8000},
      {{.hiss = -45.7375, .warp = 5.9385, .hz = 0.3418, .above = 7.7247, .every = 0.9985,
        .louder = 7.0227, .seed = 39773, .at = 2.0053, .drop_db = 5.3148, .fades = true},
       16000},
      {{.hiss = -50.0453, .warp = 0, .hz = 2.0065, .above = 7.8188, .every = 1.5702, .seed = 93001,
        .at = 3.2052, .drop_db = -5.0729},
       8000},
  };
  for (const Row& r : rows) {
    const MixedSide& m = r.m;
    SCOPED_TRACE(testing_support::described(m, r.rate));
    const Take take = mixed_side(m, r.rate);
    const AlbumAnalysis a = analysed_at(take, r.rate);
    ASSERT_EQ(a.sides.size(), 1u);
    ASSERT_EQ(a.sides[0].cuts.size(), 2u);
    for (std::size_t i = 1; i < 3; ++i) {
      const double audible = take[0].audible_start(i);
      const split::cuts::Cut& cut = a.sides[0].cuts[i - 1];
      EXPECT_LE(cut.at, audible + kInItsWindow) << "cut " << i << " lies in the music";
      if (cut.at >= audible - kEarliest) {
        EXPECT_FALSE(cut.flagged) << "cut " << i << " is right, yet flagged";
      } else {
        EXPECT_TRUE(cut.flagged) << "cut " << i << " lies " << audible - cut.at
                                 << " s before its music, unflagged";
      }
    }
  }
}

// Warped sides whose first track opens with soft notes 3 to 11 dB over the groove: on a warp of
// 1 to 2 Hz the notes, struck on the swell's beat, step up no further than it did a turn before
// where the notes before them sounded, and seconds of them were left out; on a 1.3 Hz warp the
// first note, struck less than two clean turns after the needle drop, went untold. On a slow warp
// (0.34 Hz) the needle drop's ring-out on a crest passed for sound beside the start, a second
// before the notes; a steady intro at 45 rpm was found from the groove's crest before it, and a
// side opening with its body on a 0.33 Hz warp from the crest's climb before its music. Each start
// lies at the music, or off it and flagged. Other warped sides whose start is right (soft notes
// over a shallow fast warp, a body rising out of a slow warp's crest a fifth of a second after
// the crest's climb) carry no flag.
TEST(AnalyzeWarp, ALateOrEarlyStartOnAWarpedSideIsFlagged) {
  struct Row {
    MixedSide m;
    std::uint32_t rate;
    bool right;  // the start is right as it is: no flag
  };
  const Row rows[] = {
      {{.hiss = -46.7624, .warp = 2.07367, .hz = 2.17451, .above = 3.57527, .every = 0.921671,
        .louder = 6.58477, .hum = true, .seed = 22014, .at = 3.39198, .drop_db = -9.91951,
        .fades = true},
       16000, false},
      {{.hiss = -50.912, .warp = 3.83246, .hz = 2.1139, .above = 3.05055, .every = 1.37805,
        .seed = 76339, .at = 4.00073, .drop_db = 5.61565},
       8000, false},
      {{.hiss = -51.5861, .warp = 3.56564, .hz = 1.09055, .above = 3.11864, .every = 0.939305,
        .louder = 4.42367, .seed = 32993, .at = 3.04211, .drop_db = -6.24191},
       16000, false},
      {{.hiss = -60.2119, .warp = 5.80485, .hz = 1.29527, .above = 11.4106, .every = 0.613563,
        .lift = true, .hum = true, .seed = 10657, .at = 2.0273, .drop_db = 3.07881},
       8000, false},
      {{.hiss = -56.4662, .warp = 4.78385, .hz = 0.341861, .above = 3.05377, .every = 1.2008,
        .louder = 7.36413, .seed = 60741, .at = 2.04833, .drop_db = -2.90203},
       8000, false},
      {{.hiss = -52.1029, .warp = 5.61243, .hz = 0.747801, .steady = true, .every = 1.37918,
        .swish = 7.39898, .lift = true, .seed = 45025, .at = 2.04594, .drop_db = -7.03062,
        .turn_secs = 60.0 / 45},
       8000, false},
      {{.hiss = -45.7026, .warp = 4.43605, .hz = 0.330655, .every = 1.90199, .lift = true,
        .seed = 7649, .at = 3.61596, .drop_db = -3.11042, .fades = true},
       8000, false},
      {{.hiss = -56.7925, .warp = 1.00423, .hz = 2.1133, .above = 10.0299, .every = 0.91993,
        .louder = 1.85877, .swish = 5.29199, .seed = 73012, .at = 2.61871, .drop_db = 3.76446,
        .fades = true},
       8000, true},
      {{.hiss = -57.7215, .warp = 1.24806, .hz = 2.17446, .above = 7.32908, .every = 1.38899,
        .seed = 76363, .at = 2.45231, .drop_db = 2.63039},
       8000, true},
      {{.hiss = -53.2694, .warp = 1.16151, .hz = 1.73895, .above = 7.06233, .every = 1.15695,
        .louder = 3.40529, .swish = 4.03836, .seed = 36160, .at = 2.03021, .drop_db = 1.77365,
        .turn_secs = 60.0 / 45},
       8000, true},
      {{.hiss = -48.0919, .warp = 3.61574, .hz = 0.304026, .every = 0.963365, .louder = 2.44067,
        .hum = true, .seed = 72904, .at = 4.09535, .drop_db = -11.3308},
       16000, true},
  };
  for (const Row& r : rows) {
    const MixedSide& m = r.m;
    SCOPED_TRACE(testing_support::described(m, r.rate));
    const Take take = mixed_side(m, r.rate);
    const AlbumAnalysis a = analysed_at(take, r.rate);
    ASSERT_EQ(a.sides.size(), 1u);
    const SideReport& s = a.sides[0];
    const double music = take[0].music_start();
    if (s.start > music + kRounding || s.start < music - kEarliest) {
      EXPECT_TRUE(s.start_doubtful || s.start_moved)
          << "the side starts " << s.start - music << " s from its music, unflagged";
    }
    if (r.right) expect_right_start(take[0], s);
  }
}

// Warped sides whose last track fades at 2.5 dB a second to 3 dB over the run-out, with no swish.
// The warp swells about once a turn of a record (0.53 to 0.58 Hz, a turn at 33 1/3 rpm; 1.29 Hz,
// at 78), and the run-out's crests stand over the bar a turn apart as a swish's would; the fade's
// last seconds lie in the swell's troughs between them. Over a louder run-out (2.6 dB) a faster
// warp rises steeply through the fade's last tenths of a second. The side ends at the fade's last
// sound or later, or is flagged; a right end carries no flag.
TEST(AnalyzeWarp, AWarpedFadeWithNoSwishIsKeptToItsLastSoundOrFlagged) {
  struct Row {
    MixedSide m;
    std::uint32_t rate;
  };
  const Row rows[] = {
      {{.hiss = -50.7955, .warp = 3.66313, .hz = 0.531358, .above = 8.20625, .steady = true,
        .every = 1.20321, .seed = 87793, .at = 3.85534, .drop_db = -4.6607, .turn_secs = 60.0 / 45,
        .fades = true},
       8000},
      {{.hiss = -52.6903, .warp = 5.6051, .hz = 0.577476, .every = 1.41589, .lift = true,
        .seed = 59062, .at = 4.55749, .drop_db = -5.52911, .fades = true},
       8000},
      {{.hiss = -46.1842, .warp = 6.16845, .hz = 0.577952, .above = 5.39653, .every = 1.13785,
        .lift = true, .seed = 8440, .at = 4.30552, .drop_db = -4.53259, .fades = true},
       8000},
      {{.hiss = -51.0465, .warp = 6.19715, .hz = 1.35489, .above = 6.88656, .every = 1.83829,
        .louder = 2.62614, .hum = true, .seed = 49545, .at = 4.05607, .drop_db = -10.4397,
        .turn_secs = 60.0 / 45, .fades = true},
       8000},
      {{.hiss = -51.4769, .warp = 4.6069, .hz = 1.28584, .every = 1.87079, .louder = 5.40262,
        .seed = 91493, .at = 3.72336, .drop_db = -4.2578, .fades = true},
       8000},
  };
  for (const Row& r : rows) {
    const MixedSide& m = r.m;
    SCOPED_TRACE(testing_support::described(m, r.rate));
    const Take take = mixed_side(m, r.rate);
    const AlbumAnalysis a = analysed_at(take, r.rate);
    ASSERT_EQ(a.sides.size(), 1u);
    const double music_end = take[0].music_end();
    const SideReport& s = a.sides[0];
    if (s.end < music_end - kRounding) {
      EXPECT_TRUE(s.end_doubtful) << "the side ends " << music_end - s.end
                                  << " s before its music has died away, unflagged";
    } else if (s.end > music_end + kLatestEnd) {
      EXPECT_TRUE(s.end_doubtful) << "the side ends " << s.end - music_end << " s after its music";
    } else {
      EXPECT_FALSE(s.end_doubtful) << "a right end, " << s.end - music_end << " s after the music";
    }
  }
}

// Warped sides whose last track fades at 2.5 dB a second to 3 dB over the run-out, which swishes
// once a turn (3.7 to 9.9 dB over it, and maybe 1.7 to 7.4 dB louder than the groove before the
// music) at another pace than the warp's (0.5 to 1.8 Hz, 2 to 6.6 dB either side), at 8 and 16
// kHz and at 33 and 45 rpm: the fade's last sounds rise out of the run-out on the swell's crests,
// between the swish's bursts. The side ends at the fade's last sound or later, or is flagged; an
// end carried out onto the swish, further than the latest a right end lies, is flagged too. The
// same sides whose music stops without a fade end right and unflagged: no swish is taken for the
// music.
TEST(AnalyzeWarp, AWarpedFadeOverASwishingRunOutIsKeptOrFlagged) {
  struct Row {
    MixedSide m;
    std::uint32_t rate;
  };
  const Row rows[] = {
      {{.hiss = -44.2585, .warp = 6.37479, .hz = 0.675051, .above = 5.95997, .every = 1.42158,
        .swish = 3.74304, .seed = 91570, .at = 3.95101, .drop_db = -0.0710594, .fades = true},
       8000},
      {{.hiss = -55.7994, .warp = 6.5117, .hz = 0.889532, .above = 3.73853, .every = 1.35012,
        .swish = 5.56066, .lift = true, .seed = 3024, .at = 2.53874, .drop_db = -4.09558,
        .fades = true},
       16000},
      {{.hiss = -56.0975, .warp = 5.88256, .hz = 1.19119, .steady = true, .every = 1.7088,
        .swish = 5.25644, .hum = true, .seed = 86122, .at = 4.53178, .drop_db = -8.00998,
        .turn_secs = 60.0 / 45, .fades = true},
       8000},
      {{.hiss = -60.2069, .warp = 4.07349, .hz = 1.75705, .every = 1.70276, .louder = 1.78741,
        .swish = 5.19426, .lift = true, .seed = 169, .at = 2.4039, .drop_db = -4.93094,
        .fades = true},
       8000},
      {{.hiss = -58.0199, .warp = 6.6308, .hz = 0.748529, .every = 1.18943, .swish = 6.90771,
        .lift = true, .seed = 34636, .at = 2.30266, .drop_db = -4.63901, .fades = true},
       8000},
      {{.hiss = -61.3955, .warp = 2.27264, .hz = 0.860336, .every = 1.25949, .louder = 7.40799,
        .swish = 9.64548, .seed = 29861, .at = 4.34867, .drop_db = -2.41532, .fades = true},
       8000},
      {{.hiss = -51.1274, .warp = 5.51246, .hz = 1.31562, .steady = true, .every = 1.45381,
        .louder = 1.72134, .swish = 3.85419, .seed = 25114, .at = 2.84478, .drop_db = -9.80406,
        .fades = true},
       8000},
      {{.hiss = -52.3851, .warp = 3.09993, .hz = 0.79627, .above = 6.36774, .every = 0.964376,
        .louder = 4.93455, .swish = 8.36215, .seed = 94550, .at = 4.0029, .drop_db = -12.5263,
        .turn_secs = 60.0 / 45, .fades = true},
       16000},
      {{.hiss = -48.3322, .warp = 2.08326, .hz = 1.60299, .above = 11.4468, .every = 0.802745,
        .swish = 7.06125, .lift = true, .seed = 47334, .at = 4.58911, .drop_db = -5.66833,
        .turn_secs = 60.0 / 45, .fades = true},
       8000},
      {{.hiss = -50.4496, .warp = 5.53381, .hz = 0.767411, .above = 9.56911, .every = 1.11486,
        .swish = 9.91246, .lift = true, .seed = 53619, .at = 4.94422, .drop_db = -0.413882,
        .fades = true},
       8000},
      {{.hiss = -53.3904, .warp = 6.11219, .hz = 1.23581, .above = 4.27605, .every = 1.8362,
        .swish = 8.34588, .seed = 93013, .at = 2.54774, .drop_db = 4.74611, .fades = true},
       8000},
      {{.hiss = -59.8452, .warp = 6.33732, .hz = 0.504689, .above = 7.17144, .every = 0.70898,
        .swish = 9.17355, .lift = true, .hum = true, .seed = 53201, .at = 4.59359,
        .drop_db = -8.83744, .fades = true},
       16000},
      {{.hiss = -55.7551, .warp = 3.71294, .hz = 0.815827, .above = 9.30128, .every = 1.61155,
        .swish = 5.32623, .seed = 4065, .at = 3.26035, .drop_db = -7.81179, .fades = true},
       8000},
      {{.hiss = -58.8471, .warp = 3.57506, .hz = 1.07512, .above = 3.77809, .every = 0.810984,
        .swish = 9.42038, .lift = true, .seed = 65662, .at = 3.65689, .drop_db = 3.89704,
        .fades = true},
       8000},
      {{.hiss = -44.0655, .warp = 3.77953, .hz = 1.15989, .above = 4.94051, .every = 1.53346,
        .louder = 5.79685, .swish = 8.66109, .seed = 97599, .at = 2.71046, .drop_db = 2.79551,
        .fades = true},
       8000},
      {{.hiss = -44.2585, .warp = 6.37479, .hz = 0.675051, .above = 5.95997, .every = 1.42158,
        .swish = 3.74304, .seed = 91570, .at = 3.95101, .drop_db = -0.0710594},
       8000},
      {{.hiss = -55.7994, .warp = 6.5117, .hz = 0.889532, .above = 3.73853, .every = 1.35012,
        .swish = 5.56066, .lift = true, .seed = 3024, .at = 2.53874, .drop_db = -4.09558},
       16000},
      {{.hiss = -56.0975, .warp = 5.88256, .hz = 1.19119, .steady = true, .every = 1.7088,
        .swish = 5.25644, .hum = true, .seed = 86122, .at = 4.53178, .drop_db = -8.00998,
        .turn_secs = 60.0 / 45},
       8000},
      {{.hiss = -60.2069, .warp = 4.07349, .hz = 1.75705, .every = 1.70276, .louder = 1.78741,
        .swish = 5.19426, .lift = true, .seed = 169, .at = 2.4039, .drop_db = -4.93094},
       8000},
      {{.hiss = -58.0199, .warp = 6.6308, .hz = 0.748529, .every = 1.18943, .swish = 6.90771,
        .lift = true, .seed = 34636, .at = 2.30266, .drop_db = -4.63901},
       8000},
      {{.hiss = -61.3955, .warp = 2.27264, .hz = 0.860336, .every = 1.25949, .louder = 7.40799,
        .swish = 9.64548, .seed = 29861, .at = 4.34867, .drop_db = -2.41532},
       8000},
      {{.hiss = -51.1274, .warp = 5.51246, .hz = 1.31562, .steady = true, .every = 1.45381,
        .louder = 1.72134, .swish = 3.85419, .seed = 25114, .at = 2.84478, .drop_db = -9.80406},
       8000},
      {{.hiss = -52.3851, .warp = 3.09993, .hz = 0.79627, .above = 6.36774, .every = 0.964376,
        .louder = 4.93455, .swish = 8.36215, .seed = 94550, .at = 4.0029, .drop_db = -12.5263,
        .turn_secs = 60.0 / 45},
       16000},
      {{.hiss = -48.3322, .warp = 2.08326, .hz = 1.60299, .above = 11.4468, .every = 0.802745,
        .swish = 7.06125, .lift = true, .seed = 47334, .at = 4.58911, .drop_db = -5.66833,
        .turn_secs = 60.0 / 45},
       8000},
      {{.hiss = -50.4496, .warp = 5.53381, .hz = 0.767411, .above = 9.56911, .every = 1.11486,
        .swish = 9.91246, .lift = true, .seed = 53619, .at = 4.94422, .drop_db = -0.413882},
       8000},
      {{.hiss = -53.3904, .warp = 6.11219, .hz = 1.23581, .above = 4.27605, .every = 1.8362,
        .swish = 8.34588, .seed = 93013, .at = 2.54774, .drop_db = 4.74611},
       8000},
      {{.hiss = -59.8452, .warp = 6.33732, .hz = 0.504689, .above = 7.17144, .every = 0.70898,
        .swish = 9.17355, .lift = true, .hum = true, .seed = 53201, .at = 4.59359,
        .drop_db = -8.83744},
       16000},
      {{.hiss = -55.7551, .warp = 3.71294, .hz = 0.815827, .above = 9.30128, .every = 1.61155,
        .swish = 5.32623, .seed = 4065, .at = 3.26035, .drop_db = -7.81179},
       8000},
      {{.hiss = -58.8471, .warp = 3.57506, .hz = 1.07512, .above = 3.77809, .every = 0.810984,
        .swish = 9.42038, .lift = true, .seed = 65662, .at = 3.65689, .drop_db = 3.89704},
       8000},
      {{.hiss = -44.0655, .warp = 3.77953, .hz = 1.15989, .above = 4.94051, .every = 1.53346,
        .louder = 5.79685, .swish = 8.66109, .seed = 97599, .at = 2.71046, .drop_db = 2.79551},
       8000},
  };
  for (const Row& r : rows) {
    const MixedSide& m = r.m;
    SCOPED_TRACE(testing_support::described(m, r.rate));
    const Take take = mixed_side(m, r.rate);
    const AlbumAnalysis a = analysed_at(take, r.rate);
    ASSERT_EQ(a.sides.size(), 1u);
    const double music_end = take[0].music_end();
    const SideReport& s = a.sides[0];
    if (s.end < music_end - kInItsWindow) {
      EXPECT_TRUE(s.end_doubtful) << "the side ends " << music_end - s.end
                                  << " s before its music has died away, unflagged";
    } else if (s.end > music_end + kLatestEnd) {
      EXPECT_TRUE(s.end_doubtful) << "the side ends " << s.end - music_end
                                  << " s after its music, unflagged";
    }
    if (m.fades) continue;
    EXPECT_GE(s.end, music_end - kInItsWindow);
    EXPECT_LE(s.end, music_end + kLatestEnd);
    EXPECT_FALSE(s.end_doubtful) << "a right end, " << s.end - music_end
                                 << " s after the music, is flagged";
  }
}

// One take of two warped sides, as flip_take, with side B's run-out short: side B's three tracks
// of played music (phrases swinging 6 dB, a note every half second) end `b_run_out` seconds before
// the arm lifts off (the preamp alone for 3 s after) or the recording ends; mains hum may lie 10
// dB under the hiss.
struct ShortRunOutTake {
  std::uint32_t rate;
  double hiss, warp, hz, run_out, flip, drop, lead, turn, b_run_out;
  bool lift, hum, moving;
  std::uint64_t seed;
};

GrooveTrack take_track(double start, double end, double level, bool moving, std::uint64_t seed) {
  GrooveTrack t{.start = start, .end = end, .level_db = level};
  if (moving) {
    t.phrase_db = 6;
    t.phrase_secs = 3.5;
    t.phrase_seed = seed;
    t.note_every = 0.5;
    t.note_db = 5;
  }
  return t;
}

Take short_run_out_take(const ShortRunOutTake& c) {
  GrooveNoise noise = testing_support::pressing_noise(c.hiss);
  noise.warp_db = c.warp;
  noise.warp_hz = c.hz;
  noise.turn_secs = c.turn;
  noise.needle_drop_db = c.drop;
  if (c.hum) noise.hum_db = c.hiss - 10;
  GrooveNoise a_noise = noise;
  a_noise.needle_drop = 0.4;
  a_noise.run_out_from = 60;
  a_noise.arm_lift = 60 + c.run_out;
  GrooveSide a(c.rate, 1, 60 + c.run_out + 1.8, a_noise,
               {take_track(3, 30, -17, c.moving, c.seed * 5),
                take_track(32.5, 60, -16, c.moving, c.seed * 5 + 1)},
               c.seed);
  const double b_at = a.secs();
  const double music = c.flip + c.lead;
  const double end = music + 62;
  GrooveNoise b_noise = noise;
  b_noise.needle_drop = c.flip;
  b_noise.stretches = {{0, c.flip, -90}};
  b_noise.run_out_from = end;
  if (c.lift) b_noise.arm_lift = end + c.b_run_out;
  GrooveSide b(c.rate, 1, end + c.b_run_out + (c.lift ? 3 : 0), b_noise,
               {take_track(music, music + 22, -17, c.moving, c.seed * 5 + 2),
                take_track(music + 24.5, music + 42, -18, c.moving, c.seed * 5 + 3),
                take_track(music + 44.5, end, -16, c.moving, c.seed * 5 + 4)},
               c.seed + 10);
  return Take{{std::move(a), 0, {}}, {std::move(b), b_at, {}}};
}

// Takes of two sides warped 6 to 6.4 dB either side at 0.37 to 0.4 Hz, at 8 and 16 kHz, side B's
// recording ending 5.2 to 6.7 s after its music. So slow a swell's turn is about as long as the
// 2 s the run-out's level is measured over, and its crests, turn after turn, stand over that
// measure as sound would: side B kept them on to the recording's end, 3 to 5 s past its music,
// unflagged. Side B ends at its music, or its end is flagged; side A keeps its end at its music,
// unflagged.
TEST(AnalyzeWarp, SideBOfAWarpedTakeEndsAtItsMusicOrIsFlagged) {
  const ShortRunOutTake cases[] = {
      {8000, -45.1, 6.4, 0.37, 2.07, 1.61, 2.0, 3.40, 60.0 / 45, 6.7, false, false, false, 74236},
      {16000, -52.3, 6.0, 0.40, 1.83, 2.68, -8.5, 3.70, 60.0 / 45, 5.2, false, true, false, 50515},
  };
  for (const ShortRunOutTake& c : cases) {
    SCOPED_TRACE(fmt::format("{} Hz, hiss {} dB, {} dB warp at {} Hz, turn {:.2f} s, a {} s run-out, "
                             "a {} s flip, drop {} dB, a {} s lead-in, side B's run-out {} s{}{}{}, "
                             "seed {}",
                             c.rate, c.hiss, c.warp, c.hz, c.turn, c.run_out, c.flip, c.drop, c.lead,
                             c.b_run_out, c.lift ? ", lifted" : "", c.hum ? ", hum" : "",
                             c.moving ? ", moving" : "", c.seed));
    const Take take = short_run_out_take(c);
    const AlbumAnalysis result = analysed_at(take, c.rate);
    ASSERT_EQ(result.sides.size(), 2u);
    expect_kept(take, result);
    const SideReport& a = result.sides[0];
    EXPECT_LE(a.end, take[0].music_end() + kLatestEnd);
    EXPECT_FALSE(a.end_doubtful);
    const SideReport& b = result.sides[1];
    const double late = b.end - take[1].music_end();
    if (late > kLatestEnd) {
      EXPECT_TRUE(b.end_doubtful) << "side B ends " << late << " s after its music, unflagged";
    }
  }
}

// A gap between tracks on a warped record, its music stepping in with the next track's body. A
// dense burst of crackle on the warp's climb into a crest, clicks in windows next to each other
// and more within a tenth of a second, lifts the windows' medians as a note's attack would and
// falls back after them, as a struck note dies away: on a shallow warp over a quiet groove (2.6 dB
// at 0.58 Hz, 16 kHz) and on a deep one's steep climb (6.9 dB at 0.78 Hz, 8 kHz). It opens no
// track: each cut lies at its track's music, unflagged.
TEST(AnalyzeWarp, ACrackleBurstOnAWarpsClimbInAGapOpensNoTrack) {
  struct Row {
    MixedSide m;
    std::uint32_t rate;
  };
  const Row rows[] = {
      {{.hiss = -58.3003, .warp = 2.6221, .hz = 0.5842, .every = 1.3425, .lift = true, .seed = 12633,
        .at = 3.1109, .drop_db = -6.6134, .turn_secs = 60.0 / 45},
       16000},
      {{.hiss = -59.7808, .warp = 6.8895, .hz = 0.7765, .above = 8.3169, .every = 1.1221, .swish = 5.4554,
        .lift = true, .seed = 70169, .at = 2.8993, .drop_db = -8.5389, .turn_secs = 60.0 / 45, .fades = true},
       8000},
  };
  for (const Row& r : rows) {
    const MixedSide& m = r.m;
    SCOPED_TRACE(testing_support::described(m, r.rate));
    const Take take = mixed_side(m, r.rate);
    expect_cuts_at_music(take, analysed_at(take, r.rate));
  }
}

// Warped sides whose run-out swishes once a turn and whose tenths of a second, swish and swell
// together, repeat at about the record's turn, or at none: the warp's turn is measured with the
// swish taken away, yet the turn first measured still tells a fade's last sounds from the same
// point of the swell a turn or two on (a swell at about the record's turn, a fade slow against a
// short turn). A 45 rpm side whose warp swells at 0.83 Hz over its swish, a 33 rpm side whose
// warp swells at 1.6 Hz, both fading into the run-out, end at the fade's last sound; a 33 rpm
// side whose music stops without a fade ends there, and the swish's bursts, more of them in one
// stretch of the run-out than in the next, leave it in no doubt. Each end is right and unflagged.
TEST(AnalyzeWarp, ASwishTakenAwayStillLeavesTheWarpedEndRight) {
  struct Row {
    MixedSide m;
    std::uint32_t rate;
  };
  const Row rows[] = {
      {{.hiss = -54.5202385, .warp = 6.97564434, .hz = 0.834350654, .above = 8.10460282,
        .steady = true, .every = 0.755586, .swish = 5.66702118, .seed = 89398, .at = 2.35889357,
        .drop_db = 3.76957965, .turn_secs = 60.0 / 45, .fades = true},
       16000},
      {{.hiss = -60.6741302, .warp = 6.66151615, .hz = 1.6195026, .every = 1.51792177,
        .swish = 8.01452732, .lift = true, .seed = 10876, .at = 4.59519043,
        .drop_db = -1.85746793, .fades = true},
       8000},
      {{.hiss = -60.7539001, .warp = 5.92879855, .hz = 1.30872547, .steady = true,
        .every = 1.67361276, .swish = 9.74685675, .seed = 38589, .at = 4.6640544,
        .drop_db = -3.79316224},
       8000},
  };
  for (const Row& r : rows) {
    const MixedSide& m = r.m;
    SCOPED_TRACE(testing_support::described(m, r.rate));
    const Take take = mixed_side(m, r.rate);
    const AlbumAnalysis a = analysed_at(take, r.rate);
    ASSERT_EQ(a.sides.size(), 1u);
    const double music_end = take[0].music_end();
    const SideReport& s = a.sides[0];
    EXPECT_GE(s.end, music_end - kInItsWindow)
        << "the side ends " << music_end - s.end << " s before its music has died away";
    EXPECT_LE(s.end, music_end + kLatestEnd);
    EXPECT_FALSE(s.end_doubtful) << "a right end, " << s.end - music_end
                                 << " s after the music, is flagged";
  }
}

// Sides warped 3.2 to 4.3 dB near 1.9 Hz whose stylus lands 0.4 s into the recording with a drop
// 10 to 13 dB softer than usual, two seconds before the music: the drop steps up out of the groove
// as a note's attack does, the swell's climbs after it a turn apart pass for notes struck, and the
// opening is kept back to the drop. What is kept stays, and the start is flagged.
TEST(AnalyzeWarp, AnOpeningKeptBackToASoftNeedleDropOnAFastWarpIsFlagged) {
  struct Row {
    MixedSide m;
    std::uint32_t rate;
  };
  const Row rows[] = {
      {{.hiss = -46.8981, .warp = 4.30617, .hz = 1.9328, .every = 1.19513, .swish = 4.75495,
        .lift = true, .seed = 2589, .at = 2.2367, .drop_db = -11.2414},
       8000},
      {{.hiss = -46.251, .warp = 3.81173, .hz = 1.95603, .every = 1.00023, .lift = true,
        .seed = 16487, .at = 2.13656, .drop_db = -9.74242},
       8000},
      {{.hiss = -44.1021, .warp = 3.23395, .hz = 1.92047, .above = 7.05773, .steady = true,
        .every = 1.1348, .louder = 1.57193, .seed = 45099, .at = 2.52801, .drop_db = -13.0438},
       8000},
      {{.hiss = -61.5364, .warp = 4.30046, .hz = 1.93888, .every = 0.888206, .louder = 2.33124,
        .lift = true, .seed = 7149, .at = 2.02386, .drop_db = -12.1287},
       8000},
  };
  for (const Row& r : rows) {
    const MixedSide& m = r.m;
    SCOPED_TRACE(testing_support::described(m, r.rate));
    const Take take = mixed_side(m, r.rate);
    const AlbumAnalysis a = analysed_at(take, r.rate);
    ASSERT_EQ(a.sides.size(), 1u);
    const SideReport& s = a.sides[0];
    const double music = take[0].music_start();
    EXPECT_LE(s.start, music + kRounding) << "the side starts " << s.start - music
                                          << " s into its music";
    if (s.start < music - kEarliest) {
      EXPECT_TRUE(s.start_doubtful || s.start_moved)
          << "the side starts " << music - s.start << " s before its music, unflagged";
    }
  }
}

// Strongly warped sides (5.2 to 6.5 dB). Two open straight into their body, whose phrase ebbs
// into a warp's trough within five seconds: that quiet lies within a few dB of the music, no
// groove, and the seconds before it are the music's, not a needle drop. One opens with soft notes
// 4.9 dB over the groove struck 1.85 s apart, the later ones too soft to be told from the swell:
// the first, surely struck seconds before the notes found, may be where the music opens. One
// opens with soft notes 5.8 dB over the groove on a swell fast enough for its turn to be told,
// the first struck on a crest within two turns of the needle drop, where no turn before holds
// the groove alone to tell its attack by: the swell's own measure tells it. No music is left out
// without a word: each side starts no later than its music or its start is flagged, a start
// before the music is flagged, and a right start on a side opening with its body is not.
TEST(AnalyzeWarp, AStronglyWarpedSidesOpeningIsKeptOrItsStartFlagged) {
  struct Row {
    MixedSide m;
    std::uint32_t rate;
  };
  const Row rows[] = {
      {{.hiss = -61.7950668, .warp = 5.5056896, .hz = 1.17058278, .every = 0.903023805,
        .seed = 18405, .at = 4.97742659, .drop_db = -2.72277183, .turn_secs = 60.0 / 45},
       8000},
      {{.hiss = -60.1556379, .warp = 6.52557144, .hz = 0.650469761, .every = 1.90101856,
        .seed = 10948, .at = 4.83760984, .drop_db = 1.00791118, .turn_secs = 60.0 / 45},
       8000},
      {{.hiss = -53.4788769, .warp = 6.27773536, .hz = 1.62779737, .above = 4.93108611,
        .every = 1.84583328, .lift = true, .seed = 57234, .at = 2.08180032,
        .drop_db = -3.22606965, .fades = true},
       16000},
      {{.hiss = -51.9826814, .warp = 5.23449478, .hz = 1.15625726, .above = 5.75514766,
        .every = 1.49309383, .louder = 1.84124344, .swish = 6.98338723, .lift = true,
        .seed = 13024, .at = 2.12925265, .drop_db = -1.88283421},
       8000},
  };
  for (const Row& r : rows) {
    const MixedSide& m = r.m;
    SCOPED_TRACE(testing_support::described(m, r.rate));
    const Take take = mixed_side(m, r.rate);
    const AlbumAnalysis a = analysed_at(take, r.rate);
    ASSERT_EQ(a.sides.size(), 1u);
    expect_kept(take, a);
    if (m.above == 0 && a.sides[0].start >= take[0].music_start() - kEarliest) {
      expect_right_start(take[0], a.sides[0]);
    }
  }
}

// Gaps of 2.5 s between tracks on records warped 3.7 to 6.1 dB either side at 0.9 to 1.2 Hz, each
// next track stepping in with its body. The swell's climb just before the step (its groove not
// measured), or a flutter on a fast swell's crest well before it that steps up and sinks back into
// the groove's trough as a struck note would, is taken for the next track's opening a quarter
// second or more before its music: a cut there keeps groove at the track's head and is flagged.
// And a step that opens partway into a window lifts that window alone over the groove (under a
// -44.5 dB hiss warped 6.1 dB): the cut lies at that window, not the next. Under loud music a
// quiet pressing's groove (-60.6 dB hiss with hum, 4.1 dB warp) dips a few windows of every second
// far under the music: it still sets the floor, and the music's quiet moments at a track's head
// stay sound. No cut lies inside the music, past the rounding of the window it opens in.
TEST(AnalyzeWarp, ACutBeforeAStepOnAWarpLiesAtItsMusicOrIsFlagged) {
  struct Row {
    MixedSide m;
    std::uint32_t rate;
  };
  const Row rows[] = {
      {{.hiss = -61.4116068, .warp = 4.9508606, .hz = 0.990947214, .every = 0.704341387,
        .louder = 3.8964214, .seed = 26324, .at = 3.02026409, .drop_db = 1.36811017},
       8000},
      {{.hiss = -61.6524828, .warp = 4.38298791, .hz = 1.18197434, .every = 1.9147169, .lift = true,
        .seed = 24655, .at = 2.00121461, .drop_db = -6.75897285},
       16000},
      {{.hiss = -59.5188246, .warp = 3.6588214, .hz = 1.07434302, .above = 11.5401947,
        .every = 0.928842122, .swish = 6.83110141, .seed = 94559, .at = 3.11842861,
        .drop_db = -4.23459525},
       8000},
      {{.hiss = -44.5315953, .warp = 6.13958917, .hz = 1.18469246, .every = 1.65204615, .lift = true,
        .seed = 5648, .at = 4.864869, .drop_db = 3.26243833},
       8000},
      {{.hiss = -60.5721221, .warp = 4.13897486, .hz = 0.893451141, .every = 1.67557826, .hum = true,
        .seed = 45087, .at = 3.60264667, .drop_db = -12.4737135},
       8000},
  };
  for (const Row& r : rows) {
    const MixedSide& m = r.m;
    SCOPED_TRACE(testing_support::described(m, r.rate));
    const Take take = mixed_side(m, r.rate);
    const AlbumAnalysis a = analysed_at(take, r.rate);
    testing_support::expect_cuts_at_music_or_flagged(take, a, kRounding, false);
  }
}

// Warped sides (3.2 to 5.2 dB either side, 0.36 to 0.81 Hz) whose edges lie further out than the
// swell blurs them. Soft notes 7 to 9 dB over the groove open two: the swell's climb out of a
// trough a few tenths of a second before the first note steps up as an attack does, though not
// surely, and what it adds to the opening lies up to a quarter second before the rest. A steady
// intro 4.5 dB over the groove opens another, struck out of the trough the foot of the music's
// rise lies on: it starts at the intro, unflagged. On a slow warp whose music stops short the
// run-out's crests stand over its measure (its quietest two seconds, all troughs) for half a
// second and more, as a last faint sound would: an end carried out onto one further than a right
// end lies is flagged. Every edge lies at its music or is flagged.
TEST(AnalyzeWarp, AWarpedSidesEdgesFarFromItsMusicAreFlagged) {
  struct Row {
    MixedSide m;
    std::uint32_t rate;
    bool right_start;  // the start lies at the music: no flag
  };
  const Row rows[] = {
      {{.hiss = -61.0003283, .warp = 4.85949781, .hz = 0.806704838, .above = 7.26797804,
        .every = 0.701927583, .louder = 5.88972721, .lift = true, .seed = 17497,
        .at = 3.88359491, .drop_db = 2.4958197},
       8000, false},
      {{.hiss = -57.8609583, .warp = 5.19035814, .hz = 0.648124596, .above = 8.87972688,
        .every = 0.877669876, .louder = 1.72156167, .swish = 9.23005586, .seed = 29970,
        .at = 3.19589965, .drop_db = -2.00511581, .fades = true},
       8000, false},
      {{.hiss = -47.3008538, .warp = 4.26099573, .hz = 0.769433026, .above = 4.51182177,
        .steady = true, .every = 1.89946984, .lift = true, .hum = true, .seed = 8496,
        .at = 3.80529799, .drop_db = 1.4765213},
       8000, true},
      {{.hiss = -61.2064067, .warp = 3.20312791, .hz = 0.355631073, .above = 3.62124668,
        .every = 1.95242471, .hum = true, .seed = 39615, .at = 3.14228635,
        .drop_db = -7.17856292},
       8000, false},
  };
  for (const Row& r : rows) {
    const MixedSide& m = r.m;
    SCOPED_TRACE(testing_support::described(m, r.rate));
    const Take take = mixed_side(m, r.rate);
    const AlbumAnalysis a = analysed_at(take, r.rate);
    ASSERT_EQ(a.sides.size(), 1u);
    expect_kept(take, a);
    if (r.right_start) expect_right_start(take[0], a.sides[0]);
  }
}

// Warped sides (2.8 to 6 dB either side at 1.2 to 2 Hz) whose edges lie at their music. Soft
// notes 4.6 to 5.3 dB over the groove open two: the first note's attack is not sure, yet it holds
// or dies away after it as a note does, where the sure notes tell an opening a fifth of a second
// into the music. Music at its own level opens the third, the swell's climb into it kept from a
// fifth of a second before its first window at that level. A swish 9.5 dB over the groove once a
// turn of a fast warp follows the fourth's end, too low for the run-out's own bar (which the swish
// lifts): the last second holding over the side's groove is the music's own, and the end after its
// fall is right. Each edge lies at its music, unflagged. On two more, soft notes 7 to 9 dB over a
// slow warp's groove open the side after the swell's climb out of a trough a quarter second and
// more before them, which steps up as an attack does and runs on under the crests: the start kept
// there is flagged.
TEST(AnalyzeWarp, AWarpedSidesRightEdgesCarryNoFlag) {
  struct Row {
    MixedSide m;
    std::uint32_t rate;
    bool right;  // both edges lie at the music: no flag
  };
  const Row rows[] = {
      {{.hiss = -53.3574381, .warp = 4.88466445, .hz = 1.24136911, .every = 0.925869981,
        .hum = true, .seed = 21819, .at = 2.56405709, .drop_db = 2.02901735, .fades = true},
       16000, true},
      {{.hiss = -58.6917633, .warp = 2.79553718, .hz = 1.3874848, .above = 5.27964123,
        .every = 1.42808195, .seed = 11318, .at = 2.62470703, .drop_db = 2.20240881,
        .turn_secs = 60.0 / 45},
       8000, true},
      {{.hiss = -58.3653549, .warp = 6.01754799, .hz = 1.8321808, .above = 4.58932992,
        .every = 0.958713098, .louder = 5.50125693, .lift = true, .seed = 26254,
        .at = 4.11239399, .drop_db = -3.11699447},
       16000, true},
      {{.hiss = -60.8726372, .warp = 3.40852661, .hz = 1.95444113, .above = 9.96386233,
        .every = 1.17827209, .swish = 9.4830535, .seed = 65415, .at = 2.10430998,
        .drop_db = 3.24120793},
       8000, true},
      {{.hiss = -61.0003283, .warp = 4.85949781, .hz = 0.806704838, .above = 7.26797804,
        .every = 0.701927583, .louder = 5.88972721, .lift = true, .seed = 17497,
        .at = 3.88359491, .drop_db = 2.4958197},
       8000, false},
      {{.hiss = -57.8609583, .warp = 5.19035814, .hz = 0.648124596, .above = 8.87972688,
        .every = 0.877669876, .louder = 1.72156167, .swish = 9.23005586, .seed = 29970,
        .at = 3.19589965, .drop_db = -2.00511581, .fades = true},
       8000, false},
  };
  for (const Row& r : rows) {
    const MixedSide& m = r.m;
    SCOPED_TRACE(testing_support::described(m, r.rate));
    const Take take = mixed_side(m, r.rate);
    const AlbumAnalysis a = analysed_at(take, r.rate);
    ASSERT_EQ(a.sides.size(), 1u);
    const SideReport& s = a.sides[0];
    expect_kept(take, a);
    if (!r.right) {
      EXPECT_TRUE(s.start_doubtful || s.start_moved) << "the side starts "
                                                     << take[0].music_start() - s.start
                                                     << " s before its music, unflagged";
      continue;
    }
    expect_right_start(take[0], s);
    expect_right_end(take[0], s);
  }
}

// Sides on slow warps (3.3 to 6.2 dB either side at 0.34 to 0.4 Hz), the last track fading to 3
// dB over the run-out. On the first, a needle drop 14 dB softer than usual opens a groove whose
// swell takes about three seconds a turn: the 2.5 s gap before the second track holds less than
// one, and its swell is no sign of where the track opens. On the second, a swish 9.3 dB over the
// groove once a turn of a 45 rpm side follows the fade: its bursts are the run-out's, not the
// fade's crest. Each cut lies at its track's audible start, unflagged, or is flagged; the end lies
// within its bound of the music or is flagged; no music is left out.
TEST(AnalyzeWarp, ASlowWarpsCutsAndEndLieAtTheMusicOrAreFlagged) {
  struct Row {
    MixedSide m;
    std::uint32_t rate;
  };
  const Row rows[] = {
      {{.hiss = -44.02454133605703, .warp = 6.206532309858153, .hz = 0.33512323414219886,
        .above = 7.842218450493613, .every = 1.2614178582287474, .lift = true, .seed = 51803,
        .at = 4.1288395456894875, .drop_db = -13.803934452854593, .fades = true},
       16000},
      {{.hiss = -57.38352872985237, .warp = 3.3225694434417425, .hz = 0.4024726436324348,
        .above = 11.782640020261784, .every = 1.3846077785609898, .swish = 9.349259609480645,
        .seed = 54052, .at = 4.036289954054663, .drop_db = -6.930649557966967,
        .turn_secs = 60.0 / 45, .fades = true},
       8000},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing_support::described(r.m, r.rate));
    const Take take = mixed_side(r.m, r.rate);
    const AlbumAnalysis a = analysed_at(take, r.rate);
    ASSERT_EQ(a.sides.size(), 1u);
    expect_kept(take, a);
    testing_support::expect_cuts_at_music_or_flagged(take, a, kInItsWindow, true);
  }
}

}  // namespace
}  // namespace core::analyze
