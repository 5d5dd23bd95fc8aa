/*
 * Keeps an editable copy of each side's boundaries (start, cuts, end) taken from an album
 * analysis, changes them through edits, and writes them back into an analysis. The constructor
 * seeds `sides`, `hidden` and `listed` from `analysis.sides` and copies `sides` into `saved`.
 * `apply` dispatches each edit. Moves stay within `limits`, and cuts are added through `add_at` or
 * `add_in_track`. `build` checks the cut counts and rewrites the side reports. `restore` validates
 * saved sides and then builds a Review around them. Every edit that changes `sides` or `hidden`
 * first pushes a snapshot through `save_undo`.
 */
#include "core/review/review.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "core/base/number.h"
#include "core/base/overload.h"

namespace core::review {

namespace {

using i128 = __int128;
using u128 = unsigned __int128;

using analyze::AlbumAnalysis;
using analyze::FileReport;
using audio::gaps::Gap;

// Clamps at zero instead of wrapping: sat_sub(3, 5) is 0.
std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }
// Unsigned overflow wraps, so a sum smaller than `a` means it overflowed; the result is then
// pinned to UINT64_MAX.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t s = a + b;
  return s < a ? UINT64_MAX : s;
}

// Returns null when the side's file_index is outside `analysis.files`. The helpers below then fall
// back to rate 0, frame count 0 and no gaps.
const FileReport* file_of(const AlbumAnalysis& analysis, const SideState& side) {
  return side.file_index < analysis.files.size() ? &analysis.files[side.file_index] : nullptr;
}

std::uint32_t rate_of(const AlbumAnalysis& analysis, const SideState& side) {
  const FileReport* f = file_of(analysis, side);
  return f ? f->info.sample_rate : 0;
}

std::uint64_t frames_of(const AlbumAnalysis& analysis, const SideState& side) {
  const FileReport* f = file_of(analysis, side);
  return f ? f->info.frames : 0;
}

// A static empty vector, so the returned reference stays valid after the call.
const std::vector<Gap>& gaps_of(const AlbumAnalysis& analysis, const SideState& side) {
  static const std::vector<Gap> none;
  const FileReport* f = file_of(analysis, side);
  return f ? f->gaps : none;
}

// Where a cut goes in a gap, as cut planning places it.
std::uint64_t gap_point(const Gap& g, double cut_lead, std::uint32_t rate) {
  // Converts the gap's cut time in seconds to a frame, rounding half away from zero and
  // saturating. For example, 1.5 s at 44100 gives frame 66150.
  double at = audio::gaps::cut_position(g, cut_lead);
  return base::sat_u64(base::round_half_away(at * static_cast<double>(rate)));
}

// The spacing steps: one second of frames unless the side is short and busy. Never below one
// frame, so no cut can land on another cut's frame.
std::uint64_t spacing(const SideState& side, std::uint32_t rate, std::size_t parts) {
  // The side's length is split into `parts` shares. A side from 0 to 600000 at 44100 with 9 cuts
  // has parts 10 and share 60000, so the step is 44100. From 0 to 100000 with 4 cuts, the share is
  // 20000, so the step is 20000. An empty side gives share 0, so the step is 1.
  std::uint64_t share = sat_sub(side.end, side.start) / parts;
  return std::max<std::uint64_t>(std::min<std::uint64_t>(rate, share), 1);
}
// Moving divides by the current track count (cuts + 1). Adding divides by the track count the side
// would have after the new cut (cuts + 2).
std::uint64_t move_step(const SideState& side, std::uint32_t rate) {
  return spacing(side, rate, side.cuts.size() + 1);
}
std::uint64_t add_step(const SideState& side, std::uint32_t rate) {
  return spacing(side, rate, side.cuts.size() + 2);
}

