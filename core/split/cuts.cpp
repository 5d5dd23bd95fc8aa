#include "core/split/cuts.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "core/base/number.h"

namespace core::split::cuts {

namespace {

using core::base::total_less;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

double middle(const Gap& g) { return (g.start + g.end) / 2; }

// Seconds between a shallow gap and the expected boundary beyond which its cut is doubtful.
constexpr double kDoubtfulDistance = 3.0;

using core::audio::gaps::cut_position;

// How far the sound after a late gap may differ from the listed last track's length (seconds, or
// share of the listing, whichever is more) and still be that track.
constexpr double kLastTrackSlack = 2.0;
constexpr double kLastTrackShare = 0.1;
// How far before where the listing ends the last track a hidden track's gap may start (the
// listing's rounding to whole seconds, and the last note's decay under the quiet threshold).
constexpr double kListedEndSlack = 2.0;

std::vector<Gap> usable_inside(const std::vector<Gap>& gaps, double a, double b) {
  std::vector<Gap> out;
  for (const Gap& g : gaps)
    if (g.start > a && g.end < b) out.push_back(g);
  return out;
}

// A side's cuts, and for each whether the gap it took says the next track may open before it
// (Gap::onset_doubtful). Such a cut needs review, yet which gap took the boundary is no less sure.
struct Planned {
  SidePlan plan;
  std::vector<bool> opens_earlier;

