// Record sides on loud surfaces (a 78's shellac, a picture disc's tick) and run-outs louder than
// the groove before them, under music that moves as played music does: by phrases, note by note,
// its quiet passages near the surface. Each side keeps all its music and none of the run-out or
// the arm lifting off; what stays in doubt is flagged.
#include <algorithm>
#include <cmath>
#include <cstdlib>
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

constexpr std::uint32_t kRate = 8000;
// How far shellac's crackle blurs the step into a track.
constexpr double kCrackleBlur = 0.05;

using testing_support::kEarliest;
using testing_support::kLatestEnd;
using testing_support::kRounding;
using testing_support::Placed;
using testing_support::release_of;
using testing_support::Take;

AlbumAnalysis analysed(const Take& take, bool lengths = true, std::uint32_t rate = kRate) {
  return testing_support::analysed_take(take, rate, release_of(take, lengths));
}

// Every edge and cut as far from the music as it lies, and whether it is flagged.
std::string described(const Take& take, const AlbumAnalysis& a) {
  std::string out;
  if (a.sides.size() != take.size()) return fmt::format("{} sides of {}", a.sides.size(), take.size());
  for (std::size_t k = 0; k < take.size(); ++k) {
    const Placed& p = take[k];
    const SideReport& side = a.sides[k];
    out += fmt::format("[{}: start {:+.2f}{}{} end {:+.2f}{}", side.name, side.start - p.music_start(),
                       side.start_doubtful ? "?" : "", side.start_moved ? "m" : "",
                       side.end - p.music_end(), side.end_doubtful ? "?" : "");
    const auto opens = p.openers();
    for (std::size_t i = 1; i < opens.size() && i - 1 < side.cuts.size(); ++i)
      out += fmt::format(" cut{} {:+.2f}{}", i, side.cuts[i - 1].at - p.audible_start(opens[i]),
                         side.cuts[i - 1].flagged ? "?" : "");
    if (side.cuts.size() + 1 != opens.size()) out += fmt::format(" {} cuts", side.cuts.size());
    for (const auto& t : side.tracks)
      if (t.flagged) out += " " + t.position + "?";
    if (side.hidden) out += " hidden";
    out += "] ";
  }
  for (const auto& w : a.warnings) out += "{" + w + "} ";
  return out;
}

// A side's music as played: each track moving by phrases `phrase` dB either side of its level and
// note by note, tracks `gap` seconds apart.
std::vector<GrooveTrack> moving_tracks(double from, std::vector<double> lengths, double level,
                                       double phrase, double gap, std::uint64_t seed) {
  std::vector<GrooveTrack> out;
  double at = from;
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    out.push_back(GrooveTrack{.start = at, .end = at + lengths[i],
                              .level_db = level + (i % 2 ? -1.0 : 1.0), .phrase_db = phrase,
                              .phrase_secs = 3.0 + static_cast<double>(i), .phrase_seed = seed * 31 + i,
                              .note_every = 0.45, .note_db = 5});
    at += lengths[i] + gap;
  }
  return out;
}

// A one-file side over `noise`: the needle drop, 2.6 s of lead-in, two tracks, `run_out` seconds
// of run-out and the arm lifting off.
// A worn pressing's groove noise (hiss at `worn` dB) on a record warped `warp` dB either side,
// `hz` times a second.
GrooveNoise warped_pressing(double worn, double warp, double hz) {
  GrooveNoise noise = testing_support::pressing_noise(worn);
  noise.warp_db = warp;
  noise.warp_hz = hz;
  return noise;
}

Take one_side(GrooveNoise noise, double level, double phrase, double run_out, std::uint64_t seed) {
  noise.needle_drop = 0.4;
  const auto tracks = moving_tracks(3, {40, 35}, level, phrase, 2, seed);
  const double end = tracks.back().end;
  noise.run_out_from = end;
  noise.arm_lift = end + run_out;
  return Take{{GrooveSide(kRate, 1, end + run_out + 4, noise, tracks, seed), 0, {}}};
}

// Side B of a take after side A: `flip` seconds of the preamp alone, the needle drop, 2.5 s of
// lead-in, two tracks, the run-out and the lift.
Take two_sides(GrooveNoise noise, double level, double phrase, double run_out, std::uint64_t seed) {
  Take take = one_side(noise, level, phrase, run_out, seed);
  const double flip = 6;
  noise.needle_drop = flip;
  noise.stretches = {{0, flip, -90}};
  const auto tracks = moving_tracks(flip + 2.5, {38, 30}, level, phrase, 2, seed + 10);
  const double end = tracks.back().end;
  noise.run_out_from = end;
  noise.arm_lift = end + run_out;
  const double b_at = take[0].side.secs();
  take.push_back(Placed{GrooveSide(kRate, 1, end + run_out + 4, noise, tracks, seed + 10), b_at, {}});
  return take;
}

// Every side starts where its music becomes audible (after its needle drop), ends where it has
// died away, has its cuts where the next track becomes audible, and nothing is flagged or warned
// of. `blur` widens how far a start or a cut may lie either side of the music's start: dense crackle as
// loud as the music's opening hides where a step into it starts by a few windows.
void expect_right(const Take& take, const AlbumAnalysis& a, double blur = 0) {
  ASSERT_EQ(a.sides.size(), take.size());
  SCOPED_TRACE(described(take, a));
  for (std::size_t k = 0; k < take.size(); ++k) {
    const Placed& p = take[k];
    const SideReport& side = a.sides[k];
    SCOPED_TRACE("side " + side.name);
    EXPECT_LE(side.start, p.music_start() + kRounding + blur) << "the side starts inside its music";
    EXPECT_GE(side.start, p.music_start() - kEarliest - blur) << "the side starts before its music";
    if (const auto drop = p.side.needle_drop_end()) {
      EXPECT_GT(side.start, p.at + *drop);
    }
    EXPECT_GE(side.end, p.music_end() - kRounding) << "the side ends inside its music";
    EXPECT_LE(side.end, p.music_end() + kLatestEnd) << "the side holds the run-out";
    const auto opens = p.openers();
    ASSERT_EQ(side.cuts.size(), opens.size() - 1);
    for (std::size_t i = 1; i < opens.size(); ++i) {
      const double audible = p.audible_start(opens[i]);
      EXPECT_LE(side.cuts[i - 1].at, audible + kRounding + blur) << "cut " << i << " lies inside the track";
      EXPECT_GE(side.cuts[i - 1].at, audible - kEarliest - blur) << "cut " << i << " lies too early";
    }
    EXPECT_FALSE(side.start_moved);
    EXPECT_FALSE(side.start_doubtful);
    EXPECT_FALSE(side.end_doubtful);
    EXPECT_FALSE(side.hidden && !side.hidden->quiet);
    for (const auto& t : side.tracks) EXPECT_FALSE(t.flagged) << t.position;
  }
  for (const auto& w : a.warnings) ADD_FAILURE() << "warning: " << w;
}

// ---- A 78's shellac ------------------------------------------------------------------------

// Shellac sides (hiss at -35 dB, dense crackle) under music whose typical level lies 10 to 18 dB
// over the hiss and whose phrases swing 8 or 10 dB, its quietest passages at the hiss: one side
// alone in its recording, and two sides in one take with the flip between them. The groove
// lies less than 20 dB under the music, yet it is the groove: each side starts at its music,
// after its needle drop, and ends before its run-out.
TEST(AnalyzeSurfaces, AShellacSideIsItsMusic) {
  struct Variant {
    double level, phrase;
  };
  const Variant variants[] = {{-14, 8}, {-18, 8}, {-20, 10}, {-22, 8}, {-22, 10}};
  for (const bool take_of_two : {false, true}) {
    for (const Variant& v : variants) {
      for (std::uint64_t seed = 1; seed <= 4; ++seed) {
        SCOPED_TRACE(fmt::format("{}, music at {} dB swinging {} dB, seed {}",
                                 take_of_two ? "a take of two sides" : "one side", v.level, v.phrase,
                                 seed));
        const GrooveNoise noise = testing_support::shellac_noise();
        const Take take = take_of_two ? two_sides(noise, v.level, v.phrase, 12, seed)
                                      : one_side(noise, v.level, v.phrase, 12, seed);
        expect_right(take, analysed(take), kCrackleBlur);
      }
    }
  }
}
// More shellac takes of two sides: side A's run-out only 5 s long before the arm lifts off and
// the flip's silence, its rustle standing barely over the loud groove (the quarter where the stylus
// leaves lies half under it); and music whose typical level lies only 7 dB over the hiss, its
// phrases swinging 12 dB, with 20 s of run-out. The lift is left out, the groove is the groove.
TEST(AnalyzeSurfaces, AShellacTakesLiftAndQuietMusic) {
  struct Variant {
    double level, phrase, run_out;
  };
  const Variant variants[] = {{-16, 0, 5}, {-21, 5, 5}, {-24, 12, 5}, {-24, 12, 20}, {-21, 12, 20}};
  for (const Variant& v : variants) {
    for (const std::uint64_t seed : {5, 7}) {
      SCOPED_TRACE(fmt::format("music at {} dB swinging {} dB, {} s of run-out, seed {}", v.level,
                               v.phrase, v.run_out, seed));
      const Take take = two_sides(testing_support::shellac_noise(), v.level, v.phrase, v.run_out, seed);
      expect_right(take, analysed(take), kCrackleBlur);
    }
  }
}

// ---- Run-outs louder than the groove before them -----------------------------------------------

// The side keeps its music whole, and an edge further out than the music is flagged.
void expect_end_kept(const Take& take, const AlbumAnalysis& a, double music_end) {
  ASSERT_EQ(a.sides.size(), take.size());
  SCOPED_TRACE(described(take, a));
  const SideReport& side = a.sides[0];
  EXPECT_LE(side.start, take[0].music_start() + kRounding);
  EXPECT_GE(side.end, music_end - kRounding);
  if (side.end > music_end + kLatestEnd) {
    EXPECT_TRUE(side.end_doubtful) << "the side ends " << side.end - music_end
                                   << " s after its music, unflagged";
  }
}

