// The edges of record sides that a turntable, a quiet pressing, mains hum or a warped record
// make hard to hear: each side keeps all its music, from where it becomes audible to where it has
// died away, and none of the run-out groove, the arm lifting off, the hands on the arm or the
// needle drop; what stays in doubt is flagged, and nothing else is.
#include <algorithm>
#include <cmath>
#include <optional>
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
using testing_support::Handling;

// Low rate and mono keep the sides cheap; the envelope is the same as at 44.1 kHz for this
// music-like noise.
constexpr std::uint32_t kRate = 8000;

using testing_support::expect_kept;
using testing_support::kEarliest;
using testing_support::kLatestEnd;
using testing_support::kRounding;
using testing_support::Placed;
using testing_support::release_of;
using testing_support::Take;

AlbumAnalysis analysed(const Take& take, bool lengths = true) {
  return testing_support::analysed_take(take, kRate, release_of(take, lengths));
}

// Every side starts where its music becomes audible (after its needle drop), ends where it has
// died away, has its cuts where the next track becomes audible, and nothing is flagged or warned
// of.
void expect_right(const Take& take, const AlbumAnalysis& a) {
  ASSERT_EQ(a.sides.size(), take.size());
  for (std::size_t k = 0; k < take.size(); ++k) {
    const Placed& p = take[k];
    const SideReport& side = a.sides[k];
    SCOPED_TRACE("side " + side.name);
    EXPECT_LE(side.start, p.music_start() + kRounding) << "the side starts inside its music";
    EXPECT_GE(side.start, p.music_start() - kEarliest) << "the side starts before its music";
    if (const auto drop = p.side.needle_drop_end()) {
      EXPECT_GT(side.start, p.at + *drop);
    }
    EXPECT_GE(side.end, p.music_end() - kRounding) << "the side ends inside its music";
    EXPECT_LE(side.end, p.music_end() + kLatestEnd) << "the side holds the run-out";
    const auto opens = p.openers();
    ASSERT_EQ(side.cuts.size(), opens.size() - 1);
    for (std::size_t i = 1; i < opens.size(); ++i) {
      const double audible = p.audible_start(opens[i]);
      EXPECT_LE(side.cuts[i - 1].at, audible + kRounding) << "cut " << i << " lies inside the track";
      EXPECT_GE(side.cuts[i - 1].at, audible - kEarliest) << "cut " << i << " lies too early";
    }
    EXPECT_FALSE(side.start_moved);
    EXPECT_FALSE(side.start_doubtful);
    EXPECT_FALSE(side.end_doubtful);
    EXPECT_FALSE(side.hidden);
    for (const auto& t : side.tracks) EXPECT_FALSE(t.flagged) << t.position;
  }
  for (const auto& w : a.warnings) ADD_FAILURE() << "warning: " << w;
}

double noise_of(const GrooveNoise& noise) { return GrooveSide(kRate, 1, 1, noise, {}, 1).noise_db(); }

// ---- The end of a side ---------------------------------------------------------------------

// A soft final chord 2.5 s after the last track's music, 16 dB under the music and 17 dB over
// the groove noise, dying away into it: with the run-out going on to the end of the recording,
// with the arm lifting off after it, and with the recording stopped before the lift. It is the
// last track's end: listed with it, kept, and not in doubt.
TEST(AnalyzeEdges, ASoftFinalChordIsMusic) {
  struct Variant {
    const char* name;
    double secs;
    std::optional<double> lift;
  };
  const Variant variants[] = {{"run-out to the end", 90, std::nullopt},
                              {"arm lift after the run-out", 90, 84},
                              {"recording stopped before the lift", 80.5, std::nullopt}};
  for (const Variant& v : variants) {
    for (std::uint64_t seed = 1; seed <= 2; ++seed) {
      SCOPED_TRACE(fmt::format("{}, seed {}", v.name, seed));
      GrooveNoise noise;
      noise.needle_drop = 0.4;
      noise.run_out_from = 77;
      noise.arm_lift = v.lift;
      const double floor = noise_of(noise);
      const GrooveTrack first{.start = 3, .end = 40, .level_db = -17};
      const GrooveTrack second{.start = 42, .end = 70, .level_db = -16};
      const GrooveTrack chord{.start = 72.5, .end = 76.5, .level_db = floor + 17, .decay_db_per_sec = 5};
      Take take{{GrooveSide(kRate, 1, v.secs, noise, {first, second, chord}, seed), 0, {0, 1}}};
      expect_right(take, analysed(take));
    }
  }
}

// A last track of 4 s, 13 dB under the music, 2 s after the one before: the release lists it, so
// the side keeps it whole, without doubt, whether the recording ends in the run-out or the arm
// lifts off after it. Without lengths in the release nothing tells it from a noise in the run-out
// but its shape: it stays, and the side's end is flagged.
TEST(AnalyzeEdges, AQuietLastTrackTheReleaseListsStays) {
  for (const bool lift : {false, true}) {
    for (std::uint64_t seed = 1; seed <= 2; ++seed) {
      SCOPED_TRACE(fmt::format("{}, seed {}", lift ? "arm lift" : "run-out to the end", seed));
      GrooveNoise noise;
      noise.needle_drop = 0.4;
      noise.run_out_from = 77;
      if (lift) noise.arm_lift = 84;
      const GrooveTrack first{.start = 3, .end = 35, .level_db = -17};
      const GrooveTrack second{.start = 37, .end = 70, .level_db = -16};
      const GrooveTrack last{.start = 72, .end = 76, .level_db = -29};
      Take take{{GrooveSide(kRate, 1, 90, noise, {first, second, last}, seed), 0, {}}};
      expect_right(take, analysed(take));

      const AlbumAnalysis unlisted = analysed(take, false);
      ASSERT_EQ(unlisted.sides.size(), 1u);
      const SideReport& side = unlisted.sides[0];
      EXPECT_GE(side.end, take[0].music_end() - kRounding) << "the quiet last track is left out";
      EXPECT_LE(side.end, take[0].music_end() + kLatestEnd);
      EXPECT_TRUE(side.end_doubtful);
      EXPECT_TRUE(side.tracks.back().flagged);
      EXPECT_FALSE(side.start_doubtful);
      EXPECT_NE(std::find(unlisted.warnings.begin(), unlisted.warnings.end(),
                          fmt::format("side A: the quiet sound at the end, up to {}, may be run-out "
                                      "groove; check it",
                                      fmt_secs(side.end))),
                unlisted.warnings.end());
    }
  }
}

// A last sound 2.5 s after the music, one second of it as loud as the music and a quiet tail
// after it: music, kept without doubt, with the run-out and the arm lift after it left out.
TEST(AnalyzeEdges, ALastSoundWithASecondAtTheMusicsLevelStays) {
  for (std::uint64_t seed = 1; seed <= 2; ++seed) {
    SCOPED_TRACE(fmt::format("seed {}", seed));
    GrooveNoise noise;
    noise.needle_drop = 0.4;
    noise.run_out_from = 77;
    noise.arm_lift = 84;
    const GrooveTrack first{.start = 3, .end = 40, .level_db = -17};
    const GrooveTrack second{.start = 42, .end = 70, .level_db = -16};
    const GrooveTrack coda{.start = 72.5, .end = 76.5, .level_db = -17, .dip_at = 1, .dip_secs = 3,
                           .dip_db = -35};
    Take take{{GrooveSide(kRate, 1, 90, noise, {first, second, coda}, seed), 0, {0, 1}}};
    expect_right(take, analysed(take));
  }
}

// A quiet record (music near -30 dBFS, groove noise near -70) whose arm lifts off after 9 s of
// run-out: the lift's rustle (-36 dBFS) is as loud as the music's quiet passages, but it is a
// thump and a rustle after which the groove noise stops. It is left out, and not reported as
// hidden audio.
TEST(AnalyzeEdges, AnArmLiftOnAQuietRecordIsLeftOut) {
  for (std::uint64_t seed = 1; seed <= 2; ++seed) {
    SCOPED_TRACE(fmt::format("seed {}", seed));
    GrooveNoise noise = testing_support::pressing_noise(-70);
    noise.needle_drop = 0.4;
    noise.run_out_from = 60;
    noise.arm_lift = 69;
    const GrooveTrack first{.start = 3, .end = 30, .level_db = -30};
    const GrooveTrack second{.start = 32, .end = 60, .level_db = -29, .fade_db_per_sec = 6,
                             .fade_to_db = -90};
    Take take{{GrooveSide(kRate, 1, 80, noise, {first, second}, seed), 0, {}}};
    expect_right(take, analysed(take));
  }
}