// A cut index past the list answers the side's end. The fallback after the switch is reached only
// for a Kind value outside the enumerators.
std::uint64_t marker_frame(const SideState& side, Marker m) {
  switch (m.kind) {
    case Marker::Kind::Start: return side.start;
    case Marker::Kind::Cut: return m.index < side.cuts.size() ? side.cuts[m.index].frame : side.end;
    case Marker::Kind::End: return side.end;
  }
  return side.start;
}

// Rounds seconds to the nearest millisecond: 1.23456 becomes 1.235.
double to_ms(double secs) { return base::round_half_away(secs * 1000.0) / 1000.0; }

double secs(std::uint64_t frame, std::uint32_t rate) {
  return static_cast<double>(frame) / static_cast<double>(rate);
}

// IEEE total-order comparison of scores.
bool total_equal(double a, double b) { return !base::total_less(a, b) && !base::total_less(b, a); }

}  // namespace

// `word` picks the singular only when n is 1. For example, TooMany for "side A" with n 2 gives
// "side A has 2 cuts too many".
std::string Refused::message() const {
  const char* word = n == 1 ? "cut" : "cuts";
  switch (kind) {
    case Kind::TooMany: return fmt::format("{} has {} {} too many", side, n, word);
    case Kind::TooFew: return fmt::format("{} needs {} more {}", side, n, word);
    case Kind::NoGap: return "no detected gap there";
    case Kind::PastNeighbour: return "that gap is past the neighbouring marker";
    case Kind::SelectCut: return "select a cut first";
    case Kind::NoRoom: return "no room for a cut there";
    case Kind::OneRecording: return "one recording holds every side, so there is nothing to swap";
    case Kind::NothingToUndo: return "nothing to undo";
  }
  return {};
}

// An empty name reads as "the recording"; the name "A" reads as "side A".
std::string side_label(std::string_view name) {
  return name.empty() ? std::string("the recording") : fmt::format("side {}", name);
}

// `sides`, `hidden` and `listed` are filled in parallel, one entry per side report, so the same
// index addresses all three. Copying `sides` into `saved` makes a fresh review report not dirty.
Review::Review(AlbumAnalysis analysis_in, split::cuts::CutOptions options_in)
    : analysis(std::move(analysis_in)), options(options_in) {
  for (const auto& report : analysis.sides) {
    SideState side;
    side.name = report.name;
    side.file_index = report.file;
    side.start = report.start_frame;
    side.end = report.end_frame;
    side.mapping_flagged = report.length_flagged;
    // Either analysis reason marks the start for checking. `build` later splits the flag back into
    // the two report fields.
    side.start_flagged = report.start_moved || report.start_doubtful;
    side.end_flagged = report.end_doubtful;
    side.track_count = report.tracks.size();
    // The loop is bounded by both the cut count and the track count minus one, so neither index
    // runs past its list. With 5 tracks and 4 cuts, n is 4; with no tracks, n is 0. Each cut's
    // frame is taken from the following track's start_frame.
    std::size_t n = std::min(report.cuts.size(), report.tracks.empty() ? 0 : report.tracks.size() - 1);
    for (std::size_t k = 0; k < n; ++k) {
      side.cuts.push_back(CutState{report.tracks[k + 1].start_frame, report.cuts[k].confidence,
                                   report.cuts[k].flagged, false});
    }
    sides.push_back(std::move(side));
    hidden.push_back(report.hidden);
    std::vector<std::optional<double>> durations;
    for (const auto& t : report.tracks) durations.push_back(t.listed);
    listed.push_back(std::move(durations));
  }
  saved = sides;
}