// A one-file side whose run-out's noise stands `louder` dB over the groove before it, with a
// swish once a turn `swish` dB over that groove (none at 0), and the last track's applause
// `applause` seconds long (a live side); the arm lifts off after 14 s of run-out, or (`lift`
// false) the recording stops 18 s into it. `turn` sets the record's turn in seconds (0: the noise's
// own).
Take louder_run_out(GrooveNoise noise, double louder, double swish, double applause, std::uint64_t seed,
                    double turn = 0, bool lift = true) {
  if (turn > 0) noise.turn_secs = turn;
  noise.needle_drop = 0.4;
  auto tracks = moving_tracks(3, {40, 35}, -17, 8, 2, seed);
  tracks.back().applause_secs = applause;
  tracks.back().applause_db = -23;
  const double end = tracks.back().end + applause;
  const double floor = GrooveSide(kRate, 1, 1, noise, {}, 1).noise_db();
  noise.run_out_from = end;
  if (lift) noise.arm_lift = end + 14;
  if (swish > 0) noise.run_out_swish_db = floor + swish;
  noise.stretches = {{end, end + (lift ? 14 : 18), floor + louder}};
  return Take{{GrooveSide(kRate, 1, end + 18, noise, tracks, seed), 0, {}}};
}

// A run-out louder than the lead-in's groove, over the 20 dB under the music by which groove noise
// is told (a worn pressing at -45 dB whose run-out is 8 dB louder with a swish once a turn; the
// same without the swish after a live side's applause; shellac's run-out 4 dB louder after
// applause): its runs are the run-out's, however a swish dies away, and are left out with the rest
// of it; what a side keeps further out is flagged.
TEST(AnalyzeSurfaces, ARunOutLouderThanTheGrooveIsLeftOutOrFlagged) {
  struct Variant {
    const char* name;
    GrooveNoise noise;
    double louder, swish, applause;
    std::uint64_t seed;
  };
  const Variant variants[] = {
      {"worn, swish", testing_support::pressing_noise(-45), 8, 10, 0, 1},
      {"worn, live", testing_support::pressing_noise(-45), 8, 0, 6, 1},
      {"shellac, live", testing_support::shellac_noise(), 4, 0, 6, 2},
  };
  for (const Variant& v : variants) {
    SCOPED_TRACE(v.name);
    const Take take = louder_run_out(v.noise, v.louder, v.swish, v.applause, v.seed);
    const double music_end = take[0].music_end() + v.applause;
    const AlbumAnalysis a = analysed(take);
    expect_end_kept(take, a, music_end);
    // These the side tells from the run-out: it ends at the music, sure of it.
    ASSERT_EQ(a.sides.size(), 1u);
    EXPECT_LE(a.sides[0].end, music_end + kLatestEnd) << "the side holds the run-out";
    EXPECT_FALSE(a.sides[0].end_doubtful);
    EXPECT_FALSE(a.sides[0].hidden);
  }
}

// A louder run-out with a swish once a turn standing over it, the turn 0.77 to 1.8 s long, right
// after the music or after a live side's applause: where the side keeps sound past the music that
// it cannot show to be music (no second at the music's level, the runs standing over the run-out
// only by a swish's burst), the end is flagged.
TEST(AnalyzeSurfaces, ARunOutSwishingOnceATurnIsLeftOutOrFlagged) {
  struct Variant {
    const char* name;
    GrooveNoise noise;
    double louder, swish, applause, turn;
    bool lift;
    std::uint64_t seed;
  };
  const auto worn = [](double db) { return testing_support::pressing_noise(db); };
  const Variant variants[] = {
      {"quiet, live, lift", GrooveNoise{}, 10, 12, 9, 1.33, true, 5},
      {"quiet, live", GrooveNoise{}, 10, 12, 9, 1.8, false, 5},
      {"shellac, lift", testing_support::shellac_noise(), 3, 6, 0, 1.33, true, 7},
      {"shellac, 5 dB louder, lift", testing_support::shellac_noise(), 5, 6, 0, 1.33, true, 5},
      {"shellac, live", testing_support::shellac_noise(), 5, 6, 5, 1.8, false, 6},
      {"worn, lift", worn(-45), 8, 12, 0, 1.33, true, 6},
      {"worn, live, short turn", worn(-45), 8, 6, 5, 0.77, false, 6},
      {"worn -50, live", worn(-50), 10, 6, 9, 1.8, false, 7},
  };
  for (const Variant& v : variants) {
    SCOPED_TRACE(v.name);
    const Take take = louder_run_out(v.noise, v.louder, v.swish, v.applause, v.seed, v.turn, v.lift);
    expect_end_kept(take, analysed(take), take[0].music_end() + v.applause);
  }
}

// A worn, loud pressing (hiss at -44 dB), warped, whose run-out stands 5 to 7 dB over the groove
// with a swish once a turn over it, and the arm lifting off 12 s into it; three tracks 2.5 s apart,
// the first opening on soft notes or a steady intro a few dB over the groove. The side may keep the
// run-out up to the lift (flagged), yet no cut moves for it: the cut before the last track stays at
// that track's start rather than sliding to where the music ends, which would merge the last track
// into the one before it.
TEST(AnalyzeSurfaces, ALoudSwishingRunOutMovesNoCut) {
  struct Variant {
    double hiss, warp_db, warp_hz;
    int opening;  // 2: soft notes 7 dB over the groove; 3: a steady intro 6 dB over it
    double every, louder, swish;
    std::uint64_t seed;
    double at;
  };
  const Variant variants[] = {
      {-44, 4.5, 0.8, 3, 0.8, 7, 7, 38, 3.0},
      {-44, 4.5, 0.8, 2, 1.3, 5, 5, 55, 3.1},
      {-44, 4.5, 0.8, 2, 1.3, 5, 6, 58, 3.1},
  };
  for (const Variant& v : variants) {
    const std::string name = fmt::format("hiss {} warp {}@{} opening {} louder {} swish {} seed {}", v.hiss,
                                         v.warp_db, v.warp_hz, v.opening, v.louder, v.swish, v.seed);
    SCOPED_TRACE(name);
    const Take take = testing_support::mixed_side(
        {.hiss = v.hiss, .warp = v.warp_db, .hz = v.warp_hz, .above = v.opening == 2 ? 7.0 : 0.0,
         .steady = v.opening != 2, .every = v.every, .louder = v.louder, .swish = v.swish,
         .lift = true, .seed = v.seed, .at = v.at},
        kRate);
    const AlbumAnalysis a = analysed(take);
    ASSERT_EQ(a.sides.size(), 1u);
    SCOPED_TRACE(described(take, a));
    const Placed& p = take[0];
    const SideReport& side = a.sides[0];
    // A warped record's swell blurs a soft opening's first notes by a part of its depth.
    const double blur = v.opening == 2 ? v.warp_db / 8 : 0.3;
    EXPECT_LE(side.start, p.music_start() + kRounding) << "the side starts inside its music";
    EXPECT_GE(side.end, p.music_end() - kRounding) << "the side ends inside its music";
    if (!side.end_doubtful) {
      EXPECT_LE(side.end, p.music_end() + kLatestEnd) << "the side keeps the run-out, unflagged";
    }
    ASSERT_EQ(side.cuts.size(), 2u);
    for (std::size_t i = 1; i < 3; ++i) {
      if (side.cuts[i - 1].flagged) continue;
      const double audible = p.audible_start(i);
      EXPECT_LE(side.cuts[i - 1].at, audible + kRounding) << "cut " << i << " lies inside the track";
      EXPECT_GE(side.cuts[i - 1].at, audible - kEarliest - blur) << "cut " << i << " lies too early";
    }
  }
}

// A live side: the last track's applause, 6 or 8 s of it, is the user's, though the release lists
// the track without it, and the run-out after it (as loud as the lead-in's groove, or louder) is
// not. The side ends where the applause has died away, and its end is not in doubt: the sound the
// side keeps past the listed length stands at the music's level, where no run-out groove lies.
TEST(AnalyzeSurfaces, ALiveSideEndsWithItsApplauseUnflagged) {
  struct Variant {
    const char* name;
    GrooveNoise noise;
    double louder;
  };
  const Variant variants[] = {
      {"a quiet pressing", GrooveNoise{}, 0},
      {"a worn pressing", testing_support::pressing_noise(-45), 0},
      {"a worn pressing, its run-out 8 dB louder", testing_support::pressing_noise(-45), 8},
      {"shellac", testing_support::shellac_noise(), 0},
  };
  for (const Variant& v : variants) {
    for (const double applause : {6.0, 8.0}) {
      SCOPED_TRACE(fmt::format("{}, {} s of applause", v.name, applause));
      const Take take = louder_run_out(v.noise, v.louder, 0, applause, 3);
      const AlbumAnalysis a = analysed(take);
      ASSERT_EQ(a.sides.size(), 1u);
      SCOPED_TRACE(described(take, a));
      const SideReport& side = a.sides[0];
      const double applause_end = take[0].music_end() + applause;
      EXPECT_GE(side.end, applause_end - kRounding) << "the side ends inside the applause";
      EXPECT_LE(side.end, applause_end + kLatestEnd) << "the side holds the run-out";
      EXPECT_FALSE(side.end_doubtful);
      // (A cut may be in doubt where the listing leaves out the applause; the end is not.)
      EXPECT_FALSE(side.tracks.back().flagged && !side.cuts.back().flagged);
      EXPECT_FALSE(side.hidden);
      for (const auto& w : a.warnings) EXPECT_EQ(w.find("run-out groove"), std::string::npos) << w;
    }
  }
}

// ---- A run-out swishing once a turn, and music ending at that pace ----------------------------

// How a side's last track ends before its run-out: at once, with applause, fading (a reverb tail
// or a fade-out), or with soft notes struck every `every` seconds, `count` of them, the first
// `over` dB over the run-out's noise and each `fade` dB softer than the one before, dying away at
// `decay` dB a second (with a second, softer beat 0.3 s after each for a heartbeat); and then,
// `last_after` seconds after them, one last soft note `last_over` dB over the run-out's noise
// (none at 0).
struct Ending {
  double applause = 0;
  double fade_db_per_sec = 0;
  double every = 0;
  int count = 0;
  double over = 0, fade = 0, decay = 20;
  bool heartbeat = false;
  double last_over = 0, last_after = 0;
  double fade_to_over = 0;  // above 0: the fade stops this far over the run-out's noise
};

// A one-file side of two listed tracks over `noise`, its last track ending as `ending` says,
// then `run_out` seconds of run-out `louder` dB over the groove before the music, swishing once a
// turn of `turn` seconds `swish` dB over that run-out (none at 0), and the arm lifting off (or,
// without `lift`, the recording stopping in the run-out). The ending's notes are shapes of their
// own that open no listed track: the listing counts them in the last track.
struct Swishing {
  Take take;
  double music_end = 0;  // where the music last stands at the run-out's level
  std::uint32_t rate = kRate;
};

