/*
 * Tests `find`, the candidate fetching and ranking behind it, `Listed::take` and the error texts,
 * all against a local catalogue server. The fixture points a `DiscogsClient` at that server with a
 * fake clock, so request pacing passes in virtual time. `steps` records each progress report and
 * can cancel. Queued answers serve the searches in order, and `route_release` maps release paths;
 * an unrouted release answers 404. `targets()` lists the requests in order, so the tests can check
 * both which requests were made and which were never made.
 */
#include "core/identify/identify.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "core/base/path.h"
#include "core/identify/test_fixtures.h"
#include "core/review/saved.h"
#include "testing/catalogue_server.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace core::identify {
namespace {

using namespace std::chrono_literals;
using discogs::client::ClientOptions;
using discogs::client::DiscogsClient;
using discogs::client::DiscogsError;
using discogs::search::SearchQuery;
using identify_fixtures::release_json;
using identify_fixtures::search_json;
using identify_fixtures::two_sided_json;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::StartsWith;
using testing_support::Answer;
using testing_support::CatalogueServer;
using testing_support::FakeClock;
using testing_support::TempDir;

// A search answer with no results, so the query counts as finding nothing.
constexpr const char* no_hits = R"({"pagination":{"page":1},"results":[]})";

// Gives "null" for an unranked row; otherwise, the `kind` field of its match's JSON.
std::string kind_of(const Row& row) {
  return row.match ? row.match->to_json()["kind"].get<std::string>() : "null";
}

class IdentifyFind : public testing::Test {
 protected:
  IdentifyFind() {
    ClientOptions o;
    o.base_url = server.base_url();
    o.token = "tok";
    o.clock = &clock;  // pacing and retry waits pass in virtual time
    client = std::make_unique<DiscogsClient>(std::move(o));
  }

  // Every request's path and query, in the order they arrived.
  std::vector<std::string> targets() const { return server.targets(); }
  void route_release(std::uint64_t id, std::string json) {
    server.route("/releases/" + std::to_string(id), Answer::json(std::move(json)));
  }
  Result<Found, IdentifyError> find_with(Source source, const analyze::Recordings* recordings) {
    return find(*client, std::move(source), recordings, steps);
  }
  // Dereferences without a check, so only texts that `SearchQuery::text` accepts may be passed.
  static Source text(std::string_view t) { return Source::search(*SearchQuery::text(t)); }

  CatalogueServer server;
  FakeClock clock;
  std::unique_ptr<DiscogsClient> client;
  identify_fixtures::Steps steps;
};

// A Discogs error's own text passes through, as "cancelled" and the not-found text show.
TEST(IdentifyError, Texts) {
  EXPECT_EQ(IdentifyError(IdentifyError::NothingToSearch{}).message(),
            "no release given, and nothing to search for in the file or folder names");
  EXPECT_EQ(IdentifyError(IdentifyError::Gone{}).message(),
            "the releases Discogs found are no longer on Discogs");
  EXPECT_EQ(IdentifyError(IdentifyError::NothingMatches{{"barcode 1"}}).message(),
            "nothing on Discogs matches barcode 1");
  EXPECT_EQ(IdentifyError(DiscogsError::cancelled()).message(), "cancelled");
  EXPECT_EQ(IdentifyError(DiscogsError::not_found("/releases/9")).message(),
            "not found on Discogs: release 9");
  EXPECT_EQ(label(GuessSource::FileNames), "from the file names");
  EXPECT_EQ(label(GuessSource::FolderName), "from the folder name");
}

// Surrounding blanks and the "r" prefix still parse to 123. That gives exactly one request and no
// progress steps. Release 456 is not routed, so the server's 404 becomes the not-found message.
TEST_F(IdentifyFind, GivenReferenceIsFetched) {
  route_release(123, release_json(123, {{'A', {200}}}));
  auto found = find_with(Source::release(" r123 "), nullptr);
  ASSERT_TRUE(found) << found.error().message();
  const auto& taken = std::get<Found::Release>(found->kind);
  EXPECT_EQ(taken.release.id, 123u);
  EXPECT_EQ(taken.by, FoundBy::given());
  EXPECT_THAT(targets(), ElementsAre("/releases/123"));
  EXPECT_TRUE(steps.steps.empty());

  auto gone = find_with(Source::release("456"), nullptr);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "not found on Discogs: release 456");
}

