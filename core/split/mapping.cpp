/*
 * Decides where one record side ends and the next begins inside an album recording, and which
 * recording holds which side. merged sorts the gaps and joins runs of nearby ones into scored
 * candidates. side_breaks keeps only gaps strictly inside the music span. When every side length
 * is known and they sum above zero, it picks one candidate per side boundary near that boundary's
 * scaled target. Otherwise it hands over to by_count, a dynamic program that matches candidates to
 * each side's expected gap count. assign_sides works on its own, pairing recordings with sides by
 * length.
 */
#include "core/split/mapping.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>

#include "core/base/number.h"

namespace core::split::mapping {

namespace {

using core::base::total_less;

constexpr double kNegInf = -std::numeric_limits<double>::infinity();
constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

double middle(const Gap& g) { return (g.start + g.end) / 2; }

// A gap of 20 dB or more counts with its full length, a shallower one with a share of it.
double weight(const Gap& g) {
  // Depth over 20 dB is clamped to 0..1. A 0.5 s gap 10 dB deep weighs 0.25, and a NaN depth
  // weighs 0 because fmax returns the number it is given.
  double factor = std::fmin(std::fmax(static_cast<double>(g.depth) / 20.0, 0.0), 1.0);
  return (g.end - g.start) * factor;
}

// Gaps expected inside a side of `tracks` tracks.
double expected_gaps(std::size_t tracks) {
  return tracks > 0 ? static_cast<double>(tracks - 1) : 0.0;
}

// ln 2 for every candidate more or fewer than expected inside a side.
double miss(std::size_t inside, double expected) {
  return std::log(2.0) * std::fabs(static_cast<double>(inside) - expected);
}

// The 0.01 floor keeps a zero-weight candidate finite at about -4.6 instead of minus infinity.
double log_score(double score) { return std::log(std::fmax(score, 0.01)); }

}  // namespace

std::vector<Candidate> merged(const std::vector<Gap>& gaps) {
  std::vector<Gap> sorted = gaps;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Gap& a, const Gap& b) { return total_less(a.start, b.start); });
  std::vector<Candidate> out;
  for (const Gap& g : sorted) {
    // The new gap is measured against the end of the merged candidate so far, so a chain of gaps
    // each under 2 s apart becomes one candidate. Gaps exactly 2 s apart stay separate. fmin keeps
    // the shallower depth and ignores a NaN.
    if (!out.empty() && g.start - out.back().gap.end < 2.0) {
      Candidate& c = out.back();
      c.gap.end = std::fmax(c.gap.end, g.end);
      c.gap.depth = std::fmin(c.gap.depth, g.depth);
      c.score += weight(g);
    } else {
      out.push_back(Candidate{g, weight(g)});
    }
  }
  return out;
}

std::vector<Gap> by_count(const std::vector<Gap>& gaps,
                          const std::vector<std::size_t>& track_counts) {
  const std::vector<Candidate> cands = merged(gaps);
  const std::size_t m = cands.size();
  const std::size_t n = track_counts.size();
  // Fewer than two sides means there is no boundary to place.
  if (n < 2) return {};
  const std::size_t k = n - 1;
  std::vector<Gap> out;
  // When there are no more candidates than breaks, every candidate is returned without scoring.
  if (m <= k) {
    for (const Candidate& c : cands) out.push_back(c.gap);
    return out;
  }

  struct Cell {
    double total = kNegInf;
    std::size_t prev = kNone;
  };
  // table[r][j] holds the best total when break r sits on candidate j, and prev holds the
  // candidate of break r-1. In row 0, the j earlier candidates all fall inside side 0.
  std::vector<std::vector<Cell>> table(k, std::vector<Cell>(m));
  const double g0 = expected_gaps(track_counts[0]);
  for (std::size_t j = 0; j < m; ++j) table[0][j].total = log_score(cands[j].score) - miss(j, g0);
  for (std::size_t r = 1; r < k; ++r) {
    const double gr = expected_gaps(track_counts[r]);
    // j starts at r because each earlier break needs a distinct earlier candidate.
    for (std::size_t j = r; j < m; ++j) {
      Cell& cell = table[r][j];
      for (std::size_t p = r - 1; p < j; ++p) {
        const double before = table[r - 1][p].total;
        // Cells no path can reach stay at minus infinity and are skipped.
        if (!(before > kNegInf)) continue;
        // The j-p-1 candidates strictly between the two breaks lie inside side r.
        const double total = before + log_score(cands[j].score) - miss(j - p - 1, gr);
        if (total > cell.total) cell = Cell{total, p};
      }
    }
  }

  // Example: four candidates with track counts {3,2} give k=1, g0=2 and gk=1. Index 2 misses
  // neither count (2 candidates before it, 1 after), so candidate 300 is chosen.
  const double gk = expected_gaps(track_counts[k]);
  std::size_t best = kNone;
  double best_total = 0;
  for (std::size_t j = k - 1; j < m; ++j) {
    const double cell = table[k - 1][j].total;
    if (std::isnan(cell) || cell == kNegInf) continue;
    const double total = cell - miss(m - 1 - j, gk);
    // The comparison is not strict, so on an equal total the later candidate wins.
    if (best == kNone || !total_less(total, best_total)) {
      best = j;
      best_total = total;
    }
  }
  if (best == kNone) return {};

  std::vector<std::size_t> chosen(k);
  std::size_t j = best;
  // Walks back from the last break along prev, filling chosen from its end.
  for (std::size_t r = k; r-- > 0;) {
    chosen[r] = j;
    if (r > 0) j = table[r][j].prev;
  }
  for (std::size_t c : chosen) out.push_back(cands[c].gap);
  return out;
}

