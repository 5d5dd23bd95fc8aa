/*
 * Tests the JSON Reader against exact messages: syntax errors with line and column, escape and
 * surrogate decoding, the kind and spelling kept for each number, typed reads that refuse what
 * does not fit, the nesting limit for reading and its absence for skipping, and records with
 * required, unknown and repeated keys. Some tests drive a Reader directly through its begin, next
 * and read calls. Others go through read_document, which, as the trailing-characters case shows,
 * also refuses text after the value.
 */
#include "core/base/json.h"

#include <gtest/gtest.h>

#include <string>

namespace core::base::json {
namespace {

// Reads a whole text as any value; the error message or "ok".
std::string outcome(std::string_view text) {
  // The callback reads one value of any shape; on success only "ok" is compared, so these tests
  // check errors, not the value read.
  auto v = read_document<Value>(text, [](Reader& r) { return r.read_value(); });
  return v ? "ok" : v.error().message();
}

// 3 gives "[[[]]]", arrays nested three levels deep.
std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonReader, SyntaxErrorsNameLineAndColumn) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"{\"a\":1} x", "trailing characters at line 1 column 9"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[01]", "invalid number at line 1 column 3"},
      {"[-x]", "invalid number at line 1 column 3"},
      {"[1.]", "invalid number at line 1 column 4"},
      {"[1e+]", "invalid number at line 1 column 5"},
      {"[1e400]", "number out of range at line 1 column 6"},
      {"[nul]", "expected ident at line 1 column 5"},
      {"[x]", "expected value at line 1 column 2"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 7"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"[\n  1,\n  x\n]", "expected value at line 3 column 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.text), c.message) << c.text;
}

TEST(JsonReader, DecodesEscapesAndSurrogatePairs) {
  Reader r(R"("\u00e9\ud83c\udfb5 \n\"\\\/\b\f\r\t\u0000")");
  auto s = r.read_string();
  ASSERT_TRUE(s) << s.error().message();
  // The escaped NUL is appended on its own: inside a string literal it would end the C string
  // early.
  EXPECT_EQ(*s, std::string("\xc3\xa9\xf0\x9f\x8e\xb5 \n\"\\/\b\f\r\t") + std::string(1, '\0'));
  EXPECT_TRUE(r.finish());
}

TEST(JsonReader, NumbersKeepTheirSpellingAndKind) {
  struct Case {
    const char* text;
    Number::Kind kind;
  };
  // Non-negative integers up to UINT64_MAX are U64 and negative ones down to INT64_MIN are I64;
  // one past either bound, "-0", a fraction or an exponent makes F64. An underflow such as 1e-400
  // still reads, unlike 1e400 in the error cases.
  const Case cases[] = {
      {"0", Number::Kind::U64},
      {"18446744073709551615", Number::Kind::U64},
      {"-1", Number::Kind::I64},
      {"-9223372036854775808", Number::Kind::I64},
      {"-9223372036854775809", Number::Kind::F64},
      {"18446744073709551616", Number::Kind::F64},
      {"-0", Number::Kind::F64},
      {"1.0", Number::Kind::F64},
      {"1E2", Number::Kind::F64},
      {"1e-400", Number::Kind::F64},
  };
  for (const auto& c : cases) {
    Reader r(c.text);
    auto n = r.read_number();
    ASSERT_TRUE(n) << c.text << ": " << n.error().message();
    EXPECT_EQ(n->kind, c.kind) << c.text;
    EXPECT_EQ(n->text, c.text);
  }
  Reader max("18446744073709551615");
  EXPECT_EQ(*max.read_u64(), UINT64_MAX);
  Reader min("-9223372036854775808");
  EXPECT_EQ(min.read_number()->i, INT64_MIN);
}

TEST(JsonReader, WideUnsignedIntegersFromTheirDigits) {
  Reader ok("340282366920938463463374607431768211455");
  auto v = ok.read_u128();
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, ~static_cast<unsigned __int128>(0));
  Reader over("340282366920938463463374607431768211456");
  // 2^128 has 39 digits, and the error points at the end of them.
  EXPECT_EQ(over.read_u128().error().message(), "number out of range at line 1 column 39");
  Reader negative("-1");
  EXPECT_EQ(negative.read_u128().error().message(), "number out of range at line 1 column 2");
}

