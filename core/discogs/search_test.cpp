/*
 * Tests query building and hit cleaning. The barcode and year tables pair inputs with expected
 * outputs, and the helpers text_of, number and string_value build the values those tables feed and
 * compare. The page test checks the release filter and the 50-hit cap together.
 */
#include "core/discogs/search.h"

#include <gtest/gtest.h>

#include <string>

namespace core::discogs::search {
namespace {

using model::RawSearchResult;

std::optional<std::string> text_of(const std::optional<SearchQuery>& q) {
  if (!q) return std::nullopt;
  return q->value();
}

TEST(SearchQuery, TextAndCatnoAreTrimmedAndNeverBlank) {
  EXPECT_EQ(SearchQuery::text(" \t\n "), std::nullopt);
  // U+3000 is removed by the trim, so this catalogue number counts as blank.
  EXPECT_EQ(SearchQuery::catno("\u3000"), std::nullopt);
  auto q = SearchQuery::text("\u00a0 Alice  -  Songs\t");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->kind(), SearchQuery::Kind::Text);
  EXPECT_EQ(q->value(), "Alice  -  Songs");
  auto c = SearchQuery::catno("  ac-100 ");
  EXPECT_EQ(c->kind(), SearchQuery::Kind::Catno);
  EXPECT_EQ(c->value(), "ac-100");
}

TEST(SearchQuery, BarcodeKeepsOnlyDigitsBetweenBlanksAndHyphens) {
  struct Case {
    const char* text;
    std::optional<std::string> digits;
  };
  const Case cases[] = {
      {"5 012345-678900", "5012345678900"},
      {" 42 ", "42"},
      {"--7--", "7"},
      {"12\t34", std::nullopt},
      // Pasted with its line end, or with white space around it.
      {"5012394144777\n", "5012394144777"},
      {"5012394144777\r\n", "5012394144777"},
      {"\t5012394144777 \n", "5012394144777"},
      {"\u00a05012394144777\u2029", "5012394144777"},
      {"12\n34", std::nullopt},
      {"12a4", std::nullopt},
      {"", std::nullopt},
      {" - -", std::nullopt},
      {"\uff11\uff12", std::nullopt},  // full-width digits
      {"\u0661", std::nullopt},        // Arabic-Indic one
  };
  for (const auto& c : cases) {
    auto q = SearchQuery::barcode(c.text);
    EXPECT_EQ(text_of(q), c.digits) << c.text;
    if (q) {
      EXPECT_EQ(q->kind(), SearchQuery::Kind::Barcode);
    }
  }
}

// Parses a JSON text into a Value and takes it without checking, so every text passed must be
// valid JSON; "true" and "[1979]" give non-number kinds.
base::json::Value number(std::string_view text) {
  base::json::Reader r(text);
  return *r.read_value();
}

base::json::Value string_value(std::string s) {
  base::json::Value v;
  v.kind = base::json::Value::Kind::String;
  v.string = std::move(s);
  return v;
}

TEST(SearchHit, YearFromNumbersAndNumericText) {
  struct Case {
    std::optional<base::json::Value> year;
    std::optional<std::uint32_t> expected;
  };
  // 4294967295 is the largest u32 and is kept from a string; one more fails whether number or
  // string. A leading plus or zero passes the parse but a decimal point does not, and zero gives
  // absent.
  const Case cases[] = {
      {number("1979"), 1979u},
      {string_value("1979"), 1979u},
      {string_value(" 1979\t"), 1979u},
      {string_value("+1979"), 1979u},
      {string_value("01979"), 1979u},
      {string_value("4294967295"), 4294967295u},
      {number("0"), std::nullopt},
      {string_value("0"), std::nullopt},
      {string_value("1979.0"), std::nullopt},
      {string_value("-5"), std::nullopt},
      {string_value("19 79"), std::nullopt},
      {number("1979.5"), std::nullopt},
      {number("1979e0"), std::nullopt},
      {number("-5"), std::nullopt},
      {number("4294967296"), std::nullopt},
      {string_value("4294967296"), std::nullopt},
      {string_value(""), std::nullopt},
      {string_value("+"), std::nullopt},
      {number("true"), std::nullopt},
      {number("[1979]"), std::nullopt},
      {number("{}"), std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    RawSearchResult r;
    r.id = 1;
    r.year = c.year;
    // The label joins the string and the number text; one of them is empty for each case.
    EXPECT_EQ(SearchHit::from(r).year, c.expected) << (c.year ? c.year->string + c.year->number.text : "absent");
  }
}

TEST(SearchHit, CleansTheLooselyTypedFields) {
  RawSearchResult r;
  r.id = 7;
  r.type = "release";
  r.title = " Songs ";
  r.format = {"Vinyl", "", "Vinyl"};
  r.label = {"A", "A", "B", "A", "a", "A "};
  r.country = "  ";
  r.catno = " none ";
  auto hit = SearchHit::from(r);
  EXPECT_EQ(hit.id, 7u);
  EXPECT_EQ(hit.title, " Songs ");
  EXPECT_EQ(hit.formats, (std::vector<std::string>{"Vinyl", "", "Vinyl"}));
  // Exact repeats of "A" go; "a" and "A " differ by case or space and stay.
  EXPECT_EQ(hit.labels, (std::vector<std::string>{"A", "B", "a", "A "}));
  EXPECT_EQ(hit.country, std::nullopt);
  EXPECT_EQ(hit.catno, std::nullopt);

  // An empty catno trims to blank; the other two are "none" in other cases.
  for (const char* gone : {"NONE", "None", ""}) {
    r.catno = gone;
    EXPECT_EQ(SearchHit::from(r).catno, std::nullopt) << gone;
  }
  r.catno = " none 2 ";
  r.country = " UK ";
  hit = SearchHit::from(r);
  EXPECT_EQ(hit.catno, "none 2");
  EXPECT_EQ(hit.country, "UK");
}

TEST(SearchHit, PageGivesAtMostFiftyReleasesInOrder) {
  model::RawSearchPage page;
  for (std::uint64_t i = 1; i <= 60; ++i) {
    RawSearchResult r;
    r.id = i;
    // Ids 2, 3 and 4 are dropped as master, capitalised and empty types, so the 50 hits are id 1
    // and then ids 5 through 53.
    r.type = i == 2 ? "master" : i == 3 ? "Release" : i == 4 ? "" : "release";
    page.results.push_back(r);
  }
  auto found = hits(page);
  ASSERT_EQ(found.size(), 50u);
  EXPECT_EQ(found[0].id, 1u);
  EXPECT_EQ(found[1].id, 5u);
  EXPECT_EQ(found[49].id, 53u);

  for (auto& r : page.results) r.type = "master";
  EXPECT_TRUE(hits(page).empty());
}

}  // namespace
}  // namespace core::discogs::search
