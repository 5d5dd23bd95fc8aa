/*
 * Tests both directions of the duration conversion with case tables. They cover accepted texts and
 * their seconds, refused texts including each point where overflow happens, and the formatted form
 * of chosen values and of parsed non-canonical input.
 */
#include "core/config/duration.h"

#include <gtest/gtest.h>

namespace core::duration {
namespace {

TEST(ParseDuration, ReadsMinutesAndHours) {
  struct Case {
    const char* text;
    std::uint64_t seconds;
  };
  // Padding made of non-ASCII spaces is trimmed, leading zeros and single-digit seconds are read,
  // and a leading minutes piece may exceed 59, so 75:00 gives 4500.
  const Case cases[] = {
      {"3:45", 225},        {" 3:05\t", 185},   {"\u00A03:05\u3000", 185}, {"3:59", 239},
      {"60:00", 3600},      {"75:00", 4500},    {"1:5", 65},               {"007:05", 425},
      {"0:00", 0},          {"1:02:10", 3730},  {"0:59:59", 3599},         {"03:5", 185},
      {"100:00:00", 360000},
      // The largest value that fits: hours * 3600 + 59:59 stays below 2^64.
      {"5124095576030431:00:15", 18446744073709551615ull},
  };
  for (const auto& c : cases) {
    auto d = parse_duration(c.text);
    ASSERT_TRUE(d.has_value()) << c.text;
    EXPECT_EQ(*d, c.seconds) << c.text;
  }
}

TEST(ParseDuration, RefusesEverythingElse) {
  // The last four cases sit just past the largest accepted values, one for each step that can
  // overflow. For example, 307445734561825861 * 60 is 18446744073709551660, which is above 2^64 -
  // 1.
  const char* cases[] = {
      "",        "125",      "3 :05",   "3: 05",  "3:60",      "1:60:00",  "1:00:60",
      ":3:05",   "3:05:",    "3::05",   "1:02:03:04", "+3:05", "-3:05",    "3.0:05",
      "3:0.5",   "\xD9\xA3:05" /* Arabic-Indic three */,       "\xEF\xBC\x93:05" /* fullwidth */,
      "3:5x",    ":",        "a:b",
      "5124095576030432:00:00",  // hours * 3600 overflows
      "5124095576030431:00:16",  // the sum overflows
      "18446744073709551616:00", // the piece itself overflows
      "307445734561825861:00",   // minutes * 60 overflows
  };
  for (const char* text : cases) EXPECT_FALSE(parse_duration(text).has_value()) << text;
}

TEST(FormatDuration, WritesTheCanonicalForm) {
  struct Case {
    std::uint64_t seconds;
    const char* text;
  };
  const Case cases[] = {
      {0, "0:00"},          {59, "0:59"},         {65, "1:05"},       {3599, "59:59"},
      {3600, "1:00:00"},    {3725, "1:02:05"},    {36000, "10:00:00"}, {90000, "25:00:00"},
      {18446744073709551615ull, "5124095576030431:00:15"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_duration(c.seconds), c.text) << c.seconds;
  // Parsing and then formatting normalises the text: a zero-padded minute loses its padding, and a
  // zero hour falls back to the m:ss form.
  EXPECT_EQ(format_duration(*parse_duration("03:5")), "3:05");
  EXPECT_EQ(format_duration(*parse_duration("0:59:59")), "59:59");
}

}  // namespace
}  // namespace core::duration