Swishing swishing_side(GrooveNoise noise, double louder, double swish, double turn, bool lift,
                       const Ending& ending, std::uint64_t seed, std::uint32_t rate = kRate) {
  noise.turn_secs = turn;
  noise.needle_drop = 0.4;
  const double floor = GrooveSide(kRate, 1, 1, noise, {}, 1).noise_db();
  const double run_out_db = floor + louder;
  auto tracks = moving_tracks(3, {40, 35}, -17, 8, 2, seed);
  GrooveTrack& last = tracks.back();
  last.applause_secs = ending.applause;
  last.applause_db = -23;
  if (ending.fade_db_per_sec > 0) {
    last.fade_db_per_sec = ending.fade_db_per_sec;
    last.fade_to_db = ending.fade_to_over > 0 ? run_out_db + ending.fade_to_over : -90;
  }
  double end = last.end + ending.applause;
  for (int k = 0; k < ending.count; ++k) {
    const double at = end, db = run_out_db + ending.over - ending.fade * k;
    const double beat = ending.heartbeat ? 0.3 : ending.every;
    tracks.push_back(GrooveTrack{.start = at, .end = at + beat, .intro_secs = beat, .intro_db = db,
                                 .pluck_every = beat, .pluck_decay_db_per_sec = ending.decay});
    if (ending.heartbeat)
      tracks.push_back(GrooveTrack{.start = at + beat, .end = at + ending.every,
                                   .intro_secs = ending.every - beat, .intro_db = db - 3,
                                   .pluck_every = ending.every - beat,
                                   .pluck_decay_db_per_sec = ending.decay});
    end = at + ending.every;
  }
  if (ending.last_over > 0) {
    const double at = end + ending.last_after, beat = 1.5;
    tracks.push_back(GrooveTrack{.start = at, .end = at + beat, .intro_secs = beat,
                                 .intro_db = run_out_db + ending.last_over, .pluck_every = beat,
                                 .pluck_decay_db_per_sec = ending.decay});
    end = at + beat;
  }
  const double run_out = 14;
  noise.run_out_from = end;
  if (lift) noise.arm_lift = end + run_out;
  if (swish > 0) noise.run_out_swish_db = run_out_db + swish;
  if (louder > 0) noise.stretches = {{end, end + run_out + (lift ? 0 : 4), run_out_db}};
  GrooveSide side(rate, 1, end + run_out + 4, noise, tracks, seed);
  // The music ends where the last of it sinks under the run-out's noise.
  const std::size_t shape = tracks.size() - 1;
  const double shape_end = tracks.back().end + tracks.back().applause_secs;
  double music_end = tracks.back().start;
  for (double t = shape_end - 0.001; t > tracks.back().start; t -= 0.001) {
    if (side.level_at(shape, t) >= run_out_db) {
      music_end = t;
      break;
    }
  }
  return Swishing{Take{{std::move(side), 0, {0, 1}}}, music_end, rate};
}

// A run-out whose swish once a turn (an eccentric pressing's, at 33 1/3, 45 or 78 rpm) holds the
// side's last runs together past the music: the swish is the run-out, seen by its turn, and the
// side ends at its music, unflagged. Music ending at that pace is not the swish, however close
// its pace comes to a turn: soft notes dying away one by one, a heartbeat that stops, steady notes
// over a run-out that goes on without them or swishes out of step, a reverb tail, a fade, applause.
// No music is left out; where the side keeps more than the music, the end is flagged.
TEST(AnalyzeSurfaces, ASwishOnceATurnIsTrimmedButMusicAtThatPaceStays) {
  struct Case {
    const char* name;
    GrooveNoise noise;
    double louder, swish, turn;
    bool lift;
    Ending ending;
    std::uint64_t seed;
    bool right;  // the side ends at its music, unflagged; else it keeps the music, flagged if late
  };
  const auto worn = [](double db) { return testing_support::pressing_noise(db); };
  const double k33 = 1.8, k45 = 60.0 / 45.0, k78 = 60.0 / 78.0;
  // A record warped once a turn swells its run-out, swish and all.
  auto warped = [](GrooveNoise noise, double turn) {
    noise.warp_db = 3.5;
    noise.warp_hz = 1.0 / turn;
    return noise;
  };
  const auto shellac = testing_support::shellac_noise();
  const Case cases[] = {
      // The swish alone after the music, or after a live side's applause (which stays).
      {"worn, 33 rpm, live", worn(-45), 0, 4, k33, true, {.applause = 6}, 31, true},
      {"quiet, 45 rpm", GrooveNoise{}, 4, 12, k45, true, {}, 32, true},
      {"quiet, 78 rpm, warped", warped(GrooveNoise{}, k78), 8, 12, k78, true, {}, 33, true},
      {"shellac, 33 rpm", shellac, 4, 8, k33, true, {}, 57, true},
      {"worn -50, 45 rpm, the recording stopping", worn(-50), 8, 12, k45, false, {}, 35, true},
      {"shellac, 45 rpm, live", shellac, 0, 4, k45, true, {.applause = 6}, 55, true},
      // Music at a turn's pace, over a run-out swishing at it.
      {"a bass note every turn fading out, 33 rpm", worn(-45), 6, 9, k33, true,
       {.every = k33, .count = 7, .over = 18, .fade = 1.5, .decay = 15}, 15, false},
      {"a note every turn fading out, 45 rpm", GrooveNoise{}, 8, 10, k45, false,
       {.every = k45, .count = 7, .over = 12, .fade = 1.0, .decay = 20}, 16, false},
      {"a slow heartbeat, 45 rpm", worn(-45), 0, 9, k45, true,
       {.every = k45 * 0.97, .count = 6, .over = 16, .decay = 20, .heartbeat = true}, 41, false},
      {"steady notes a turn apart, out of step with the swish", worn(-45), 0, 9, k45, true,
       {.every = k45 * 1.02, .count = 6, .over = 14, .decay = 20}, 18, false},
      {"steady notes every turn, then the swishing run-out, the recording stopping", worn(-50), 6,
       9, k33, false, {.every = k33, .count = 6, .over = 16, .decay = 20}, 723, false},
      {"a reverb tail", GrooveNoise{}, 8, 10, k45, false, {.fade_db_per_sec = 7}, 41, false},
      {"a fade into the run-out", GrooveNoise{}, 8, 10, k45, false, {.fade_db_per_sec = 2.5}, 20,
       false},
      // Music at a turn's pace over a run-out that goes on without it.
      {"steady notes every turn, a plain run-out", worn(-45), 0, 0, k33, true,
       {.every = k33, .count = 6, .over = 14, .decay = 20}, 21, false},
      {"notes every 78 rpm turn fading out, a plain run-out", worn(-45), 0, 0, k78, true,
       {.every = k78, .count = 9, .over = 16, .fade = 0.7, .decay = 20}, 22, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Swishing side = swishing_side(c.noise, c.louder, c.swish, c.turn, c.lift, c.ending, c.seed);
    const AlbumAnalysis a = analysed(side.take);
    ASSERT_EQ(a.sides.size(), 1u);
    SCOPED_TRACE(fmt::format("{} (music ends at {:.2f})", described(side.take, a), side.music_end));
    const SideReport& s = a.sides[0];
    EXPECT_GE(s.end, side.music_end - kRounding) << "the side ends inside its music";
    EXPECT_FALSE(s.hidden && !s.hidden->quiet) << "an unlisted track is split off";
    // A fade heard over the quieter groove before a louder run-out is heard until it sinks
    // under that groove.
    const double heard_end = std::max(side.music_end, side.take[0].music_end());
    if (c.right) {
      EXPECT_LE(s.end, side.music_end + kLatestEnd) << "the side holds the run-out";
      EXPECT_FALSE(s.end_doubtful);
    } else if (s.end > heard_end + kLatestEnd) {
      EXPECT_TRUE(s.end_doubtful) << "the side ends " << s.end - heard_end
                                  << " s after its music, unflagged";
    }
  }
}


// Soft pulses at a turn's pace ending the last track (steady notes, notes fading one by one, a
// heartbeat) over the quieter groove before a worn run-out that plays louder, swishing once a
// turn or not: each pulse stands over the run-out's level for a fraction of a turn only, yet it
// lies before the run-out and is the music's. The side keeps them all; its end, past what is
// shown, is flagged.
TEST(AnalyzeSurfaces, ASoftPulsedEndingOverAWornRunOutStays) {
  struct Case {
    const char* name;
    double worn_db, louder, swish;
    Ending ending;
    std::uint64_t seed;
  };
  const double k33 = 1.8;
  const Case cases[] = {
      {"a heartbeat, a swishing run-out", -50, 6, 9,
       {.every = k33 * 0.97, .count = 6, .over = 16, .decay = 20, .heartbeat = true}, 340},
      {"steady notes every turn, a swishing run-out", -50, 6, 9,
       {.every = k33, .count = 6, .over = 16, .decay = 20}, 342},
      {"steady notes every turn, a swishing run-out, a less worn groove", -45, 6, 9,
       {.every = k33, .count = 6, .over = 16, .decay = 20}, 343},
      {"notes every turn fading out, a plain run-out", -50, 6, 0,
       {.every = k33, .count = 6, .over = 16, .fade = 1.5, .decay = 20}, 340},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Swishing side = swishing_side(testing_support::pressing_noise(c.worn_db), c.louder,
                                        c.swish, k33, true, c.ending, c.seed);
    const AlbumAnalysis a = analysed(side.take);
    ASSERT_EQ(a.sides.size(), 1u);
    SCOPED_TRACE(fmt::format("{} (music ends at {:.2f})", described(side.take, a), side.music_end));
    const SideReport& s = a.sides[0];
    EXPECT_GE(s.end, side.music_end - kRounding) << "the side ends inside its music";
    if (s.end > side.music_end + kLatestEnd) {
      EXPECT_TRUE(s.end_doubtful) << "the side ends " << s.end - side.music_end
                                  << " s after its music, unflagged";
    }
  }
}

// Where a hidden track may start after a side ending in soft pulses: nowhere, or only past the
// music (a swish loud enough to stand as a quiet track of its own).
enum class Split { never, past_the_music };

// A side ending in soft pulses keeps every one of them, and an end further out than the music's
// last sound allows is flagged.
void expect_pulses_kept(const Swishing& side, Split split) {
  const AlbumAnalysis a = analysed(side.take, true, side.rate);
  ASSERT_EQ(a.sides.size(), 1u);
  SCOPED_TRACE(fmt::format("{} (music ends at {:.2f})", described(side.take, a), side.music_end));
  const SideReport& s = a.sides[0];
  EXPECT_GE(s.end, side.music_end - kRounding) << "the side ends inside its music";
  if (split == Split::never) {
    EXPECT_FALSE(s.hidden) << "the pulses are split off";
  } else {
    EXPECT_FALSE(s.hidden && s.hidden->start < side.music_end) << "pulses are split off";
  }
  if (s.end > side.music_end + kLatestEnd) {
    EXPECT_TRUE(s.end_doubtful) << "the side ends " << s.end - side.music_end
                                << " s after its music, unflagged";
  }
}

// Soft pulses a turn apart ending the last track (notes fading one by one, steady notes, a
// heartbeat) over a worn run-out no louder than the groove before it, swishing once a turn: pulse
// and swish stand over the same groove, and the run-out's own noise, measured with its swish,
// moves so far that the pulses hardly stand over it. What stands over the groove is kept unless
// the swish is seen there, a turn at a time, running on to the lift: the side keeps every pulse,
// and ends near the last one's fall or is flagged.
TEST(AnalyzeSurfaces, SoftPulsesOverASwishingRunOutAsLoudAsTheGrooveStay) {
  struct Case {
    const char* name;
    double worn, every, fade;
    bool heartbeat;
    std::uint64_t seed;
  };
  const double k33 = 1.8;
  const Case cases[] = {
      {"notes every turn fading out", -45, k33, 1.5, false, 340},
      {"notes every turn fading out", -45, k33, 1.5, false, 341},
      {"notes every turn fading out", -45, k33, 1.5, false, 342},
      {"notes every turn fading out", -45, k33, 1.5, false, 343},
      {"notes every turn fading out, a more worn groove", -50, k33, 1.5, false, 341},
      {"notes every turn fading out, a more worn groove", -50, k33, 1.5, false, 343},
      {"steady notes every turn", -45, k33, 0, false, 342},
      {"steady notes every turn", -45, k33, 0, false, 343},
      {"steady notes every turn, a more worn groove", -50, k33, 0, false, 342},
      // A heartbeat nearly in step with the swish: the swish is not told apart from it, and the
      // end stays at the music.
      {"a heartbeat", -45, k33 * 0.97, 0, true, 343},
      {"a heartbeat, a more worn groove", -50, k33 * 0.97, 0, true, 340},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}, worn {} dB, seed {}", c.name, c.worn, c.seed));
    const Ending ending{.every = c.every, .count = 6, .over = 16, .fade = c.fade, .decay = 20,
                        .heartbeat = c.heartbeat};
    const Swishing side =
        swishing_side(testing_support::pressing_noise(c.worn), 0, 9, k33, true, ending, c.seed);
    expect_pulses_kept(side, Split::never);
  }
}