std::vector<Gap> side_breaks(double music_start, double music_end, const std::vector<Gap>& gaps,
                             const std::vector<std::optional<double>>& side_lengths,
                             const std::vector<std::size_t>& track_counts) {
  std::vector<Gap> inner;
  for (const Gap& g : gaps)
    if (g.start > music_start && g.end < music_end) inner.push_back(g);

  const bool all_known = std::all_of(side_lengths.begin(), side_lengths.end(),
                                     [](const std::optional<double>& l) { return l.has_value(); });
  if (!all_known) return by_count(inner, track_counts);
  double sum = 0;
  for (const auto& l : side_lengths) sum += *l;
  // Lengths summing to zero or less give no proportion to follow.
  if (side_lengths.empty() || sum <= 0) return by_count(inner, track_counts);
  if (side_lengths.size() == 1) return {};

  // Example: sides of 600 and 1200 s over a 1980 s span give a scale of 1.1, so the break is
  // sought at 660 s.
  const double scale = (music_end - music_start) / sum;
  // A short flip is broken up by the arm's lift and the needle drop: the run-out's quiet, the
  // preamp's and the lead-in's are one break, as long as all of them together.
  const std::vector<Candidate> joined = merged(inner);
  std::vector<Gap> out;
  double c = 0;
  for (std::size_t side = 0; side + 1 < side_lengths.size(); ++side) {
    c += *side_lengths[side];
    const double target = music_start + scale * c;
    // Each break must start at or after the previous break's end, which keeps the breaks in time
    // order.
    const double lower = out.empty() ? std::numeric_limits<double>::lowest() : out.back().end;

    // Near gaps first; when none lies within 90 s, any gap after the previous break.
    for (bool near_only : {true, false}) {
      const Gap* best = nullptr;
      for (const Candidate& candidate : joined) {
        const Gap& g = candidate.gap;
        if (!(g.start >= lower)) continue;
        if (near_only && !(std::fabs(middle(g) - target) <= 90.0)) continue;
        if (best == nullptr) {
          best = &g;
          continue;
        }
        const double len = g.end - g.start, best_len = best->end - best->start;
        // The longer gap wins. At equal length, the nearer or equally near middle wins, so an
        // exact tie goes to the later gap.
        if (total_less(best_len, len)) {
          best = &g;
        } else if (!total_less(len, best_len) &&
                   !total_less(std::fabs(middle(*best) - target), std::fabs(middle(g) - target))) {
          best = &g;
        }
      }
      // When no candidate qualifies, this boundary gets no break and the result is shorter.
      if (best != nullptr) {
        out.push_back(*best);
        break;
      }
    }
  }
  return out;
}

std::vector<std::size_t> assign_sides(const std::vector<double>& recorded,
                                      const std::vector<std::optional<double>>& side_lengths) {
  const std::size_t n = recorded.size();
  std::vector<std::size_t> given(n);
  std::iota(given.begin(), given.end(), std::size_t{0});
  if (side_lengths.size() != n) return given;
  if (!std::all_of(side_lengths.begin(), side_lengths.end(),
                   [](const std::optional<double>& l) { return l.has_value(); }))
    return given;

  std::vector<std::size_t> by_recorded = given, by_side = given;
  std::stable_sort(by_recorded.begin(), by_recorded.end(), [&](std::size_t a, std::size_t b) {
    return total_less(recorded[a], recorded[b]);
  });
  std::stable_sort(by_side.begin(), by_side.end(), [&](std::size_t a, std::size_t b) {
    return total_less(*side_lengths[a], *side_lengths[b]);
  });
  std::vector<std::size_t> paired(n);
  // The t-th shortest recording is paired with the t-th shortest side.
  for (std::size_t t = 0; t < n; ++t) paired[by_recorded[t]] = by_side[t];

  auto cost = [&](const std::vector<std::size_t>& order) {
    double sum = 0;
    for (std::size_t i = 0; i < n; ++i) sum += std::fabs(recorded[i] - *side_lengths[order[i]]);
    return sum;
  };
  // A saving that is not a number (a length that is not a number) keeps the given order.
  const double saving = cost(given) - cost(paired);
  // Example: recordings {1140,1260} against sides {1260,1140} cost 240 in the given order and 0
  // paired. That saves 240, so the result is {1,0}.
  return saving >= 5.0 ? paired : given;
}

}  // namespace core::split::mapping