TEST(JsonReader, IntegerFieldsRefuseWhatDoesNotFit) {
  struct Case {
    const char* text;
    const char* message;
  };
  // A float in the message is shown normalised, not as written: "1e3" as 1000.0 and 0.00000015 as
  // 1.5e-7. Scalars report the column at their end, while a sequence or map reports the column
  // just before its opening bracket (0 for "[1]", 1 for " {}").
  const Case cases[] = {
      {"-1", "invalid value: integer `-1`, expected u32 at line 1 column 2"},
      {"4294967296", "invalid value: integer `4294967296`, expected u32 at line 1 column 10"},
      {"1979.5", "invalid type: floating point `1979.5`, expected u32 at line 1 column 6"},
      {"1e3", "invalid type: floating point `1000.0`, expected u32 at line 1 column 3"},
      {"1e300", "invalid type: floating point `1e300`, expected u32 at line 1 column 5"},
      {"0.00000015", "invalid type: floating point `1.5e-7`, expected u32 at line 1 column 10"},
      {"0.001", "invalid type: floating point `0.001`, expected u32 at line 1 column 5"},
      {"-0", "invalid type: floating point `-0.0`, expected u32 at line 1 column 2"},
      {"18446744073709551616",
       "invalid type: floating point `1.8446744073709552e19`, expected u32 at line 1 column 20"},
      {"\"1979\"", "invalid type: string \"1979\", expected u32 at line 1 column 6"},
      {"null", "invalid type: null, expected u32 at line 1 column 4"},
      {"true", "invalid type: boolean `true`, expected u32 at line 1 column 4"},
      {"[1]", "invalid type: sequence, expected u32 at line 1 column 0"},
      {" {}", "invalid type: map, expected u32 at line 1 column 1"},
  };
  for (const auto& c : cases) {
    Reader r(c.text);
    auto v = r.read_u32();
    ASSERT_FALSE(v) << c.text;
    EXPECT_EQ(v.error().message(), c.message);
  }
}

TEST(JsonReader, FoundTextsAreQuotedReadably) {
  Reader r(R"("a\"b\\c\nd\u00a0e")");
  EXPECT_EQ(r.read_u64().error().problem, R"(invalid type: string "a\"b\\c\nd\u{a0}e", expected u64)");
}

TEST(JsonReader, NestingStopsAtTheLimit) {
  EXPECT_EQ(outcome(nested_arrays(127)), "ok");
  // 128 arrays is one level too many; the error points at the 128th bracket.
  EXPECT_EQ(outcome(nested_arrays(128)), "recursion limit exceeded at line 1 column 128");
}

TEST(JsonReader, SkipsAnyDepthWithoutRecursion) {
  // 100000 levels under "skip" are far past the 128 that read_value allows, so this passes only if
  // skip_value handles nesting without that limit.
  std::string text = "{\"skip\":" + nested_arrays(100000) + ",\"k\":[{\"a\":[1,\"x\",null,{}]},-2.5e3]}";
  Reader r(text);
  ASSERT_TRUE(r.begin_object("a map"));
  int keys = 0;
  for (;;) {
    auto key = r.next_key();
    ASSERT_TRUE(key) << key.error().message();
    if (!*key) break;
    ++keys;
    ASSERT_TRUE(r.skip_value());
  }
  EXPECT_EQ(keys, 2);
  EXPECT_TRUE(r.finish());
}

TEST(JsonReader, SkippedValuesAreStillChecked) {
  auto skip_all = [](std::string_view text) {
    Reader r(text);
    auto ok = r.skip_value();
    if (ok) ok = r.finish();
    return ok ? std::string("ok") : ok.error().message();
  };
  // Skipping reports "expected value" for "[1,]" where a full read says "trailing comma", but it
  // still refuses the text.
  EXPECT_EQ(skip_all("[1,]"), "expected value at line 1 column 4");
  EXPECT_EQ(skip_all("{\"a\" 1}"), "expected `:` at line 1 column 6");
  EXPECT_EQ(skip_all("[[1] 2]"), "expected `,` or `]` at line 1 column 6");
  EXPECT_EQ(skip_all("{\"a\":\"\\q\"}"), "invalid escape at line 1 column 8");
  // Half a million brackets end in EOF rather than a depth error, so skipping runs to the end of
  // the text.
  EXPECT_EQ(skip_all(std::string(500000, '[')), "EOF while parsing a value at line 1 column 500000");
  EXPECT_EQ(skip_all("[] []"), "trailing characters at line 1 column 4");
}

