// FNV-1a 64, the fingerprint hash of cache keys and recordings.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace core::base {

inline constexpr std::uint64_t fnv1a_offset = 0xcbf29ce484222325ULL;

// Continues a hash with more bytes, so a fingerprint can be built from several pieces.
std::uint64_t fnv1a64(std::string_view bytes, std::uint64_t hash = fnv1a_offset);
// 16 lower-case hexadecimal digits.
std::string hex16(std::uint64_t v);

}  // namespace core::base
