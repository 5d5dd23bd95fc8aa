/*
 * Checks the raw readers against JSON texts: a full release, the defaults of a minimal one, the
 * exact message for each kind of bad input, the dropping of unknown keys, the nesting limit and a
 * search page. release_outcome and page_outcome fold a result into "ok" or its message, so whole
 * messages, positions included, can be compared. The expected messages pin the reader's wording
 * and column counting, so a change to either shows up here.
 */
#include "core/discogs/model.h"

#include <gtest/gtest.h>

#include <string>

namespace core::discogs::model {
namespace {

// The reading error of a release answer, or "ok".
std::string release_outcome(std::string_view text) {
  auto r = read_release(text);
  return r ? "ok" : r.error().message();
}

// Same as release_outcome, for a search answer.
std::string page_outcome(std::string_view text) {
  auto r = read_search_page(text);
  return r ? "ok" : r.error().message();
}

TEST(CatalogueRecords, ReadsAWholeRelease) {
  // The text mixes known keys with ones the model lacks (status, an artist id, a track's plain
  // "type"), which must be read over without error.
  auto r = read_release(R"json({
    "id": 42, "title": " Songs ", "year": 1979, "released": "1979-03-00", "country": "UK",
    "uri": "https://www.discogs.com/release/42-Songs", "master_id": 7, "status": "Accepted",
    "artists": [{"name": "Alice (2)", "anv": "Ally", "join": "&", "id": 1}, {"name": "Bob"}],
    "extraartists": [{"name": "Carol", "role": "Producer", "tracks": "A1 to A3"}],
    "labels": [{"name": "Acme", "catno": "AC 100"}],
    "formats": [{"name": "Vinyl", "qty": "2", "descriptions": ["LP", "Album"], "text": "Gatefold"}],
    "genres": ["Rock"], "styles": ["Punk", "New Wave"],
    "identifiers": [{"type": "Barcode", "value": "5 012"}],
    "images": [{"type": "primary", "uri": "https://i.example/1.jpg", "width": 600, "height": null}],
    "tracklist": [
      {"position": "A1", "type_": "track", "title": "One", "duration": "3:05", "type": "x",
       "artists": [{"name": "Dave"}], "extraartists": [{"name": "Eve", "role": "Bass"}]},
      {"position": "", "type_": "index", "title": "Suite",
       "sub_tracks": [{"position": "A2a", "type_": "track", "title": "Part", "duration": ""}]}
    ]
  })json");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->id, 42u);
  // The title keeps its spaces; trimming belongs to later stages.
  EXPECT_EQ(r->title, " Songs ");
  EXPECT_EQ(r->year, 1979u);
  EXPECT_EQ(r->released, "1979-03-00");
  EXPECT_EQ(r->master_id, 7u);
  ASSERT_EQ(r->artists.size(), 2u);
  // Absent role and tracks stay empty, and the artist's id key leaves no trace.
  EXPECT_EQ(r->artists[0], (RawArtist{"Alice (2)", "Ally", "&", "", ""}));
  EXPECT_EQ(r->extraartists[0].tracks, "A1 to A3");
  EXPECT_EQ(r->labels[0], (RawLabel{"Acme", "AC 100"}));
  EXPECT_EQ(r->formats[0], (RawFormat{"Vinyl", "2", {"LP", "Album"}, "Gatefold"}));
  EXPECT_EQ(r->styles.size(), 2u);
  EXPECT_EQ(r->identifiers[0], (RawIdentifier{"Barcode", "5 012"}));
  // A null height gives an absent optional while width 600 is present.
  EXPECT_EQ(r->images[0], (RawImage{"primary", "https://i.example/1.jpg", 600u, std::nullopt}));
  ASSERT_EQ(r->tracklist.size(), 2u);
  EXPECT_EQ(r->tracklist[0].type_, "track");
  EXPECT_EQ(r->tracklist[0].extraartists[0].role, "Bass");
  ASSERT_EQ(r->tracklist[1].sub_tracks.size(), 1u);
  EXPECT_EQ(r->tracklist[1].sub_tracks[0].position, "A2a");
}

TEST(CatalogueRecords, AReleaseOfOnlyAnIdTakesEveryDefault) {
  // White space around the object, a line end included, is accepted.
  auto r = read_release(" {\"id\": 5} \n");
  ASSERT_TRUE(r);
  RawRelease expected;
  expected.id = 5;
  EXPECT_EQ(*r, expected);
  // null is an absent optional; 0 is a present one (the release model drops it).
  EXPECT_EQ(read_release(R"({"id":5,"year":null,"master_id":null})")->year, std::nullopt);
  EXPECT_EQ(read_release(R"({"id":5,"year":0})")->year, 0u);
  EXPECT_EQ(read_release(R"({"id":5,"formats":[{"name":"CD","qty":null}]})")->formats[0].qty, std::nullopt);
  // Only the key "type_" fills the field, so a plain "type" leaves it empty.
  EXPECT_EQ(read_release(R"({"id":5,"tracklist":[{"type":"track"}]})")->tracklist[0].type_, "");
}

TEST(CatalogueRecords, RefusesWithTheReadersTexts) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {R"({"id":1,"id":2})", "duplicate field `id` at line 1 column 12"},
      {R"({"id":1,"id" :2})", "duplicate field `id` at line 1 column 13"},
      {"{\"id\":1,\"id\"\n  :2}", "duplicate field `id` at line 2 column 2"},
      {R"({"id":null,"id":2})", "invalid type: null, expected u64 at line 1 column 10"},
      {R"({"id":1,"year":null,"year":1})", "duplicate field `year` at line 1 column 26"},
      {R"({"id":1,"year":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 17"},
      {R"({"id":1,"year":"1979"})", "invalid type: string \"1979\", expected u32 at line 1 column 21"},
      {R"({"id":1,"year":1979.5})", "invalid type: floating point `1979.5`, expected u32 at line 1 column 21"},
      {R"({"id":1,"year":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 25"},
      {R"({"id":1,"master_id":-3})", "invalid value: integer `-3`, expected u64 at line 1 column 22"},
      {R"({"title":"x"})", "missing field `id` at line 1 column 13"},
      {R"({"id":"5"})", "invalid type: string \"5\", expected u64 at line 1 column 9"},
      {"[]", "invalid type: sequence, expected struct RawRelease at line 1 column 0"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"id":1} {})", "trailing characters at line 1 column 10"},
      {R"({"id":1,"genres":null})", "invalid type: null, expected a sequence at line 1 column 21"},
      {R"({"id":1,"genres":["a",null]})", "invalid type: null, expected a string at line 1 column 26"},
      {R"({"id":1,"artists":[{}]})", "missing field `name` at line 1 column 21"},
      {R"({"id":1,"artists":[{"name":"A","name":"B"}]})", "duplicate field `name` at line 1 column 37"},
      {R"({"id":1,"artists":null})", "invalid type: null, expected a sequence at line 1 column 22"},
      {R"({"id":1,"artists":{}})", "invalid type: map, expected a sequence at line 1 column 18"},
      {R"({"id":1,"labels":[{"catno":"x"}]})", "missing field `name` at line 1 column 31"},
      {R"({"id":1,"formats":[{"name":"LP","qty":2}]})",
       "invalid type: integer `2`, expected a string at line 1 column 39"},
      {R"({"id":1,"formats":[{}]})", "missing field `name` at line 1 column 21"},
      {R"({"id":1,"identifiers":[{}]})", "missing field `type` at line 1 column 25"},
      {R"({"id":1,"identifiers":[{"type":"Barcode"}]})", "missing field `value` at line 1 column 41"},
      {R"({"id":1,"images":[{"uri":"u"}]})", "missing field `type` at line 1 column 29"},
      {R"({"id":1,"images":[{"type":"x","width":"600"}]})",
       "invalid type: string \"600\", expected u32 at line 1 column 43"},
      {R"({"id":1,"tracklist":[{"duration":null}]})",
       "invalid type: null, expected a string at line 1 column 37"},
      {R"({"id":1,"tracklist":[7]})", "invalid type: integer `7`, expected struct RawTrack at line 1 column 22"},
      {R"({"id":1,"title":true})", "invalid type: boolean `true`, expected a string at line 1 column 20"},
  };
  // The input text is streamed with a failure so the failing case can be told apart.
  for (const auto& c : cases) EXPECT_EQ(release_outcome(c.text), c.message) << c.text;
}

