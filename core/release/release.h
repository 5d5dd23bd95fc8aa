// The release model: the one shape in which a catalogue release travels through the system once
// fetched, cleaned and flattened from the catalogue's release record. Building it never fails:
// anything missing or unusable in the record leaves its field empty or absent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/discogs/model.h"

namespace core::release {

// Where a track's duration came from.
enum class DurationSource : std::uint8_t { Discogs, MusicBrainz };
// "Discogs" or "MusicBrainz".
std::string_view display_name(DurationSource source);

// An extra-artist credit.
struct Credit {
  std::string name;                   // cleaned display name
  std::string role;                   // trimmed, never empty
  std::optional<std::string> tracks;  // e.g. "A1 to A3, B2"; absent: the whole release

  // Whether the credit applies to the track at `position`, given the (trimmed) positions of all
  // the release's tracks in track-list order. Positions compare ASCII case-insensitively;
  // "X to Y" pieces are inclusive ranges in track-list order.
  bool applies_to(std::string_view position, const std::vector<std::string>& positions) const;

  bool operator==(const Credit&) const = default;
};

// One playable track.
struct Track {
  std::string position;                         // trimmed: A1, B-2, C3a, 7
  std::string title;                            // trimmed
  std::optional<std::string> artist;            // the track's own credit, joined; absent when none
  std::optional<std::uint64_t> duration;        // whole seconds
  std::optional<DurationSource> duration_source;  // set exactly when a duration was read
  std::vector<Credit> credits;                  // the track's own extra artists
  // Set when the catalogue lists no length for this part of a medley or suite but does for the
  // whole: `duration` is then an estimate, its equal share of that length. Parts sharing one
  // length carry the same value (the release track index of the first of them).
  std::optional<std::size_t> estimate_group;

  bool operator==(const Track&) const = default;
};

struct Image {
  std::string uri;  // never empty
  bool primary = false;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;

  bool operator==(const Image&) const = default;
};

struct Label {
  std::string name;                   // cleaned
  std::optional<std::string> catno;   // trimmed; absent when blank or exactly "none"

  bool operator==(const Label&) const = default;
};

struct Release {
  std::uint64_t id = 0;
  std::string title;   // trimmed
  std::string artist;  // the release's artist credit in one line; may be empty
  std::optional<std::uint32_t> year;  // absent for none or 0
  std::optional<std::string> released;
  std::optional<std::string> country;
  std::vector<Label> labels;          // record order, no repeats
  std::vector<std::string> formats;   // one per format record, e.g. "2×Vinyl, LP, Album"
  std::vector<std::string> genres;
  std::vector<std::string> styles;
  std::vector<std::string> barcodes;  // ASCII digits, no repeats
  std::vector<Image> images;          // primary images first
  std::vector<Track> tracks;          // playable tracks in track-list order
  std::vector<Credit> credits;        // release-level extra artists
  std::string url;                    // the release's page on the catalogue's web site
  std::optional<std::uint64_t> master_id;  // absent for none or 0

  // Consumes the record; never fails.
  static Release from(discogs::model::RawRelease raw);

  bool operator==(const Release&) const = default;
};

// Trims a name and drops a trailing disambiguation number: "Alice (2)" gives "Alice".
std::string clean_name(std::string_view name);
// One line of artist credit: display names (name variation when not blank) joined by the join
// words: "Alice & Bob, Carol".
std::string join_artists(const std::vector<discogs::model::RawArtist>& artists);
// "2×Vinyl, LP, Album, Gatefold".
std::string describe_format(const discogs::model::RawFormat& format);
// The credits of the entries that carry a non-blank role.
std::vector<Credit> credits(const std::vector<discogs::model::RawArtist>& extra_artists);
// Appends the entry's playable tracks to `out`; sub-tracks inherit the artists in force. When
// an entry with sub-tracks lists a length, the parts without one share what their own lengths
// leave of it equally, as estimates.
void flatten_track(const discogs::model::RawTrack& entry,
                   const std::vector<discogs::model::RawArtist>* inherited, std::vector<Track>& out);
// The release's page on the catalogue's web site: "https://www.discogs.com/release/{id}".
std::string release_page(std::uint64_t id);
// "Data provided by Discogs. " and the release page; goes wherever catalogue data is shown.
std::string attribution(std::uint64_t id);

}  // namespace core::release
