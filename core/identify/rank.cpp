/*
 * Ranks fetched candidate releases by how closely their sides fit the loaded recordings, turns
 * search hits into candidate-list rows, and decides whether the first row may be preselected. rank
 * turns each release's analyze::SideFit into a RowMatch and stable-sorts by score, with unscored
 * kinds after every finite score. rows lays that ranking onto the search hits. preselected then
 * checks the same ranking against the rows built from it. Its first-row id check only means
 * something when both come from the same search.
 */
#include "core/identify/rank.h"
#include "core/base/overload.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "core/base/number.h"

namespace core::identify {

namespace {

// The best score must beat every other by more than this to be preselected.
constexpr double clear_margin_secs = 3.0;
// A best score above this is too poor a fit to preselect.
constexpr double worst_preselected_secs = 10.0;

// Collapses a side fit into a RowMatch. An offset list becomes its arithmetic mean, so offsets {7,
// 8} give 7.5 s per side. NoDurations and SideCount carry their data over unchanged. NotCompared
// is never produced here.
RowMatch match_of(const analyze::SideFit& fit) {
  return std::visit(
      base::Overload{
          [](const analyze::SideFit::Offsets& o) {
            double sum = 0.0;
            for (double v : o.values) sum += v;
            // An empty list cannot come from a release with sides in play; NaN keeps it last.
            return RowMatch::scored(o.values.empty() ? std::numeric_limits<double>::quiet_NaN()
                                                     : sum / static_cast<double>(o.values.size()));
          },
          [](const analyze::SideFit::NoDurations&) { return RowMatch::no_durations(); },
          [](const analyze::SideFit::SideCount& c) {
            return RowMatch::side_count(c.sides, c.files);
          },
      },
      fit.kind);
}

// Every non-scored kind maps to +infinity, so it sorts after all finite scores. A NaN score passes
// through unchanged, and base::total_less decides where it lands.
double sort_key(const RowMatch& match) {
  return match.score().value_or(std::numeric_limits<double>::infinity());
}

}  // namespace

// Only Scored carries a number. The other three kinds give nullopt, which both sort_key and
// preselected depend on.
std::optional<double> RowMatch::score() const {
  if (const auto* s = std::get_if<Scored>(&kind)) return s->secs_per_side;
  return std::nullopt;
}

nlohmann::ordered_json RowMatch::to_json() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  std::visit(base::Overload{
                 [&](const Scored& s) {
                   j["kind"] = "scored";
                   j["secs_per_side"] = s.secs_per_side;
                 },
                 [&](const NoDurations&) { j["kind"] = "no_durations"; },
                 [&](const SideCount& c) {
                   j["kind"] = "side_count";
                   j["sides"] = c.sides;
                   j["files"] = c.files;
                 },
                 [&](const NotCompared&) { j["kind"] = "not_compared"; },
             },
             kind);
  return j;
}

// Only the first label is used, with the catalogue number appended after a space: labels {"A","B"}
// with catno "X-1" give "A X-1". With no labels, the catno stands alone and may itself be absent.
// Formats are joined with ", ", with no separator before the first.
Row Row::from_hit(const discogs::search::SearchHit& hit, std::optional<RowMatch> match) {
  Row row;
  row.id = hit.id;
  row.url = release::release_page(hit.id);
  row.title = hit.title;
  row.year = hit.year;
  row.country = hit.country;
  if (!hit.labels.empty()) {
    row.label = hit.labels.front();
    if (hit.catno) *row.label += " " + *hit.catno;
  } else {
    row.label = hit.catno;
  }
  for (std::size_t i = 0; i < hit.formats.size(); ++i) {
    if (i > 0) row.format += ", ";
    row.format += hit.formats[i];
  }
  row.match = std::move(match);
  return row;
}