// ---- The start of a side -------------------------------------------------------------------

// Side A of a take, two tracks, its run-out `run_out` seconds long, then the arm lifting off.
GrooveSide side_a(double run_out, std::uint64_t seed, GrooveNoise noise = {}) {
  noise.needle_drop = 0.4;
  noise.run_out_from = 60;
  noise.arm_lift = 60 + run_out;
  return GrooveSide(kRate, 1, 60 + run_out + 1.8, noise,
                    {{.start = 3, .end = 30, .level_db = -17}, {.start = 32, .end = 60, .level_db = -16}},
                    seed);
}

// Side B: `flip` seconds of the preamp alone (hands on the arm in it), the needle drop, 2.5 s of
// lead-in groove, two tracks and the run-out.
GrooveSide side_b(double flip, std::vector<Handling> handling, std::uint64_t seed,
                  GrooveNoise noise = {}) {
  noise.needle_drop = flip;
  noise.stretches = {{0, flip, -90}};
  noise.handling = std::move(handling);
  noise.run_out_from = flip + 58;
  return GrooveSide(kRate, 1, flip + 62, noise,
                    {{.start = flip + 2.5, .end = flip + 30, .level_db = -17},
                     {.start = flip + 32, .end = flip + 58, .level_db = -16}},
                    seed);
}

// Two sides in one take: side A's run-out, its arm lift and the flip, with hands on the arm
// before side B's needle drop, belong to neither side. Side B starts at its music, whether the
// break between the sides leaves side A's lift in side B's stretch (a long run-out, a short flip)
// or the hands on the arm (a long flip), whether they bump the arm alone or just before the
// needle drops.
TEST(AnalyzeEdges, SideBOfATakeStartsAtItsMusic) {
  struct Variant {
    const char* name;
    double run_out, flip;
    std::vector<Handling> handling;
  };
  const Variant variants[] = {
      {"A's lift in B's stretch", 12, 3, {{1.2, 0.6, -40}}},
      {"hands on the arm in a long flip", 3, 20, {{12, 1.5, -30}}},
      {"hands on the arm as the needle drops", 3, 20, {{19.4, 0.6, -40}}},
  };
  for (const Variant& v : variants) {
    for (std::uint64_t seed = 1; seed <= 2; ++seed) {
      SCOPED_TRACE(fmt::format("{}, seed {}", v.name, seed));
      GrooveSide a = side_a(v.run_out, seed);
      const double b_at = a.secs();
      Take take{{std::move(a), 0, {}}, {side_b(v.flip, v.handling, seed + 10), b_at, {}}};
      expect_right(take, analysed(take));
    }
  }
}

// Side B as above, its first track opening with 5 s of soft notes struck every 1.3 s or with a
// steady intro (swinging 0.5 dB and climbing 3 dB), 6 dB over the groove; the preamp alone
// sounds at `preamp_db` before the needle drop.
GrooveSide side_b_opening(double flip, std::vector<Handling> handling, bool notes, std::uint64_t seed,
                          GrooveNoise noise, double preamp_db = -90) {
  const double over = noise_of(noise) + 6;
  noise.needle_drop = flip;
  noise.stretches = {{0, flip, preamp_db}};
  noise.handling = std::move(handling);
  noise.run_out_from = flip + 58;
  GrooveTrack first{.start = flip + 2.5, .end = flip + 30, .level_db = -17, .intro_secs = 5,
                    .intro_db = over};
  if (notes) {
    first.pluck_every = 1.3;
    first.pluck_decay_db_per_sec = 9 / (0.55 * 1.3);
  } else {
    first.intro_swing_db = 0.5;
    first.intro_rise_db = 3;
  }
  return GrooveSide(kRate, 1, flip + 62, noise,
                    {first, {.start = flip + 32, .end = flip + 58, .level_db = -16}}, seed);
}

// Side A ending in a short run-out (3 s) before its arm lifts off, a flip of 1 to 6 s, and side B
// opening faintly over its groove: the gap search takes side B's lead-in and faint opening for one
// quiet stretch, longer than the run-out or the flip. The take is divided where the record is
// turned, not in the middle of that stretch, so side B starts at its opening, not a second or
// more into it, and side A still ends at its music; all unflagged.
TEST(AnalyzeEdges, SideBsFaintOpeningAfterAShortFlipStartsTheSide) {
  struct Case {
    double hiss, flip;
    bool hands, notes;
    std::uint64_t seed;
  };
  const Case cases[] = {
      {-49, 3, false, true, 1}, {-49, 3, true, false, 2},  {-49, 2, false, false, 1},
      {-44, 1, false, true, 2}, {-44, 4, true, false, 1},  {-55, 2, true, false, 2},
      {-55, 6, false, true, 1}, {-55, 5, true, true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("hiss {} dB, a {} s flip{}, {}, seed {}", c.hiss, c.flip,
                             c.hands ? " with hands on the arm" : "",
                             c.notes ? "soft notes" : "a steady intro", c.seed));
    const GrooveNoise noise = testing_support::pressing_noise(c.hiss);
    GrooveSide a = side_a(3, c.seed, noise);
    const double b_at = a.secs();
    std::vector<Handling> hands;
    if (c.hands) hands = {{0.4 * c.flip, 0.6, -40}};
    Take take{{std::move(a), 0, {}},
              {side_b_opening(c.flip, std::move(hands), c.notes, c.seed + 10, noise), b_at, {}}};
    expect_right(take, analysed(take));
  }
}

// The same take with the preamp between the sides hissing as loud as the groove (a quiet
// pressing on a noisy preamp): where the record was turned no longer shows, and the take may be
// divided inside side B's faint opening. Side B then starts at its music, or its start is flagged;
// side A still ends at its music.
TEST(AnalyzeEdges, SideBsFaintOpeningAfterAFlipAsLoudAsTheGrooveIsKeptOrFlagged) {
  struct Case {
    double hiss, flip;
    bool notes;
    std::uint64_t seed;
  };
  const Case cases[] = {{-49, 3, true, 1}, {-55, 2, false, 2}, {-44, 5, true, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("hiss {} dB, a {} s flip, {}, seed {}", c.hiss, c.flip,
                             c.notes ? "soft notes" : "a steady intro", c.seed));
    const GrooveNoise noise = testing_support::pressing_noise(c.hiss);
    GrooveSide a = side_a(3, c.seed, noise);
    const double b_at = a.secs();
    Take take{{std::move(a), 0, {}},
              {side_b_opening(c.flip, {}, c.notes, c.seed + 10, noise, noise_of(noise)), b_at, {}}};
    const AlbumAnalysis result = analysed(take);
    ASSERT_EQ(result.sides.size(), 2u);
    EXPECT_GE(result.sides[0].end, take[0].music_end() - kRounding) << "side A ends inside its music";
    const SideReport& b = result.sides[1];
    if (b.start > take[1].music_start() + kRounding) {
      EXPECT_TRUE(b.start_doubtful) << "side B starts " << b.start - take[1].music_start()
                                    << " s into its music, unflagged";
    }
  }
}