// Gives the range a marker may move to on the current side while keeping one move step from its
// neighbours. The start may go down to 0, or to the previous side's end when both sides share a
// recording. The end may go up to the recording's frame count, or to the next side's start on the
// same recording. For example, with cuts at 100000, 200000 and 300000 and a step of 44100, cut 1
// may go from 144100 to 255900. The lowest value can exceed the highest when neighbours are close.
Limits Review::limits(Marker m) const {
  if (current >= sides.size()) return {};
  const SideState& side = sides[current];
  std::uint64_t step = move_step(side, rate_of(analysis, side));
  const auto& cuts = side.cuts;
  switch (m.kind) {
    case Marker::Kind::Start: {
      std::uint64_t lowest = 0;
      if (current > 0 && sides[current - 1].file_index == side.file_index) {
        lowest = sides[current - 1].end;
      }
      return {lowest, sat_sub(cuts.empty() ? side.end : cuts.front().frame, step)};
    }
    case Marker::Kind::Cut: {
      std::size_t i = m.index;
      std::uint64_t before = i == 0 || i > cuts.size() ? side.start : cuts[i - 1].frame;
      std::uint64_t after = i + 1 < cuts.size() ? cuts[i + 1].frame : side.end;
      return {sat_add(before, step), sat_sub(after, step)};
    }
    case Marker::Kind::End: {
      std::uint64_t highest = frames_of(analysis, side);
      if (current + 1 < sides.size() && sides[current + 1].file_index == side.file_index) {
        highest = sides[current + 1].start;
      }
      return {sat_add(cuts.empty() ? side.start : cuts.back().frame, step), highest};
    }
  }
  return {};
}

// Answers 0 when no side is current.
std::uint64_t Review::selected_frame() const {
  if (current >= sides.size()) return 0;
  return marker_frame(sides[current], marker);
}

// The snapshot holds the marker, sides, hidden and current. It leaves out `saved` and `listed`, so
// undo never changes the dirty baseline.
void Review::save_undo() { undo.push_back(Snapshot{marker, sides, hidden, current}); }

// Setting the same frame returns early, so it adds no undo entry. The function does no range check
// itself: Nudge clamps to `limits` and snap checks against them before calling it. A placed marker
// loses its flag, and a moved cut is marked edited.
void Review::move_selected(std::uint64_t frame) {
  if (current >= sides.size() || frame == selected_frame()) return;
  save_undo();
  SideState& side = sides[current];
  switch (marker.kind) {
    case Marker::Kind::Start:
      side.start = frame;
      side.start_flagged = false;
      break;
    case Marker::Kind::Cut: {
      if (marker.index >= side.cuts.size()) break;
      CutState& cut = side.cuts[marker.index];
      cut.frame = frame;
      cut.flagged = false;
      cut.edited = true;
      break;
    }
    case Marker::Kind::End:
      side.end = frame;
      side.end_flagged = false;
      break;
  }
}

// Pushes an undo entry only when some flag is actually set, so an accept with nothing to clear
// leaves the undo stack unchanged.
void Review::accept() {
  bool any = false;
  for (const auto& s : sides) {
    any = any || s.mapping_flagged || s.start_flagged || s.end_flagged ||
          std::any_of(s.cuts.begin(), s.cuts.end(), [](const CutState& c) { return c.flagged; });
  }
  if (!any) return;
  save_undo();
  for (auto& s : sides) {
    s.mapping_flagged = false;
    s.start_flagged = false;
    s.end_flagged = false;
    for (auto& c : s.cuts) c.flagged = false;
  }
}

// Compares against the sides taken at construction or restore. Undoing back to that state makes
// the review clean again.
bool Review::is_dirty() const { return sides != saved; }

