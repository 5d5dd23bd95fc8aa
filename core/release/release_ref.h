// Reading the text a user types or pastes to name one catalogue release: 123, r123, [r123] or
// the address of a release page.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/result.h"

namespace core::release_ref {

// Why a reference names no release. Both carry the reference as trimmed (brackets kept).
struct ReleaseRefError {
  enum class Kind : std::uint8_t {
    Master,       // names a master release, not a specific pressing
    NoReleaseId,  // no release ID found
  };
  Kind kind = Kind::NoReleaseId;
  std::string text;

  // Master: "'{t}' is a Discogs master, not a specific pressing. Open it on discogs.com and pick
  // the release you own"; NoReleaseId: "could not find a Discogs release ID in '{t}'".
  std::string message() const;
  bool operator==(const ReleaseRefError&) const = default;
};

// The release ID (never 0) named by `text`, or why there is none. Pure.
Result<std::uint64_t, ReleaseRefError> parse_release_ref(std::string_view text);

}  // namespace core::release_ref