// A bump on the arm in side B's lead-in, with the groove sounding on either side of it: it may
// be the turntable's, it may be the music's. The side starts at it, and the start is flagged.
TEST(AnalyzeEdges, ADoubtfulStartIsKeptAndFlagged) {
  for (std::uint64_t seed = 1; seed <= 2; ++seed) {
    SCOPED_TRACE(fmt::format("seed {}", seed));
    GrooveNoise noise;
    noise.needle_drop = 0.4;
    noise.handling = {{2, 1.2, -35}};
    noise.run_out_from = 60;
    Take take{{GrooveSide(kRate, 1, 64, noise,
                          {{.start = 6, .end = 30, .level_db = -17}, {.start = 32, .end = 60, .level_db = -16}},
                          seed),
               0,
               {}}};
    const AlbumAnalysis a = analysed(take);
    ASSERT_EQ(a.sides.size(), 1u);
    const SideReport& side = a.sides[0];
    EXPECT_LE(side.start, 2.0 + kRounding);
    EXPECT_GE(side.start, 2.0 - kEarliest);
    EXPECT_TRUE(side.start_doubtful);
    EXPECT_FALSE(side.start_moved);
    EXPECT_TRUE(side.tracks.front().flagged);
    EXPECT_FALSE(side.end_doubtful);
    EXPECT_NE(std::find(a.warnings.begin(), a.warnings.end(),
                        fmt::format("side A: the sound at the start, {}, may be the turntable's; "
                                    "check it",
                                    fmt_secs(side.start))),
              a.warnings.end());
  }
}

// ---- Hum and warp --------------------------------------------------------------------------

// Two sides of three tracks (a fade, a step, a fade into the run-out) in one take, each with its
// needle drop, run-out and arm lift, over `noise`.
Take three_track_take(GrooveNoise noise, std::uint64_t seed) {
  const double floor = noise_of(noise);
  GrooveNoise a_noise = noise;
  a_noise.needle_drop = 0.4;
  a_noise.run_out_from = 80;
  a_noise.arm_lift = 88;
  GrooveSide a(kRate, 1, 92, a_noise,
               {{.start = 3, .end = 30, .level_db = -17},
                {.start = 32, .end = 55, .level_db = -19, .fade_db_per_sec = 8, .fade_to_db = floor - 5},
                {.start = 57, .end = 80, .level_db = -16}},
               seed);
  GrooveNoise b_noise = noise;
  b_noise.needle_drop = 5;
  b_noise.stretches = {{0, 5, -90}};
  b_noise.run_out_from = 85;
  b_noise.arm_lift = 94;
  GrooveSide b(kRate, 1, 98, b_noise,
               {{.start = 8, .end = 35, .level_db = -18, .fade_db_per_sec = 10, .fade_to_db = floor - 5},
                {.start = 37, .end = 60, .level_db = -16, .fade_db_per_sec = 8, .fade_to_db = floor - 5},
                {.start = 62, .end = 85, .level_db = -17, .fade_db_per_sec = 6, .fade_to_db = floor - 5}},
               seed + 10);
  const double b_at = a.secs();
  return Take{{std::move(a), 0, {}}, {std::move(b), b_at, {}}};
}

// Mains hum at -66 dBFS (50 or 60 Hz and four harmonics) under a take of quiet pressings whose
// groove noise lies 4 to 10 dB under it: the hum fills no gap and moves no edge or cut.
TEST(AnalyzeEdges, MainsHumMovesNoEdgeAndFillsNoGap) {
  for (const double hiss : {-70.0, -76.0}) {
    for (const double hz : {50.0, 60.0}) {
      SCOPED_TRACE(fmt::format("groove hiss at {} dB, {} Hz hum", hiss, hz));
      GrooveNoise noise = testing_support::pressing_noise(hiss);
      noise.hum_db = -66;
      noise.hum_hz = hz;
      Take take = three_track_take(noise, hz == 50 ? 1 : 2);
      expect_right(take, analysed(take));
    }
  }
}

// A second pressing: louder surface noise (-42 dB) with more and louder crackle, on a warped
// record whose level swells and ebbs 2.5 dB either side once every two seconds. The lead-in is
// not taken for music and no cut moves into a fade.
TEST(AnalyzeEdges, AWarpedRecordsSwellMovesNoEdgeOrCut) {
  for (std::uint64_t seed = 1; seed <= 3; ++seed) {
    SCOPED_TRACE(fmt::format("seed {}", seed));
    GrooveNoise noise = testing_support::pressing_noise(-42);
    noise.crackles_per_sec = 8;
    noise.warp_db = 2.5;
    Take take = three_track_take(noise, seed);
    expect_right(take, analysed(take));
  }
}


// ---- Music at the edges that only the groove noise tells from silence --------------------------

// The analysis of one side whose last track is listed `off` seconds longer (negative: shorter)
// than it lasts.
AlbumAnalysis analysed_listing_off(const Take& take, double off) {
  release::Release rel = release_of(take);
  rel.tracks.back().duration = static_cast<std::uint64_t>(
      std::llround(static_cast<double>(*rel.tracks.back().duration) + off));
  return testing_support::analysed_take(take, kRate, rel);
}

// A quiet last track of 64 s, 24 dB under the rest of the side, with a pause of 3 s inside it and
// an ending that fades to `ending` dB over the groove noise: kept whole from its start to its
// end, however its length is listed. A listing far shorter than what is heard flags the last
// track.
TEST(AnalyzeEdges, AQuietLastTrackIsKeptWhole) {
  struct Variant {
    double ending;
    bool pause;
    std::vector<double> offs;
  };
  const Variant variants[] = {{7, true, {0, 5, -5, 20, -20}},
                              {3, true, {0, 20, -20}},
                              {5, false, {0, -20}}};
  for (const Variant& v : variants) {
    GrooveNoise noise;
    noise.needle_drop = 0.4;
    noise.run_out_from = 185;
    noise.arm_lift = 195;
    const double floor = noise_of(noise);
    const GrooveTrack first{.start = 3, .end = 60, .level_db = -16};
    const GrooveTrack second{.start = 62, .end = 119, .level_db = -16};
    const GrooveTrack last{.start = 121, .end = 185, .level_db = -40, .fade_db_per_sec = 1,
                           .fade_to_db = floor + v.ending, .dip_at = 20, .dip_secs = v.pause ? 3.0 : 0.0,
                           .dip_db = -100};
    const Take take{{GrooveSide(kRate, 1, 198, noise, {first, second, last}, 3), 0, {}}};
    for (const double off : v.offs) {
      SCOPED_TRACE(fmt::format("ending {} dB over the groove, {}, listed {:+} s", v.ending,
                               v.pause ? "a pause inside" : "no pause", off));
      const AlbumAnalysis a = analysed_listing_off(take, off);
      expect_kept(take, a);
      ASSERT_EQ(a.sides.size(), 1u);
      if (off <= -20) {
        // The side keeps what the listing leaves out, and asks.
        EXPECT_TRUE(a.sides[0].tracks.back().flagged) << "a listing far too short is not told";
        if (!v.pause) {
          EXPECT_TRUE(a.sides[0].end_doubtful);
        }
      }
      for (const auto& w : a.warnings) EXPECT_EQ(w.find("probably run-out groove"), std::string::npos) << w;
    }
  }
}

// A loud last track of 5.4 s after a gap of 3 s or 4.5 s (long enough to end the listed music
// before a hidden track), listed as the side's third: it is that track, with the arm lifting off
// after it or the recording stopped before the lift.
TEST(AnalyzeEdges, AShortLoudLastTrackAfterAGapIsThatTrack) {
  for (const double gap : {3.0, 4.5}) {
    for (const bool lift : {true, false}) {
      SCOPED_TRACE(fmt::format("a gap of {} s, {}", gap, lift ? "arm lift" : "no lift"));
      const double from = 74 + gap, to = from + 5.4;
      GrooveNoise noise;
      noise.needle_drop = 0.4;
      noise.run_out_from = to;
      if (lift) noise.arm_lift = to + 15;
      const GrooveTrack first{.start = 3, .end = 35, .level_db = -17};
      const GrooveTrack second{.start = 37, .end = 74, .level_db = -16};
      const GrooveTrack jingle{.start = from, .end = to, .level_db = -15};
      const Take take{{GrooveSide(kRate, 1, lift ? to + 18 : to + 3.5, noise, {first, second, jingle}, 5), 0, {}}};
      expect_right(take, analysed(take));
    }
  }
}