// Both references fail to parse before any request, and the messages quote the text as typed.
TEST_F(IdentifyFind, RefusedReferencesKeepTheirText) {
  auto none = find_with(Source::release("abc"), nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "could not find a Discogs release ID in 'abc'");
  auto master = find_with(Source::release("https://www.discogs.com/master/96559"), nullptr);
  ASSERT_FALSE(master);
  EXPECT_EQ(master.error().message(),
            "'https://www.discogs.com/master/96559' is a Discogs master, not a specific pressing. "
            "Open it on discogs.com and pick the release you own");
  EXPECT_EQ(server.request_count(), 0u);
}

// Saved cuts for release 77 are written beside the first recording. A guess then fetches only
// /releases/77 and never searches.
TEST_F(IdentifyFind, SavedCutsThatFitTakeTheirReleaseWithoutSearching) {
  TempDir dir;
  std::filesystem::create_directory(dir.file("Night"));
  const std::vector<std::string> paths = {dir.write("Night/Blue Side 1.wav", "first side"),
                                          dir.write("Night/Blue Side 2.wav", "second side")};
  review::SideState side;
  side.end = 10;
  auto cuts = saved::SavedCuts::create(77, paths, {side});
  ASSERT_TRUE(cuts);
  ASSERT_TRUE(cuts->save(saved::path_for(paths[0])));
  route_release(77, release_json(77, {{'A', {100}}}));
  const auto recordings = identify_fixtures::recordings(paths, {100, 100});

  auto found = find_with(Source::guess(), &recordings);
  ASSERT_TRUE(found) << found.error().message();
  const auto& taken = std::get<Found::Release>(found->kind);
  EXPECT_EQ(taken.release.id, 77u);
  EXPECT_EQ(taken.by, FoundBy::saved(*base::file_name(saved::path_for(paths[0]))));
  EXPECT_THAT(targets(), ElementsAre("/releases/77"));

  // Once a recording changed, the file no longer speaks for them: the guesses are searched.
  dir.write("Night/Blue Side 2.wav", "second side, recorded again");
  server.push(Answer::json(no_hits));
  server.push(Answer::json(no_hits));
  auto searched = find_with(Source::guess(), &recordings);
  ASSERT_FALSE(searched);
  EXPECT_EQ(searched.error().message(),
            "nothing on Discogs matches \u201C"
            "Blue\u201D (from the file names) or \u201C"
            "Night\u201D (from the folder name)");
}

// The search finds nothing, so "249504" is read as an ID. That makes two requests, and only the
// "searching" step appears, because there is no hit to fetch.
TEST_F(IdentifyFind, NumberThatFindsNothingIsReadAsReleaseId) {
  server.push(Answer::json(no_hits));
  route_release(249504, release_json(249504, {{'A', {100}}}));
  auto found = find_with(text("249504"), nullptr);
  ASSERT_TRUE(found) << found.error().message();
  const auto& taken = std::get<Found::Release>(found->kind);
  EXPECT_EQ(taken.release.id, 249504u);
  EXPECT_EQ(taken.by, FoundBy::text_as_id());
  const auto t = targets();
  ASSERT_EQ(t.size(), 2u);
  EXPECT_THAT(t[0], StartsWith("/database/search?"));
  EXPECT_EQ(t[1], "/releases/249504");
  EXPECT_THAT(steps.texts(), ElementsAre("searching \u201C249504\u201D"));

  // No such release either: nothing matches the one search.
  server.push(Answer::json(no_hits));
  auto none = find_with(text("1234"), nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "nothing on Discogs matches \u201C1234\u201D");
}

