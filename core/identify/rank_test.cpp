/*
 * Tests rank, rows and preselected together with the JSON forms of Row and RowMatch. Releases are
 * built from fixture JSON through the catalogue model reader, and hits carry only an id and a
 * generated title. Helpers reduce results to id lists or a string of match kinds, so a whole
 * ordering is checked in one assertion. Some tests build Ranked vectors by hand, bypassing rank,
 * to pin preselection thresholds and row layout directly.
 */
#include "core/identify/rank.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/discogs/model.h"
#include "core/identify/test_fixtures.h"

namespace core::identify {
namespace {

using discogs::search::SearchHit;
using identify_fixtures::recordings;
using testing::ElementsAre;

// Parses the fixture with discogs::model::read_release, then converts the raw model with
// release::Release::from.
release::Release release_from(const std::string& json) {
  auto raw = discogs::model::read_release(json);
  EXPECT_TRUE(raw.has_value());
  return release::Release::from(std::move(*raw));
}

// Only id and a title of "Hit <id>" are set; labels, catno, formats, year and country keep their
// defaults.
SearchHit hit(std::uint64_t id) {
  SearchHit h;
  h.id = id;
  h.title = "Hit " + std::to_string(id);
  return h;
}

std::vector<std::uint64_t> ids_of(const std::vector<Ranked>& ranked) {
  std::vector<std::uint64_t> out;
  for (const auto& r : ranked) out.push_back(r.release.id);
  return out;
}

std::vector<std::uint64_t> ids_of(const std::vector<Row>& rows) {
  std::vector<std::uint64_t> out;
  for (const auto& r : rows) out.push_back(r.id);
  return out;
}

// Each row's match kind is taken from its JSON form, with "null" for a row without a match. Every
// entry ends in ";", so the row count is checked as well.
std::string kinds(const std::vector<Row>& rows) {
  std::string out;
  for (const auto& r : rows) {
    out += r.match ? r.match->to_json()["kind"].get<std::string>() : "null";
    out += ";";
  }
  return out;
}

// Two recorded sides of 100 s each.
analyze::Recordings two_sides() { return recordings({"a.wav", "b.wav"}, {100.0, 100.0}); }

TEST(IdentifyRank, ScoresAreTheMeanOffsetPerSideBestFirst) {
  using identify_fixtures::two_sided_json;
  // Hit order 7.5, 2.0, 6.0 seconds off per side.
  auto ranked =
      rank({release_from(two_sided_json(1, 93, 92)), release_from(two_sided_json(2, 98, 98)),
            release_from(two_sided_json(3, 94, 94))},
           two_sides());
  ASSERT_THAT(ids_of(ranked), ElementsAre(2, 3, 1));
  EXPECT_NEAR(*ranked[0].fit.score(), 2.0, 0.05);
  EXPECT_NEAR(*ranked[1].fit.score(), 6.0, 0.05);
  EXPECT_NEAR(*ranked[2].fit.score(), 7.5, 0.05);

  std::vector<SearchHit> hits = {hit(1), hit(2), hit(3)};
  std::vector<release::Release> releases;
  for (const auto& r : ranked) releases.push_back(r.release);
  // With a ranking, rows ignores the releases argument; only rank order and hit ids matter.
  auto list = rows(hits, releases, &ranked);
  EXPECT_THAT(ids_of(list), ElementsAre(2, 3, 1));
  // Preselected because the runner-up's 6.0 is 4.0 worse than 2.0, beyond the 3 s margin, and 2.0
  // is within the 10 s limit.
  EXPECT_EQ(preselected(&ranked, list), 0u);
}

TEST(IdentifyRank, UnscoredReleasesFollowInHitOrder) {
  using identify_fixtures::release_json;
  auto ranked = rank({release_from(release_json(1, {{'A', {100, std::nullopt}}, {'B', {100}}})),
                      release_from(release_json(2, {{'A', {100}}, {'B', {100}}, {'C', {100}}})),
                      release_from(release_json(3, {{'A', {std::nullopt}}, {'B', {100}}})),
                      release_from(identify_fixtures::two_sided_json(4, 90, 90))},
                     two_sides());
  // Only release 4 is scored, so it leads. Release 1 (NoDurations), release 2 (SideCount) and
  // release 3 follow in hit order, not grouped by kind.
  ASSERT_THAT(ids_of(ranked), ElementsAre(4, 1, 2, 3));
  EXPECT_TRUE(std::holds_alternative<RowMatch::NoDurations>(ranked[1].fit.kind));
  const auto* count = std::get_if<RowMatch::SideCount>(&ranked[2].fit.kind);
  ASSERT_NE(count, nullptr);
  EXPECT_EQ(count->sides, 3u);
  EXPECT_EQ(count->files, 2u);
  // An empty release list is fine here because the ranking drives the rows. Release 4 is the only
  // scored entry, so the margin loop finds nothing to compare against.
  EXPECT_EQ(preselected(&ranked, rows({hit(1), hit(2), hit(3), hit(4)}, {}, &ranked)), 0u);
}

// chosen means row 0 is expected; otherwise no row is.
struct PreselectCase {
  const char* name;
  std::vector<RowMatch> ranked;  // already in rank order
  bool chosen;
};

TEST(IdentifyPreselect, ClearlyBestAndCloseEnoughOnly) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const auto nd = RowMatch::no_durations();
  const auto sc = RowMatch::side_count(3, 2);
  const auto s = [](double v) { return RowMatch::scored(v); };
  // "exactly 3 s ahead" fails because the margin test rejects a difference equal to 3. A best of
  // 10 passes because the limit is inclusive. A NaN best fails the negated limit test. A NaN
  // runner-up never blocks because its difference compares false.
  const PreselectCase cases[] = {
      {"more than 3 s ahead", {s(2.0), s(6.0), s(7.5)}, true},
      {"exactly 3 s ahead", {s(2.0), s(5.0)}, false},
      {"3.5 s ahead", {s(2.0), s(5.5)}, true},
      {"10 s with unscored others", {s(10.0), nd, nd}, true},
      {"10.5 s", {s(10.5), nd}, false},
      {"alone", {s(0.0)}, true},
      {"best unscored", {nd, sc}, false},
      {"best not a number", {s(nan), nd}, false},
      {"other not a number", {s(1.0), s(nan)}, true},
  };
  for (const auto& c : cases) {
    std::vector<Ranked> ranked;
    std::vector<Row> list;
    // Ranked entries and rows get the same ids 1, 2, … in the same order, so the first-row id
    // check always passes and only the scores decide.
    for (std::size_t i = 0; i < c.ranked.size(); ++i) {
      release::Release r;
      r.id = i + 1;
      ranked.push_back(Ranked{r, c.ranked[i]});
      list.push_back(Row::from_hit(hit(i + 1), c.ranked[i]));
    }
    EXPECT_EQ(preselected(&ranked, list), c.chosen ? std::optional<std::size_t>(0) : std::nullopt)
        << c.name;
  }
  // A null ranking, and an empty ranking with empty rows, both give no preselection.
  EXPECT_EQ(preselected(nullptr, {Row::from_hit(hit(1), std::nullopt)}), std::nullopt);
  std::vector<Ranked> none;
  EXPECT_EQ(preselected(&none, {}), std::nullopt);
}

TEST(IdentifyPreselect, NeverMarksARowThatIsNotTheBestRelease) {
  // The catalogue answered hit 3 with a record of another ID: the best release has no row, so the
  // first row belongs to the runner-up, which was never judged clearly best.
  release::Release best;
  best.id = 33;
  release::Release second;
  second.id = 1;
  std::vector<Ranked> ranked = {{best, RowMatch::scored(1.0)}, {second, RowMatch::scored(5.0)}};
  // Hit 3 names id 3, but the best release carries id 33, so no hit matches it and only release 1
  // gets a row. preselected then sees row id 1 against best id 33 and declines, even though 1.0
  // against 5.0 would otherwise qualify.
  auto list = rows({hit(1), hit(3)}, {second, best}, &ranked);
  ASSERT_THAT(ids_of(list), ElementsAre(1));
  EXPECT_EQ(preselected(&ranked, list), std::nullopt);
}

TEST(IdentifyRows, TwelveHitsWithAndWithoutRanking) {
  std::vector<SearchHit> hits;
  std::vector<release::Release> releases;
  std::vector<Ranked> ranked;
  for (std::uint64_t id = 1; id <= 12; ++id) {
    hits.push_back(hit(id));
    // Release 4 is gone; only the first ten were fetched.
    if (id <= 10 && id != 4) {
      release::Release r;
      r.id = id;
      releases.push_back(r);
      ranked.push_back(Ranked{r, id == 7 ? RowMatch::scored(1.0) : RowMatch::no_durations()});
    }
  }
  // Moves release 7, the only scored one, to the front while keeping the rest in hit order, which
  // matches what rank would produce.
  std::stable_partition(ranked.begin(), ranked.end(),
                        [](const Ranked& r) { return r.release.id == 7; });

  auto with = rows(hits, releases, &ranked);
  // Release 4 has no ranked entry and so no row. Hits 11 and 12 follow as not_compared.
  EXPECT_THAT(ids_of(with), ElementsAre(7, 1, 2, 3, 5, 6, 8, 9, 10, 11, 12));
  EXPECT_EQ(kinds(with),
            "scored;no_durations;no_durations;no_durations;no_durations;no_durations;"
            "no_durations;no_durations;no_durations;not_compared;not_compared;");

  auto without = rows(hits, releases, nullptr);
  // Without a ranking, hit 4 is dropped because its release is missing from the fetched list. Hits
  // 11 and 12 are still appended, and every row lacks a match.
  EXPECT_THAT(ids_of(without), ElementsAre(1, 2, 3, 5, 6, 7, 8, 9, 10, 11, 12));
  EXPECT_EQ(kinds(without), "null;null;null;null;null;null;null;null;null;null;null;");
}

TEST(IdentifyRows, FromHitLabelAndFormat) {
  SearchHit h = hit(5);
  h.labels = {"A", "B"};
  h.catno = "X-1";
  h.formats = {"Vinyl", "LP", "Album"};
  Row r = Row::from_hit(h, std::nullopt);
  EXPECT_EQ(r.label, "A X-1");
  EXPECT_EQ(r.format, "Vinyl, LP, Album");
  EXPECT_EQ(r.url, "https://www.discogs.com/release/5");
  EXPECT_EQ(r.title, "Hit 5");

  h.catno.reset();
  EXPECT_EQ(Row::from_hit(h, std::nullopt).label, "A");
  h.labels.clear();
  h.catno = "X-1";
  EXPECT_EQ(Row::from_hit(h, std::nullopt).label, "X-1");
  h.catno.reset();
  h.formats.clear();
  // No labels and no catno leave the label absent, while empty formats give an empty string rather
  // than null.
  EXPECT_EQ(Row::from_hit(h, std::nullopt).label, std::nullopt);
  EXPECT_EQ(Row::from_hit(h, std::nullopt).format, "");
}

TEST(IdentifyRows, CompactJson) {
  SearchHit h;
  h.id = 1;
  h.title = "T";
  h.labels = {"A"};
  h.catno = "X-1";
  h.formats = {"Vinyl", "LP", "Album"};
  // Keys appear in insertion order because ordered_json keeps it. A whole-number score is still
  // written with ".0".
  EXPECT_EQ(Row::from_hit(h, RowMatch::scored(4.0)).json(),
            R"({"id":1,"url":"https://www.discogs.com/release/1","title":"T","year":null,)"
            R"("country":null,"label":"A X-1","format":"Vinyl, LP, Album",)"
            R"("match":{"kind":"scored","secs_per_side":4.0}})");

  h.year = 1979;
  h.country = "UK";
  h.labels.clear();
  h.catno.reset();
  EXPECT_EQ(Row::from_hit(h, std::nullopt).json(),
            R"({"id":1,"url":"https://www.discogs.com/release/1","title":"T","year":1979,)"
            R"("country":"UK","label":null,"format":"Vinyl, LP, Album","match":null})");

  EXPECT_EQ(RowMatch::scored(0.1).to_json().dump(), R"({"kind":"scored","secs_per_side":0.1})");
  // Large scores are written in exponent form.
  EXPECT_EQ(RowMatch::scored(1e21).to_json().dump(), R"({"kind":"scored","secs_per_side":1e+21})");
  EXPECT_EQ(RowMatch::no_durations().to_json().dump(), R"({"kind":"no_durations"})");
  EXPECT_EQ(RowMatch::side_count(2, 3).to_json().dump(),
            R"({"kind":"side_count","sides":2,"files":3})");
  EXPECT_EQ(RowMatch::not_compared().to_json().dump(), R"({"kind":"not_compared"})");
}

}  // namespace
}  // namespace core::identify