// A soft chord dying away `over` dB over the groove noise 2.5 s after the last track's music,
// part of that track, with nothing after it but the end of the recording, or the run-out and the
// arm lift: kept, the end flagged when it cannot be told from the groove.
TEST(AnalyzeEdges, ASoftChordJustOverTheGrooveIsKept) {
  for (const double over : {11.0, 5.0}) {
    for (const bool lift : {false, true}) {
      SCOPED_TRACE(fmt::format("{} dB over the groove, {}", over, lift ? "arm lift" : "recording ends"));
      GrooveNoise noise;
      noise.needle_drop = 0.4;
      noise.run_out_from = 77;
      if (lift) noise.arm_lift = 84;
      const double floor = noise_of(noise);
      const GrooveTrack first{.start = 3, .end = 40, .level_db = -17};
      const GrooveTrack second{.start = 42, .end = 70, .level_db = -16};
      const GrooveTrack chord{.start = 72.5, .end = 76.5, .level_db = floor + over,
                              .decay_db_per_sec = over / 3.5};
      const Take take{{GrooveSide(kRate, 1, lift ? 88 : 77.5, noise, {first, second, chord}, 7), 0, {0, 1}}};
      expect_kept(take, analysed(take));
    }
  }
}

// A first track opening pianissimo for 8 s, `above` dB over the groove noise and steady, then
// rising to its body: the side starts where it becomes audible, or earlier with its start
// flagged, and never inside it.
TEST(AnalyzeEdges, APianissimoOpeningIsKept) {
  for (const double above : {5.0, 7.0}) {
    SCOPED_TRACE(fmt::format("{} dB over the groove", above));
    Take take{{testing_support::faint_intro_side(above, 8, 0.5, kRate, 1, 11), 0, {}}};
    expect_kept(take, analysed(take));
  }
}

// A loud side (its body at -14 dB) whose first track opens with soft notes `above` dB over the
// groove noise, one every `every` seconds, each dying away into the groove before the next, for
// `secs` seconds before the body: far under the side's typical level, yet heard over its groove.
// The needle drops `lead_in` seconds of groove before the notes.
Take plucked_opening(GrooveNoise noise, double above, double secs, double lead_in, double every,
                     std::uint64_t seed) {
  noise.needle_drop = 0.3;
  const double start = 0.3 + 0.5 + lead_in, body_end = start + secs + 20;
  noise.run_out_from = body_end + 16;
  const double floor = noise_of(noise);
  const GrooveTrack first{.start = start, .end = body_end, .level_db = -14, .intro_secs = secs,
                          .intro_db = floor + above, .pluck_every = every,
                          .pluck_decay_db_per_sec = (above + 3) / (0.55 * every)};
  const GrooveTrack second{.start = body_end + 2, .end = body_end + 14, .level_db = -13};
  return Take{{GrooveSide(kRate, 1, body_end + 18, noise, {first, second}, seed), 0, {}}};
}

Take plucked_opening(double above, double secs, double lead_in, double every, std::uint64_t seed) {
  return plucked_opening(GrooveNoise{}, above, secs, lead_in, every, seed);
}

// Openings of soft notes 5 to 10 dB over the groove, 3 to 15 s long: the side starts where the
// first note becomes audible, or earlier with its start flagged, and never inside them.
TEST(AnalyzeEdges, APianissimoOpeningOfSoftNotesIsKept) {
  for (const double above : {5.0, 7.0, 10.0}) {
    for (const double secs : {3.0, 8.0, 15.0}) {
      for (std::uint64_t seed = 1; seed <= 2; ++seed) {
        SCOPED_TRACE(fmt::format("{} dB over the groove for {} s, seed {}", above, secs, seed));
        const Take take = plucked_opening(above, secs, 2.0, 1.6, seed);
        expect_kept(take, analysed(take));
      }
    }
  }
}

// Openings of sparse soft notes only 3 or 4 dB over the groove, 3 s long, each note dying into the
// groove before the next: heard from the first note's attack, which stands over the groove for a
// tenth of a second or more. The side starts at that attack, or earlier with its start flagged,
// and never inside the notes.
TEST(AnalyzeEdges, AnOpeningOfSoftNotesJustOverTheGrooveIsKept) {
  for (const double above : {3.0, 4.0}) {
    for (const double every : {0.8, 1.2}) {
      for (const std::uint64_t seed : {2, 10}) {
        SCOPED_TRACE(fmt::format("{} dB over the groove, a note every {} s, seed {}", above, every, seed));
        const Take take = plucked_opening(above, 3.0, 2.0, every, seed);
        expect_kept(take, analysed(take));
      }
    }
  }
}

// Short openings of soft notes only 3 or 4 dB over the groove, 2 s long, struck every 0.55 or
// 0.7 s: each note stands over the groove for a few tenths of a second and sinks back towards it
// before the next, too briefly to move a quarter second's median as played music does. They are
// the track's opening, no groove: the side starts at the first note's attack, in no doubt.
TEST(AnalyzeEdges, AShortOpeningOfSoftNotesStruckCloseTogetherIsKept) {
  for (const double above : {3.0, 4.0}) {
    for (const double every : {0.55, 0.7}) {
      for (const std::uint64_t seed : {1, 3}) {
        SCOPED_TRACE(fmt::format("{} dB over the groove, a note every {} s, seed {}", above, every, seed));
        const Take take = plucked_opening(above, 2.0, 2.0, every, seed);
        expect_right(take, analysed(take));
      }
    }
  }
}

// Openings of soft notes 3 to 5 dB over the groove only 1 to 2 s long, struck 0.3 to 0.5 s apart,
// over surfaces from -58 to -44 dB: each note stands over the groove for a tenth of a second or
// so and sinks back into it, and no quarter second's median need stand over the groove at all.
// They are the track's opening, told by the notes' attacks: the side starts at the first note,
// in no doubt.
TEST(AnalyzeEdges, ABriefOrCloselyStruckOpeningOfSoftNotesIsKept) {
  struct Case {
    double hiss;  // 0: the default pressing's
    double above, secs, every, lead_in;
    std::uint64_t seed;
  };
  const Case cases[] = {
      {0, 3, 1, 0.3, 1, 1},     {-44, 3, 1, 0.4, 1, 4},   {-49, 3, 1, 0.5, 3, 6},
      {-58, 3, 1.5, 0.3, 2, 2}, {-44, 3, 1.5, 0.4, 2, 1}, {-49, 3, 2, 0.3, 1, 2},
      {-58, 3, 2, 0.4, 2, 6},   {0, 3, 2, 0.5, 2, 6},     {-44, 4, 1, 0.3, 1, 1},
      {-58, 4, 1, 0.4, 3, 6},   {-49, 4, 1.5, 0.4, 2, 8}, {-58, 5, 1, 0.3, 1, 1},
      {0, 5, 1, 0.5, 3, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("hiss {} dB, {} dB over the groove for {} s, a note every {} s, {} s "
                             "of lead-in, seed {}",
                             c.hiss, c.above, c.secs, c.every, c.lead_in, c.seed));
    const GrooveNoise noise = c.hiss == 0 ? GrooveNoise{} : testing_support::pressing_noise(c.hiss);
    const Take take = plucked_opening(noise, c.above, c.secs, c.lead_in, c.every, c.seed);
    expect_right(take, analysed(take));
  }
}

// A loud side (its body at -12 dB) whose first track opens pianissimo for 8 s, `above` dB over
// the groove noise, steady or swelling by `swing` dB, then pauses `pause` seconds in the groove
// before it rises: the opening is a sound of its own, far under the side's typical level yet
// standing over its groove. It stays, and none of it is taken for lead-in groove. After a pause
// of a breath (a second or less) it runs on into the music: the side starts at it, in no doubt.
// After a longer one it may be heard apart from the music, and the start may be flagged.
TEST(AnalyzeEdges, APianissimoOpeningBeforeAPauseIsKept) {
  for (const double above : {5.0, 7.0}) {
    for (const double pause : {0.3, 0.6, 1.0, 1.5, 2.0, 3.0}) {
      for (const double swing : {0.5, 2.0}) {
        for (std::uint64_t seed = 1; seed <= 2; ++seed) {
          SCOPED_TRACE(fmt::format("{} dB over the groove, {} s pause, {} dB swing, seed {}", above,
                                   pause, swing, seed));
          GrooveNoise noise;
          noise.needle_drop = 0.3;
          const double start = 2.8, secs = 8, body_end = start + secs + 20;
          noise.run_out_from = body_end + 16;
          const double floor = noise_of(noise);
          const GrooveTrack first{.start = start, .end = body_end, .level_db = -12,
                                  .intro_secs = secs, .intro_db = floor + above,
                                  .intro_swing_db = swing, .intro_swing_secs = 3,
                                  .dip_at = secs - pause, .dip_secs = pause, .dip_db = -120};
          const GrooveTrack second{.start = body_end + 2, .end = body_end + 14, .level_db = -13};
          const Take take{{GrooveSide(kRate, 1, body_end + 18, noise, {first, second}, seed), 0, {}}};
          const AlbumAnalysis a = analysed(take);
          expect_kept(take, a);
          ASSERT_EQ(a.sides.size(), 1u);
          EXPECT_FALSE(a.sides[0].start_moved);
          if (pause <= 1.0) {
            EXPECT_GE(a.sides[0].start, take[0].music_start() - kEarliest);
            EXPECT_FALSE(a.sides[0].start_doubtful);
          }
        }
      }
    }
  }
}