  SidePlan flagged() && {
    for (std::size_t i = 0; i < plan.cuts.size() && i < opens_earlier.size(); ++i)
      if (opens_earlier[i]) plan.cuts[i].flagged = true;
    return std::move(plan);
  }
};

// The cuts of a side whose listed music runs from the span's start to `music_end`.
Planned cuts_from_durations(const std::vector<Gap>& gaps, const std::vector<double>& durations,
                            Span span, double music_end, const CutOptions& options) {
  double total = 0;
  for (double d : durations) total += d;

  Planned planned;
  SidePlan& plan = planned.plan;
  plan.music = Span{span.start, music_end};

  const std::vector<Gap> usable = usable_inside(gaps, span.start, music_end);
  const double scale = total > 0 ? (music_end - span.start) / total : 1.0;

  struct Missed {
    std::size_t index;
    double target;
  };
  std::vector<Missed> missed;
  std::optional<Gap> sure_gap;
  double sum = 0;
  for (std::size_t i = 0; i + 1 < durations.size(); ++i) {
    sum += durations[i];
    // A track runs from the boundary before it for its listed length: once a cut stands sure at a
    // gap, the next boundary is looked for from that gap's middle (where a listed boundary lies, as
    // distances to gaps are measured). Sound the span keeps past the music (a loud run-out up to
    // the arm lifting off) stretches the scale; measured from the side's start alone, the stretch
    // would pile up track by track until the last boundary lay nearer the step into the run-out
    // than the gap before the last track.
    const double expected = sure_gap ? middle(*sure_gap) + scale * durations[i] : span.start + scale * sum;
    const double lower = plan.cuts.empty() ? span.start : plan.cuts.back().at;
    const double target = std::fmax(expected, lower);
    if (auto snap = deepest_cut(usable, target, options.snap_window, lower, kInf, options.cut_lead)) {
      // A gap that is not fully clear of the music, lying well away from where the listing puts
      // the boundary, may be a quiet passage inside a track that won over the true boundary (a
      // live side's applause never sinks to a gap): such a cut needs review, however sure its
      // confidence looks. The distance is to the gap itself, not its middle: a long shallow gap
      // of a fade and a slow rise holds its boundary somewhere inside.
      const double away = std::fmax(snap->gap.start - expected, expected - snap->gap.end);
      const bool doubtful = depth_factor(snap->gap) < 1.0 && away > kDoubtfulDistance;
      plan.cuts.push_back(
          Cut{snap->at, snap->confidence, snap->confidence < options.min_confidence || doubtful});
      planned.opens_earlier.push_back(snap->gap.onset_doubtful);
      sure_gap.reset();
      if (!plan.cuts.back().flagged) sure_gap = snap->gap;
    } else {
      plan.cuts.push_back(Cut{target, 0.0, options.min_confidence > 0});
      planned.opens_earlier.push_back(false);
      sure_gap.reset();
      missed.push_back(Missed{i, target});
    }
  }

  // A boundary no gap near it could take gets a second chance with a wider window, between the
  // cuts now on either side of it; such a cut always needs review.
  if (!missed.empty()) {
    const double window = std::fmax(options.snap_window, 40.0);
    for (const Missed& m : missed) {
      const double lower = m.index > 0 ? plan.cuts[m.index - 1].at : span.start;
      const double upper = m.index + 1 < plan.cuts.size() ? plan.cuts[m.index + 1].at : music_end;
      if (auto snap = deepest_cut(usable, m.target, window, lower, upper, options.cut_lead))
        plan.cuts[m.index] = Cut{snap->at, snap->confidence, true};
    }
  }

  keep_spacing(plan.cuts, span.start, music_end);
  return planned;
}

SidePlan plan_from_durations(const std::vector<Gap>& gaps, const std::vector<double>& durations,
                             Span span, const CutOptions& options) {
  double total = 0;
  for (double d : durations) total += d;
  const double hidden_after = span.start + 0.9 * total;
  // The sound after a long gap late in the side is the listed last track, not a hidden one, when
  // it lasts as the listing says that track does and the music before the gap is the rest.
  const double last = durations.empty() ? 0.0 : durations.back();
  auto last_track_after = [&](const Gap& g) {
    if (durations.size() < 2) return false;
    const double after = span.end - g.end, before = g.start - span.start;
    return std::fabs(after - last) <= std::fmax(kLastTrackSlack, kLastTrackShare * last) &&
           std::fabs(before - (total - last)) < std::fabs(before - total);
  };
  // Where a gap takes the boundary before the last track surely, the listing says where that
  // track ends: a long quiet stretch starting well before it lies inside the track (its faint
  // last notes, or a pause, and whatever the span keeps after them read as one gap), and what
  // follows is the track's, not a hidden track's; cut there, the track would be written short and
  // its faint end left out as if it were run-out groove. Where that cut is unsure, only the
  // listing's share of the span tells, and a gap past 0.9 of it may start the hidden track.
  auto inside_last_track = [&](const SidePlan& plan, const Gap& g) {
    if (durations.size() < 2 || plan.cuts.empty() || plan.cuts.back().flagged) return false;
    return plan.cuts.back().at + last - g.start > kListedEndSlack;
  };
  for (const Gap& g : usable_inside(gaps, span.start, span.end)) {
    if (g.start >= hidden_after && g.end - g.start >= 4.0 && span.end - g.end >= 2.0 &&
        !last_track_after(g)) {
      Planned planned = cuts_from_durations(gaps, durations, span, g.start, options);
      if (inside_last_track(planned.plan, g)) continue;
      planned.plan.hidden = Span{g.end, span.end};
      return std::move(planned).flagged();
    }
  }
  return cuts_from_durations(gaps, durations, span, span.end, options).flagged();
}

// The best path over the usable gaps: `want` gaps that are long and deep and leave tracks of
// even length around the mean.
std::vector<Gap> best_path(const std::vector<Gap>& usable, std::size_t tracks, std::size_t want,
                           Span span, double lead) {
  const std::size_t m = usable.size();
  std::vector<double> c(m), gain(m);
  for (std::size_t i = 0; i < m; ++i) {
    c[i] = cut_position(usable[i], lead);
    const double length = usable[i].end - usable[i].start;
    gain[i] = 5.0 * std::log(std::fmax(length * depth_factor(usable[i]), 0.001));
  }
  const double mean = (span.end - span.start) / static_cast<double>(tracks);
  auto interval = [mean](double x) {
    const double l = std::log(std::fmax(x, 0.01) / mean) / 0.8;
    return -0.5 * l * l;
  };

  struct Cell {
    double score = -kInf;
    std::size_t back = kNone;
  };
  std::vector<std::vector<Cell>> table(want, std::vector<Cell>(m));
  for (std::size_t i = 0; i < m; ++i) table[0][i].score = gain[i] + interval(c[i] - span.start);
  for (std::size_t r = 1; r < want; ++r) {
    for (std::size_t i = r; i < m; ++i) {
      Cell& cell = table[r][i];
      for (std::size_t j = r - 1; j < i; ++j) {
        const double before = table[r - 1][j].score;
        if (!(before > -kInf)) continue;
        const double s = before + gain[i] + interval(c[i] - c[j]);
        if (s > cell.score) cell = Cell{s, j};
      }
    }
  }

  std::size_t best = kNone;
  double best_total = 0;
  for (std::size_t i = want - 1; i < m; ++i) {
    const double score = table[want - 1][i].score;
    if (!std::isfinite(score)) continue;
    const double total = score + interval(span.end - c[i]);
    if (best == kNone || !total_less(total, best_total)) {
      best = i;
      best_total = total;
    }
  }
  if (best == kNone) return {};

  std::vector<Gap> chosen(want);
  std::size_t i = best;
  for (std::size_t r = want; r-- > 0;) {
    chosen[r] = usable[i];
    if (r > 0) i = table[r][i].back;
  }
  return chosen;
}

SidePlan plan_without_durations(const std::vector<Gap>& gaps, std::size_t tracks, Span span,
                                const CutOptions& options) {
  std::vector<Gap> usable = usable_inside(gaps, span.start, span.end);
  std::stable_sort(usable.begin(), usable.end(),
                   [](const Gap& a, const Gap& b) { return total_less(a.start, b.start); });
  const std::vector<Gap> chosen = chosen_gaps(usable, tracks, span, options.cut_lead);
  SidePlan plan;
  plan.music = span;
  plan.cuts = deepest_gap_cuts(chosen, tracks, span, options.cut_lead);
  keep_spacing(plan.cuts, span.start, span.end);
  return plan;
}

}  // namespace

double depth_factor(const Gap& g) {
  // Worked out in single precision from the stored depth, as the depth itself is.
  return static_cast<double>(std::fmin(std::fmax(g.depth / 20.0f, 0.0f), 1.0f));
}

std::optional<Snap> deepest_cut(const std::vector<Gap>& gaps, double target, double window,
                                double lower, double upper, double lead) {
  // Depth counts only as far as the depth factor does: past 20 dB every gap stands clear of the
  // music, and what one gap has over another is the noise in it, which must not pull a boundary
  // past its own gap to the next one.
  const Gap* best = nullptr;
  double best_distance = 0, best_factor = 0;
  for (const Gap& g : gaps) {
    const double p = cut_position(g, lead);
    const double distance = std::fabs(middle(g) - target);
    if (!(lower < p && p < upper && distance <= window)) continue;
    const double factor = depth_factor(g);
    if (best == nullptr || total_less(best_factor, factor) ||
        (!total_less(factor, best_factor) && !total_less(best_distance, distance))) {
      best = &g;
      best_distance = distance;
      best_factor = factor;
    }
  }
  if (best == nullptr) return std::nullopt;
  // A window of 0 only admits gaps centred on the target; they get the full distance term.
  const double closeness = window > 0 ? 1.0 - 0.5 * best_distance / window : 1.0;
  return Snap{cut_position(*best, lead), closeness * best_factor, *best};
}

void keep_spacing(std::vector<Cut>& cuts, double start, double end) {
  if (cuts.empty()) return;
  std::vector<double> before;
  before.reserve(cuts.size());
  for (const Cut& c : cuts) before.push_back(c.at);

  double step = std::fmin((end - start) / static_cast<double>(cuts.size() + 1), 1.0);
  if (std::isnan(step)) step = 1.0;

  double p = start;
  for (Cut& c : cuts) {
    p += step;
    c.at = std::fmax(c.at, p);
    p = c.at;
  }
  double q = end;
  for (auto it = cuts.rbegin(); it != cuts.rend(); ++it) {
    q -= step;
    it->at = std::fmin(it->at, q);
    q = it->at;
  }
  for (std::size_t i = 0; i < cuts.size(); ++i) {
    if (cuts[i].at != before[i]) {
      cuts[i].confidence = 0;
      cuts[i].flagged = true;
    }
  }
}

std::vector<Gap> chosen_gaps(const std::vector<Gap>& usable, std::size_t tracks, Span span,
                             double lead) {
  if (tracks < 2) return {};
  const std::size_t want = tracks - 1;
  if (usable.size() <= want) return usable;
  return best_path(usable, tracks, want, span, lead);
}

std::vector<Cut> deepest_gap_cuts(const std::vector<Gap>& chosen, std::size_t tracks, Span span,
                                  double lead) {
  const std::size_t want = tracks > 0 ? tracks - 1 : 0;
  std::vector<Snap> points;
  for (const Gap& g : chosen) points.push_back(Snap{cut_position(g, lead), 0.25 * depth_factor(g), g});

  auto by_position = [](const Snap& a, const Snap& b) { return total_less(a.at, b.at); };
  while (points.size() < want) {
    if (points.size() >= 2) std::stable_sort(points.begin(), points.end(), by_position);
    std::vector<double> bounds;
    bounds.reserve(points.size() + 2);
    bounds.push_back(span.start);
    for (const Snap& s : points) bounds.push_back(s.at);
    bounds.push_back(span.end);
    std::size_t widest = 0;
    for (std::size_t i = 1; i + 1 < bounds.size(); ++i) {
      if (!total_less(bounds[i + 1] - bounds[i], bounds[widest + 1] - bounds[widest])) widest = i;
    }
    points.push_back(Snap{(bounds[widest] + bounds[widest + 1]) / 2, 0.0, Gap{}});
  }
  std::stable_sort(points.begin(), points.end(), by_position);

  std::vector<Cut> cuts;
  cuts.reserve(points.size());
  for (const Snap& s : points) cuts.push_back(Cut{s.at, s.confidence, true});
  return cuts;
}

SidePlan plan_side(const std::vector<Gap>& gaps, const std::vector<std::optional<double>>& durations,
                   Span span, const CutOptions& options) {
  std::vector<std::optional<double>> filled = durations;
  const std::size_t n = filled.size();
  const auto absent = std::count_if(filled.begin(), filled.end(),
                                    [](const std::optional<double>& d) { return !d.has_value(); });
  if (n != 1 && absent == 1) {
    double known = 0;
    for (const auto& d : filled)
      if (d) known += *d;
    const double missing = (span.end - span.start) - known;
    if (missing > 0) {
      for (auto& d : filled)
        if (!d) d = missing;
    }
  }

  if (std::all_of(filled.begin(), filled.end(),
                  [](const std::optional<double>& d) { return d.has_value(); })) {
    std::vector<double> known;
    known.reserve(n);
    for (const auto& d : filled) known.push_back(*d);
    return plan_from_durations(gaps, known, span, options);
  }
  return plan_without_durations(gaps, n, span, options);
}

}  // namespace core::split::cuts