// Undo, ClearMappingFlags and Swap are handled first because they don't need a valid current side.
// The remaining edits return success without change when `current` is out of range.
Result<void, Refused> Review::apply(const Edit& edit) {
  using R = Result<void, Refused>;
  auto refuse = [](Refused::Kind k) -> R { return fail(Refused::of(k)); };

  if (std::holds_alternative<Edit::Undo>(edit.kind)) {
    if (undo.empty()) return refuse(Refused::Kind::NothingToUndo);
    Snapshot s = std::move(undo.back());
    undo.pop_back();
    marker = s.marker;
    sides = std::move(s.sides);
    hidden = std::move(s.hidden);
    current = s.current;
    return {};
  }
  if (std::holds_alternative<Edit::ClearMappingFlags>(edit.kind)) {
    if (std::none_of(sides.begin(), sides.end(), [](const SideState& s) { return s.mapping_flagged; })) {
      return {};
    }
    save_undo();
    for (auto& s : sides) s.mapping_flagged = false;
    return {};
  }
  // Refused when there is only one recording. Bad or equal indices succeed without change. The
  // swap exchanges the recording, bounds, bound flags and hidden track, but not the name,
  // track_count or listed durations, so each side keeps its own tracks. Both sides' cuts are then
  // replanned from the gaps of their new recordings, and every side's mapping flag is cleared.
  if (const auto* swap = std::get_if<Edit::Swap>(&edit.kind)) {
    if (analysis.files.size() < 2) return refuse(Refused::Kind::OneRecording);
    std::size_t a = swap->a, b = swap->b;
    if (a >= sides.size() || b >= sides.size() || a == b) return {};
    save_undo();
    std::swap(sides[a].file_index, sides[b].file_index);
    std::swap(sides[a].start, sides[b].start);
    std::swap(sides[a].end, sides[b].end);
    std::swap(sides[a].start_flagged, sides[b].start_flagged);
    std::swap(sides[a].end_flagged, sides[b].end_flagged);
    if (a < hidden.size() && b < hidden.size()) std::swap(hidden[a], hidden[b]);
    for (std::size_t i : {a, b}) {
      SideState& side = sides[i];
      std::uint32_t rate = rate_of(analysis, side);
      std::uint64_t frames = frames_of(analysis, side);
      static const std::vector<std::optional<double>> no_durations;
      const auto& durations = i < listed.size() ? listed[i] : no_durations;
      auto plan = split::cuts::plan_side(gaps_of(analysis, side), durations,
                                         split::cuts::Span{secs(side.start, rate), secs(side.end, rate)},
                                         options);
      // The side's tracks stay its own: a cut between parts of a medley needs review as before.
      if (i < analysis.sides.size()) {
        // One group entry per track of the side at this position, used to mark planned cuts as
        // estimated.
        std::vector<std::optional<std::size_t>> groups;
        for (const auto& t : analysis.sides[i].tracks) groups.push_back(t.estimate_group);
        analyze::flag_estimated(plan.cuts, groups);
      }
      side.cuts.clear();
      for (const auto& cut : plan.cuts) {
        // Seconds are converted to frames as `gap_point` does. Each result is clamped to the
        // recording's frame count at the push below.
        std::uint64_t frame =
            base::sat_u64(base::round_half_away(cut.at * static_cast<double>(rate)));
        side.cuts.push_back(CutState{std::min(frame, frames), cut.confidence, cut.flagged, false});
      }
    }
    for (auto& s : sides) s.mapping_flagged = false;
    marker = Marker::start();
    return {};
  }

  // Passing this check guarantees count is at least 1, so the modulo below is safe.
  if (current >= sides.size()) return {};
  const std::size_t count = sides.size();
  const SideState& side = sides[current];
  const std::size_t ncuts = side.cuts.size();
  const std::uint32_t rate = rate_of(analysis, side);

  return std::visit(
      base::Overload{
          [&](const Edit::NextSide&) -> R {
            // With 3 sides, side 2 wraps to side 0. Going back, count is added before subtracting
            // so that side 0 becomes side 2 without unsigned wrap.
            current = (current + 1) % count;
            marker = Marker::start();
            return {};
          },
          [&](const Edit::PrevSide&) -> R {
            current = (current + count - 1) % count;
            marker = Marker::start();
            return {};
          },
          [&](const Edit::Next&) -> R {
            // Walks Start, cut 0, cut 1 and so on to End, and stays at End.
            switch (marker.kind) {
              case Marker::Kind::Start:
                marker = ncuts > 0 ? Marker::cut(0) : Marker::end();
                break;
              case Marker::Kind::Cut:
                marker = marker.index + 1 < ncuts ? Marker::cut(marker.index + 1) : Marker::end();
                break;
              case Marker::Kind::End: break;
            }
            return {};
          },
          [&](const Edit::Prev&) -> R {
            switch (marker.kind) {
              case Marker::Kind::Start: break;
              case Marker::Kind::Cut:
                // A cut index past the list falls back to Start.
                marker = marker.index > 0 && marker.index <= ncuts ? Marker::cut(marker.index - 1)
                                                                    : Marker::start();
                break;
              case Marker::Kind::End:
                marker = ncuts > 0 ? Marker::cut(ncuts - 1) : Marker::start();
                break;
            }
            return {};
          },
          [&](const Edit::Nudge& n) -> R {
            // Crossed limits leave no legal position, so nothing moves.
            Limits lim = limits(marker);
            if (lim.lowest > lim.highest) return {};
            // Exact for any ms and rate: the product needs more than 64 bits.
            i128 delta = static_cast<i128>(rate) * static_cast<i128>(n.ms) / 1000;
            // Integer division truncates toward zero: rate 44100 with ms -7 gives -308700 / 1000,
            // which is -308 frames. After the clamp the target lies within limits, so the cast
            // back to unsigned is in range.
            i128 target = static_cast<i128>(selected_frame()) + delta;
            target = std::clamp<i128>(target, lim.lowest, lim.highest);
            move_selected(static_cast<std::uint64_t>(target));
            return {};
          },
          [&](const Edit::SnapPrevGap&) -> R { return snap(false); },
          [&](const Edit::SnapNextGap&) -> R { return snap(true); },
          [&](const Edit::AddAt& a) -> R { return add_at(a.frame); },
          [&](const Edit::AddInTrack&) -> R { return add_in_track(); },
          [&](const Edit::Delete&) -> R {
            // After the erase the same index stays selected, or the new last cut when that index
            // is gone. Deleting cut 2 of 3 selects cut 1; deleting the only cut selects End.
            if (marker.kind != Marker::Kind::Cut || marker.index >= ncuts) {
              return refuse(Refused::Kind::SelectCut);
            }
            std::size_t i = marker.index;
            save_undo();
            auto& cuts = sides[current].cuts;
            cuts.erase(cuts.begin() + static_cast<std::ptrdiff_t>(i));
            marker = cuts.empty() ? Marker::end() : Marker::cut(std::min(i, cuts.size() - 1));
            return {};
          },
          [&](const auto&) -> R { return {}; },  // handled above
      },
      edit.kind);
}