// A first track opening with a faint intro `above` dB over the groove noise (swelling 2 dB either
// side and climbing 3 dB over 4 s) `gap` seconds after the needle drop's end: the drop rings out
// over the groove for a quarter second, and a running median reaching back over both the drop and
// the intro would put the start in the groove between them, and so would one reaching further
// ahead over the intro than back over the short lead-in after the ring-out; the intro heard back
// into the ring-out would put it inside the ring-out. A 10 dB intro, partly over the quiet threshold, is partly
// taken for a sound run of groove noise, which leaves its start to the intro's own walk back. The
// side starts where the intro becomes audible, unflagged.
TEST(AnalyzeEdges, AFaintIntroSoonAfterTheNeedleDropStartsTheSide) {
  for (const double gap : {0.3, 0.45, 0.5, 0.6, 0.65}) {
    for (const double above : {5.0, 8.0, 10.0}) {
      for (const std::uint64_t seed : {2, 3}) {
        SCOPED_TRACE(fmt::format("{} s after the drop, {} dB over the groove, seed {}", gap, above, seed));
        GrooveNoise noise;
        noise.needle_drop = 0.3;
        const double start = 0.3 + 0.45 + gap;
        noise.run_out_from = start + 40;
        const double floor = noise_of(noise);
        const GrooveTrack first{.start = start, .end = start + 20, .level_db = -16, .intro_secs = 4,
                                .intro_db = floor + above, .intro_swing_db = 2, .intro_rise_db = 3};
        const GrooveTrack second{.start = start + 22, .end = start + 40, .level_db = -15};
        const Take take{{GrooveSide(kRate, 1, start + 44, noise, {first, second}, seed), 0, {}}};
        expect_right(take, analysed(take));
      }
    }
  }
}

// A first track opening with a steady faint intro 4 to 10 dB over the groove noise, level,
// swelling 0.5 or 2 dB either side or climbing 3 dB over its 4 s, 1 or 2.5 s after the needle
// drop, over surfaces from -58 to -44 dB: the intro steps out of the groove at once, and the side
// starts at that step, unflagged, not the few windows into it where a running median first stands
// over the noise.
TEST(AnalyzeEdges, ASteadyFaintIntroStartsTheSideAtItsStep) {
  struct Case {
    double hiss;  // 0: the default pressing's
    double above, swing, rise, lead_in;
    std::uint64_t seed;
  };
  const Case cases[] = {
      {0, 4, 0, 0, 1, 3},      {0, 4, 0, 3, 1, 3},      {0, 4, 0.5, 0, 2.5, 3},
      {0, 10, 2, 3, 2.5, 2},   {-44, 4, 0, 0, 1, 1},    {-44, 8, 2, 0, 1, 1},
      {-44, 10, 2, 3, 1, 2},   {-49, 4, 0, 0, 1, 3},    {-49, 4, 0.5, 0, 2.5, 3},
      {-49, 10, 0, 3, 1, 1},   {-58, 4, 0, 0, 1, 2},    {-58, 4, 0, 3, 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("hiss {} dB, {} dB over the groove swinging {} dB and climbing {} dB, "
                             "{} s after the drop, seed {}",
                             c.hiss, c.above, c.swing, c.rise, c.lead_in, c.seed));
    GrooveNoise noise = c.hiss == 0 ? GrooveNoise{} : testing_support::pressing_noise(c.hiss);
    noise.needle_drop = 0.3;
    const double start = 0.3 + 0.45 + c.lead_in;
    noise.run_out_from = start + 40;
    const double floor = noise_of(noise);
    const GrooveTrack first{.start = start, .end = start + 20, .level_db = -16, .intro_secs = 4,
                            .intro_db = floor + c.above, .intro_swing_db = c.swing,
                            .intro_rise_db = c.rise};
    const GrooveTrack second{.start = start + 22, .end = start + 40, .level_db = -15};
    const Take take{{GrooveSide(kRate, 1, start + 44, noise, {first, second}, c.seed), 0, {}}};
    expect_right(take, analysed(take));
  }
}

// One-file sides on loud surfaces (hiss at -38 to -44 dB), unwarped, whose needle drop is followed
// by only half a second to a second and a quarter of lead-in groove before the first track: it
// opens with its body, with soft notes 5 or 7 dB over the groove, or with a steady intro 6 dB
// over it. The drop stands less than the usual thump's height over so loud a groove, but as loud
// as the music, and the lead-in is shorter than a faint opening's pause: neither the drop nor its
// ring-out is the opening. The side starts at its music, unflagged.
TEST(AnalyzeEdges, AShortLeadInOnALoudSurfaceIsLeftOut) {
  struct Case {
    double hiss, lead_in;
    double above;  // soft notes this far over the groove; 0: none
    bool steady;   // a steady intro 6 dB over the groove
    double every;
    std::uint64_t seed;
  };
  const Case cases[] = {
      {-41, 1.0, 0, false, 1.3, 1},  {-38, 0.5, 0, false, 1.3, 3},  {-41, 0.5, 5, false, 1.3, 1},
      {-38, 1.0, 5, false, 0.8, 2},  {-41, 1.0, 7, false, 0.8, 2},  {-38, 0.5, 7, false, 1.3, 3},
      {-41, 0.5, 0, true, 1.3, 3},   {-38, 1.0, 0, true, 0.8, 2},   {-41, 1.0, 0, true, 1.3, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("hiss {} dB, {} s of lead-in, {} dB soft notes every {} s, steady {}, "
                             "seed {}",
                             c.hiss, c.lead_in, c.above, c.every, c.steady, c.seed));
    // The needle drops at 0.4 s and rings for 0.45 s.
    const Take take = testing_support::mixed_side({.hiss = c.hiss, .warp = 0, .hz = 0.5,
                                                   .above = c.above, .steady = c.steady,
                                                   .every = c.every, .seed = c.seed,
                                                   .at = 0.85 + c.lead_in},
                                                  kRate);
    expect_right(take, analysed(take));
  }
}

// One-file sides over surfaces from -40 to -55 dB whose first track opens with its body a twentieth
// to a fifth of a second after the needle drop's thump ends, at several rates: the drop rings out
// into the groove, but the quiet between it and the music is shorter than a pause inside the
// music, so the two make one sound run. The side starts at the music, not at the drop or in its
// ring-out, unflagged.
TEST(AnalyzeEdges, MusicRightAfterTheNeedleDropStartsTheSide) {
  struct Case {
    std::uint32_t rate;
    double hiss, lead_in;
    std::uint64_t seed;
  };
  const Case cases[] = {
      {8000, -55, 0.1, 1},  {8000, -49, 0.15, 2}, {8000, -44, 0.2, 1},   {8000, -40, 0.05, 1},
      {8000, -41, 0.15, 2}, {16000, -52, 0.1, 3}, {44100, -46, 0.12, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} Hz, hiss {} dB, music {} s after the drop, seed {}", c.rate, c.hiss,
                             c.lead_in, c.seed));
    // The needle drops at 0.4 s and rings for 0.45 s.
    const Take take = testing_support::mixed_side(
        {.hiss = c.hiss, .warp = 0, .hz = 0.5, .seed = c.seed, .at = 0.85 + c.lead_in}, c.rate);
    expect_right(take, testing_support::analysed_take(take, c.rate, release_of(take)));
  }
}