// A worn side ending in soft pulses over a run-out as loud as the groove: a heartbeat (two notes
// 0.3 s apart, then a pause) 8 to 16 dB over the groove at its strike, a little out of step with
// a swish once a turn 6 to 12 dB over the run-out or well out of it; or notes a turn apart dying
// one by one, and then, after a pause, one last note only 5 to 9 dB over the groove, the run-out
// plain. A loud swish leaves no two seconds of the run-out that stay under the bar a warped groove
// sets, and its noise was measured among the pulses themselves; where the lead-in and the gaps are
// short the side's own groove was measured in the run-out, swish and all; where the swish kept in
// step with the heartbeat, everything past where the run-out's measure ended was dropped; and a
// last note standing over the groove for less than half a second was never heard. The side keeps
// every pulse and the last note, never splits them off, and its end past what is shown is flagged.
TEST(AnalyzeSurfaces, HeartbeatsAndAFaintLastNoteBeforeTheRunOutStay) {
  struct Case {
    const char* name;
    double worn, swish;
    Ending ending;
    std::uint64_t seed;
  };
  const double k33 = 1.8;
  const auto heartbeat = [](double over, double every) {
    return Ending{.every = every, .count = 6, .over = over, .decay = 20, .heartbeat = true};
  };
  const auto last_note = [](double over, double after, bool heart) {
    return Ending{.every = 1.8, .count = 4, .over = 14, .fade = 1.5, .decay = 20, .heartbeat = heart,
                  .last_over = over, .last_after = after};
  };
  const Case cases[] = {
      {"a heartbeat 8 dB over, 1.4 s apart, a 6 dB swish", -45, 6, heartbeat(8, 1.4), 500},
      {"a heartbeat 16 dB over, nearly in step, a 10 dB swish", -45, 10, heartbeat(16, k33 * 0.97), 343},
      {"a heartbeat 16 dB over, nearly in step, a 10 dB swish, a more worn groove", -50, 10,
       heartbeat(16, k33 * 0.97), 561},
      {"a heartbeat 16 dB over, nearly in step, a 12 dB swish", -45, 12, heartbeat(16, k33 * 0.97), 534},
      {"a heartbeat 16 dB over, nearly in step, a 12 dB swish, a more worn groove", -50, 12,
       heartbeat(16, k33 * 0.97), 570},
      {"a heartbeat 16 dB over, 1.4 s apart, a 12 dB swish", -45, 12, heartbeat(16, 1.4), 533},
      {"a heartbeat 16 dB over, 2.2 s apart, a 6 dB swish", -50, 6, heartbeat(16, 2.2), 544},
      {"a heartbeat 10 dB over, 2.2 s apart, a 10 dB swish", -50, 10, heartbeat(10, 2.2), 556},
      {"a last note 5 dB over, 0.5 s after a heartbeat", -45, 0, last_note(5, 0.5, true), 601},
      {"a last note 5 dB over, 1.2 s after notes", -45, 0, last_note(5, 1.2, false), 602},
      {"a last note 5 dB over, 2 s after notes", -45, 0, last_note(5, 2, false), 604},
      {"a last note 5 dB over, 2 s after a heartbeat", -45, 0, last_note(5, 2, true), 605},
      {"a last note 7 dB over, 0.5 s after a heartbeat", -45, 0, last_note(7, 0.5, true), 607},
      {"a last note 7 dB over, 1.2 s after a heartbeat", -45, 0, last_note(7, 1.2, true), 609},
      {"a last note 5 dB over, 2 s after notes, a more worn groove", -50, 0, last_note(5, 2, false), 622},
      {"a last note 7 dB over, 1.2 s after a heartbeat, a more worn groove", -50, 0,
       last_note(7, 1.2, true), 627},
      {"a last note 9 dB over, 2 s after notes", -45, 0, last_note(9, 2, false), 610},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}, worn {} dB, seed {}", c.name, c.worn, c.seed));
    const Swishing side =
        swishing_side(testing_support::pressing_noise(c.worn), 0, c.swish, k33, true, c.ending, c.seed);
    expect_pulses_kept(side, Split::never);
  }
}

// A heartbeat 8 to 12 dB over a worn groove, a beat every 1 or 1.5 s, ending the last track before
// a plain run-out that plays on until the recording stops, with no arm lift: the last beat, its
// attack as sharp as a thump, was the furthest sound out and taken for the arm lifting off, so the
// end's groove was measured among the beats alone, 4 to 5 dB over the side's, and every beat was
// left out, unflagged. The groove runs on after the beats: they are the music's, and the side keeps
// them all.
TEST(AnalyzeSurfaces, AHeartbeatTheGrooveRunsOnAfterIsNoArmLiftAndStays) {
  struct Case {
    double worn, over, every;
    std::uint64_t seed;
  };
  const Case cases[] = {
      {-45, 10, 1.0, 703}, {-45, 12, 1.0, 704}, {-50, 10, 1.0, 705},
      {-50, 12, 1.0, 703}, {-45, 8, 1.5, 704},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("a heartbeat {} dB over, every {} s, worn {} dB, seed {}", c.over,
                             c.every, c.worn, c.seed));
    const Ending ending{.every = c.every, .count = 6, .over = c.over, .decay = 20, .heartbeat = true};
    const Swishing side = swishing_side(testing_support::pressing_noise(c.worn), 0, 0, 1.8, false,
                                        ending, c.seed);
    expect_pulses_kept(side, Split::never);
  }
}

// Soft pulses 4 to 10 dB over a worn groove, struck every 0.8 to 1.2 s (notes or a heartbeat,
// steady or fading), before a run-out swishing once a turn 6 to 12 dB over it. The run-out's own
// measure, lifted by the swish, found sound past the end: the swish itself, a few turns on. The
// pulses were then never sought over the side's steadier groove, and the swish's rule, finding
// nothing over its bar before the swish's first turn, brought the end back to the music: every
// pulse was left out (1.1 to 4.4 s), flagged or not. They lie before the swish's first turn and
// stay; the end past what is shown is flagged.
TEST(AnalyzeSurfaces, PulsesBeforeASwishTheRunOutsMeasureReachesPastStay) {
  struct Case {
    double worn, swish;
    bool lift;
    Ending ending;
    std::uint64_t seed;
  };
  const auto pulses = [](double every, double over, double fade, double decay, bool heart) {
    return Ending{.every = every, .count = 6, .over = over, .fade = fade, .decay = decay,
                  .heartbeat = heart};
  };
  const Case cases[] = {
      {-45, 9, false, pulses(1.0, 6, 1, 20, false), 563},
      {-50, 6, true, pulses(0.8, 8, 1, 20, true), 854},
      {-50, 12, true, pulses(1.0, 10, 1, 20, true), 933},
      {-45, 12, false, pulses(1.2, 4, 0, 12, true), 482},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} every {} s, {} dB over, fading {} dB, worn {} dB, swish {} dB, "
                             "{}, seed {}",
                             c.ending.heartbeat ? "a heartbeat" : "notes", c.ending.every,
                             c.ending.over, c.ending.fade, c.worn, c.swish,
                             c.lift ? "the arm lifting" : "the recording stopping", c.seed));
    const Swishing side = swishing_side(testing_support::pressing_noise(c.worn), 0, c.swish,
                                        1.8, c.lift, c.ending, c.seed);
    expect_pulses_kept(side, Split::never);
  }
}

