// Recordings made of generated record sides (testing/groove.h) for the analysis tests: one side in
// a file, or a take of a whole album with each side placed where it starts; the release that
// lists their tracks; and the album analysis of the recording.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/analysis/analyze.h"
#include "testing/groove.h"

namespace testing_support {

// How far before the music a side's start or a cut may lie, and a side's end after it (the decay
// of the last note and its fall into the run-out's noise).
inline constexpr double kEarliest = 0.25;
inline constexpr double kLatestEnd = 2.0;
// Times in the reports are rounded to the millisecond.
inline constexpr double kRounding = 0.0015;

// One record side in a recording: where it starts in the recording, and which of its shapes open
// a listed track (all of them when empty).
struct Placed {
  GrooveSide side;
  double at = 0;
  std::vector<std::size_t> opens;

  std::vector<std::size_t> openers() const;
  double audible_start(std::size_t track) const { return at + side.audible_start(track); }
  double music_start() const { return audible_start(0); }
  double music_end() const { return at + side.audible_end(side.tracks().size() - 1); }
};

// One recording holding one side, or a take of a whole album.
using Take = std::vector<Placed>;

// The release: each side's listed tracks (positions "A1", "A2", "B1"..., titles "Song A1"...),
// lasting from their start to the next one's (the last to its end), in whole seconds; without
// lengths when `lengths` is false.
core::release::Release release_of(const Take& take, bool lengths = true);

// The take rendered at `rate` (mono, silence before each side's place), analysed with `release`
// as one file; a failed analysis is a test failure and gives an empty analysis.
core::analyze::AlbumAnalysis analysed_take(const Take& take, std::uint32_t rate,
                                           const core::release::Release& release);

// The side keeps every track's music whole: it starts no later than its music becomes audible and
// ends no earlier than it has died away. An edge further out than kEarliest before the music or
// kLatestEnd after it is flagged, and so is a cut that lies inside a track or more than kEarliest
// before it. `slack` widens both tolerances where the truth itself is blurred (a warped record's
// swell moves where a fade sinks into the noise). No unlisted track is split off.
void expect_kept(const Take& take, const core::analyze::AlbumAnalysis& a, double slack = 0);

// Each cut of a one-side take lies no later than `late` after its track's music becomes audible,
// and one further before it than kEarliest is flagged; with `right_unflagged`, a cut within that
// reach carries no flag.
void expect_cuts_at_music_or_flagged(const Take& take, const core::analyze::AlbumAnalysis& a,
                                     double late, bool right_unflagged);

// A one-file side at `rate` (mono) of three tracks of music that moves (phrases swinging 6 dB either side, a note
// every 0.5 s), 2.5 s apart, the first from `at` seconds on after a needle drop at 0.4 s, over a
// pressing's groove at `hiss` dB warped `warp` dB either side `hz` times a second. It opens with
// its body, or with 5 s of soft notes `above` dB over the groove struck every `every` s, or
// (`steady`) with a steady intro `above` dB (6 dB unless given) over it swinging 0.5 dB and rising
// 3 dB. Its run-out may play `louder` dB over the groove before the music, with a swish once a
// turn `swish` dB over that; the arm may lift off 12 s into it, or the recording ends there; mains
// hum may lie 10 dB under the hiss. The needle drop may be louder or softer than usual. The record
// turns once every `turn_secs` (1.8 s at 33 1/3 rpm), and the last track may fade out at 2.5 dB a
// second to 3 dB over the run-out.
struct MixedSide {
  double hiss, warp, hz;
  double above = 0;  // the opening's level over the groove; 0: no soft notes, a 6 dB steady intro
  bool steady = false;
  double every = 1.3;
  double louder = 0, swish = 0;
  bool lift = false;
  bool hum = false;
  std::uint64_t seed = 1;
  double at = 3;
  double drop_db = 0;  // the needle drop this much louder (under 0: softer) than usual
  double turn_secs = 1.8;
  bool fades = false;
};

Take mixed_side(const MixedSide& m, std::uint32_t rate);

// The side `m` at `rate` in words, every field of it, for a test's trace.
std::string described(const MixedSide& m, std::uint32_t rate);

}  // namespace testing_support
