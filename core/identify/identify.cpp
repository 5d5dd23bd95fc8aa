/*
 * Finds the catalogue release for a source. A given reference is fetched directly. A search query
 * goes through `search_loop`. Otherwise, saved cuts beside the recordings are tried first, and
 * then the texts guessed from the file and folder names are searched. `clean_name` turns a name
 * into search words, `guess_queries` combines the words all file stems share with the folder's
 * cleaned name, and `fetch_candidates` runs one search and fetches the releases of its first
 * `fetched_hits` hits. `search_loop` tries the queries in order: the first one with any hits
 * decides, and no later query is run. Only a free-text search can fall back to reading its text as
 * a release ID.
 */
#include "core/identify/identify.h"
#include "core/base/overload.h"

#include <unicode/uchar.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "core/base/path.h"
#include "core/base/text.h"
#include "core/review/saved.h"

namespace core::identify {

namespace {

using discogs::client::DiscogsClient;
using discogs::client::DiscogsError;
using discogs::search::SearchQuery;


// ICU's Alphabetic property also covers letter numbers, so a lone "Ⅻ" counts as a single
// alphabetic character and `clean_name` drops it.
bool is_alphabetic(char32_t cp) {
  return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_ALPHABETIC) != 0;
}

// Decimal digits, letter numbers and other numbers such as "½" all count, so `clean_name` keeps
// them inside words.
bool is_numeric(char32_t cp) {
  switch (u_charType(static_cast<UChar32>(cp))) {
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
      return true;
    default:
      return false;
  }
}

// ASCII only: fullwidth "１２" is neither a short number nor a track number.
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// One or two ASCII digits and nothing else.
bool is_short_number(std::string_view s) {
  return (s.size() == 1 || s.size() == 2) && std::all_of(s.begin(), s.end(), is_ascii_digit);
}

// True when `l` is longer than the marker, begins with it and ends in one or two ASCII digits:
// "disc2" and "disk10" match; "lp100" and "side" do not.
bool starts_with_number(std::string_view l, std::string_view marker) {
  return l.size() > marker.size() && l.substr(0, marker.size()) == marker &&
         is_short_number(l.substr(marker.size()));
}

// The word must be exactly one decoded code point, so a word whose bytes don't decode never
// counts.
bool is_single_alphabetic(std::string_view w) {
  auto d = base::decode_utf8(w);
  return d && d->len == w.size() && is_alphabetic(d->cp);
}

std::string join(const std::vector<std::string>& words, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += sep;
    out += words[i];
  }
  return out;
}

// Starts with a 4096-byte buffer and doubles it while getcwd reports ERANGE, giving up once the
// buffer passes 1 MiB. Any other error gives nullopt.
std::optional<std::string> current_dir() {
  std::string buf(4096, '\0');
  while (true) {
    if (::getcwd(buf.data(), buf.size())) return std::string(buf.c_str());
    if (errno != ERANGE || buf.size() > (1u << 20)) return std::nullopt;
    buf.resize(buf.size() * 2);
  }
}

// Relative paths are resolved against the working directory, so "Night Songs/01.wav" names "Night
// Songs". A file at the root has no folder name, so "/Solo.wav" gives no folder text. The name
// goes through `clean_name`, so "Caf\xe9 Noir" becomes "Caf Noir".
std::string folder_text(const std::string& first) {
  if (first.empty()) return {};
  std::string absolute;
  if (first.front() == '/') {
    absolute = base::lexical_absolute(first, "/");
  } else {
    auto cwd = current_dir();
    if (!cwd) return {};
    absolute = base::lexical_absolute(first, *cwd);
  }
  auto parent = base::parent(absolute);
  if (!parent) return {};
  auto name = base::file_name(*parent);
  if (!name) return {};
  return join(clean_name(base::lossy_utf8(*name)), " ");
}

// The label is shown while searching and listed in NothingMatches. Text and catalogue numbers are
// quoted; a barcode is not.
std::string query_label(const SearchQuery& q) {
  switch (q.kind()) {
    case SearchQuery::Kind::Text:
      return "\u201C" + q.value() + "\u201D";
    case SearchQuery::Kind::Barcode:
      return "barcode " + q.value();
    case SearchQuery::Kind::Catno:
      return "cat# \u201C" + q.value() + "\u201D";
  }
  return q.value();
}

struct Query {
  SearchQuery query;
  std::string label;
};

