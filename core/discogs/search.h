// What a catalogue search asks for (free text, barcode or catalogue number) and the releases it
// finds, cleaned from the catalogue's loosely typed search results.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/discogs/model.h"

namespace core::discogs::search {

// Exactly one kind with one text that is never blank.
class SearchQuery {
 public:
  enum class Kind : std::uint8_t {
    Text,     // free text, trimmed
    Barcode,  // ASCII digits only
    Catno,    // catalogue number, trimmed
  };

  // The trimmed text; nothing when it is blank. Inner white space, case and punctuation stay.
  static std::optional<SearchQuery> text(std::string_view text);
  // The text, trimmed of white space and line ends, without blanks and hyphen-minus signs when
  // what remains is one or more ASCII digits; nothing otherwise (tabs and other white space
  // between the digits spoil a barcode).
  static std::optional<SearchQuery> barcode(std::string_view text);
  // The trimmed text; nothing when it is blank.
  static std::optional<SearchQuery> catno(std::string_view text);

  Kind kind() const { return kind_; }
  const std::string& value() const { return value_; }

  bool operator==(const SearchQuery&) const = default;

 private:
  SearchQuery(Kind kind, std::string value) : kind_(kind), value_(std::move(value)) {}
  Kind kind_;
  std::string value_;
};

// One release found by a search.
struct SearchHit {
  std::uint64_t id = 0;
  std::string title;                  // exactly as received
  std::vector<std::string> formats;   // exactly as received, duplicates and empty texts kept
  std::vector<std::string> labels;    // exact repeats after the first dropped
  std::optional<std::string> country; // trimmed; absent when blank
  std::optional<std::string> catno;   // trimmed; absent when blank or "none" in any case
  std::optional<std::uint32_t> year;  // from a number or numeric text; present only above 0

  // Never fails: odd values give empty or absent fields.
  static SearchHit from(model::RawSearchResult result);

  bool operator==(const SearchHit&) const = default;
};

// The most hits a search gives.
inline constexpr std::size_t max_hits = 50;

// The results of type exactly "release", in the catalogue's order, at most `max_hits`.
std::vector<SearchHit> hits(model::RawSearchPage page);

}  // namespace core::discogs::search