// One-file sides whose needle drop is 8 dB softer than usual: on surfaces from -40 to -49 dB it
// stands 18 to 27 dB over the groove, short of a thump's height, and dies back into the groove
// a fifth of a second to half a second before the music (its body, soft notes 5 dB over the
// groove, or a steady intro 6 dB over it). Neither its level nor its length tells it from a
// first note struck hard: the side keeps it and says its start is in doubt.
TEST(AnalyzeEdges, ASoftNeedleDropJustBeforeTheMusicIsKeptAndFlagged) {
  struct Case {
    std::uint32_t rate;
    double hiss, lead_in;
    double above;  // soft notes this far over the groove; 0: none
    bool steady;   // a steady intro 6 dB over the groove
    std::uint64_t seed;
  };
  const Case cases[] = {
      {8000, -49, 0.3, 0, false, 1},  {8000, -44, 0.1, 0, false, 1},  {8000, -40, 0.2, 5, false, 2},
      {8000, -49, 0.2, 0, false, 1},  {16000, -49, 0.5, 0, true, 3},  {44100, -44, 0.15, 0, true, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} Hz, hiss {} dB, music {} s after the drop, {} dB soft notes, steady {}, "
                             "seed {}",
                             c.rate, c.hiss, c.lead_in, c.above, c.steady, c.seed));
    // The needle drops at 0.4 s and rings for 0.45 s.
    const Take take = testing_support::mixed_side({.hiss = c.hiss, .warp = 0, .hz = 0.5,
                                                   .above = c.above, .steady = c.steady,
                                                   .seed = c.seed, .at = 0.85 + c.lead_in,
                                                   .drop_db = -8},
                                                  c.rate);
    const AlbumAnalysis a = testing_support::analysed_take(take, c.rate, release_of(take));
    expect_kept(take, a);
    ASSERT_EQ(a.sides.size(), 1u);
    EXPECT_TRUE(a.sides[0].start_doubtful);
  }
}

// One-file sides at 8, 16 and 44.1 kHz whose needle drop is 10 to 20 dB softer than usual, on
// surfaces from -38 to -46 dB: it stands only 6 to 18 dB over the groove, no higher than a soft
// opening's notes may, and dies back into it within a tenth or two, a twentieth of a second to a
// second before the music (its body, soft notes 5 or 7 dB over the groove, or a steady intro 6 dB
// over it). The opening is sought back over such a pause and reaches the drop, or the music's
// sound run opens with it. The side keeps it and says its start is in doubt, or starts at the
// music.
TEST(AnalyzeEdges, AFainterNeedleDropBeforeTheMusicIsKeptAndFlagged) {
  struct Case {
    std::uint32_t rate;
    double drop_db, hiss, lead_in;
    double above;  // soft notes this far over the groove; 0: none
    bool steady;   // a steady intro 6 dB over the groove
    std::uint64_t seed;
  };
  const Case cases[] = {
      {8000, -14, -42, 0.5, 5, false, 1}, {8000, -14, -42, 0.5, 0, false, 3},
      {8000, -14, -42, 1.0, 7, false, 2}, {8000, -14, -42, 0.2, 0, true, 1},
      {8000, -18, -38, 0.2, 5, false, 2}, {8000, -18, -46, 1.0, 0, false, 3},
      {8000, -10, -38, 0.5, 0, false, 3}, {8000, -10, -38, 1.0, 0, true, 3},
      {8000, -18, -42, 0.5, 0, true, 2},  {8000, -14, -42, 0.05, 0, false, 1},
      {8000, -18, -46, 0.05, 0, false, 2}, {44100, -16, -44, 0.5, 5, false, 1},
      {16000, -20, -44, 0.3, 5, false, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} Hz, drop {} dB, hiss {} dB, music {} s after the drop, {} dB soft "
                             "notes, steady {}, seed {}",
                             c.rate, c.drop_db, c.hiss, c.lead_in, c.above, c.steady, c.seed));
    // The needle drops at 0.4 s and rings for 0.45 s.
    const Take take = testing_support::mixed_side({.hiss = c.hiss, .warp = 0, .hz = 0.5,
                                                   .above = c.above, .steady = c.steady,
                                                   .every = c.seed % 2 ? 1.3 : 0.8, .seed = c.seed,
                                                   .at = 0.85 + c.lead_in, .drop_db = c.drop_db},
                                                  c.rate);
    expect_kept(take, testing_support::analysed_take(take, c.rate, release_of(take)));
  }
}

// A 78 rpm shellac side (hiss at -35 dB, dense crackle, band-limited) with its needle drop,
// run-out and arm lift, and one with a picture disc's tick once a revolution: right, or flagged
// where an edge lies out of the music.
TEST(AnalyzeEdges, LoudSurfacesAreRightOrFlagged) {
  struct Variant {
    const char* name;
    GrooveNoise noise;
  };
  const Variant variants[] = {{"shellac", testing_support::shellac_noise()},
                              {"picture disc", testing_support::picture_disc_noise()}};
  for (const Variant& v : variants) {
    SCOPED_TRACE(v.name);
    GrooveNoise a_noise = v.noise;
    a_noise.needle_drop = 0.4;
    a_noise.run_out_from = 62;
    a_noise.arm_lift = 74;
    GrooveSide a(kRate, 1, 77, a_noise,
                 {{.start = 3, .end = 30, .level_db = -14}, {.start = 32, .end = 62, .level_db = -15}}, 1);
    Take take{{std::move(a), 0, {}}};
    const AlbumAnalysis one = analysed(take);
    expect_kept(take, one);
    ASSERT_EQ(one.sides.size(), 1u);
    EXPECT_LE(one.sides[0].end, take[0].music_end() + kLatestEnd + 1.0) << "keeps the run-out";
  }
}

// Mains hum (60 Hz, -60 dBFS) under a take of two sides on the usual pressing: side B starts at
// its music, not at side A's lift, and its end leaves the run-out out.
TEST(AnalyzeEdges, HumUnderSideBOfATake) {
  GrooveNoise noise;
  noise.hum_db = -60;
  noise.hum_hz = 60;
  Take take = three_track_take(noise, 4);
  expect_right(take, analysed(take));
}

// A warped pressing (surface at -45 dB, 4 dB of swell once a revolution): its sides start at
// their music, and no cut moves into the previous track's fade. The swell moves where a fade of
// 6 dB a second sinks into the noise by up to 4 / 6 s, and where a track rises out of it.
TEST(AnalyzeEdges, AWarpedSidesStartIsItsMusic) {
  GrooveNoise noise = testing_support::pressing_noise(-45);
  noise.crackles_per_sec = 6;
  noise.warp_db = 4;
  noise.warp_hz = 1 / 1.8;
  Take take = three_track_take(noise, 6);
  expect_kept(take, analysed(take), 4.0 / 6.0);
}

// A one-file side on a noisy pressing (-44 dB), opening with a steady intro 6 dB over the groove,
// and the arm lifting off 12 s after the music: after the lift only the preamp sounds, with 50 Hz
// hum 10 dB under the hiss, or louder than usual (-60 dB) without hum, or at -90 dB. Those are the
// quietest seconds of the recording, but not the side's groove: the side starts at its music
// (after the needle drop) and ends where it dies away, unflagged.
TEST(AnalyzeEdges, ThePreampAloneAfterTheArmLiftMovesNoEdge) {
  struct Variant {
    const char* name;
    std::optional<double> hum_db;
    double off_record_db;
  };
  const Variant variants[] = {{"hum after the lift", -54, -90},
                              {"a louder preamp after the lift", std::nullopt, -60},
                              {"a quiet preamp after the lift", std::nullopt, -90}};
  for (const Variant& v : variants) {
    for (const std::uint64_t seed : {71, 72}) {
      SCOPED_TRACE(fmt::format("{}, seed {}", v.name, seed));
      GrooveNoise noise = testing_support::pressing_noise(-44);
      noise.hum_db = v.hum_db;
      noise.off_record_db = v.off_record_db;
      noise.needle_drop = 0.4;
      const double floor = noise_of(noise);
      std::vector<GrooveTrack> tracks;
      double at = 3.3;
      const double lengths[] = {31.3, 24.7, 19.1};
      for (int i = 0; i < 3; ++i) {
        GrooveTrack t{.start = at, .end = at + lengths[i], .level_db = i % 2 ? -19.0 : -16.0, .phrase_db = 6,
                      .phrase_secs = 3.0 + i, .phrase_seed = seed * 7 + i, .note_every = 0.5, .note_db = 5};
        if (i == 0) {
          t.intro_secs = 5;
          t.intro_db = floor + 6;
          t.intro_swing_db = 0.5;
          t.intro_rise_db = 3;
        }
        tracks.push_back(t);
        at += lengths[i] + 2.5;
      }
      const double end = tracks.back().end;
      noise.run_out_from = end;
      noise.arm_lift = end + 12;
      Take take{{GrooveSide(kRate, 1, end + 16, noise, tracks, seed), 0, {}}};
      expect_right(take, analysed(take));
    }
  }
}