// A query's label is recorded only after its search succeeds, so NothingMatches names every query
// that was searched. A search or fetch error ends the loop. The first query with hits returns;
// ranking happens only when recordings are given.
Result<Found, IdentifyError> search_loop(const DiscogsClient& client,
                                         const std::vector<Query>& queries,
                                         const std::optional<std::string>& fallback,
                                         const analyze::Recordings* recordings,
                                         progress::Progress& progress) {
  std::vector<std::string> labels;
  for (const Query& q : queries) {
    progress.report(progress::Searching{q.label});
    auto candidates = fetch_candidates(client, q.query, progress);
    if (!candidates) return fail(IdentifyError(std::move(candidates.error())));
    labels.push_back(q.label);
    if (candidates->hits.empty()) continue;

    // This query decides: a failure or a poor result here is never replaced by a later query's.
    std::optional<std::vector<Ranked>> ranking;
    if (recordings) ranking = rank(candidates->releases, *recordings);
    std::vector<Row> list =
        rows(candidates->hits, candidates->releases, ranking ? &*ranking : nullptr);
    // An empty row list, or a single row whose release isn't among those fetched, means Gone.
    if (list.empty()) return fail(IdentifyError(IdentifyError::Gone{}));
    if (list.size() == 1) {
      auto it = std::find_if(candidates->releases.begin(), candidates->releases.end(),
                             [&](const release::Release& r) { return r.id == list.front().id; });
      if (it == candidates->releases.end()) return fail(IdentifyError(IdentifyError::Gone{}));
      return Found{Found::Release{*it, FoundBy::only_match()}};
    }
    Listed listed;
    listed.auto_ = preselected(ranking ? &*ranking : nullptr, list);
    listed.rows = std::move(list);
    listed.releases = std::move(candidates->releases);
    return Found{std::move(listed)};
  }

  // Reached only when no query had a hit. A text that parses as a release ID but isn't found falls
  // through to NothingMatches, while other fetch errors are returned. Of the parse failures, only
  // a master reference is reported; "Blue Train" just ends in NothingMatches.
  if (fallback) {
    auto id = release_ref::parse_release_ref(*fallback);
    if (id) {
      auto r = client.release(*id);
      if (r) return Found{Found::Release{std::move(*r), FoundBy::text_as_id()}};
      if (r.error().kind != DiscogsError::Kind::NotFound) {
        return fail(IdentifyError(std::move(r.error())));
      }
    } else if (id.error().kind == release_ref::ReleaseRefError::Kind::Master) {
      return fail(IdentifyError(std::move(id.error())));
    }
  }
  return fail(IdentifyError(IdentifyError::NothingMatches{std::move(labels)}));
}

}  // namespace

std::string_view label(GuessSource source) {
  switch (source) {
    case GuessSource::FileNames:
      return "from the file names";
    case GuessSource::FolderName:
      return "from the folder name";
  }
  return {};
}

// Discogs and reference errors pass their own text through unchanged.
std::string IdentifyError::message() const {
  return std::visit(base::Overload{
                        [](const Discogs& e) { return e.error.message(); },
                        [](const Reference& e) { return e.error.message(); },
                        [](const NothingToSearch&) {
                          return std::string(
                              "no release given, and nothing to search for in the file or "
                              "folder names");
                        },
                        [](const NothingMatches& e) {
                          return "nothing on Discogs matches " + join(e.labels, " or ");
                        },
                        [](const Gone&) {
                          return std::string("the releases Discogs found are no longer on Discogs");
                        },
                    },
                    kind);
}

// Looks in the fetched releases first without a request; otherwise makes one release request.
// `releases` is never changed.
Result<release::Release, DiscogsError> Listed::take(const DiscogsClient& client,
                                                    std::uint64_t id) const {
  auto it = std::find_if(releases.begin(), releases.end(),
                         [&](const release::Release& r) { return r.id == id; });
  if (it != releases.end()) return *it;
  return client.release(id);
}

// Step one: each code point that is neither alphabetic nor numeric becomes a blank, and the others
// keep their original bytes, so case and accents stay. For example, "ab\xffcd" splits into "ab"
// and "cd".
std::vector<std::string> clean_name(std::string_view text) {
  std::string spaced;
  spaced.reserve(text.size());
  base::for_each_char(text, [&](char32_t cp, std::string_view bytes) {
    if (is_alphabetic(cp) || is_numeric(cp)) {
      spaced += bytes;
    } else {
      spaced += ' ';
    }
  });

  std::vector<std::string> words;
  for (std::size_t i = 0; i < spaced.size();) {
    if (spaced[i] == ' ') {
      ++i;
      continue;
    }
    // The last word has no blank after it, so `find` returns npos and `min` clamps it to the end.
    const std::size_t end = std::min(spaced.find(' ', i), spaced.size());
    words.push_back(spaced.substr(i, end - i));
    i = end;
  }

  std::vector<std::string> kept;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    const std::string l = base::unicode_lower(w);
    const bool marker = l == "side" || l == "lp" || l == "disc" || l == "disk" || l == "part";
    if (marker && i + 1 < words.size()) {
      const std::string& next = words[i + 1];
      const bool qualifies =
          is_short_number(next) || (l == "side" && next.size() == 1 && is_ascii_letter(next[0]));
      if (qualifies) {
        ++i;
        continue;
      }
    }
    if (starts_with_number(l, "side") || starts_with_number(l, "disc") ||
        starts_with_number(l, "disk") || starts_with_number(l, "part") ||
        starts_with_number(l, "lp")) {
      continue;
    }
    if (l.size() == 5 && l.substr(0, 4) == "side" && is_ascii_letter(l[4])) continue;
    if (is_single_alphabetic(w) || (w.size() == 3 && base::ascii_iequals(w, "rip"))) continue;
    kept.push_back(w);
  }
  // Runs after filtering and removes only one number: "Abbey Road 1 2" keeps "1".
  if (!kept.empty() && is_short_number(kept.back())) kept.pop_back();
  return kept;
}