// Uses sides[current] unchecked, relying on `apply` having checked `current`. Finds the gap point
// nearest the selected cut in the chosen direction, strictly inside the side. A nearest point
// outside `limits` is refused as PastNeighbour; the search does not move on to a farther gap.
Result<void, Refused> Review::snap(bool forward) {
  const SideState& side = sides[current];
  if (marker.kind != Marker::Kind::Cut || marker.index >= side.cuts.size()) {
    return fail(Refused::of(Refused::Kind::SelectCut));
  }
  std::uint32_t rate = rate_of(analysis, side);
  std::uint64_t c = side.cuts[marker.index].frame;
  std::optional<std::uint64_t> best;
  for (const Gap& g : gaps_of(analysis, side)) {
    std::uint64_t p = gap_point(g, options.cut_lead, rate);
    if (!(side.start < p && p < side.end)) continue;
    if (forward ? !(p > c) : !(p < c)) continue;
    if (!best || (forward ? p < *best : p > *best)) best = p;
  }
  if (!best) return fail(Refused::of(Refused::Kind::NoGap));
  Limits lim = limits(marker);
  if (*best < lim.lowest || *best > lim.highest) {
    return fail(Refused::of(Refused::Kind::PastNeighbour));
  }
  move_selected(*best);
  return {};
}

