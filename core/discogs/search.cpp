/*
 * Builds search queries from user text and cleans raw search results into hits. The three
 * SearchQuery factories trim, and for barcodes also strip blanks and hyphens, returning nothing
 * rather than a blank query. hits filters a page down to releases and passes each to
 * SearchHit::from, which uses the two helpers for the year and trimmed text.
 */
#include "core/discogs/search.h"

#include <unordered_set>

#include "core/base/decimal.h"
#include "core/base/text.h"

namespace core::discogs::search {

namespace {

// Only an unsigned integer up to 4294967295, or a string whose trimmed text parses as one, gives a
// year; floats, negatives and other kinds give nothing.
std::optional<std::uint32_t> year_of(const base::json::Value& v) {
  std::optional<std::uint32_t> year;
  if (v.kind == base::json::Value::Kind::Number) {
    if (v.number.kind == base::json::Number::Kind::U64 && v.number.u <= UINT32_MAX) {
      year = static_cast<std::uint32_t>(v.number.u);
    }
  } else if (v.kind == base::json::Value::Kind::String) {
    year = base::parse_unsigned<std::uint32_t>(base::trim(v.string));
  }
  // Zero becomes absent; an empty optional compared with 0u is false, so an absent year passes
  // through unchanged.
  if (year == 0u) return std::nullopt;
  return year;
}

std::optional<std::string> trimmed_or_absent(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  auto t = base::trim(*s);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace

std::optional<SearchQuery> SearchQuery::text(std::string_view text) {
  auto t = base::trim(text);
  if (t.empty()) return std::nullopt;
  return SearchQuery(Kind::Text, std::string(t));
}

std::optional<SearchQuery> SearchQuery::barcode(std::string_view text) {
  // A pasted barcode often brings its line end along; white space inside still spoils it.
  std::string digits;
  for (char c : base::trim(text)) {
    if (c != ' ' && c != '-') digits += c;
  }
  // Only blanks and hyphens are removed, so " - -" leaves nothing and is refused.
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return SearchQuery(Kind::Barcode, std::move(digits));
}

std::optional<SearchQuery> SearchQuery::catno(std::string_view text) {
  auto t = base::trim(text);
  if (t.empty()) return std::nullopt;
  return SearchQuery(Kind::Catno, std::string(t));
}

SearchHit SearchHit::from(model::RawSearchResult result) {
  SearchHit hit;
  hit.id = result.id;
  hit.title = std::move(result.title);
  hit.formats = std::move(result.format);
  // A set keeps a hostile page with a huge label list from costing quadratic time.
  std::unordered_set<std::string> seen;
  for (auto& label : result.label) {
    // The first of each exact text is kept in first-seen order; labels differing only in case or
    // spaces all stay.
    if (seen.insert(label).second) hit.labels.push_back(std::move(label));
  }
  hit.country = trimmed_or_absent(result.country);
  hit.catno = trimmed_or_absent(result.catno);
  // After trimming, "none" in any case means no catalogue number, while " none 2 " stays as "none
  // 2".
  if (hit.catno && base::ascii_iequals(*hit.catno, "none")) hit.catno.reset();
  if (result.year) hit.year = year_of(*result.year);
  return hit;
}

std::vector<SearchHit> hits(model::RawSearchPage page) {
  std::vector<SearchHit> out;
  for (auto& result : page.results) {
    // The cap is checked before the type, so the scan stops once 50 hits are gathered and later
    // results are not looked at.
    if (out.size() >= max_hits) break;
    // Exact, case-sensitive match: "Release", "master" and "" are skipped.
    if (result.type != "release") continue;
    out.push_back(SearchHit::from(std::move(result)));
  }
  return out;
}

}  // namespace core::discogs::search