// A path without a stem counts as a name with no words.
std::vector<Guess> guess_queries(const std::vector<std::string>& paths) {
  std::vector<Guess> out;
  if (paths.empty()) return out;

  std::vector<std::vector<std::string>> lists;
  lists.reserve(paths.size());
  for (const std::string& p : paths) {
    lists.push_back(clean_name(base::lossy_utf8(base::file_stem(p).value_or(""))));
  }
  std::vector<std::string> common;
  // Keeps the first file's words, in its order and spelling, when every other file has the same
  // word ignoring ASCII case only, so "ÉTÉ" and "été" differ.
  for (const std::string& w : lists.front()) {
    const bool everywhere = std::all_of(lists.begin() + 1, lists.end(), [&](const auto& list) {
      return std::any_of(list.begin(), list.end(), [&](const std::string& other) {
        return other.size() == w.size() && base::ascii_iequals(other, w);
      });
    });
    if (everywhere) common.push_back(w);
  }

  // Skips empty texts and any text equal, ignoring ASCII case, to a guess already added. A folder
  // "kind of blue" is therefore dropped after "Kind Of Blue", which leaves at most two guesses.
  auto add = [&](std::string text, GuessSource source) {
    if (text.empty()) return;
    for (const Guess& g : out) {
      if (g.text.size() == text.size() && base::ascii_iequals(g.text, text)) return;
    }
    out.push_back(Guess{std::move(text), source});
  };
  add(join(common, " "), GuessSource::FileNames);
  add(folder_text(paths.front()), GuessSource::FolderName);
  return out;
}

// Cancellation is checked before each fetch, and progress counts from 1 to `total`. A hit whose
// release is NotFound is skipped; any other error ends the search.
Result<Candidates, DiscogsError> fetch_candidates(const DiscogsClient& client,
                                                  const SearchQuery& query,
                                                  progress::Progress& progress) {
  auto hits = client.search(query);
  if (!hits) return fail(std::move(hits.error()));
  Candidates out;
  out.hits = std::move(*hits);
  const std::size_t total = std::min(out.hits.size(), fetched_hits);
  for (std::size_t k = 1; k <= total; ++k) {
    if (progress.cancelled()) return fail(DiscogsError::cancelled());
    progress.report(progress::Fetching{k, total});
    auto r = client.release(out.hits[k - 1].id);
    if (r) {
      out.releases.push_back(std::move(*r));
    } else if (r.error().kind != DiscogsError::Kind::NotFound) {
      return fail(std::move(r.error()));
    }
  }
  return out;
}

// A given reference reports no progress. Only a Text query gets a fallback, and `source` is taken
// by value so its query can be moved.
Result<Found, IdentifyError> find(const DiscogsClient& client, Source source,
                                  const analyze::Recordings* recordings,
                                  progress::Progress& progress) {
  if (auto* given = std::get_if<Source::Release>(&source.kind)) {
    auto id = release_ref::parse_release_ref(given->text);
    if (!id) return fail(IdentifyError(std::move(id.error())));
    auto r = client.release(*id);
    if (!r) return fail(IdentifyError(std::move(r.error())));
    return Found{Found::Release{std::move(*r), FoundBy::given()}};
  }

  if (auto* search = std::get_if<Source::Search>(&source.kind)) {
    std::optional<std::string> fallback;
    if (search->query.kind() == SearchQuery::Kind::Text) fallback = search->query.value();
    std::vector<Query> queries;
    std::string label_text = query_label(search->query);
    queries.push_back(Query{std::move(search->query), std::move(label_text)});
    return search_loop(client, queries, fallback, recordings, progress);
  }

  // Without recordings the path list is empty, so no saved cuts are tried and `guess_queries`
  // gives nothing, which leads to NothingToSearch.
  const std::vector<std::string> no_paths;
  const std::vector<std::string>& paths = recordings ? recordings->paths : no_paths;
  if (!paths.empty()) {
    if (auto id = saved::release_for(paths)) {
      const std::string name =
          base::lossy_utf8(base::file_name(saved::path_for(paths.front())).value_or(""));
      auto r = client.release(*id);
      if (!r) return fail(IdentifyError(std::move(r.error())));
      return Found{Found::Release{std::move(*r), FoundBy::saved(name)}};
    }
  }
  std::vector<Query> queries;
  for (const Guess& g : guess_queries(paths)) {
    // Guesses that `SearchQuery::text` refuses after trimming are skipped. Guess queries get no
    // fallback, so no release ID is ever tried for them.
    auto q = SearchQuery::text(base::trim(g.text));
    if (!q) continue;
    queries.push_back(
        Query{std::move(*q), "\u201C" + g.text + "\u201D (" + std::string(label(g.source)) + ")"});
  }
  if (queries.empty()) return fail(IdentifyError(IdentifyError::NothingToSearch{}));
  return search_loop(client, queries, std::nullopt, recordings, progress);
}

}  // namespace core::identify
