// Levels and gaps of a recording: its noise floor, typical level and quiet threshold, a quiet flag
// per envelope window, and the silences between tracks with how clearly each one separates the
// music around it. Pure computations on an `Envelope`; nothing here fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "core/audio/envelope.h"

namespace core::audio::gaps {

// Level statistics of a recording, in dB relative to full scale.
struct Levels {
  float floor = -120.0f;      // the quietest steady second near the music
  float typical = -120.0f;    // the median window level
  float threshold = -130.0f;  // windows below this level are quiet

  friend bool operator==(const Levels&, const Levels&) = default;
};

// A silence between tracks.
struct Gap {
  Gap() = default;
  Gap(double start, double end, float depth, std::optional<double> onset = std::nullopt)
      : start(start), end(end), depth(depth), onset(onset) {}

  double start = 0;  // seconds from the beginning of the recording
  double end = 0;    // seconds, exclusive
  float depth = 0;   // dB by which the music around it is louder than the gap, at least 0
  // Seconds where the sound after the gap first rises clearly out of the gap's own noise, when
  // that lies before `end` (a soft or slowly swelling opening); absent when the gap ends in a step.
  std::optional<double> onset;
  // The next track may open before the onset (or the end): a note struck in the gap before it
  // stands over the groove, though too faint or too far from it to be taken as the opening. A cut
  // in this gap keeps that note in the track before and needs review.
  bool onset_doubtful = false;

  friend bool operator==(const Gap&, const Gap&) = default;
};

// Where a track boundary in this gap is cut: `lead` seconds before the next track becomes audible
// (the onset, or the end), never before the gap's start.
double cut_position(const Gap& gap, double lead);

// A maximal stretch of equal flags: windows [start, end).
struct Run {
  bool value = false;
  std::size_t start = 0;
  std::size_t end = 0;

  friend bool operator==(const Run&, const Run&) = default;
};

// Windows in a duration: round(secs / window_secs), halves away from zero, saturating at 0 and
// the largest 64-bit value (10 ms windows: 1 s is 100, 0.5 s is 50, 0.03 s is 3).
std::uint64_t windows_in(double secs, double window_secs);

// Levels of a finished recording: typical is the median window of the music, leaving out the
// quiet that runs from the recording's start or to its end (seconds more than 20 dB below its
// loudest tenth). An empty envelope gives typical -120, floor -120, threshold -130.
Levels levels(const Envelope& envelope);

// Floor and threshold for a given typical level; `sorted` is the envelope's level list sorted
// ascending in total order.
Levels levels_with(const Envelope& envelope, const std::vector<float>& sorted, float typical);

// Levels of a recording in progress: once two seconds clearly above the quietest second exist,
// the typical level comes from them, so a long run-in groove does not drag it down.
Levels levels_while_recording(const Envelope& envelope);

// One flag per window, true = quiet (below the threshold; NaN is not quiet). Loud blips of at
// most 30 ms with quiet on both sides count as quiet.
std::vector<bool> quiet_mask(const Envelope& envelope, const Levels& levels);

// The maximal stretches of equal values, in order; an empty list gives none.
std::vector<Run> runs(const std::vector<bool>& flags);

// Marks for `rise_in` and `fall_in`, in dB above a stretch's noise. Where the running median of
// the level stands 3 dB above the noise, a sound as loud as the noise has joined it (in mean
// power; a median of dB levels lies a little lower). A cut between tracks aims just before that;
// a music span's edges lie further out, since groove noise left in costs less than music left
// out.
inline constexpr float kCutMark = 2.8f;
inline constexpr float kSpanStartMark = 2.7f;
inline constexpr float kSpanEndMark = 2.0f;

// The window in [a, b] where the sound that follows the quiet stretch [a, b) first rises clearly
// out of the stretch's own noise, never before a: the noise is measured over the stretch's
// quietest seconds, and the sound has risen out of it where a running median of the level stands
// `mark` dB above it for good, going back from b no further than a valley between two sounds. A
// sound that starts with a step gives b. Seconds quieter than `quietest` (digital silence before
// the stylus lands, say) are not taken for the stretch's noise while others exist. The noise is
// measured over the whole stretch, the rise sought from `not_before` on (after a thump whose
// ring-out the running median would otherwise take for the rise): never before it.
std::size_t rise_in(const Envelope& envelope, std::size_t a, std::size_t b,
                    float quietest = -std::numeric_limits<float>::infinity(),
                    float mark = kCutMark, std::size_t not_before = 0);

// The mirror image of `rise_in`: the window in [a, b] where the sound before the quiet stretch
// [a, b) has sunk into the stretch's own noise; a for a sound that stops at once.
std::size_t fall_in(const Envelope& envelope, std::size_t a, std::size_t b,
                    float quietest = -std::numeric_limits<float>::infinity(),
                    float mark = kCutMark);

// The gaps of a recording, in time order, never overlapping. `quiet` must be `quiet_mask` of the
// same envelope (one flag per level); a shorter list counts the missing windows as loud. On a
// record whose groove swells once a turn (a warp), a gap reaches on over the groove's crests that
// rise over the quiet threshold, and its onset lies where the sound stands over the crests, not on
// a crest, or at a faint opening's first attack where that comes first.
std::vector<Gap> find_gaps_in(const Envelope& envelope, const Levels& levels,
                              const std::vector<bool>& quiet);

}  // namespace core::audio::gaps
