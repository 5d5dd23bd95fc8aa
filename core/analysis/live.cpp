/*
 * Follows an album take while it is being recorded, and rebuilds the whole view from the start of
 * the take on every call. empty_sides lays out the sides in play with their listed tracks. follow
 * sorts the sound runs into music and noise, then walks the sides in order, deciding where each
 * one ends from the length of the silence after a music run, the groove noise inside that silence
 * and the gaps heard. Each side then goes to place_cuts. Two cursors carry from side to side: s
 * indexes the music runs and c is a time in the take.
 */
#include "core/analysis/live.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/analysis/analyze.h"
#include "core/audio/trim.h"
#include "core/base/number.h"
#include "core/release/layout.h"

namespace core::live {

namespace {

using audio::gaps::Gap;
using audio::trim::Span;

// Every side starts with no start or end. A track index past the release's track list keeps an
// empty position and title but still gets its listed duration.
std::vector<LiveSide> empty_sides(const release::Release& release) {
  std::vector<LiveSide> out;
  for (const auto& side : analyze::sides_in_play(layout::AlbumLayout::from_release(release))) {
    LiveSide live;
    live.listed = analyze::listed_secs(side);
    live.name = side.name;
    for (const auto& laid : side.tracks) {
      LiveTrack t;
      t.listed = analyze::track_secs(release, laid.track);
      if (laid.track < release.tracks.size()) {
        t.position = release.tracks[laid.track].position;
        t.title = release.tracks[laid.track].title;
      }
      t.index = laid.track;
      live.tracks.push_back(std::move(t));
    }
    out.push_back(std::move(live));
  }
  return out;
}

// The quietest second so far: the smallest median of consecutive one-second chunks.
float quietest_second(const audio::Envelope& envelope) {
  const std::size_t n = envelope.db.size();
  // k is the number of windows per second, so 0.1 s windows give 10; the floor of 1 keeps the loop
  // advancing. The last chunk may be shorter than k.
  const std::size_t k =
      std::max<std::size_t>(base::sat_usize(base::round_half_away(1.0 / envelope.window_secs)), 1);
  float quietest = std::numeric_limits<float>::quiet_NaN();
  bool any = false;
  for (std::size_t at = 0; at < n;) {
    const std::size_t len = std::min(k, n - at);
    const auto begin = envelope.db.begin() + static_cast<std::ptrdiff_t>(at);
    const float m = *base::upper_median(std::vector<float>(begin, begin + static_cast<std::ptrdiff_t>(len)));
    // The any flag makes the first chunk's median the starting value, so the NaN is returned only
    // when there are no windows.
    if (!any || base::total_less(m, quietest)) quietest = m;
    any = true;
    at += len;
  }
  return quietest;
}

// Time by which the noise spans cover [from, to].
double noise_within(const std::vector<Span>& noise, double from, double to) {
  double total = 0.0;
  for (const auto& n : noise) {
    // A span that misses [from, to] gives a negative or zero overlap, which adds nothing.
    const double overlap = std::min(n.end, to) - std::max(n.start, from);
    if (overlap > 0.0) total += overlap;
  }
  return total;
}

// Only gaps that lie wholly inside [from, to] are counted.
std::size_t gaps_within(const std::vector<Gap>& gaps, double from, double to) {
  return static_cast<std::size_t>(std::count_if(
      gaps.begin(), gaps.end(), [&](const Gap& g) { return g.start >= from && g.end <= to; }));
}

using audio::gaps::cut_position;

}  // namespace

float median_db(const audio::Envelope& envelope, double a, double b) {
  return analyze::median_level(envelope, a, b).value_or(std::numeric_limits<float>::lowest());
}

LiveView follow(const audio::Envelope& envelope, const release::Release& release,
                const split::cuts::CutOptions& options) {
  LiveView view;
  view.sides = empty_sides(release);
  const double now = envelope.duration_secs;
  view.recorded = now;
  view.current = 0;
  view.waiting = true;
  view.finished = false;
  // With nothing recorded or no sides, the view shows side 0 awaited and has no gaps.
  if (envelope.db.empty() || view.sides.empty()) return view;

  const auto levels = audio::gaps::levels_while_recording(envelope);
  const auto quiet = audio::gaps::quiet_mask(envelope, levels);
  view.gaps = audio::gaps::find_gaps_in(envelope, levels, quiet);
  const auto& gaps = view.gaps;

  const float q = quietest_second(envelope);
  std::vector<Span> music;
  std::vector<Span> noise;
  for (const auto& run : audio::trim::sound_runs(envelope, levels, quiet, 0.0, now)) {
    // Music must be flagged as music and sit at least 10 dB above the quietest second; a quietest
    // second at -58 dB needs a median of -48 dB or more. Every other run counts as noise.
    if (run.music && median_db(envelope, run.start, run.end) >= q + 10.0f) {
      music.push_back({run.start, run.end});
    } else {
      noise.push_back({run.start, run.end});
    }
  }

  std::size_t s = 0;
  double c = 0.0;
  // The sides vector is non-empty here, so this subtraction cannot wrap.
  const std::size_t last_side = view.sides.size() - 1;
  for (std::size_t k = 0; k < view.sides.size(); ++k) {
    LiveSide& side = view.sides[k];
    view.current = k;
    view.waiting = true;
    // When no music run is left for this side, it stays awaited and the walk stops.
    if (s >= music.size()) break;
    view.waiting = false;
    const double side_start = music[s].start;
    side.start = side_start;

    const std::size_t expected_gaps = side.tracks.empty() ? 0 : side.tracks.size() - 1;
    // A side must run for at least 60% of its listed length before it can end; a 1200 s side needs
    // 720 s. An unlisted side needs 60 s.
    const double least = side.listed ? 0.6 * *side.listed : 60.0;
    auto next_after = [&](std::size_t j) { return j + 1 < music.size() ? music[j + 1].start : now; };
    // For the final run, next is the recorded length, so the silence is the time since the music
    // stopped. A silence under 8 s never ends the side, and one of 20 s or more always does if the
    // side is long enough. Between those, the silence minus its noise must reach 5 s and the
    // expected gaps must have been heard; a 12 s pause holding 6 s of noise leaves 6 s and ends
    // the side, while 8 s of noise leaves 4 s and does not.
    auto ends_side = [&](std::size_t j) {
      const double next = next_after(j);
      const double silence = next - music[j].end;
      if (!(silence >= 8.0)) return false;
      if (!(music[j].end - side_start >= least)) return false;
      if (silence >= 20.0) return true;
      return silence - noise_within(noise, music[j].end, next) >= 5.0 &&
             gaps_within(gaps, side_start, music[j].end) >= expected_gaps;
    };
    std::optional<std::size_t> ended_at;
    // The last side is tested only at the final music run, so an earlier pause cannot end it.
    if (k == last_side) {
      if (ends_side(music.size() - 1)) ended_at = music.size() - 1;
    } else {
      for (std::size_t j = s; j < music.size(); ++j) {
        if (ends_side(j)) {
          ended_at = j;
          break;
        }
      }
    }

    // The side is still playing: its start is refined from c to now and its tracks are placed
    // without an end.
    if (!ended_at) {
      if (auto found = audio::trim::music_in(envelope, levels, quiet, c, now)) {
        side.start = found->span.start;
      }
      place_cuts(now, side, gaps, options);
      break;
    }

    const std::size_t j = *ended_at;
    const double next = next_after(j);
    side.end = music[j].end;
    // Refining over c to the next music keeps the side's span inside the stretch assigned to it.
    if (auto found = audio::trim::music_in(envelope, levels, quiet, c, next)) {
      side.start = found->span.start;
      side.end = found->span.end;
    }
    c = *side.end;
    // The record is turned over in the longest gap before the next music.
    const Gap* turnover = nullptr;
    for (const auto& g : gaps) {
      if (!(g.end > c && g.start < next)) continue;
      // Ties go to the later gap, because a gap replaces the current choice unless it is strictly
      // shorter.
      if (!turnover || !base::total_less(g.end - g.start, turnover->end - turnover->start)) {
        turnover = &g;
      }
    }
    // The next side's search starts at the turnover gap's middle, clamped so that it lies between
    // this side's end and the next music.
    if (turnover) c = std::min(std::max((turnover->start + turnover->end) / 2.0, c), next);
    place_cuts(now, side, gaps, options);

    s = j + 1;
    // Running out of music after an ended side either finishes the take or leaves the next side
    // awaited.
    if (s >= music.size()) {
      if (k == last_side) {
        view.finished = true;
      } else {
        view.current = k + 1;
        view.waiting = true;
      }
      break;
    }
  }
  return view;
}

void place_cuts(double now, LiveSide& side, const std::vector<Gap>& gaps,
                const split::cuts::CutOptions& options) {
  // A side with no start or no tracks is left untouched.
  if (!side.start || side.tracks.empty()) return;
  side.tracks.front().start = *side.start;
  side.tracks.front().found = true;

  // An ended side is planned from the listed durations over its full span. Cuts beyond the track
  // count are ignored, and a cut counts as found only with positive confidence.
  if (side.end) {
    std::vector<std::optional<double>> durations;
    durations.reserve(side.tracks.size());
    for (const auto& t : side.tracks) durations.push_back(t.listed);
    const auto plan = split::cuts::plan_side(gaps, durations, Span{*side.start, *side.end}, options);
    for (std::size_t i = 0; i < plan.cuts.size() && i + 1 < side.tracks.size(); ++i) {
      side.tracks[i + 1].start = plan.cuts[i].at;
      side.tracks[i + 1].found = plan.cuts[i].confidence > 0.0;
    }
    return;
  }

  std::vector<const Gap*> candidates;
  for (const auto& g : gaps) {
    // Only gaps after the side's start that ended before now can hold a track start.
    if (g.start > *side.start && g.end < now) candidates.push_back(&g);
  }
  for (std::size_t i = 1; i < side.tracks.size(); ++i) {
    // The previous track always has a start here, because the listed branch always sets one and
    // the unlisted branch returns when it cannot.
    const double t = *side.tracks[i - 1].start;
    LiveTrack& track = side.tracks[i];
    // A track with a listed duration is expected at the previous start plus that duration. It
    // snaps to a gap whose cut lies after the previous start and within snap_window of that point,
    // preferring a larger depth factor and, at equal factor, the nearer cut, with later ties
    // winning. With no such gap it takes the expected time, unfound.
    if (const auto d = side.tracks[i - 1].listed) {
      const double expected = t + *d;
      const Gap* best = nullptr;
      double best_distance = 0.0;
      for (const Gap* g : candidates) {
        const double p = cut_position(*g, options.cut_lead);
        const double distance = std::fabs(p - expected);
        if (!(p > t) || !(distance <= options.snap_window)) continue;
        // As in cut planning, depth counts only up to where a gap is fully clear.
        const double factor = split::cuts::depth_factor(*g);
        const double best_factor = best ? split::cuts::depth_factor(*best) : 0.0;
        const bool better = !best || base::total_less(best_factor, factor) ||
                            (!base::total_less(factor, best_factor) && distance <= best_distance);
        if (better) {
          best = g;
          best_distance = distance;
        }
      }
      if (best) {
        track.start = cut_position(*best, options.cut_lead);
        track.found = true;
      } else {
        track.start = expected;
        track.found = false;
      }
    } else {
      // Without a duration, a track takes the earliest cut after the previous start. When there is
      // none, this track and every later one stay unplaced.
      std::optional<double> earliest;
      for (const Gap* g : candidates) {
        const double p = cut_position(*g, options.cut_lead);
        if (p > t && (!earliest || p < *earliest)) earliest = p;
      }
      if (!earliest) return;
      track.start = *earliest;
      track.found = true;
    }
  }
}

}  // namespace core::live