TEST(JsonReader, RecordsRefuseRepeatsAndMissingFields) {
  auto read = [](std::string_view text) {
    return read_document<int>(text, [](Reader& r) -> Result<int> {
      int sum = 0;
      // Fields marked true, here a and c, must appear, while b may be left out; the callback's
      // size_t argument is not used here.
      auto ok = read_record(r, "struct Pair", {{"a", true}, {"b"}, {"c", true}},
                            [&](std::size_t, Reader& r) -> Result<void> {
                              auto v = r.read_u32();
                              if (!v) return core::fail(v.error());
                              sum += static_cast<int>(*v);
                              return {};
                            });
      if (!ok) return core::fail(ok.error());
      return sum;
    });
  };
  // Unknown keys are skipped even when repeated, so only a and c count: 1 + 2 = 3.
  EXPECT_EQ(*read(R"({"a":1,"x":null,"x":[],"c":2})"), 3);
  // The null is refused as the first value of a, before the repeat is reached.
  EXPECT_EQ(read(R"({"a":null,"a":1})").error().message(), "invalid type: null, expected u32 at line 1 column 9");
  // A repeated known key fails at column 10, the end of its second spelling.
  EXPECT_EQ(read(R"({"a":1,"a":2})").error().message(), "duplicate field `a` at line 1 column 10");
  EXPECT_EQ(read("{\n  \"b\": 1\n}").error().message(), "missing field `a` at line 3 column 1");
  EXPECT_EQ(read(R"({"a":1})").error().message(), "missing field `c` at line 1 column 7");
  EXPECT_EQ(read(R"({"\u0061":1,"c":1})").value_or(-1), 2);
  EXPECT_EQ(read("[1,2]").error().message(), "invalid type: sequence, expected struct Pair at line 1 column 0");
}

TEST(JsonReader, ValuesKeepWhatWasRead) {
  // read_value keeps every member in file order, the repeated "n" included, so the object holds
  // five entries.
  Reader r(R"({"n":[1,-2,2.5],"s":"x","b":false,"z":null,"n":{}})");
  auto v = r.read_value();
  ASSERT_TRUE(v);
  ASSERT_EQ(v->kind, Value::Kind::Object);
  ASSERT_EQ(v->object.size(), 5u);
  const Value& n = v->object[0].second;
  ASSERT_EQ(n.array.size(), 3u);
  EXPECT_EQ(n.array[0].number.kind, Number::Kind::U64);
  EXPECT_EQ(n.array[1].number.i, -2);
  EXPECT_EQ(n.array[2].number.f, 2.5);
  EXPECT_EQ(v->object[1].second.string, "x");
  EXPECT_EQ(v->object[2].second.kind, Value::Kind::Bool);
  EXPECT_EQ(v->object[3].second.kind, Value::Kind::Null);
}

TEST(JsonReader, OptionalsAndOtherKinds) {
  Reader r(R"([null, 7, true, 2, 1.5e1, "t"])");
  ASSERT_TRUE(r.begin_array());
  ASSERT_TRUE(*r.next_element());
  // read_optional is false for null and true for any other value, which must then still be read,
  // as the read_u64 below does.
  EXPECT_FALSE(*r.read_optional());
  ASSERT_TRUE(*r.next_element());
  EXPECT_TRUE(*r.read_optional());
  EXPECT_EQ(*r.read_u64(), 7u);
  ASSERT_TRUE(*r.next_element());
  EXPECT_TRUE(*r.read_bool());
  ASSERT_TRUE(*r.next_element());
  EXPECT_EQ(*r.read_f64(), 2.0);
  ASSERT_TRUE(*r.next_element());
  EXPECT_EQ(*r.read_f64(), 15.0);
  ASSERT_TRUE(*r.next_element());
  // A string is refused where a boolean is wanted; column 29 is the end of "t".
  EXPECT_EQ(r.read_bool().error().message(), "invalid type: string \"t\", expected a boolean at line 1 column 29");
}

}  // namespace
}  // namespace core::base::json
