// Ordering the candidate releases of a search by how well they fit the loaded recordings, and
// the rows of the candidate list the user picks from, with their compact JSON form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/analysis/analyze.h"
#include "core/discogs/search.h"
#include "core/release/release.h"

namespace core::identify {

// The releases of at most this many hits are fetched per search; later hits are never ranked.
inline constexpr std::size_t fetched_hits = 10;

// How well a candidate release fits the recordings.
struct RowMatch {
  // Mean seconds off per side in play; lower is better, 0 is a perfect fit.
  struct Scored {
    double secs_per_side = 0.0;
  };
  // A side in play has no listed length.
  struct NoDurations {};
  // The recordings cannot be laid onto the release's sides.
  struct SideCount {
    std::uint64_t sides = 0;
    std::uint64_t files = 0;
  };
  // The release was never fetched (a hit after the tenth).
  struct NotCompared {};

  std::variant<Scored, NoDurations, SideCount, NotCompared> kind;

  static RowMatch scored(double secs_per_side) { return {Scored{secs_per_side}}; }
  static RowMatch no_durations() { return {NoDurations{}}; }
  static RowMatch side_count(std::uint64_t sides, std::uint64_t files) {
    return {SideCount{sides, files}};
  }
  static RowMatch not_compared() { return {NotCompared{}}; }

  // The score when scored.
  std::optional<double> score() const;
  // {"kind":"scored","secs_per_side":4.0}, {"kind":"no_durations"},
  // {"kind":"side_count","sides":2,"files":3} or {"kind":"not_compared"}.
  nlohmann::ordered_json to_json() const;
};

// A fetched candidate with its fit (never NotCompared).
struct Ranked {
  release::Release release;
  RowMatch fit;
};

// One line of the candidate list.
struct Row {
  std::uint64_t id = 0;
  std::string url;    // the release's page on the catalogue's web site
  std::string title;  // the hit's title
  std::optional<std::uint32_t> year;
  std::optional<std::string> country;
  std::optional<std::string> label;  // "{first label} {catno}", the label alone, or the catno
  std::string format;                // the hit's formats joined with ", "
  std::optional<RowMatch> match;     // absent when no recordings were given

  static Row from_hit(const discogs::search::SearchHit& hit, std::optional<RowMatch> match);

  // The members id, url, title, year, country, label, format, match in this order; absent
  // values are null.
  nlohmann::ordered_json to_json() const;
  // to_json() written without white space.
  std::string json() const;
};

// One entry per release, best first: scored releases by ascending score, then every other one,
// each group in the given (hit) order. Reads no audio.
std::vector<Ranked> rank(std::vector<release::Release> releases,
                         const analyze::Recordings& recordings);

// The rows of one search: with a ranking, one row per ranked release that a hit names (in rank
// order), then the hits after the tenth as not compared; without, the first ten hits whose
// release was fetched and then the hits after the tenth, all without a match. A hit among the
// first ten whose release was not fetched gives no row.
std::vector<Row> rows(const std::vector<discogs::search::SearchHit>& hits,
                      const std::vector<release::Release>& releases,
                      const std::vector<Ranked>* ranking);

// The row to preselect (always 0), when the best-ranked release is scored at most 10 s per side,
// every other scored one is more than 3 s worse, and the first row is that release's own row.
std::optional<std::size_t> preselected(const std::vector<Ranked>* ranking,
                                       const std::vector<Row>& rows);

}  // namespace core::identify
