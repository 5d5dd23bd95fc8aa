/*
 * Hashes bytes with FNV-1a 64, continuing from any earlier state, and formats hashes as sixteen
 * hex digits.
 */
#include "core/base/hash.h"

#include <fmt/format.h>

namespace core::base {

std::uint64_t fnv1a64(std::string_view bytes, std::uint64_t hash) {
  for (unsigned char b : bytes) {
    hash ^= b;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

std::string hex16(std::uint64_t v) { return fmt::format("{:016x}", v); }

}  // namespace core::base