// `lower_bound` gives the insertion index k that keeps cuts sorted. The new frame must be a full
// add step from both neighbours; the sums are done in u128 so `prev + step` cannot overflow. For
// example, a side from 0 to 441000 at 44100 with no cuts has step 44100. Frame 30000 is refused,
// while 200000 is inserted as cut 0 with confidence 1.0. A frame equal to an existing cut gets
// next equal to f, so it is refused.
Result<void, Refused> Review::add_at(std::uint64_t f) {
  SideState& side = sides[current];
  std::uint64_t step = add_step(side, rate_of(analysis, side));
  auto& cuts = side.cuts;
  auto it = std::lower_bound(cuts.begin(), cuts.end(), f,
                             [](const CutState& c, std::uint64_t v) { return c.frame < v; });
  std::size_t k = static_cast<std::size_t>(it - cuts.begin());
  std::uint64_t prev = k == 0 ? side.start : cuts[k - 1].frame;
  std::uint64_t next = k == cuts.size() ? side.end : cuts[k].frame;
  if (static_cast<u128>(f) < static_cast<u128>(prev) + step ||
      static_cast<u128>(f) + step > static_cast<u128>(next)) {
    return fail(Refused::of(Refused::Kind::NoRoom));
  }
  save_undo();
  sides[current].cuts.insert(sides[current].cuts.begin() + static_cast<std::ptrdiff_t>(k),
                             CutState{f, 1.0, false, true});
  marker = Marker::cut(k);
  return {};
}

// Picks the track that follows the selected marker: the first track for Start, the one after cut
// i, or the last track for End. It chooses the best gap there whose frame span contains no marker
// and whose cut point fits with add-step clearance. When no gap qualifies, it uses the track's
// midpoint. `add_at` makes the final check and the insertion.
Result<void, Refused> Review::add_in_track() {
  const SideState& side = sides[current];
  const auto& cuts = side.cuts;
  std::uint32_t rate = rate_of(analysis, side);
  std::uint64_t from = side.start, to = side.end;
  switch (marker.kind) {
    case Marker::Kind::Start:
      to = cuts.empty() ? side.end : cuts.front().frame;
      break;
    case Marker::Kind::Cut:
      from = marker.index < cuts.size() ? cuts[marker.index].frame : side.end;
      to = marker.index + 1 < cuts.size() ? cuts[marker.index + 1].frame : side.end;
      break;
    case Marker::Kind::End:
      from = cuts.empty() ? side.start : cuts.back().frame;
      break;
  }
  const u128 step = add_step(side, rate);
  auto fits = [&](std::uint64_t p) {
    return static_cast<u128>(from) + step <= p && static_cast<u128>(p) + step <= to;
  };
  auto holds_marker = [&](std::uint64_t a, std::uint64_t b) {
    auto inside = [&](std::uint64_t m) { return a <= m && m <= b; };
    return inside(side.start) || inside(side.end) ||
           std::any_of(cuts.begin(), cuts.end(), [&](const CutState& c) { return inside(c.frame); });
  };

  std::optional<std::uint64_t> chosen;
  double best_score = 0.0;
  const double r = static_cast<double>(rate);
  for (const Gap& g : gaps_of(analysis, side)) {
    // Truncating the start and ceiling the end widens the gap's frame span outward, so a marker at
    // its edge still counts as inside.
    std::uint64_t a = base::sat_u64(std::trunc(g.start * r));
    std::uint64_t b = base::sat_u64(std::ceil(g.end * r));
    std::uint64_t p = gap_point(g, options.cut_lead, rate);
    if (holds_marker(a, b) || !fits(p)) continue;
    // The score is gap length times depth/20, clamped to [0, 1]. A 0.8 s gap of depth 10 scores
    // 0.4; a 0.5 s gap of depth 30 scores 0.5 and wins.
    float factor = std::fmin(std::fmax(g.depth / 20.0f, 0.0f), 1.0f);
    double score = (g.end - g.start) * static_cast<double>(factor);
    // The first candidate always wins, so the initial best_score of 0 never decides. Equal scores
    // go to the earlier or equal point.
    bool better = !chosen || base::total_less(best_score, score) ||
                  (total_equal(score, best_score) && p <= *chosen);
    if (better) {
      chosen = p;
      best_score = score;
    }
  }
  std::uint64_t frame;
  if (chosen) {
    frame = *chosen;
  } else {
    // Written as from + half the span so the sum cannot overflow. From 100000 to 200000 gives
    // 150000.
    frame = from + sat_sub(to, from) / 2;
    if (!fits(frame)) return fail(Refused::of(Refused::Kind::NoRoom));
  }
  return add_at(frame);
}