// Soft pulses struck a little faster or slower than the record turns (0.9 to 1.03 turns apart)
// ending the last track, over a worn run-out as loud as the groove that swishes once a turn: the
// faint pulses and the run-out after them read as one long gap, and a swish or a louder pulse after
// it as a quiet track of its own. The gap lies inside the last track as the listing gives it: the
// sound in it is that track's, never split off as a hidden track. The side keeps every pulse; an
// end further out is flagged.
TEST(AnalyzeSurfaces, SoftPulsesTheListingCountsInTheLastTrackAreNotSplitOff) {
  struct Case {
    double every, over, fade, swish;
    std::uint64_t seed;
  };
  const double k33 = 1.8;
  const Case cases[] = {
      {k33 * 1.03, 13, 0, 12, 341},  {k33 * 0.9, 16, 1.5, 6, 341},
      {k33 * 0.9, 16, 0, 12, 341},   {k33 * 0.9, 16, 1.5, 12, 341},
      {k33 * 0.97, 16, 1.5, 12, 341},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("notes every {:.3f} s, {} dB over, fading {} dB, swish {} dB, seed {}",
                             c.every, c.over, c.fade, c.swish, c.seed));
    const Ending ending{.every = c.every, .count = 6, .over = c.over, .fade = c.fade, .decay = 20};
    const Swishing side =
        swishing_side(testing_support::pressing_noise(-45), 0, c.swish, k33, true, ending, c.seed);
    expect_pulses_kept(side, Split::past_the_music);
  }
}

// A side whose last sound (a reverb tail, a fade) dies into the groove before a run-out that is no
// part of it ends where that sound sinks under the groove's noise, unflagged, and nothing of the
// run-out is split off.
void expect_ends_at_its_music(const Swishing& side) {
  const AlbumAnalysis a = analysed(side.take, true, side.rate);
  ASSERT_EQ(a.sides.size(), 1u);
  const double music_end = side.take[0].music_end();
  SCOPED_TRACE(fmt::format("{} (music ends at {:.2f})", described(side.take, a), music_end));
  const SideReport& s = a.sides[0];
  EXPECT_GE(s.end, music_end - kRounding) << "the side ends inside its music";
  EXPECT_LE(s.end, music_end + kLatestEnd) << "the side holds the run-out";
  EXPECT_FALSE(s.end_doubtful);
  EXPECT_FALSE(s.hidden) << "the run-out is split off";
}

// A side's last sound before a run-out swishing once a turn: a reverb tail dying at 7 to 10 dB a
// second into the groove, the run-out starting only once the tail has faded out, on a quiet or a
// worn pressing whose run-out plays as loud as that groove or up to 8 dB louder (loud enough on
// the worn one to hold a sound run of its own); or a shellac side's last note, its run-out 4 dB
// louder with a swish 8 dB over it, at 33 1/3 rpm. Where the swish was sought against the groove
// the tail died into, or where the groove's own flutter stood for the tail's last sound, the
// run-out stayed in the side, broken into a quiet run of its own that took the end back inside the
// tail or left it out in the run-out, unflagged. The swish is the run-out's: the side ends where
// the tail has sunk into the groove it dies into, unflagged, and nothing is split off.
TEST(AnalyzeSurfaces, ATailBeforeASwishingRunOutIsKeptWhole) {
  struct Case {
    const char* name;
    GrooveNoise noise;
    double louder, swish, turn;
    bool lift;
    double fade;
    std::uint64_t seed;
  };
  const double k33 = 1.8, k45 = 60.0 / 45.0, k78 = 60.0 / 78.0;
  const auto worn = [](double db) { return testing_support::pressing_noise(db); };
  const auto shellac = testing_support::shellac_noise();
  const Case cases[] = {
      {"a reverb tail, seed 37", GrooveNoise{}, 8, 10, k45, false, 7, 37},
      {"a reverb tail, seed 43", GrooveNoise{}, 8, 10, k45, false, 7, 43},
      {"a reverb tail, seed 47", GrooveNoise{}, 8, 10, k45, false, 7, 47},
      {"a reverb tail dying at 10 dB a second", GrooveNoise{}, 8, 10, k45, false, 10, 1},
      {"a reverb tail, 4 dB louder, 78 rpm, lift", GrooveNoise{}, 4, 8, k78, true, 7, 103},
      {"a reverb tail on a worn pressing, a run-out holding a sound run", worn(-45), 8, 10, k45,
       false, 7, 2},
      {"a reverb tail on a worn pressing, 78 rpm, lift", worn(-45), 8, 12, k78, true, 7, 104},
      {"a reverb tail on a worn pressing, its run-out as loud as the groove", worn(-45), 0, 8, k33,
       false, 7, 101},
      {"shellac, 33 rpm, seed 56", shellac, 4, 8, k33, true, 0, 56},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Swishing side =
        swishing_side(c.noise, c.louder, c.swish, c.turn, c.lift, {.fade_db_per_sec = c.fade}, c.seed);
    expect_ends_at_its_music(side);
  }
}

// A last track fading out at 3 to 12 dB a second over a worn pressing's groove (hiss at -40 to
// -50 dB), the run-out starting only once the fade has sunk into that groove and playing 5 to
// 10 dB louder than it, with no swish: steady noise up to the arm lifting off or the recording's
// end. It stood over the groove the end was judged by, so the side kept it (in doubt, or not
// where its own runs or a late gap ended the side), or it was taken for the groove the fade sank
// into, and the tail's last moments were lost. The run-out is told by running on unchanged until
// the stylus leaves it: the side ends where the fade has sunk into the groove before it,
// unflagged, and nothing is split off.
TEST(AnalyzeSurfaces, AFadeBeforeASteadyLouderRunOutEndsWhereItSinksIntoTheGroove) {
  struct Case {
    double worn, louder, fade;
    bool lift;
    std::uint64_t seed;
  };
  const Case cases[] = {
      // Kept whole: in doubt, unflagged, or split off as a quiet hidden track.
      {-45, 8, 5, true, 1},
      {-45, 8, 5, true, 5},
      {-45, 8, 5, true, 11},
      {-45, 8, 5, false, 13},
      {-40, 5, 3, true, 1},
      {-50, 8, 3, false, 2},
      // The tail's last moments left out.
      {-45, 8, 10, true, 2},
      {-45, 5, 10, false, 2},
      {-45, 10, 10, true, 1},
      {-45, 8, 12, true, 1},
      {-50, 5, 12, false, 1},
      {-50, 10, 7, true, 2},
      {-40, 8, 10, false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("worn {} dB, run-out {} dB louder, fading at {} dB/s, {}, seed {}", c.worn,
                             c.louder, c.fade, c.lift ? "lift" : "the recording stopping", c.seed));
    const Swishing side = swishing_side(testing_support::pressing_noise(c.worn), c.louder, 0, 1.8,
                                        c.lift, {.fade_db_per_sec = c.fade}, c.seed);
    expect_ends_at_its_music(side);
  }
}

// A listed last track as steady as a worn run-out louder than the groove (a drone 8 or 10 dB over
// it, after a pause, held until the arm lifts off): its length is the listing's, and it is no
// run-out. What the side leaves out of it is flagged.
TEST(AnalyzeSurfaces, ASteadyLastTrackAsLongAsListedIsNoRunOut) {
  struct Case {
    double over, secs;
  };
  const Case cases[] = {{8, 14}, {10, 30}};
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("a drone {} dB over the groove, {} s", c.over, c.secs));
    GrooveNoise noise = testing_support::pressing_noise(-45);
    noise.needle_drop = 0.4;
    const double floor = GrooveSide(kRate, 1, 1, noise, {}, 1).noise_db();
    auto tracks = moving_tracks(3, {40, 35}, -17, 8, 2, 5);
    const double at = tracks.back().end + 3;
    tracks.push_back(GrooveTrack{.start = at, .end = at + c.secs, .level_db = floor + c.over});
    noise.run_out_from = at + c.secs;
    noise.arm_lift = at + c.secs;
    const Take take{{GrooveSide(kRate, 1, at + c.secs + 4, noise, tracks, 5), 0, {}}};
    const AlbumAnalysis a = analysed(take);
    ASSERT_EQ(a.sides.size(), 1u);
    SCOPED_TRACE(described(take, a));
    if (a.sides[0].end < take[0].music_end() - kRounding) {
      EXPECT_TRUE(a.sides[0].end_doubtful) << "the side ends inside its music, unflagged";
    }
  }
}