// Each case makes exactly one request. Barcode and catalogue-number queries get no fallback. "Blue
// Train" fails to parse as a reference, and the master address is refused before any release
// request. The barcode label shows the digits without their blanks.
TEST_F(IdentifyFind, OnlyFreeTextFallsBack) {
  const std::pair<Source, std::string> cases[] = {
      {Source::search(*SearchQuery::barcode("0 77774 6446 7")),
       "nothing on Discogs matches barcode 07777464467"},
      {Source::search(*SearchQuery::catno("1234")),
       "nothing on Discogs matches cat# \u201C1234\u201D"},
      {text("Blue Train"), "nothing on Discogs matches \u201CBlue Train\u201D"},
      {text("https://www.discogs.com/master/5"),
       "'https://www.discogs.com/master/5' is a Discogs master, not a specific pressing. Open it "
       "on discogs.com and pick the release you own"},
  };
  for (const auto& [source, message] : cases) {
    const std::size_t before = server.request_count();
    server.push(Answer::json(no_hits));
    auto found = find_with(source, nullptr);
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().message(), message);
    EXPECT_EQ(server.request_count(), before + 1) << message;  // the search alone
  }
}

// The side markers are removed, so the file names share "Alpha Beta", and the folder gives
// "Crimson". Both searches find nothing and make two requests in all.
TEST_F(IdentifyFind, TwoGuessesThatFindNothing) {
  TempDir dir;
  std::filesystem::create_directory(dir.file("Crimson"));
  const auto recordings = identify_fixtures::recordings(
      {dir.file("Crimson/Alpha Beta side 1.wav"), dir.file("Crimson/Alpha Beta side 2.wav")},
      {100, 100});
  server.push(Answer::json(no_hits));
  server.push(Answer::json(no_hits));
  auto found = find_with(Source::guess(), &recordings);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().message(),
            "nothing on Discogs matches \u201CAlpha Beta\u201D (from the file names) or "
            "\u201CCrimson\u201D (from the folder name)");
  EXPECT_THAT(steps.texts(), ElementsAre("searching \u201CAlpha Beta\u201D (from the file names)",
                                         "searching \u201C"
                                         "Crimson\u201D (from the folder name)"));
  EXPECT_EQ(server.request_count(), 2u);  // no release ID is tried for a guess
}

// The paths are not on disk, since guessing reads no file. The first search is empty, and the
// second finds only release 6, which is taken as the only match.
TEST_F(IdentifyFind, TheFolderGuessDecidesWhenTheFileNamesFindNothing) {
  const auto recordings = identify_fixtures::recordings(
      {"/m/Crimson/Alpha Beta 1.wav", "/m/Crimson/Alpha Beta 2.wav"}, {100, 100});
  server.push(Answer::json(no_hits));
  server.push(Answer::json(search_json({6})));
  route_release(6, two_sided_json(6, 100, 100));
  auto found = find_with(Source::guess(), &recordings);
  ASSERT_TRUE(found) << found.error().message();
  const auto& taken = std::get<Found::Release>(found->kind);
  EXPECT_EQ(taken.release.id, 6u);
  EXPECT_EQ(taken.by, FoundBy::only_match());
  EXPECT_THAT(steps.texts(),
              ElementsAre("searching \u201C"
                          "Alpha Beta\u201D (from the file names)",
                          "searching \u201C"
                          "Crimson\u201D (from the folder name)",
                          "fetching 1/1"));
  const auto t = targets();
  ASSERT_EQ(t.size(), 3u);
  EXPECT_THAT(t[0], testing::HasSubstr("q=Alpha+Beta"));
  EXPECT_THAT(t[1], testing::HasSubstr("q=Crimson"));
  EXPECT_EQ(t[2], "/releases/6");
}

TEST_F(IdentifyFind, GuessWithoutRecordingsHasNothingToSearch) {
  auto found = find_with(Source::guess(), nullptr);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().message(),
            "no release given, and nothing to search for in the file or folder names");
  EXPECT_EQ(server.request_count(), 0u);
}

// The single hit's release answers 404 and is skipped, so the first guess decides with Gone and
// the folder guess never runs.
TEST_F(IdentifyFind, SingleHitWhoseReleaseIsGoneEndsTheSearch) {
  const auto recordings = identify_fixtures::recordings(
      {"/m/Crimson/Alpha 1.wav", "/m/Crimson/Alpha 2.wav"}, {100, 100});
  server.push(Answer::json(search_json({5})));
  auto found = find_with(Source::guess(), &recordings);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().message(), "the releases Discogs found are no longer on Discogs");
  const auto t = targets();
  ASSERT_EQ(t.size(), 2u);  // the folder-name guess is never searched
  EXPECT_EQ(t[1], "/releases/5");
}

