/*
 * Checks parse_unsigned against one table read at two widths, so each text shows both its 64-bit
 * and its 32-bit answer.
 */
#include "core/base/decimal.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace core::base {
namespace {

TEST(ParseUnsigned, DigitsWithAnOptionalPlus) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> u64;
    std::optional<std::uint32_t> u32;
  };
  // The boundary rows sit at each type's maximum and one past it. 4294967296 fits 64 bits but
  // overflows the 32-bit multiply-add, so only its u32 column is empty.
  const Case cases[] = {
      {"0", 0u, 0u},
      {"+7", 7u, 7u},
      {"007", 7u, 7u},
      {"4294967295", 4294967295u, 4294967295u},
      {"4294967296", 4294967296u, std::nullopt},
      {"18446744073709551615", UINT64_MAX, std::nullopt},
      {"18446744073709551616", std::nullopt, std::nullopt},
      {"99999999999999999999999", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"+", std::nullopt, std::nullopt},
      {"++1", std::nullopt, std::nullopt},
      {"-1", std::nullopt, std::nullopt},
      {" 1", std::nullopt, std::nullopt},
      {"1 ", std::nullopt, std::nullopt},
      {"1.0", std::nullopt, std::nullopt},
      {"\xd9\xa1", std::nullopt, std::nullopt},  // Arabic-Indic one
  };
  // The streamed text names the failing row.
  for (const auto& c : cases) {
    EXPECT_EQ(parse_unsigned<std::uint64_t>(c.text), c.u64) << c.text;
    EXPECT_EQ(parse_unsigned<std::uint32_t>(c.text), c.u32) << c.text;
  }
}

}  // namespace
}  // namespace core::base
