/*
 * Converts track durations between "m:ss" or "h:mm:ss" text and whole seconds. parse_duration
 * trims the text, splits it at colons, reads each piece with piece_value and then combines two or
 * three pieces with the overflow-checked mul_add. format_duration goes the other way and picks the
 * two-piece or three-piece form by whether the value reaches one hour.
 */
#include "core/config/duration.h"

#include <vector>

#include <fmt/format.h>

#include "core/base/decimal.h"
#include "core/base/text.h"

namespace core::duration {

namespace {

std::optional<std::uint64_t> piece_value(std::string_view piece) {
  // Digits only: the sign that the shared reader allows is not part of a duration.
  if (!piece.empty() && piece[0] == '+') return std::nullopt;
  return base::parse_unsigned<std::uint64_t>(piece);
}

// a * m + b, or nothing on overflow.
std::optional<std::uint64_t> mul_add(std::uint64_t a, std::uint64_t m, std::uint64_t b) {
  std::uint64_t r;
  if (__builtin_mul_overflow(a, m, &r) || __builtin_add_overflow(r, b, &r)) return std::nullopt;
  return r;
}

}  // namespace

std::optional<std::uint64_t> parse_duration(std::string_view text) {
  auto t = base::trim(text);
  std::vector<std::uint64_t> values;
  std::size_t start = 0;
  for (;;) {
    auto colon = t.find(':', start);
    auto piece = t.substr(start, colon == std::string_view::npos ? std::string_view::npos
                                                                  : colon - start);
    auto v = piece_value(piece);
    // The count is checked before the push, so "1:02:03:04" fails at its fourth piece without
    // reading it.
    if (!v || values.size() == 3) return std::nullopt;
    values.push_back(*v);
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  if (values.size() == 2) {
    if (values[1] > 59) return std::nullopt;
    return mul_add(values[0], 60, values[1]);
  }
  if (values.size() == 3) {
    if (values[1] > 59 || values[2] > 59) return std::nullopt;
    // The added part is at most 59 * 60 + 59 = 3599 and cannot overflow, so only the hours product
    // and the sum are checked. For example, 5124095576030431 hours gives 18446744073709551600, and
    // adding 15 reaches 2^64 - 1 exactly.
    auto h = mul_add(values[0], 3600, values[1] * 60 + values[2]);
    return h;
  }
  return std::nullopt;
}

std::string format_duration(std::uint64_t s) {
  if (s < 3600) return fmt::format("{}:{:02}", s / 60, s % 60);
  return fmt::format("{}:{:02}:{:02}", s / 3600, (s / 60) % 60, s % 60);
}

}  // namespace core::duration
