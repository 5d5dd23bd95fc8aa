/*
 * Checks encode_query on plain and reserved bytes, multi-byte UTF-8, control and high bytes, pair
 * order, and empty inputs.
 */
#include "core/net/query.h"

#include <gtest/gtest.h>

namespace core::http {
namespace {

TEST(EncodeQuery, EncodesEachTextByteByByte) {
  struct Case {
    std::string value;
    std::string encoded;
  };
  const Case cases[] = {
      {"hello world", "hello+world"}, {"a/b", "a%2Fb"},       {"1+1", "1%2B1"},
      {"100%", "100%25"},             {"a&b=c", "a%26b%3Dc"}, {"\xC3\xA9", "%C3%A9"},
      {"\t", "%09"},                  {"Az09-._~", "Az09-._~"}, {"\x7F\xFF", "%7F%FF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode_query({{"k", c.value}}), "k=" + c.encoded) << c.value;
    // Each case is run both as a value and as a key, since both sides go through the same encoder.
    EXPECT_EQ(encode_query({{c.value, "v"}}), c.encoded + "=v") << c.value;
  }
}

TEST(EncodeQuery, KeepsTheOrderGivenAndJoinsWithAmpersands) {
  EXPECT_EQ(encode_query({{"q", "a b"}, {"page", "1"}}), "q=a+b&page=1");
  EXPECT_EQ(encode_query({{"z", "1"}, {"a", "2"}, {"m", "3"}}), "z=1&a=2&m=3");
}

TEST(EncodeQuery, EmptyListAndEmptySides) {
  EXPECT_EQ(encode_query({}), "");
  // Empty sides still keep their '=', so a single empty pair gives "=".
  EXPECT_EQ(encode_query({{"", ""}}), "=");
  EXPECT_EQ(encode_query({{"k", ""}, {"", "v"}}), "k=&=v");
}

}  // namespace
}  // namespace core::http
