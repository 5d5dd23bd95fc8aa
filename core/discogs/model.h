// The Discogs answers as read, before any cleaning: a release (GET /releases/{id}) and a page of
// search results (GET /database/search). Only the keys the system uses are kept; everything else
// in an answer is read over and dropped. Nothing here is ever written back as JSON.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.h"
#include "core/base/result.h"

namespace core::discogs::model {

// An artist credit or an extra-artist credit.
struct RawArtist {
  std::string name;    // required
  std::string anv;     // name variation as credited on this release
  std::string join;    // join word to the next artist
  std::string role;    // credit role (extra artists)
  std::string tracks;  // the tracks an extra-artist credit applies to

  bool operator==(const RawArtist&) const = default;
};

// One track-list entry; sub-tracks (an index track's parts) nest to any depth.
struct RawTrack {
  std::string position;
  std::string type_;  // "track" for a playable track; the JSON key is `type_`
  std::string title;
  std::string duration;
  std::vector<RawArtist> artists;
  std::vector<RawArtist> extraartists;
  std::vector<RawTrack> sub_tracks;

  bool operator==(const RawTrack&) const = default;
};

struct RawLabel {
  std::string name;  // required
  std::string catno;

  bool operator==(const RawLabel&) const = default;
};

struct RawFormat {
  std::string name;  // required
  std::optional<std::string> qty;
  std::vector<std::string> descriptions;
  std::optional<std::string> text;

  bool operator==(const RawFormat&) const = default;
};

struct RawIdentifier {
  std::string type;   // required
  std::string value;  // required

  bool operator==(const RawIdentifier&) const = default;
};

struct RawImage {
  std::string type;  // required; "primary" marks the main image
  std::string uri;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;

  bool operator==(const RawImage&) const = default;
};

struct RawRelease {
  std::uint64_t id = 0;  // required
  std::string title;
  std::optional<std::uint32_t> year;  // 0 stands for none
  std::optional<std::string> released;
  std::optional<std::string> country;
  std::optional<std::string> uri;
  std::optional<std::uint64_t> master_id;  // 0 stands for none
  std::vector<RawArtist> artists;
  std::vector<RawArtist> extraartists;
  std::vector<RawLabel> labels;
  std::vector<RawFormat> formats;
  std::vector<std::string> genres;
  std::vector<std::string> styles;
  std::vector<RawIdentifier> identifiers;
  std::vector<RawImage> images;
  std::vector<RawTrack> tracklist;

  bool operator==(const RawRelease&) const = default;
};

struct RawSearchResult {
  std::uint64_t id = 0;  // required
  std::string type;      // "release" for a release
  std::string title;
  std::optional<base::json::Value> year;  // any value but null, kept as read
  std::optional<std::string> country;
  std::vector<std::string> format;
  std::vector<std::string> label;
  std::optional<std::string> catno;

  bool operator==(const RawSearchResult&) const = default;
};

struct RawSearchPage {
  std::vector<RawSearchResult> results;  // in the catalogue's order

  bool operator==(const RawSearchPage&) const = default;
};

// The whole text of a release answer. Fails with the first reading error, e.g.
// "missing field `id` at line 1 column 2"; there is no partial record.
base::json::Result<RawRelease> read_release(std::string_view text);
// The whole text of a search answer; fails as a whole when any result cannot be read.
base::json::Result<RawSearchPage> read_search_page(std::string_view text);

}  // namespace core::discogs::model
