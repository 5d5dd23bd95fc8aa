// Whole numbers written by people and by outside services: ASCII digits with at most one leading
// "+", the way quantities, years, release IDs and "Retry-After" seconds are read.
#pragma once

#include <optional>
#include <string_view>
#include <type_traits>

namespace core::base {

// An optional "+" and one or more ASCII digits whose value fits T. Nothing for an empty text, a
// lone sign, a "-", blanks or any other character, or a value too large for T.
template <class T>
std::optional<T> parse_unsigned(std::string_view text) {
  static_assert(std::is_unsigned_v<T>);
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  T v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(v, T{10}, &v) || __builtin_add_overflow(v, static_cast<T>(c - '0'), &v)) {
      return std::nullopt;
    }
  }
  return v;
}

}  // namespace core::base
