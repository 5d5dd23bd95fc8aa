/*
 * Turns doubles into shortest round-trip decimal text without an exponent, rounds halves, casts
 * doubles to integers with saturation, and orders floats by IEEE total order, which upper_median
 * uses to pick its element. plain_shortest does the text work after format_double has handled the
 * non-finite values.
 */
#include "core/base/number.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <limits>

namespace core::base {

namespace {

// Shortest round-trip digits in plain (non-exponent) notation.
std::string plain_shortest(double v) {
  char buf[64];
  // With no precision given, to_chars writes the shortest digits that read back to v, possibly in
  // exponent form.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general);
  std::string s(buf, r.ptr);
  auto e = s.find('e');
  if (e == std::string::npos) return s;
  // Rewrite "d.ddde±x" without an exponent.
  bool neg = s[0] == '-';
  std::string mant = s.substr(neg ? 1 : 0, e - (neg ? 1 : 0));
  int exp = std::stoi(s.substr(e + 1));
  std::string digits;
  int point;
  auto dot = mant.find('.');
  if (dot == std::string::npos) {
    digits = mant;
    point = static_cast<int>(mant.size());
  } else {
    digits = mant.substr(0, dot) + mant.substr(dot + 1);
    point = static_cast<int>(dot);
  }
  // The point moves by the exponent: "1.25e-07" gives digits 125 and point 1 - 7 = -6, so the text
  // becomes 0.000000125. "1e+20" gives point 21, so the text is "1" followed by 20 zeros.
  point += exp;
  std::string out = neg ? "-" : "";
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= static_cast<int>(digits.size())) {
    out += digits;
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

}  // namespace

std::string format_double(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  return plain_shortest(v);
}

std::string format_double_fraction(double v) {
  std::string s = format_double(v);
  // Only finite values gain ".0", and the text never has an exponent, so a missing point means a
  // whole number.
  if (std::isfinite(v) && s.find('.') == std::string::npos) s += ".0";
  return s;
}

double round_half_away(double v) { return std::round(v); }

namespace {

template <class I>
I sat_cast(double v) {
  if (std::isnan(v)) return 0;
  constexpr double lo = static_cast<double>(std::numeric_limits<I>::min());
  // 2^bits as a double is exact; anything at or above it saturates.
  constexpr double hi = static_cast<double>(std::numeric_limits<I>::max()) + 1.0;
  if (v <= lo) return std::numeric_limits<I>::min();
  if (v >= hi) return std::numeric_limits<I>::max();
  // Here v lies strictly inside the range, so the conversion is defined and truncates toward zero.
  return static_cast<I>(v);
}

}  // namespace

std::int64_t sat_i64(double v) { return sat_cast<std::int64_t>(v); }
std::uint64_t sat_u64(double v) { return sat_cast<std::uint64_t>(v); }
std::int32_t sat_i32(double v) { return sat_cast<std::int32_t>(v); }
std::uint32_t sat_u32(double v) { return sat_cast<std::uint32_t>(v); }
std::size_t sat_usize(double v) { return sat_cast<std::size_t>(v); }

bool total_less(double a, double b) {
  auto key = [](double x) {
    auto bits = std::bit_cast<std::int64_t>(x);
    // For a negative x, bits >> 63 is all ones and the unsigned shift makes 0x7FFF...F, so the XOR
    // flips every bit but the sign and reverses the order of negatives; positives stay as they
    // are. Thus -0.0 keys to -1 and +0.0 to 0.
    return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
  };
  return key(a) < key(b);
}

bool total_less(float a, float b) {
  auto key = [](float x) {
    auto bits = std::bit_cast<std::int32_t>(x);
    return bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
  };
  return key(a) < key(b);
}

std::optional<float> upper_median(std::vector<float> values) {
  if (values.empty()) return std::nullopt;
  auto mid = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  // values is taken by value, so reordering it leaves the caller's vector alone: {3, 1, 2, 4} puts
  // index 2 in place and returns 3.
  std::nth_element(values.begin(), mid, values.end(),
                   [](float a, float b) { return total_less(a, b); });
  return *mid;
}

}  // namespace core::base