// Refuses with the first side whose cut count differs from track_count - 1. Otherwise it copies
// the analysis and rewrites each side report from the review's state. With `accepted`, every flag
// in the output is cleared. Warnings are recomputed from the rewritten sides.
Result<AlbumAnalysis, Refused> Review::build(bool accepted) const {
  for (const SideState& side : sides) {
    std::size_t expected = side.track_count == 0 ? 0 : side.track_count - 1;
    if (side.cuts.size() > expected) {
      return fail(Refused::too_many(side_label(side.name), side.cuts.size() - expected));
    }
    if (side.cuts.size() < expected) {
      return fail(Refused::too_few(side_label(side.name), expected - side.cuts.size()));
    }
  }

  AlbumAnalysis out;
  out.files = analysis.files;
  out.sides = analysis.sides;
  out.missing_sides = analysis.missing_sides;

  struct Boundary {
    std::uint64_t frame;
    double confidence;
    bool flagged;
  };
  // The loop is limited to the shortest of the three lists so no index runs past any of them.
  std::size_t n = std::min({sides.size(), out.sides.size(), hidden.size()});
  for (std::size_t i = 0; i < n; ++i) {
    const SideState& side = sides[i];
    analyze::SideReport& report = out.sides[i];
    std::uint32_t rate = rate_of(analysis, side);

    std::vector<Boundary> bounds;
    // Start, cuts and end give one more boundary than there are tracks, and track k spans
    // boundaries k and k+1. A track's confidence is the lower of its two ends, rounded to three
    // decimals. A track is flagged if either end is. Start and end count as confidence 1.0.
    bounds.push_back({side.start, 1.0, side.start_flagged && !accepted});
    for (const CutState& c : side.cuts) bounds.push_back({c.frame, c.confidence, c.flagged && !accepted});
    bounds.push_back({side.end, 1.0, side.end_flagged && !accepted});

    std::size_t tracks = std::min(report.tracks.size(), bounds.size() - 1);
    for (std::size_t k = 0; k < tracks; ++k) {
      analyze::TrackReport& t = report.tracks[k];
      const Boundary& a = bounds[k];
      const Boundary& b = bounds[k + 1];
      t.start_frame = a.frame;
      t.end_frame = b.frame;
      t.start = to_ms(secs(a.frame, rate));
      t.end = to_ms(secs(b.frame, rate));
      t.confidence = to_ms(std::fmin(a.confidence, b.confidence));
      t.flagged = a.flagged || b.flagged;
    }

    report.cuts.clear();
    for (const CutState& c : side.cuts) {
      report.cuts.push_back(split::cuts::Cut{to_ms(secs(c.frame, rate)), c.confidence,
                                             c.flagged && !accepted});
    }
    report.file = side.file_index;
    report.start_frame = side.start;
    report.end_frame = side.end;
    report.start = to_ms(secs(side.start, rate));
    report.end = to_ms(secs(side.end, rate));
    // The difference is the side length in seconds minus the listed length. For example, 1200000
    // frames at 48000 is 25 s; with 24.5 s listed, the difference is 0.5.
    if (report.listed) {
      double length = (static_cast<double>(side.end) - static_cast<double>(side.start)) /
                      static_cast<double>(rate);
      report.difference = to_ms(length - *report.listed);
    } else {
      report.difference.reset();
    }
    report.length_flagged = side.mapping_flagged && !accepted;
    // The analysis tells what the start's flag is for; the review only whether it still stands.
    const bool check_start = side.start_flagged && !accepted;
    // At most one of the two start fields comes out set. A still-flagged start whose analysis said
    // "moved" but not "doubtful" becomes start_moved.
    report.start_doubtful = check_start && report.start_doubtful;
    report.start_moved = check_start && !report.start_doubtful;
    report.end_doubtful = side.end_flagged && !accepted;

    // The hidden track is kept only if it runs past the side's new end, and it is then made to
    // begin at that end. For example, with the end at 900000 and the hidden track reaching 950000,
    // it now starts at 900000.
    const auto& h = hidden[i];
    if (h && h->to_frame > side.end) {
      analyze::HiddenReport moved = *h;
      moved.from_frame = side.end;
      report.hidden = moved;
    } else {
      report.hidden.reset();
    }
  }
  out.warnings = analyze::warnings(out.sides, out.missing_sides);
  return out;
}