nlohmann::ordered_json Row::to_json() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = id;
  j["url"] = url;
  j["title"] = title;
  // Absent optionals are written as JSON null rather than left out, so every row carries the same
  // eight keys.
  j["year"] = year ? nlohmann::ordered_json(*year) : nlohmann::ordered_json(nullptr);
  j["country"] = country ? nlohmann::ordered_json(*country) : nlohmann::ordered_json(nullptr);
  j["label"] = label ? nlohmann::ordered_json(*label) : nlohmann::ordered_json(nullptr);
  j["format"] = format;
  j["match"] = match ? match->to_json() : nlohmann::ordered_json(nullptr);
  return j;
}

// An indent of -1 selects the single-line form with no white space.
std::string Row::json() const {
  // Texts from the catalogue may hold invalid UTF-8 in principle; replace rather than throw.
  return to_json().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The releases are taken by value and moved into the result, and each release's side fit is
// computed exactly once here.
std::vector<Ranked> rank(std::vector<release::Release> releases,
                         const analyze::Recordings& recordings) {
  std::vector<Ranked> ranked;
  ranked.reserve(releases.size());
  for (auto& r : releases) {
    RowMatch fit = match_of(recordings.side_fit(r));
    ranked.push_back(Ranked{std::move(r), std::move(fit)});
  }
  // A stable sort keeps hit order among equal keys. All non-scored releases share the key
  // +infinity, so they stay in their given order behind the scored ones.
  std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
    return base::total_less(sort_key(a.fit), sort_key(b.fit));
  });
  return ranked;
}

std::vector<Row> rows(const std::vector<discogs::search::SearchHit>& hits,
                      const std::vector<release::Release>& releases,
                      const std::vector<Ranked>* ranking) {
  std::vector<Row> out;
  if (ranking) {
    // The hit is found by id with a linear search, and a duplicated id resolves to its first hit.
    // A ranked release that no hit names gives no row.
    for (const Ranked& entry : *ranking) {
      auto hit = std::find_if(hits.begin(), hits.end(), [&](const discogs::search::SearchHit& h) {
        return h.id == entry.release.id;
      });
      if (hit != hits.end()) out.push_back(Row::from_hit(*hit, entry.fit));
    }
  } else {
    // Without a ranking, only the first fetched_hits hits are considered. Of those, a hit whose id
    // matches no fetched release is skipped.
    const std::size_t first = std::min(hits.size(), fetched_hits);
    for (std::size_t i = 0; i < first; ++i) {
      const bool fetched =
          std::any_of(releases.begin(), releases.end(),
                      [&](const release::Release& r) { return r.id == hits[i].id; });
      if (fetched) out.push_back(Row::from_hit(hits[i], std::nullopt));
    }
  }
  // Hits past fetched_hits are always appended. For example, with 12 hits, hits 11 and 12 are
  // marked NotCompared when a ranking exists and get no match otherwise.
  for (std::size_t i = fetched_hits; i < hits.size(); ++i) {
    out.push_back(
        Row::from_hit(hits[i], ranking ? std::optional(RowMatch::not_compared()) : std::nullopt));
  }
  return out;
}

std::optional<std::size_t> preselected(const std::vector<Ranked>* ranking,
                                       const std::vector<Row>& rows) {
  if (!ranking || ranking->empty() || rows.empty()) return std::nullopt;
  const Ranked& best = ranking->front();
  // When no hit names the best release, the first row belongs to a worse one; marking it would
  // recommend a release the rule never judged best.
  if (rows.front().id != best.release.id) return std::nullopt;
  const std::optional<double> b = best.fit.score();
  if (!b) return std::nullopt;
  // Unscored entries are skipped. A best of 2.0 against another at 5.0 differs by 3.0, which is
  // not more than the margin, so nothing is chosen; at 5.5 the difference is 3.5 and the loop goes
  // on. A NaN score makes the difference NaN, the comparison false, and never blocks.
  for (std::size_t i = 1; i < ranking->size(); ++i) {
    const std::optional<double> s = (*ranking)[i].fit.score();
    if (s && *s - *b <= clear_margin_secs) return std::nullopt;
  }
  // Written as a negation so that a NaN best score also fails. A best of exactly 10.0 still
  // passes.
  if (!(*b <= worst_preselected_secs)) return std::nullopt;
  return std::size_t{0};
}

}  // namespace core::identify
