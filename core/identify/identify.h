// Finding the catalogue release that the chosen recordings hold: from a release reference, a
// search, or texts guessed from the file and folder names, with the ranked candidates of a search
// listed for the user when no single release can be taken at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/analysis/analyze.h"
#include "core/analysis/progress.h"
#include "core/base/result.h"
#include "core/discogs/client.h"
#include "core/discogs/search.h"
#include "core/identify/rank.h"
#include "core/release/release.h"
#include "core/release/release_ref.h"

namespace core::identify {

// What to identify by.
struct Source {
  // A release reference as typed: "123", "r123", a release page address.
  struct Release {
    std::string text;
  };
  struct Search {
    discogs::search::SearchQuery query;
  };
  // From the recordings alone.
  struct Guess {};

  std::variant<Release, Search, Guess> kind;

  static Source release(std::string text) { return {Release{std::move(text)}}; }
  static Source search(discogs::search::SearchQuery query) { return {Search{std::move(query)}}; }
  static Source guess() { return {Guess{}}; }
};

enum class GuessSource : std::uint8_t { FileNames, FolderName };
// "from the file names" or "from the folder name".
std::string_view label(GuessSource source);

// One guessed search text: words separated by single blanks, never empty.
struct Guess {
  std::string text;
  GuessSource source = GuessSource::FileNames;
  bool operator==(const Guess&) const = default;
};

// The outcome of one search.
struct Candidates {
  std::vector<discogs::search::SearchHit> hits;  // all of them, in the catalogue's order
  // The releases of the first ten hits, in hit order, without those that no longer exist.
  std::vector<release::Release> releases;
};

// The candidates of a search, kept for the user's pick.
struct Listed {
  std::optional<std::size_t> auto_;        // the preselected row: always 0 when present
  std::vector<Row> rows;                   // at least two
  std::vector<release::Release> releases;  // the search's fetched releases, in hit order

  // The listed release with this ID, or else the release fetched by it. Leaves the list as it is.
  Result<release::Release, discogs::client::DiscogsError> take(
      const discogs::client::DiscogsClient& client, std::uint64_t id) const;
};

// Why a release was taken at once.
struct FoundBy {
  enum class Kind : std::uint8_t {
    Given,      // the release of the reference given
    Saved,      // the release of the saved cuts beside the recordings
    OnlyMatch,  // the only candidate of the search
    TextAsId,   // the search text found nothing and was read as a release ID
  };
  Kind kind = Kind::Given;
  std::string file_name;  // Saved: the saved-cuts file's name

  static FoundBy given() { return {Kind::Given, {}}; }
  static FoundBy saved(std::string file_name) { return {Kind::Saved, std::move(file_name)}; }
  static FoundBy only_match() { return {Kind::OnlyMatch, {}}; }
  static FoundBy text_as_id() { return {Kind::TextAsId, {}}; }
  bool operator==(const FoundBy&) const = default;
};

struct Found {
  // A release taken at once.
  struct Release {
    release::Release release;
    FoundBy by;
  };
  // `Listed`: the user is to pick.
  std::variant<Release, Listed> kind;
};

struct IdentifyError {
  // The catalogue's error, "cancelled" included; its text unchanged.
  struct Discogs {
    discogs::client::DiscogsError error;
  };
  // "could not find a Discogs release ID in '{t}'", or "'{t}' is a Discogs master, not a
  // specific pressing. Open it on discogs.com and pick the release you own".
  struct Reference {
    release_ref::ReleaseRefError error;
  };
  // "no release given, and nothing to search for in the file or folder names"
  struct NothingToSearch {};
  // "nothing on Discogs matches {labels joined with " or "}"
  struct NothingMatches {
    std::vector<std::string> labels;
  };
  // "the releases Discogs found are no longer on Discogs"
  struct Gone {};

  std::variant<Discogs, Reference, NothingToSearch, NothingMatches, Gone> kind;

  IdentifyError(discogs::client::DiscogsError e) : kind(Discogs{std::move(e)}) {}   // NOLINT
  IdentifyError(release_ref::ReleaseRefError e) : kind(Reference{std::move(e)}) {}  // NOLINT
  IdentifyError(NothingToSearch v) : kind(v) {}                                     // NOLINT
  IdentifyError(NothingMatches v) : kind(std::move(v)) {}                           // NOLINT
  IdentifyError(Gone v) : kind(v) {}                                                // NOLINT

  std::string message() const;
};

// Identifies the release. `recordings` is null when none are loaded; without them a guess has
// nothing to go on and candidates are not ranked. Reports "searching" and "fetching" steps and
// ends with "cancelled" once `progress` asks to stop before a release fetch. Catalogue requests
// are made one after another on the caller's thread.
Result<Found, IdentifyError> find(const discogs::client::DiscogsClient& client, Source source,
                                  const analyze::Recordings* recordings,
                                  progress::Progress& progress);

// One search and the releases of its first ten hits (a hit whose release is gone is skipped).
// Fails with the search's or a fetch's error, or Cancelled when asked before a fetch.
Result<Candidates, discogs::client::DiscogsError> fetch_candidates(
    const discogs::client::DiscogsClient& client, const discogs::search::SearchQuery& query,
    progress::Progress& progress);

// At most two search texts: the words every file name shares, then the folder's name. Reads no
// file.
std::vector<Guess> guess_queries(const std::vector<std::string>& paths);

// The search words of a name: letters and digits only, without side/disc markers, single
// letters, "rip" and a trailing track number; each word as written.
std::vector<std::string> clean_name(std::string_view text);

}  // namespace core::identify