TEST(CatalogueRecords, UnknownKeysAreDroppedWhateverTheyHold) {
  // 100000 nested arrays under an unknown key go far past the 127-level limit, yet the read
  // succeeds, so skipped values are not held to it; the unknown key junk also appears twice
  // without a duplicate error.
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  auto r = read_release("{\"junk\":" + deep + ",\"id\":9,\"junk\":{\"a\":[1,{\"b\":null}]}}");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->id, 9u);
}

TEST(CatalogueRecords, RecordsAndListsNestAtMost127Levels) {
  // Root object, tracklist, then (track object, sub_tracks array) pairs: 1 + 1 + 2k levels.
  auto tracks = [](int pairs) {
    std::string open, close;
    for (int i = 0; i < pairs; ++i) {
      open += "{\"sub_tracks\":[";
      close += "]}";
    }
    return "{\"id\":1,\"tracklist\":[" + open + close + "]}";
  };
  EXPECT_EQ(release_outcome(tracks(62)), "ok");  // 126 levels
  // 63 pairs reach level 128 at the last "[".
  auto refused = release_outcome(tracks(63));
  // Only the message's start is fixed; its column depends on the length of the generated text.
  EXPECT_TRUE(refused.starts_with("recursion limit exceeded at line 1 column ")) << refused;

  // A search result's year counts its own arrays: root, results, result, then the year.
  auto year = [](int depth) {
    // The prefix before the year's first "[" is 27 characters long.
    return "{\"results\":[{\"id\":1,\"year\":" + std::string(depth, '[') + std::string(depth, ']') + "}]}";
  };
  // Root, results and result make 3 levels, plus 124 arrays gives 127, the most accepted.
  EXPECT_EQ(page_outcome(year(124)), "ok");
  // 125 arrays reach 3 + 125 = 128 levels at the 125th "[", which sits at column 27 + 125 = 152.
  EXPECT_EQ(page_outcome(year(125)), "recursion limit exceeded at line 1 column 152");
}