// A last track fading out at 5 or 10 dB a second before a worn run-out 5 or 8 dB louder than the
// groove, on a record warped 3 to 5 dB either side 0.5 to 1 times a second, with or without a
// swish once a turn, the arm lifting off or the recording stopping in the run-out. The warp's
// troughs in the run-out dipped to the groove the fade sank into, and its seconds swelled over
// the decibel a run-out's seconds were asked to hold: the run-out was not told, and the side kept
// it up to the lift (flagged, with the last track), kept the fade's end flagged, or lost the
// fade's last moments unflagged. The run-out is told through the warp's swell: the side ends
// where the fade sinks into the groove, as far as the swell blurs that, unflagged.
//
// A last track whose held tone, 3 to 8 dB over the groove, runs on for 6 to 30 s into the arm's
// lift, right after the track's body or after a 3 s pause, on a flat or a warped record, its
// length listed with the track's: as steady as a louder run-out, it was left out unflagged. The
// listing reaches into it: the side keeps it whole and flags the end. With no lengths listed
// nothing tells it from a run-out after a pause: it is left out as one, and the end flagged.
TEST(AnalyzeSurfaces, AWarpedLouderRunOutEndsAtItsMusicAndAHeldLastToneStays) {
  struct RunOut {
    double worn, warp, hz, louder, swish, fade;
    bool lift;
    std::uint64_t seed;
  };
  const RunOut run_outs[] = {
      // Kept up to the lift or the recording's end, flagged.
      {-45, 3, 0.5, 5, 0, 10, true, 73},
      {-45, 3, 0.75, 5, 8, 5, true, 70},
      {-45, 4, 0.5, 5, 0, 5, true, 71},
      {-50, 4, 0.75, 5, 0, 10, false, 83},
      {-50, 5, 0.5, 8, 0, 5, true, 82},
      {-50, 5, 1, 5, 8, 5, false, 83},
      {-45, 5, 1, 5, 0, 10, true, 83},
      {-50, 3, 1, 5, 0, 5, true, 77},
      // Ending at the music, flagged.
      {-50, 4, 1, 5, 8, 5, true, 80},
      // The fade's last moments lost, unflagged.
      {-50, 3, 0.75, 8, 0, 10, false, 83},
      {-50, 5, 0.75, 5, 8, 10, true, 86},
      {-45, 3, 0.75, 8, 0, 10, false, 78},
  };
  for (const RunOut& c : run_outs) {
    SCOPED_TRACE(fmt::format("worn {} dB, {} dB warp at {} Hz, run-out {} dB louder, swish {}, "
                             "fading at {} dB/s, {}, seed {}",
                             c.worn, c.warp, c.hz, c.louder, c.swish, c.fade,
                             c.lift ? "lift" : "the recording stopping", c.seed));
    const GrooveNoise noise = warped_pressing(c.worn, c.warp, c.hz);
    const Swishing side =
        swishing_side(noise, c.louder, c.swish, 1.8, c.lift, {.fade_db_per_sec = c.fade}, c.seed);
    const AlbumAnalysis a = analysed(side.take);
    ASSERT_EQ(a.sides.size(), 1u);
    const double music_end = side.take[0].music_end();
    SCOPED_TRACE(fmt::format("{} (music ends at {:.2f})", described(side.take, a), music_end));
    // The swell lifts and sinks the fade by the warp's depth: where it sinks into the groove moves
    // by as long as the fade takes to fall that far.
    const double blur = c.warp / c.fade;
    const SideReport& s = a.sides[0];
    EXPECT_GE(s.end, music_end - kRounding - blur) << "the side ends inside its music";
    EXPECT_LE(s.end, music_end + kLatestEnd + blur) << "the side holds the run-out";
    EXPECT_FALSE(s.end_doubtful);
    EXPECT_FALSE(s.hidden) << "the run-out is split off";
  }

  struct Held {
    double worn, warp, over, pause, secs;
    bool listed;
    std::uint64_t seed;
  };
  const Held held[] = {
      {-45, 0, 3, 0, 14, true, 20}, {-45, 0, 5, 3, 6, true, 17},  {-50, 0, 8, 0, 30, true, 41},
      {-50, 0, 5, 0, 6, true, 14},  {-45, 4, 5, 3, 14, true, 29}, {-50, 4, 3, 0, 14, true, 24},
      {-50, 4, 8, 0, 6, true, 21},  {-45, 4, 8, 3, 30, true, 48},
      // With no lengths listed the tone cannot be told from the run-out: the end is in doubt.
      {-45, 0, 5, 3, 14, false, 25}, {-50, 0, 8, 3, 6, false, 20}, {-45, 0, 3, 3, 30, false, 39},
  };
  for (const Held& c : held) {
    SCOPED_TRACE(fmt::format("worn {} dB, {} dB warp, a tone {} dB over the groove for {} s after "
                             "{} s, {}, seed {}",
                             c.worn, c.warp, c.over, c.secs, c.pause,
                             c.listed ? "listed" : "no lengths listed", c.seed));
    GrooveNoise noise = testing_support::pressing_noise(c.worn);
    noise.warp_db = c.warp;
    noise.warp_hz = 0.75;
    noise.needle_drop = 0.4;
    const double floor = GrooveSide(kRate, 1, 1, noise, {}, 1).noise_db();
    auto tracks = moving_tracks(3, {40, 35}, -17, 8, 2, c.seed);
    const double at = tracks.back().end + c.pause;
    tracks.push_back(GrooveTrack{.start = at, .end = at + c.secs, .level_db = floor + c.over});
    noise.run_out_from = at + c.secs;
    noise.arm_lift = at + c.secs;
    // The tone is the last track's own: the listing counts it in that track's length.
    const Take take{{GrooveSide(kRate, 1, at + c.secs + 4, noise, tracks, c.seed), 0, {0, 1}}};
    const AlbumAnalysis a = analysed(take, c.listed);
    ASSERT_EQ(a.sides.size(), 1u);
    const double music_end = take[0].music_end();
    SCOPED_TRACE(fmt::format("{} (music ends at {:.2f})", described(take, a), music_end));
    const SideReport& s = a.sides[0];
    if (c.listed) {
      EXPECT_GE(s.end, music_end - kRounding) << "the side leaves out the held tone";
    }
    EXPECT_LE(s.end, music_end + kLatestEnd) << "the side holds the arm's lift";
    EXPECT_TRUE(s.end_doubtful);
  }
}

// A worn side ending in soft notes struck about a turn apart (every turn, or 0.97 or 0.9 of one),
// each fading 1.5 dB from 13 or 16 dB over the groove, before a run-out swishing once a turn
// 4 or 12 dB over it at 45 rpm (and, as guards, at 33 1/3); or in notes every 1.8 s fading 1.5 to
// 3.5 dB each and then, after a pause, one last note 5 dB over the groove, the run-out plain; at
// 8 and 16 kHz. A 45 rpm swish stands over the run-out for a fifth of a 1.33 s turn, as briefly
// as the last notes do, so nothing carried the end over the notes to the swish, and the swish,
// seen only past the end, kept nothing; a faint last note's first tenth of a second was taken
// from where the attack's medians first see the step, a few windows before the note sounds, and
// the groove there sank its quietest windows under the bar. The side keeps every note, never
// splits them off, and its end past what is shown is flagged.
TEST(AnalyzeSurfaces, NotesBeforeAShortSwishAndAFaintLastNoteStay) {
  struct Case {
    const char* name;
    double worn, swish, turn;
    Ending ending;
    std::uint64_t seed;
    std::uint32_t rate;
  };
  const double k33 = 1.8, k45 = 60.0 / 45.0;
  const auto notes = [](double every, double over) {
    return Ending{.every = every, .count = 6, .over = over, .fade = 1.5, .decay = 20};
  };
  const auto last_note = [](double fade, double after, bool heart) {
    return Ending{.every = 1.8, .count = 4, .over = 14, .fade = fade, .decay = 20, .heartbeat = heart,
                  .last_over = 5, .last_after = after};
  };
  const Case cases[] = {
      {"notes every turn, 13 dB over, a 4 dB swish, 45 rpm", -45, 4, k45, notes(k45, 13), 708, 8000},
      {"notes every turn, 13 dB over, a 4 dB swish, 45 rpm", -45, 4, k45, notes(k45, 13), 711, 16000},
      {"notes every turn, 13 dB over, a 12 dB swish, 45 rpm, a more worn groove", -50, 12, k45,
       notes(k45, 13), 810, 16000},
      {"notes every turn, 16 dB over, a 12 dB swish, 45 rpm, a more worn groove", -50, 12, k45,
       notes(k45, 16), 819, 16000},
      {"notes nearly every turn, 13 dB over, a 12 dB swish, 45 rpm", -45, 12, k45,
       notes(k45 * 0.97, 13), 836, 8000},
      {"notes nearly every turn, 13 dB over, a 12 dB swish, 45 rpm", -45, 12, k45,
       notes(k45 * 0.97, 13), 837, 8000},
      {"notes nearly every turn, 13 dB over, a 12 dB swish, 45 rpm", -45, 12, k45,
       notes(k45 * 0.97, 13), 839, 16000},
      {"notes nearly every turn, 13 dB over, a 12 dB swish, 45 rpm, a more worn groove", -50, 12,
       k45, notes(k45 * 0.97, 13), 842, 16000},
      {"notes every 0.9 turn, 13 dB over, a 4 dB swish, 45 rpm", -45, 4, k45, notes(k45 * 0.9, 13),
       773, 8000},
      {"notes nearly every turn, 13 dB over, a 12 dB swish, 33 rpm", -45, 12, k33,
       notes(k33 * 0.97, 13), 836, 8000},
      {"notes every turn, 16 dB over, a 4 dB swish, 33 rpm", -50, 4, k33, notes(k33, 16), 711, 16000},
      {"a last note 0.5 s after notes fading 2.5 dB, a more worn groove", -50, 0, k33,
       last_note(2.5, 0.5, false), 507, 8000},
      {"a last note 2 s after a heartbeat fading 2.5 dB, a more worn groove", -50, 0, k33,
       last_note(2.5, 2, true), 628, 8000},
      {"a last note 1.2 s after a heartbeat fading 3.5 dB, a more worn groove", -50, 0, k33,
       last_note(3.5, 1.2, true), 592, 8000},
      {"a last note 2 s after a heartbeat fading 3 dB, a more worn groove", -50, 0, k33,
       last_note(3, 2, true), 1040, 8000},
      {"a last note 1.2 s after a heartbeat fading 1.5 dB, a more worn groove", -50, 0, k33,
       last_note(1.5, 1.2, true), 553, 8000},
      {"a last note 0.5 s after notes fading 1.5 dB", -45, 0, k33, last_note(1.5, 0.5, false), 7002,
       16000},
      {"a last note 1.2 s after notes fading 1.5 dB", -45, 0, k33, last_note(1.5, 1.2, false), 7035,
       16000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}, worn {} dB, {} Hz, seed {}", c.name, c.worn, c.rate, c.seed));
    const Swishing side = swishing_side(testing_support::pressing_noise(c.worn), 0, c.swish, c.turn,
                                        true, c.ending, c.seed, c.rate);
    expect_pulses_kept(side, Split::never);
  }
}

// A last track fading at 2.5 dB a second down to 2 to 4 dB over the run-out and stopping there, on
// an unwarped pressing whose run-out plays as loud as the groove before the music or up to 8 dB
// louder, at 8 and 16 kHz. The fade's last windows flutter about its level (played sound does)
// and many sink under the 3 dB by which the end's walk over single windows asked each to stand
// over the run-out, while the running medians of its fall into the run-out's noise smear the step
// down over most of a second: the side ended 10 to 110 ms before its music, with no flag. It
// ends where the fade stops, unflagged, and nothing of the run-out is split off.
TEST(AnalyzeSurfaces, AFadeStoppingOverTheRunOutIsKeptToItsLastSound) {
  struct Case {
    double worn, louder, over;
    std::uint32_t rate;
    std::uint64_t seed;
  };
  const Case cases[] = {
      {-53, 0, 3, 8000, 1},  {-55, 0, 3, 16000, 2}, {-60, 0, 2, 8000, 3},  {-48, 0, 4, 16000, 4},
      {-50, 2, 3, 8000, 5},  {-58, 3, 2, 16000, 6}, {-54, 4, 3, 8000, 7},  {-61, 5, 4, 16000, 8},
      {-55, 6, 3, 8000, 9},  {-52, 6, 2, 16000, 10}, {-54, 8, 3, 8000, 11}, {-60, 8, 4, 16000, 12},
      {-47, 7, 3, 8000, 13}, {-57, 1, 3, 16000, 14}, {-51, 4, 2, 8000, 15}, {-59, 2, 4, 8000, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("worn {} dB, run-out {} dB louder, the fade stopping {} dB over it, "
                             "{} Hz, seed {}",
                             c.worn, c.louder, c.over, c.rate, c.seed));
    const Swishing side =
        swishing_side(testing_support::pressing_noise(c.worn), c.louder, 0, 1.8, true,
                      {.fade_db_per_sec = 2.5, .fade_to_over = c.over}, c.seed, c.rate);
    expect_ends_at_its_music(side);
  }
}