// A 401 on the first search ends everything with the unauthorized error, after one request.
TEST_F(IdentifyFind, AFailedSearchEndsIdentification) {
  const auto recordings = identify_fixtures::recordings(
      {"/m/Crimson/Alpha 1.wav", "/m/Crimson/Alpha 2.wav"}, {100, 100});
  server.push(Answer::text(401, "no"));
  auto found = find_with(Source::guess(), &recordings);
  ASSERT_FALSE(found);
  EXPECT_EQ(std::get<IdentifyError::Discogs>(found.error().kind).error,
            DiscogsError::unauthorized());
  EXPECT_EQ(server.request_count(), 1u);
}

// Release 9 is unrouted, so one row is left. It is taken even though its 400 s sides don't fit the
// 100 s recordings.
TEST_F(IdentifyFind, OnlyMatchIsTakenHoweverItFits) {
  const auto recordings = identify_fixtures::recordings({"a.wav", "b.wav"}, {100, 100});
  server.push(Answer::json(search_json({8, 9})));
  route_release(8, two_sided_json(8, 400, 400));
  auto found = find_with(text("Blue Train"), &recordings);
  ASSERT_TRUE(found) << found.error().message();
  const auto& taken = std::get<Found::Release>(found->kind);
  EXPECT_EQ(taken.release.id, 8u);
  EXPECT_EQ(taken.by, FoundBy::only_match());
}

// The fixture cancels after two fetch steps, so release 3 is never requested.
TEST_F(IdentifyFind, CancelBeforeTheThirdFetch) {
  server.push(Answer::json(search_json({1, 2, 3})));
  for (std::uint64_t id : {1, 2, 3}) route_release(id, two_sided_json(id, 100, 100));
  steps.cancel_after_fetching = 2;
  auto found = find_with(text("Blue Train"), nullptr);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().message(), "cancelled");
  const auto t = targets();
  ASSERT_EQ(t.size(), 3u);
  EXPECT_THAT(t[0], StartsWith("/database/search?"));
  EXPECT_EQ(t[1], "/releases/1");
  EXPECT_EQ(t[2], "/releases/2");
  EXPECT_THAT(steps.texts(), ElementsAre("searching \u201C"
                                         "Blue Train\u201D",
                                         "fetching 1/3", "fetching 2/3"));
}