// Three tracks of played music (moving by phrases, struck note by note) from `at` on, 2.5 s
// apart, the first opening with a steady intro 6 dB over the groove noise at `floor` when
// `intro`.
std::vector<GrooveTrack> moving_tracks(double at, double floor, std::uint64_t seed, bool intro) {
  std::vector<GrooveTrack> tracks;
  const double lengths[] = {31.3, 24.7, 19.1};
  for (int i = 0; i < 3; ++i) {
    GrooveTrack t{.start = at, .end = at + lengths[i], .level_db = i % 2 ? -19.0 : -16.0, .phrase_db = 6,
                  .phrase_secs = 3.0 + i, .phrase_seed = seed * 7 + i, .note_every = 0.5, .note_db = 5};
    if (i == 0 && intro) {
      t.intro_secs = 5;
      t.intro_db = floor + 6;
      t.intro_swing_db = 0.5;
      t.intro_rise_db = 3;
    }
    tracks.push_back(t);
    at += lengths[i] + 2.5;
  }
  return tracks;
}

// The recording started before the needle dropped, or runs on while the record is turned over
// between two sides of one take: for `secs` only the preamp sounds, its hiss at `preamp_db` or
// its mains hum alone, the quietest steady seconds of the recording, then the needle drops onto
// the lead-in. Those seconds are not the side's groove, and the lead-in, the gaps and the run-out
// stay groove: each side starts at its music (after its needle drop) and ends where it dies away,
// its cuts where the next track becomes audible, unflagged; on a loud surface (-38 dB) too, with
// the preamp at -50 dB. (There the first track opens without a faint intro, whose start a loud
// surface blurs by some hundredths of a second whatever sounds before the needle drop.)
TEST(AnalyzeEdges, ThePreampAloneBeforeTheNeedleDropOrBetweenSidesMovesNoEdge) {
  struct Variant {
    const char* name;
    bool between;  // else before side A's needle drop
    double surface_db;
    double preamp_db;
    std::optional<double> hum_db;
    double hum_hz;
    double secs;
    bool lift;  // else the recording stops in the run-out
  };
  const Variant variants[] = {
      {"a preamp hissing before the needle drop", false, -44, -60, std::nullopt, 50, 6, true},
      {"a loud surface, a preamp before the needle drop", false, -38, -50, std::nullopt, 50, 6, true},
      {"a loud surface, a preamp humming before the needle drop", false, -38, -90, -66, 50, 4, false},
      {"a preamp hissing between the sides", true, -44, -60, std::nullopt, 50, 8, true},
      {"a loud surface, a preamp between the sides", true, -38, -50, std::nullopt, 50, 12, true},
  };
  for (const Variant& v : variants) {
    for (const std::uint64_t seed : {81, 82}) {
      SCOPED_TRACE(fmt::format("{}, seed {}", v.name, seed));
      GrooveNoise noise = testing_support::pressing_noise(v.surface_db);
      noise.hum_db = v.hum_db;
      noise.hum_hz = v.hum_hz;
      noise.off_record_db = v.preamp_db;
      const double floor = noise_of(noise);
      const bool intro = v.surface_db < -40;
      // Side B, or the only side: the preamp alone, the needle drop, 2.5 s or so of lead-in, the
      // music, and 8 s of run-out before the arm lifts off or the recording stops.
      GrooveNoise b_noise = noise;
      b_noise.needle_drop = v.secs;
      b_noise.stretches = {{0, v.secs, v.preamp_db}};
      const double b_music = v.secs + 2.5 + 0.1 * static_cast<double>(seed % 4);
      const std::vector<GrooveTrack> b_tracks = moving_tracks(b_music, floor, seed, intro);
      b_noise.run_out_from = b_tracks.back().end;
      if (v.lift) b_noise.arm_lift = b_tracks.back().end + 8;
      GrooveSide b(kRate, 1, b_tracks.back().end + (v.lift ? 11 : 8), b_noise, b_tracks, seed);
      Take take;
      if (v.between) {
        GrooveNoise a_noise = noise;
        a_noise.needle_drop = 0.4;
        const std::vector<GrooveTrack> a_tracks = moving_tracks(3.1, floor, seed + 10, intro);
        a_noise.run_out_from = a_tracks.back().end;
        a_noise.arm_lift = a_tracks.back().end + 6;
        GrooveSide a(kRate, 1, a_tracks.back().end + 6 + 1.8, a_noise, a_tracks, seed + 10);
        const double b_at = a.secs();
        take.push_back({std::move(a), 0, {}});
        take.push_back({std::move(b), b_at, {}});
      } else {
        take.push_back({std::move(b), 0, {}});
      }
      expect_right(take, analysed(take));
    }
  }
}

}  // namespace
}  // namespace core::analyze

