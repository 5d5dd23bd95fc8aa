#include "core/release/release_ref.h"

#include <optional>
#include <vector>

#include "core/base/text.h"
#include "core/discogs/endpoints.h"

namespace core::release_ref {

namespace {

// ASCII digits with at most one leading "+", as an unsigned 64-bit value; nothing for anything
// else, including overflow.
std::optional<std::uint64_t> number(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  return v;
}

bool positive(const std::optional<std::uint64_t>& n) { return n && *n != 0; }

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

  std::string_view s = t;
  while (!s.empty() && s.front() == '[') s.remove_prefix(1);
  while (!s.empty() && s.back() == ']') s.remove_suffix(1);

  const bool r_prefix = !s.empty() && (s[0] == 'r' || s[0] == 'R');
  if (auto n = number(r_prefix ? s.substr(1) : s); positive(n)) return *n;
  if (!s.empty() && (s[0] == 'm' || s[0] == 'M') && positive(number(s.substr(1)))) {
    return refuse(ReleaseRefError::Kind::Master);
  }

  std::vector<std::string_view> segments;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= t.size(); ++i) {
    if (i == t.size() || t[i] == '/' || t[i] == '?' || t[i] == '#') {
      segments.push_back(t.substr(start, i - start));
      start = i + 1;
    }
  }
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const std::string word = base::ascii_lower(segments[i]);
    if (word == "master" || word == "masters") return refuse(ReleaseRefError::Kind::Master);
    if ((word == "release" || word == "releases") && i + 1 < segments.size()) {
      if (auto n = number(leading_digits(segments[i + 1])); positive(n)) return *n;
    }
  }
  return refuse(ReleaseRefError::Kind::NoReleaseId);
}

}  // namespace core::release_ref
