// Number helpers: the texts of doubles, rounding, saturating casts and IEEE total order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace core::base {

// Shortest decimal text that reads back to the same double, never with an exponent and without
// a trailing ".0": 130, 0.5, 1.25, 1000. Non-finite values give "inf", "-inf" or "NaN".
std::string format_double(double v);
// The same, but a whole value keeps a fraction ("10.0"): the form written to TOML and JSON files.
std::string format_double_fraction(double v);

// Rounds halves away from zero (2.5 -> 3, -2.5 -> -3).
double round_half_away(double v);

// Saturating double -> integer casts: NaN gives 0, values out of range give the nearest bound.
std::int64_t sat_i64(double v);
std::uint64_t sat_u64(double v);
std::int32_t sat_i32(double v);
std::uint32_t sat_u32(double v);
std::size_t sat_usize(double v);

// IEEE 754 total order (-NaN < -inf < ... < -0 < +0 < ... < inf < NaN).
bool total_less(double a, double b);
bool total_less(float a, float b);

// The element at index floor(n/2) after sorting ascending in total order (the upper middle value
// for an even count); nothing for an empty list.
std::optional<float> upper_median(std::vector<float> values);

}  // namespace core::base
