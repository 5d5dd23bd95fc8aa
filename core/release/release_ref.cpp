/*
 * Turns typed or pasted text into a release ID. After trimming and stripping brackets, it tries a
 * bare number with an optional r prefix, and refuses an m-prefixed number as a master. Otherwise
 * it splits the trimmed text into path segments and looks for a release or master word. Every
 * refusal carries the trimmed text with its brackets.
 */
#include "core/release/release_ref.h"

#include <optional>
#include <vector>

#include "core/base/decimal.h"
#include "core/base/text.h"
#include "core/discogs/endpoints.h"

namespace core::release_ref {

namespace {

// A number names a release only when it is not 0.
std::optional<std::uint64_t> release_id(std::string_view s) {
  auto n = base::parse_unsigned<std::uint64_t>(s);
  // A failed parse and a parsed 0 both come out absent.
  if (n == 0u) return std::nullopt;
  return n;
}

std::string_view leading_digits(std::string_view s) {
  std::size_t n = 0;
  while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
  return s.substr(0, n);
}

}  // namespace

std::string ReleaseRefError::message() const {
  if (kind == Kind::Master) {
    return "'" + text + "' is a Discogs master, not a specific pressing. Open it on " +
           std::string(discogs::endpoints::public_domain) + " and pick the release you own";
  }
  return "could not find a Discogs release ID in '" + text + "'";
}

Result<std::uint64_t, ReleaseRefError> parse_release_ref(std::string_view text) {
  const std::string_view t = base::trim(text);
  auto refuse = [&](ReleaseRefError::Kind kind) { return core::fail(ReleaseRefError{kind, std::string(t)}); };

  // Brackets are stripped only for the short forms; the segment search works on `t` as trimmed.
  std::string_view s = t;
  while (!s.empty() && s.front() == '[') s.remove_prefix(1);
  while (!s.empty() && s.back() == ']') s.remove_suffix(1);

  const bool r_prefix = !s.empty() && (s[0] == 'r' || s[0] == 'R');
  if (auto n = release_id(r_prefix ? s.substr(1) : s)) return *n;
  if (!s.empty() && (s[0] == 'm' || s[0] == 'M') && release_id(s.substr(1))) {
    return refuse(ReleaseRefError::Kind::Master);
  }

  std::vector<std::string_view> segments;
  std::size_t start = 0;
  // Splitting on '?' and '#' as well as '/' keeps a query in its own segment, so "release?id=5"
  // becomes one segment that holds no release word.
  for (std::size_t i = 0; i <= t.size(); ++i) {
    if (i == t.size() || t[i] == '/' || t[i] == '?' || t[i] == '#') {
      segments.push_back(t.substr(start, i - start));
      start = i + 1;
    }
  }
  // Segments are read in order, so a master word refuses unless a release ID came before it. A
  // release word followed by a segment without leading digits does not stop the search.
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const std::string word = base::ascii_lower(segments[i]);
    if (word == "master" || word == "masters") return refuse(ReleaseRefError::Kind::Master);
    if ((word == "release" || word == "releases") && i + 1 < segments.size()) {
      if (auto n = release_id(leading_digits(segments[i + 1]))) return *n;
    }
  }
  return refuse(ReleaseRefError::Kind::NoReleaseId);
}

}  // namespace core::release_ref