TEST(CatalogueRecords, ReadsASearchPage) {
  // pagination and thumb are unknown keys and dropped; the four years cover a string, a float, an
  // array holding an object, and null.
  auto page = read_search_page(R"({
    "pagination": {"page": 1, "pages": 3, "urls": {"next": "x"}},
    "results": [
      {"id": 1, "type": "release", "title": "A - B", "year": "1979", "country": "UK",
       "format": ["Vinyl", "LP"], "label": ["Acme", "Acme"], "catno": "AC 1", "thumb": ""},
      {"id": 2, "type": "master", "year": 1979.5},
      {"id": 3, "year": [1, {"a": true}]},
      {"id": 4, "year": null}
    ]
  })");
  ASSERT_TRUE(page) << page.error().message();
  ASSERT_EQ(page->results.size(), 4u);
  const auto& first = page->results[0];
  EXPECT_EQ(first.type, "release");
  // A string year stays a string here; reading it as a number is left to search.cpp.
  EXPECT_EQ(first.year->kind, base::json::Value::Kind::String);
  EXPECT_EQ(first.label.size(), 2u);
  EXPECT_EQ(first.catno, "AC 1");
  EXPECT_EQ(page->results[1].year->number.kind, base::json::Number::Kind::F64);
  EXPECT_EQ(page->results[2].year->array.size(), 2u);
  EXPECT_EQ(page->results[3].year, std::nullopt);

  EXPECT_EQ(read_search_page("{}")->results.size(), 0u);
  // The second result lacks id; the first, though read, does not save the page, and the column
  // points into the second result.
  EXPECT_EQ(page_outcome(R"({"results":[{"id":1},{"type":"release"}]})"),
            "missing field `id` at line 1 column 39");
  EXPECT_EQ(page_outcome(R"({"results":[{"id":1,"format":"Vinyl"}]})"),
            "invalid type: string \"Vinyl\", expected a sequence at line 1 column 36");
  EXPECT_EQ(page_outcome("[]"), "invalid type: sequence, expected struct RawSearchPage at line 1 column 0");
  // A result that is an array fails at its opening bracket, column 12.
  EXPECT_EQ(page_outcome(R"({"results":[[]]})"),
            "invalid type: sequence, expected struct RawSearchResult at line 1 column 12");
}

}  // namespace
}  // namespace core::discogs::model