// Ranked rows come first by score: 3 (2.0), 5 (6.0) and 1 (7.5). Release 4 has no durations,
// releases 6 to 10 have the wrong side count, and hits 11 and 12 are beyond the tenth and so were
// never compared. Release 2 is gone and gets no row. `releases` keeps the nine that were fetched,
// in hit order.
TEST_F(IdentifyFind, RanksTheCandidatesOfASearchAgainstTheRecordings) {
  // Two sides recorded at 100 s each; twelve hits, of which the first ten are fetched.
  const auto recordings = identify_fixtures::recordings({"a.wav", "b.wav"}, {100, 100});
  std::vector<std::uint64_t> ids;
  for (std::uint64_t id = 1; id <= 12; ++id) ids.push_back(id);
  server.push(Answer::json(search_json(ids)));
  route_release(1, two_sided_json(1, 93, 92));  // 7.5 s off per side
  // Release 2 is gone (the server answers 404).
  route_release(3, two_sided_json(3, 98, 98));                                   // 2.0
  route_release(4, release_json(4, {{'A', {50, std::nullopt}}, {'B', {100}}}));  // no durations
  route_release(5, two_sided_json(5, 94, 94));                                   // 6.0
  for (std::uint64_t id = 6; id <= 10; ++id) {
    route_release(id, release_json(id, {{'A', {100}}, {'B', {100}}, {'C', {100}}}));  // 3 sides
  }
  route_release(11, two_sided_json(11, 100, 100));

  auto found = find_with(text("Blue Train"), &recordings);
  ASSERT_TRUE(found) << found.error().message();
  const auto& listed = std::get<Listed>(found->kind);

  std::vector<std::uint64_t> row_ids;
  std::vector<std::string> kinds;
  for (const auto& row : listed.rows) {
    row_ids.push_back(row.id);
    kinds.push_back(kind_of(row));
  }
  EXPECT_THAT(row_ids, ElementsAre(3, 5, 1, 4, 6, 7, 8, 9, 10, 11, 12));
  EXPECT_THAT(
      kinds, ElementsAre("scored", "scored", "scored", "no_durations", "side_count", "side_count",
                         "side_count", "side_count", "side_count", "not_compared", "not_compared"));
  EXPECT_NEAR(*listed.rows[0].match->score(), 2.0, 0.05);
  EXPECT_EQ(listed.auto_, 0u);
  std::vector<std::uint64_t> release_ids;
  for (const auto& r : listed.releases) release_ids.push_back(r.id);
  EXPECT_THAT(release_ids, ElementsAre(1, 3, 4, 5, 6, 7, 8, 9, 10));  // hit order

  std::vector<std::string> expected_targets = {
      "/database/search?type=release&format=Vinyl&q=Blue+Train&per_page=50&page=1"};
  std::vector<std::string> expected_steps = {
      "searching \u201C"
      "Blue Train\u201D"};
  for (int id = 1; id <= 10; ++id) {
    expected_targets.push_back("/releases/" + std::to_string(id));
    expected_steps.push_back("fetching " + std::to_string(id) + "/10");
  }
  EXPECT_THAT(targets(), ElementsAreArray(expected_targets));
  EXPECT_THAT(steps.texts(), ElementsAreArray(expected_steps));
  // Eleven requests at least a second apart, all in virtual time.
  std::chrono::nanoseconds slept{0};
  // The fake clock's sleeps add up the pacing between the eleven requests.
  for (auto s : clock.sleeps()) slept += s;
  EXPECT_GE(slept, 9900ms);

  // A listed release is taken without a request; one beyond the tenth hit is fetched.
  auto taken = listed.take(*client, 5);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->id, 5u);
  EXPECT_EQ(server.request_count(), 11u);
  auto fetched = listed.take(*client, 11);
  ASSERT_TRUE(fetched);
  EXPECT_EQ(fetched->id, 11u);
  EXPECT_EQ(targets().back(), "/releases/11");
  EXPECT_EQ(listed.releases.size(), 9u);
}

// Only hits 1 and 2 get rows, and 1 comes first because 5.0 is below 9.5.
TEST_F(IdentifyFind, NoPreselectionWhenTheBestReleaseHasNoRow) {
  // Hit 3 is answered with the record of release 33, which fits best but names no hit.
  const auto recordings = identify_fixtures::recordings({"a.wav", "b.wav"}, {100, 100});
  server.push(Answer::json(search_json({1, 2, 3})));
  route_release(1, two_sided_json(1, 95, 95));   // 5.0
  route_release(2, two_sided_json(2, 90, 91));   // 9.5
  route_release(3, two_sided_json(33, 99, 99));  // 1.0
  auto found = find_with(text("Blue Train"), &recordings);
  ASSERT_TRUE(found) << found.error().message();
  const auto& listed = std::get<Listed>(found->kind);
  ASSERT_EQ(listed.rows.size(), 2u);
  EXPECT_EQ(listed.rows[0].id, 1u);
  EXPECT_EQ(listed.auto_, std::nullopt);
}

// Without recordings there is no ranking, so rows follow the hits' order 4, 2, 9 with no match and
// nothing preselected.
TEST_F(IdentifyFind, WithoutRecordingsRowsFollowTheHitsUnmatched) {
  server.push(Answer::json(search_json({4, 2, 9})));
  for (std::uint64_t id : {4, 2, 9}) route_release(id, two_sided_json(id, 100, 100));
  auto found = find_with(text("Blue Train"), nullptr);
  ASSERT_TRUE(found) << found.error().message();
  const auto& listed = std::get<Listed>(found->kind);
  ASSERT_EQ(listed.rows.size(), 3u);
  EXPECT_EQ(listed.rows[0].id, 4u);
  EXPECT_EQ(listed.rows[2].id, 9u);
  for (const auto& row : listed.rows) EXPECT_EQ(row.match, std::nullopt);
  EXPECT_EQ(listed.auto_, std::nullopt);
}

}  // namespace
}  // namespace core::identify