// Soft pulses ending the last track (notes struck every 1.2 to 1.9 s, or a heartbeat every 1.7 to
// 1.8 s, 7 to 15 dB over the run-out's noise at their strike, steady or fading, dying away at 13
// to 20 dB a second) on a worn record warped 2.4 to 4.6 dB either side 0.54 to 0.75 times a
// second, before a run-out swishing once a turn 5 to 12 dB over it at 33 1/3 or 45 rpm, as loud as
// the groove or up to 5.4 dB louder, at 8 and 16 kHz. Each pulse stands over the run-out's bar for
// less than half a second. Where the swish was seen only past the end it kept nothing (on a warped
// record the warp's crests, a turn apart, may pass for a swish), and where the louder run-out's
// step was found everything after the end was judged against the groove before it: every pulse
// was left out (up to 9.6 s), unflagged. The pulses are told by their attacks, each stepping up
// out of the swell further than the groove's flutter does: the side keeps them all (as far as the
// swell blurs the last one's fall), never splits them off, and its end past what is shown is
// flagged.
TEST(AnalyzeSurfaces, PulsesBeforeASwishOnAWarpedRecordStay) {
  struct Case {
    double worn, warp, hz, turn, swish, louder;
    bool lift;
    std::uint32_t rate;
    Ending ending;
    std::uint64_t seed;
  };
  const double k33 = 1.8, k45 = 60.0 / 45.0;
  const auto notes = [](double every, double over, double fade, double decay) {
    return Ending{.every = every, .count = 6, .over = over, .fade = fade, .decay = decay};
  };
  const auto heartbeat = [](double every, double over, double fade, double decay) {
    return Ending{.every = every, .count = 6, .over = over, .fade = fade, .decay = decay,
                  .heartbeat = true};
  };
  const Case cases[] = {
      {-50, 3.0, 0.75, k45, 8.2, 0, true, 16000, notes(1.82, 13.2, 1.5, 15.2), 2173},
      {-45, 4.3, 0.75, k45, 7.1, 0, true, 8000, notes(1.44, 11.6, 1.5, 16.2), 2375},
      {-50, 3.8, 0.75, k45, 11.5, 0, false, 8000, notes(1.90, 15.3, 0, 17.5), 5394},
      {-45, 3.0, 1 / k33, k33, 11.8, 0, true, 8000, notes(1.17, 8.8, 1.5, 15.7), 477},
      {-50, 3.6, 1 / k33, k33, 10.1, 2.7, false, 8000, notes(1.72, 11.4, 0, 17.8), 3234},
      {-50, 4.6, 1 / k33, k33, 7.7, 0, false, 8000, heartbeat(1.73, 6.6, 1.0, 14.5), 4580},
      {-50, 2.4, 0.61, k45, 5.4, 0, true, 16000, notes(1.88, 13.9, 1.5, 15.9), 878},
      {-45, 3.1, 0.69, k45, 7.2, 0, true, 8000, notes(1.82, 8.0, 1.0, 12.6), 4176},
      {-50, 2.4, 0.54, k45, 9.2, 5.4, false, 8000, heartbeat(1.82, 9.7, 1.1, 19.8), 2384},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} every {} s, {} dB over, fading {} dB, worn {} dB, {} dB warp at "
                             "{} Hz, a {} dB swish once a {:.2f} s turn, run-out {} dB louder, {}, "
                             "{} Hz, seed {}",
                             c.ending.heartbeat ? "a heartbeat" : "notes", c.ending.every,
                             c.ending.over, c.ending.fade, c.worn, c.warp, c.hz, c.swish, c.turn,
                             c.louder, c.lift ? "the arm lifting" : "the recording stopping",
                             c.rate, c.seed));
    const GrooveNoise noise = warped_pressing(c.worn, c.warp, c.hz);
    const Swishing side =
        swishing_side(noise, c.louder, c.swish, c.turn, c.lift, c.ending, c.seed, c.rate);
    const AlbumAnalysis a = analysed(side.take, true, side.rate);
    ASSERT_EQ(a.sides.size(), 1u);
    SCOPED_TRACE(fmt::format("{} (music ends at {:.2f})", described(side.take, a), side.music_end));
    // The swell lifts and sinks the last pulse by the warp's depth: where it sinks into the groove
    // moves by as long as the pulse takes to die that far.
    const double blur = c.warp / c.ending.decay;
    const SideReport& s = a.sides[0];
    EXPECT_GE(s.end, side.music_end - kRounding - blur) << "the side ends inside its music";
    EXPECT_FALSE(s.hidden) << "the pulses are split off";
    if (s.end > side.music_end + kLatestEnd + blur) {
      EXPECT_TRUE(s.end_doubtful) << "the side ends " << s.end - side.music_end
                                  << " s after its music, unflagged";
    }
  }

  // No pulses: a last track ending at once or fading out at 5 to 9 dB a second before a warped
  // run-out swishing once a 45 rpm turn, its first swishes standing out as notes before the swish
  // is seen. The side ends at its music, unflagged.
  struct Plain {
    double worn, warp, hz, swish, louder;
    bool lift;
    double fade;
    std::uint64_t seed;
  };
  const Plain plain[] = {
      {-45, 4.4, 0.98, 8.3, 0, false, 5.4, 8125},
      {-50, 3.4, 0.85, 11.9, 0, true, 9.1, 2381},
      {-45, 4.3, 0.88, 4.1, 2.3, true, 0, 1083},
  };
  for (const Plain& c : plain) {
    SCOPED_TRACE(fmt::format("worn {} dB, {} dB warp at {} Hz, a {} dB swish, run-out {} dB "
                             "louder, fading at {} dB/s, {}, seed {}",
                             c.worn, c.warp, c.hz, c.swish, c.louder, c.fade,
                             c.lift ? "the arm lifting" : "the recording stopping", c.seed));
    const GrooveNoise noise = warped_pressing(c.worn, c.warp, c.hz);
    const Swishing side = swishing_side(noise, c.louder, c.swish, k45, c.lift,
                                        {.fade_db_per_sec = c.fade}, c.seed);
    const AlbumAnalysis a = analysed(side.take);
    ASSERT_EQ(a.sides.size(), 1u);
    const double music_end = side.take[0].music_end();
    SCOPED_TRACE(fmt::format("{} (music ends at {:.2f})", described(side.take, a), music_end));
    const double blur = c.fade > 0 ? c.warp / c.fade : 0;
    const SideReport& s = a.sides[0];
    EXPECT_GE(s.end, music_end - kRounding - blur) << "the side ends inside its music";
    EXPECT_LE(s.end, music_end + kLatestEnd + blur) << "the side holds the run-out";
    EXPECT_FALSE(s.end_doubtful);
    EXPECT_FALSE(s.hidden) << "the run-out is split off";
  }
}

// A mixed side at `rate` (testing_support::mixed_side) ends no earlier than its music, and an end
// further out than a right end lies is flagged; where `right_unflagged`, an end no further out
// carries no flag.
void expect_mixed_end(const testing_support::MixedSide& m, std::uint32_t rate,
                      bool right_unflagged) {
  SCOPED_TRACE(testing_support::described(m, rate));
  const Take take = testing_support::mixed_side(m, rate);
  const AlbumAnalysis a = analysed(take, true, rate);
  ASSERT_EQ(a.sides.size(), 1u);
  const double music_end = take[0].music_end();
  SCOPED_TRACE(fmt::format("{} (music ends at {:.2f})", described(take, a), music_end));
  const SideReport& s = a.sides[0];
  EXPECT_GE(s.end, music_end - kRounding) << "the side ends inside its music";
  if (s.end > music_end + kLatestEnd) {
    EXPECT_TRUE(s.end_doubtful) << "the side ends " << s.end - music_end
                                << " s after its music, unflagged";
  } else if (right_unflagged) {
    EXPECT_FALSE(s.end_doubtful) << "the side ends " << s.end - music_end
                                 << " s after its music, a right end flagged";
  }
}

// A side opening in soft notes whose run-out plays 3.7 to 5.4 dB louder than the groove, on a
// record warped 5.1 to 5.7 dB either side 0.35 to 0.43 times a second, the arm staying down: at
// 16 kHz, with or without hum, or at 8 kHz with hum and a swish once a turn 9 dB over the run-out.
// The warp's slow swell lifts the run-out's first crest over the groove the music ended in. A
// quiet stretch in the swelling run-out was taken for the gap before a hidden track, and the
// listed music ended at the crest before it, 2.2 to 2.5 s into the run-out, unflagged (whatever
// doubt the music's span left on its end went with the hidden track); or the run-out's first
// crests, measured against a run-out whose movement the swish lifted so far that no swell was
// told, counted as sound running on from the music, 3.8 s of it, unflagged. The side ends at its
// music or flags its end.
TEST(AnalyzeSurfaces, ASlowlyWarpedLouderRunOutIsLeftOutOrFlagged) {
  struct Case {
    std::uint32_t rate;
    double hiss, warp, hz, above, every, louder, swish;
    bool hum;
    std::uint64_t seed;
    double at, drop;
  };
  const Case cases[] = {
      {16000, -51.495, 5.330, 0.4189, 8.706, 1.5523, 4.9504, 0, false, 64213, 2.2795, -1.933},
      {8000, -55.752, 5.071, 0.3484, 9.595, 1.7100, 5.3538, 9.034, true, 65076, 4.2203, -7.421},
      {16000, -51.389783, 5.663827, 0.432964, 7.069525, 0.824821, 3.660488, 0, true, 86560, 3.956502,
       0.386484},
  };
  for (const Case& c : cases) {
    expect_mixed_end({.hiss = c.hiss, .warp = c.warp, .hz = c.hz, .above = c.above,
                      .every = c.every, .louder = c.louder, .swish = c.swish, .hum = c.hum,
                      .seed = c.seed, .at = c.at, .drop_db = c.drop},
                     c.rate, false);
  }
}

// A mixed side's parameters, a row of the end tables below; a 33 1/3 rpm record unless `turn` says
// otherwise.
struct EndCase {
  std::uint32_t rate;
  double hiss, warp, hz, above;
  bool steady;
  double every, louder, swish;
  bool lift, hum, fades;
  std::uint64_t seed;
  double at, drop, turn = 1.8;
};

