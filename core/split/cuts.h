// Cut planning: where one record side is split into its listed tracks, from the gaps of its
// recording, the span of its music and the durations the release lists. Never fails.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "core/audio/gaps.h"
#include "core/audio/trim.h"

namespace core::split::cuts {

using core::audio::gaps::Gap;
using core::audio::trim::Span;

// Read-only knobs of cut planning; the defaults are those of unset configuration keys
// ("snap-window-secs", "min-confidence", "cut-lead-secs").
struct CutOptions {
  double snap_window = 10.0;    // seconds between a gap's middle and a boundary it may take
  double min_confidence = 0.3;  // a snapped cut below this confidence is flagged
  double cut_lead = 0.0;        // seconds before the gap's end, never before its start

  friend bool operator==(const CutOptions&, const CutOptions&) = default;
};

// One planned track boundary.
struct Cut {
  double at = 0;          // seconds from the start of the recording
  double confidence = 0;  // 0 to 1
  bool flagged = false;   // needs review

  friend bool operator==(const Cut&, const Cut&) = default;
};

// The plan of one side.
struct SidePlan {
  Span music;                  // the listed tracks' music (ends where a hidden track's gap starts)
  std::optional<Span> hidden;  // a hidden track after the listed music
  std::vector<Cut> cuts;       // increasing

  friend bool operator==(const SidePlan&, const SidePlan&) = default;
};

// A gap chosen for one boundary: where the cut goes and how sure it is.
struct Snap {
  double at = 0;
  double confidence = 0;
  Gap gap;  // the gap that took the boundary

  friend bool operator==(const Snap&, const Snap&) = default;
};

// Plans a side of durations.size() listed tracks (a duration is absent when the release lists
// none) whose music is `span`. Only gaps strictly inside the span are used.
SidePlan plan_side(const std::vector<Gap>& gaps, const std::vector<std::optional<double>>& durations,
                   Span span, const CutOptions& options);

// How clearly a gap separates the music around it, 0 to 1: its depth / 20 dB, capped at 1.
double depth_factor(const Gap& gap);

// Snaps the boundary expected at `target` to the deepest gap whose middle lies within `window`
// seconds of it and whose cut position lies strictly between `lower` and `upper`; nothing when no
// gap qualifies. Depth counts up to 20 dB: among gaps at least that deep, the nearest wins.
std::optional<Snap> deepest_cut(const std::vector<Gap>& gaps, double target, double window,
                                double lower, double upper, double lead);

// Pushes cuts apart so that neighbours, and the first and last against `start` and `end`, are at
// least min((end - start) / (cuts + 1), 1 s) apart; a moved cut gets confidence 0 and the flag.
void keep_spacing(std::vector<Cut>& cuts, double start, double end);

// Planning without durations, first step: which of the usable gaps (sorted by start) become the
// cuts of a side of `tracks` tracks.
std::vector<Gap> chosen_gaps(const std::vector<Gap>& usable, std::size_t tracks, Span span,
                             double lead);

// Planning without durations, second step: one flagged cut per chosen gap, plus cuts in the
// middle of the widest intervals until there are tracks - 1, in increasing order.
std::vector<Cut> deepest_gap_cuts(const std::vector<Gap>& chosen, std::size_t tracks, Span span,
                                  double lead);

}  // namespace core::split::cuts