namespace core::analyze {
namespace {

// A run-out of only a second and a half before the arm lifts off: the lift's thump and rustle
// follow the music's last sound closely, yet they are the turntable's, not the music's. Side A of
// a take (then the flip and side B) and a single side alike end where their music has died away,
// unflagged.
TEST(AnalyzeEdges, AnArmLiftSoonAfterTheMusicIsLeftOut) {
  struct Case {
    double hiss, run_out, flip;  // flip 0: a single side
    std::uint64_t seed;
  };
  const Case cases[] = {
      {-44, 1.5, 3, 1}, {-49, 1.5, 1.5, 2}, {-55, 1.5, 8, 3}, {-41, 1.5, 5, 4},
      {-58, 1.5, 2, 5}, {-49, 1.2, 4, 6},   {-49, 1.5, 0, 7}, {-55, 1.5, 0, 8},
      {-44, 1.8, 0, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("hiss {} dB, a {} s run-out, {}, seed {}", c.hiss, c.run_out,
                             c.flip > 0 ? fmt::format("a {} s flip", c.flip) : "a single side",
                             c.seed));
    const GrooveNoise noise = testing_support::pressing_noise(c.hiss);
    GrooveSide a = side_a(c.run_out, c.seed, noise);
    const double b_at = a.secs();
    Take take{{std::move(a), 0, {}}};
    if (c.flip > 0) take.push_back({side_b(c.flip, {}, c.seed + 10, noise), b_at, {}});
    expect_right(take, analysed(take));
  }
}

// On a quiet record (music near -30 dBFS) the lift's rustle is as loud as the music's quiet
// passages: a second or so after the music it may be the music's own last sound. The side ends at
// its music, or keeps the lift and says its end is in doubt.
TEST(AnalyzeEdges, AnArmLiftSoonAfterTheMusicOfAQuietRecordIsLeftOutOrFlagged) {
  struct Case {
    double hiss, run_out, flip;  // flip 0: a single side
    std::uint64_t seed;
  };
  const Case cases[] = {{-56, 0.8, 1, 1}, {-63, 1.1, 0, 2}, {-64, 1.3, 5, 3}, {-68, 1.5, 0, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("hiss {} dB, a {} s run-out, {}, seed {}", c.hiss, c.run_out,
                             c.flip > 0 ? fmt::format("a {} s flip", c.flip) : "a single side",
                             c.seed));
    GrooveNoise noise = testing_support::pressing_noise(c.hiss);
    noise.needle_drop = 0.4;
    noise.run_out_from = 60;
    noise.arm_lift = 60 + c.run_out;
    GrooveSide a(kRate, 1, 60 + c.run_out + 1.8, noise,
                 {{.start = 3, .end = 30, .level_db = -31}, {.start = 32, .end = 60, .level_db = -30}},
                 c.seed);
    const double b_at = a.secs();
    Take take{{std::move(a), 0, {}}};
    if (c.flip > 0) {
      GrooveNoise b_noise = testing_support::pressing_noise(c.hiss);
      b_noise.needle_drop = c.flip;
      b_noise.stretches = {{0, c.flip, -90}};
      b_noise.run_out_from = c.flip + 58;
      take.push_back({GrooveSide(kRate, 1, c.flip + 62, b_noise,
                                 {{.start = c.flip + 2.5, .end = c.flip + 30, .level_db = -31},
                                  {.start = c.flip + 32, .end = c.flip + 58, .level_db = -30}},
                                 c.seed + 10),
                      b_at, {}});
    }
    expect_kept(take, analysed(take));
  }
}

// The side, analysed at `rate` with its listed lengths, keeps its music whole, and its start is
// in no doubt.
void expect_kept_from_a_sure_start(const testing_support::MixedSide& m, std::uint32_t rate) {
  SCOPED_TRACE(testing_support::described(m, rate));
  const Take take = testing_support::mixed_side(m, rate);
  const AlbumAnalysis a = testing_support::analysed_take(take, rate, release_of(take));
  expect_kept(take, a);
  ASSERT_EQ(a.sides.size(), 1u);
  EXPECT_FALSE(a.sides[0].start_doubtful || a.sides[0].start_moved)
      << "the start is flagged at " << a.sides[0].start - take[0].music_start() << " s";
}

// Openings of soft notes only 3.2 to 3.4 dB over the groove, struck every 0.9 to 1.55 s, on
// unwarped pressings from -57 to -48 dB, their run-outs up to 4 dB louder, at 8 kHz. A soft note
// may dip just after its attack, and the few windows' median that placed the opening then read the
// groove over the note's first window: the side started 10 ms into its music, unflagged. It starts
// at the first note's attack, in no doubt.
TEST(AnalyzeEdges, ASoftPluckedOpeningStartsAtItsFirstWindow) {
  struct Case {
    double hiss, above, every, louder;
    bool lift;
    double at, drop;
    std::uint64_t seed;
  };
  const Case cases[] = {
      {-54, 3.4, 1.55, 3.9, true, 2.96, -1, 99170}, {-48.1, 3.2, 1.18, 1.8, false, 3.58, -6.3, 86166},
      {-54, 3.4, 1.55, 0, true, 2.96, -1, 99170},   {-48.1, 3.2, 1.18, 0, false, 3.58, -6.3, 86166},
      {-52, 3.3, 1.2, 2, false, 3.2, 0, 17},        {-57, 3.2, 1.5, 0, true, 2.5, -3, 23},
      {-50, 3.4, 0.9, 4, true, 4.1, 2, 31},         {-55, 3.3, 1.3, 0, false, 3.7, -5, 47},
  };
  for (const Case& c : cases) {
    expect_kept_from_a_sure_start({.hiss = c.hiss, .warp = 0, .hz = 0.5, .above = c.above,
                                   .every = c.every, .louder = c.louder, .lift = c.lift,
                                   .seed = c.seed, .at = c.at, .drop_db = c.drop},
                                  kRate);
  }
}

// Soft openings on unwarped pressings at 8 kHz (notes 5.3 and 6.9 dB over the groove, a steady
// intro 6 dB over it on a 1 dB warp too slight to be told), each opening a few milliseconds into a
// 10 ms window. That window holds the note's first milliseconds and the groove over the rest, so
// it stands over the groove by less than the note's whole windows do, 1.4 to 1.9 dB here, under
// the mark those are placed by: the side started 5 to 6 ms into its music, unflagged. It starts at
// that window, in no doubt.
TEST(AnalyzeEdges, ASoftOpeningStartsAtTheWindowItOpensIn) {
  struct Case {
    double hiss, warp, hz, above;
    bool steady;
    double every, louder;
    bool lift, hum;
    std::uint64_t seed;
    double at, drop;
  };
  const Case cases[] = {
      {-46.6646, 0, 1.93, 5.3064, false, 1.4278, 6.3672, true, false, 83472, 4.5145, 2.716},
      {-49.4589, 1.0294, 1.3468, 0, true, 1.7977, 0, false, true, 78011, 4.3848, 5.1687},
      {-48.3821, 0, 0.4814, 6.8593, false, 1.1168, 1.992, true, true, 74826, 3.6943, 2.9879},
  };
  for (const Case& c : cases) {
    const testing_support::MixedSide m{.hiss = c.hiss, .warp = c.warp, .hz = c.hz,
                                       .above = c.above, .steady = c.steady, .every = c.every,
                                       .louder = c.louder, .lift = c.lift, .hum = c.hum,
                                       .seed = c.seed, .at = c.at, .drop_db = c.drop};
    expect_kept_from_a_sure_start(m, kRate);
  }
}

// Soft openings on pressings warped too lightly for the swell to be told (2.2 to 2.3 dB), or not
// at all: plucked notes 4.6 to 10.9 dB over the groove, with mains hum, a run-out louder than the
// lead-in or swishing once a turn. The side's noise, measured flat over its quietest 2 s, left out
// every stretch of the lead-in and the gaps where the warp's dips reached a quarter second just
// under the quietest own noise, and so was measured on the soft opening itself; or it took in the
// run-out's swish. Moving as far as the opening does, it hid the opening: the side started 2.5 to
// 4.5 s into its music, unflagged. It starts at the first note, in no doubt.
TEST(AnalyzeEdges, ASoftOpeningOverALightlyWarpedOrSwishingGrooveIsKept) {
  struct Case {
    std::uint32_t rate;
    double hiss, warp, hz, above, every, louder, swish;
    bool lift, hum, fades;
    std::uint64_t seed;
    double at, drop;
  };
  const Case cases[] = {
      {8000, -44.2672, 2.2658, 0.9753, 10.9263, 1.4842, 2.1479, 0, true, true, false, 94686,
       2.7879, -4.5932},
      {16000, -51.5495, 0, 0.5086, 4.6394, 1.4568, 0, 7.697, false, false, false, 40108, 2.5956,
       0.8321},
      {16000, -51.2812, 2.2, 1.1015, 9.9876, 1.0639, 5.7592, 0, false, false, true, 91565, 2.7684,
       0.3774},
  };
  for (const Case& c : cases) {
    const testing_support::MixedSide m{.hiss = c.hiss, .warp = c.warp, .hz = c.hz,
                                       .above = c.above, .every = c.every, .louder = c.louder,
                                       .swish = c.swish, .lift = c.lift, .hum = c.hum,
                                       .seed = c.seed, .at = c.at, .drop_db = c.drop,
                                       .fades = c.fades};
    expect_kept_from_a_sure_start(m, c.rate);
  }
}

// A steady intro 6 dB over a quiet pressing's groove (-60.6 dB hiss with mains hum, under music
// at -16 dB), at 8 kHz. The groove's windows flicker under the lowest level the floor counts
// (45 dB under the music), so none of its seconds counted and the floor was the intro's; the
// groove was then measured as the intro, and the intro was left out: the side started 4.6 s into
// its music, unflagged. The floor is the groove's, and the side starts at the intro.
TEST(AnalyzeEdges, AGrooveFlickeringUnderTheLowestLevelCountedSetsTheFloor) {
  struct Case {
    std::uint32_t rate;
    double hiss, hz, every;
    bool lift, hum;
    std::uint64_t seed;
    double at, drop;
  };
  const Case cases[] = {
      {8000, -60.6231, 0.8288, 1.8803, true, true, 28768, 3.5214, -7.6447},
  };
  for (const Case& c : cases) {
    const testing_support::MixedSide m{.hiss = c.hiss, .warp = 0, .hz = c.hz, .steady = true,
                                       .every = c.every, .lift = c.lift, .hum = c.hum,
                                       .seed = c.seed, .at = c.at, .drop_db = c.drop};
    expect_kept_from_a_sure_start(m, c.rate);
  }
}

}  // namespace
}  // namespace core::analyze