testing_support::MixedSide mixed_of(const EndCase& c) {
  return {.hiss = c.hiss, .warp = c.warp, .hz = c.hz, .above = c.above, .steady = c.steady,
          .every = c.every, .louder = c.louder, .swish = c.swish, .lift = c.lift, .hum = c.hum,
          .seed = c.seed, .at = c.at, .drop_db = c.drop, .turn_secs = c.turn, .fades = c.fades};
}

// A side whose run-out follows its music at once, on a record warped 4.7 to 5.4 dB either side
// 0.58 or 1.96 times a second: 6.9 dB louder than the groove, with hum and the arm staying down,
// or no louder with a swish once a turn 3.4 dB over it and the arm lifting off. The warp's troughs
// in the louder run-out never dip to the groove, so no step up to it was told and the run-out's
// first crests counted as sound past the music; or the swish's crest a second after the music was
// taken for a warped fade's last crest. Either way the end lay 2.7 to 3.6 s into the run-out,
// unflagged. As guards, at 16 kHz, a last track fading out 2.5 dB a second to 3 dB over a run-out
// 6 or 7 dB louder, warped 6 dB either side 1.8 to 2 times a second: a warp's crest lifts the
// fade's last seconds to the music's level, yet the fade is no stop into the run-out. The side
// ends at its music or flags its end, and never ends inside its music.
TEST(AnalyzeSurfaces, AWarpedRunOutRightAfterTheMusicCarriesNoEndIntoIt) {
  const EndCase cases[] = {
      {8000, -46.90331890094298, 5.3929653126971475, 0.5804520590818144, 6.436618854332813, false,
       0.705082252566094, 6.860747833567523, 0, false, true, false, 15195, 3.4855683867716136,
       1.132903440437497},
      {8000, -48.858582897508, 4.679628059887875, 1.9564721269878904, 11.236272338157947, false,
       1.3048182103727775, 0, 3.3883478601015224, true, false, false, 21685, 4.3882353776265735,
       -11.40624989958593},
      // Fades.
      {16000, -45.774044178698766, 5.981364253868587, 1.7715468374959265, 4.94635806470796, true,
       1.976814890974525, 7.278889140215478, 0, true, false, true, 98393, 4.312868120381528,
       1.906544775887344},
      {16000, -44.01388123136039, 6.227447070207319, 1.953145461165192, 0, false,
       1.411135196937988, 6.216266437390315, 4.170903064329028, true, true, true, 14519,
       3.361861543314001, -7.408595398300167},
  };
  for (const EndCase& c : cases) expect_mixed_end(mixed_of(c), c.rate, false);
}

// A lone crest past a side's music that comes back as loud a turn or two on leaves an end it
// carries far past the music in doubt (a swish riding a warp's crests), yet a fade dying over a
// swishing or swelling run-out ends on its own last crests, and a crest within a turn of music
// stopping short keeps no more than the run-out's first turn: those ends are right and carry no
// flag.
TEST(AnalyzeSurfaces, AFadeEndingOnItsOwnCrestOverTheRunOutCarriesNoFlag) {
  const EndCase cases[] = {
      // Fades over a warped run-out.
      {16000, -55.8613340518367, 5.4449322549174628, 0.80176369044460172, 0, true,
       0.9905172141093761, 0, 0, true, false, true, 42189, 3.350609696231043, 3.8536201726541393,
       1.8},
      {16000, -55.675058137351314, 6.4993414145724202, 1.1664032124867676, 0, false,
       1.3264883337821063, 0, 0, true, false, true, 41753, 2.4008621785160242, -5.6079991411655072,
       60.0 / 45.0},
      {16000, -55.98008178512648, 2.1696460138668554, 0.97524682994289269, 11.84426705332808, false,
       1.0424713618371615, 0, 5.4276465329647197, true, true, true, 57717, 3.5998812972616028,
       -1.4278273144855067, 1.8},
      {8000, -58.386342830128207, 1.8581729837587138, 1.0925315833146116, 0, false,
       1.0440766078417847, 6.8414322383918522, 4.7381155327591662, false, true, true, 31397,
       3.3714156809928393, -11.262006526844123, 1.8},
      // Fades into a louder run-out swishing once a turn, unwarped.
      {8000, -55.917448693740056, 0, 2.0399293196493926, 11.807837242497975, false,
       0.81443905088481605, 4.3916839195651365, 7.0486902241361236, false, false, true, 57428,
       3.5760372808808327, -10.893481419650737, 1.8},
      {8000, -55.159727309345669, 0, 1.6531890620319725, 0, false, 1.1187159532545441,
       5.409335418383769, 4.5880507185664881, true, false, true, 57984, 3.6064347892782394,
       5.9531004898046369, 1.8},
      {8000, -59.579818431620076, 0, 2.0825716121278397, 5.3130769054335181, true,
       1.7861659561626912, 5.1444998623226557, 5.7574032175817411, false, false, true, 14285,
       3.2614845154589398, -10.022042859901266, 1.8},
      {16000, -58.612185010057068, 0, 1.0901424295138513, 3.5293772779265513, false,
       1.3997549451604296, 3.9550973411232491, 7.0289770434351952, true, false, true, 36633,
       4.6471571894851458, -7.1869043859195827, 1.8},
      // Music stopping short, a warp's crest carrying the end less than a turn past it.
      {16000, -48.748445378408221, 6.9810611192970473, 0.84819178799203154, 6.8642690797903674,
       false, 1.6512319510866944, 0, 0, false, true, false, 48741, 3.5710433562072041,
       -0.74295440031457716, 1.8},
      // Music stopping short, a swish riding the warp's crests carrying the end far past it.
      {8000, -48.858582897508001, 4.6796280598878752, 1.9564721269878904, 11.236272338157947, false,
       1.3048182103727775, 0, 3.3883478601015224, true, false, false, 21685, 4.3882353776265735,
       -11.40624989958593, 1.8},
  };
  for (const EndCase& c : cases) expect_mixed_end(mixed_of(c), c.rate, true);
}


// A last track fading out at 2.5 dB a second to 3 dB over a run-out that swishes once a turn 7.7
// to 9.4 dB over it, on a record warped 2.7 to 3.7 dB either side 1.1 to 1.6 times a second. The
// fade's last second stands over the same point of the run-out's swell a turn or two on, yet a
// swish's burst stands there longer than the gap over which such sounds are chained, and the chain
// broke at it: the end lay 1.2 s short of the fade's last sound. Or the fade's last crest rose as
// high as the swish a turn before its first burst and was taken for it: the end came back before
// that crest, 1.1 to 1.2 s short. Both were unflagged. The side now ends at or after its music;
// where it was the fade sounding on past what was taken for the swish's first burst, that end is
// in doubt. Or, at 16 kHz on a record warped 6.4 dB either side 1.5 times a second, the quiet
// run-out the fade died into was split off as a hidden track and the doubt on the side's end went
// with it: the listed music ended where the split's gap began, 80 ms short of the fade's last
// sound, unflagged; it now keeps that sound, its end in doubt. As guards, two sides whose music
// stops without a fade over such a run-out, warped 4.6 and 6.4 dB, end right and unflagged.
TEST(AnalyzeSurfaces, AFadeHeardOnPastASwishOverAWarpedRunOutIsKept) {
  struct Row {
    testing_support::MixedSide m;
    std::uint32_t rate;
    bool right_unflagged;
  };
  const Row rows[] = {
      {{.hiss = -56.938912737380278, .warp = 3.6160579928125496, .hz = 1.5842453725062999,
        .above = 9.5477009614071235, .steady = true, .every = 1.6961409831348209,
        .louder = 7.8805194166003867, .swish = 9.3973862732986291, .lift = true, .seed = 64885,
        .at = 3.5207797312468099, .drop_db = -4.7314171236582201, .fades = true},
       8000, true},
      // The fade's last crest taken for the swish's first burst.
      {{.hiss = -51.170055582303661, .warp = 3.6822326634185436, .hz = 1.0976896449460625,
        .every = 1.2904429004915841, .swish = 7.6991883272731858, .lift = true, .seed = 73308,
        .at = 4.9259179026803164, .drop_db = -1.8595741541164443, .fades = true},
       8000, false},
      {{.hiss = -59.640978914531544, .warp = 2.707481090606894, .hz = 1.0912434920826388,
        .above = 10.797324802343267, .every = 1.7150843384422791, .swish = 7.897378175874997,
        .seed = 26605, .at = 4.5259273649833816, .drop_db = 1.2746803507656495, .fades = true},
       16000, false},
      // The quiet run-out after the fade split off as a hidden track.
      {{.hiss = -53.010084064281408, .warp = 6.4096331968328322, .hz = 1.5497039545548092,
        .above = 4.4283976905040969, .steady = true, .every = 0.62526695873638194,
        .swish = 7.9615128387535927, .lift = true, .seed = 36238, .at = 4.8502543524796025,
        .drop_db = -6.4103460074740779, .fades = true},
       16000, false},
      // Music stopping without a fade.
      {{.hiss = -48.491282068982585, .warp = 6.3753850939518379, .hz = 1.0352788912943998,
        .above = 7.963419120193536, .every = 1.0850872251654267, .swish = 9.1815225138246657,
        .hum = true, .seed = 29042, .at = 4.6038267649511297, .drop_db = 1.3993022842449072},
       16000, true},
      {{.hiss = -55.567163018845235, .warp = 4.5686096113539847, .hz = 0.48283283625246459,
        .every = 1.493380497173284, .swish = 7.3987559532152165, .seed = 95428,
        .at = 3.6720881091111575, .drop_db = -9.8010160992321875},
       16000, true},
  };
  for (const Row& r : rows) expect_mixed_end(r.m, r.rate, r.right_unflagged);
}

// A gap of 2.5 s between tracks on an unwarped record under a -53 dB hiss, the next track stepping
// in with its body: a burst of crackle a quarter second before the step is taken for a note
// opening the track. A cut there keeps groove at the track's head and is flagged; none lies inside
// the music.
TEST(AnalyzeSurfaces, ACutAtACrackleBurstAQuarterSecondBeforeAStepIsFlagged) {
  const testing_support::MixedSide m{.hiss = -53.1462444, .warp = 0, .hz = 0.704609664,
                                     .every = 1.38134548, .swish = 3.63344828, .lift = true,
                                     .seed = 89724, .at = 2.7104726, .drop_db = -4.93838671};
  SCOPED_TRACE(testing_support::described(m, kRate));
  const Take take = testing_support::mixed_side(m, kRate);
  const AlbumAnalysis a = analysed(take);
  testing_support::expect_cuts_at_music_or_flagged(take, a, kRounding, false);
}

}  // namespace
}  // namespace core::analyze