// Rejects saved sides whose count, recording, name or track count doesn't match. It also rejects
// an end past the recording, and boundaries that don't strictly increase from start through the
// cuts to the end. Then it checks each recording's sides in list order for overlap and rejects any
// recording no side uses. The result has `saved` equal to `sides`, so it starts clean, with an
// empty undo stack.
Result<Review, std::string> Review::restore(AlbumAnalysis analysis, split::cuts::CutOptions options,
                                            std::vector<SideState> saved_sides) {
  using R = Result<Review, std::string>;
  if (saved_sides.size() != analysis.sides.size()) {
    return fail(fmt::format("they have {} sides, the release {}", saved_sides.size(),
                            analysis.sides.size()));
  }
  for (std::size_t i = 0; i < saved_sides.size(); ++i) {
    const SideState& s = saved_sides[i];
    const analyze::SideReport& report = analysis.sides[i];
    std::string label = side_label(report.name);
    if (s.file_index >= analysis.files.size()) {
      return fail(label + " is on a recording that isn't given");
    }
    R misfit = fail(label + " doesn't fit the recordings");
    if (s.name != report.name || s.track_count != report.tracks.size() ||
        s.end > analysis.files[s.file_index].info.frames) {
      return misfit;
    }
    // The check is strict, so a cut on the start frame fails: a start of 0 with a cut at 0 is
    // refused.
    std::uint64_t last = s.start;
    for (const CutState& c : s.cuts) {
      if (c.frame <= last) return misfit;
      last = c.frame;
    }
    if (s.end <= last) return misfit;
  }
  for (std::size_t f = 0; f < analysis.files.size(); ++f) {
    // Sides sharing a recording are compared in list order, not sorted. A side starting at 400000
    // after one ending at 500000 on the same recording counts as an overlap.
    const SideState* before = nullptr;
    for (const SideState& s : saved_sides) {
      if (s.file_index != f) continue;
      if (before && s.start < before->end) return fail(std::string("their sides overlap"));
      before = &s;
    }
    if (!before) return fail(std::string("they leave a recording unused"));
  }

  // With one recording per side a side may have been swapped onto another recording before it
  // was saved, so its hidden track is the one found on that recording; on a single recording
  // the side's name tells which stretch it is.
  bool one_per_side = analysis.files.size() == analysis.sides.size();
  // No matching report leaves the side without a hidden track.
  std::vector<std::optional<analyze::HiddenReport>> hidden;
  for (const SideState& s : saved_sides) {
    std::optional<analyze::HiddenReport> h;
    for (const auto& report : analysis.sides) {
      if (report.file == s.file_index && (one_per_side || report.name == s.name)) {
        h = report.hidden;
        break;
      }
    }
    hidden.push_back(std::move(h));
  }

  // The constructor builds sides from the analysis and then they are replaced here. `listed` stays
  // as the constructor set it, per side position.
  Review review(std::move(analysis), options);
  review.sides = saved_sides;
  review.saved = std::move(saved_sides);
  review.hidden = std::move(hidden);
  review.marker = Marker::start();
  review.current = 0;
  review.undo.clear();
  return review;
}

}  // namespace core::review
