/*
 * Exercises the Discogs client against a local CatalogueServer that replays queued, routed or
 * fallback answers and logs every request, with a FakeClock that records each requested sleep
 * instead of waiting. Tests build clients from ClientOptions and check the outcome on three sides:
 * the returned Result or DiscogsError text, the request log and count, and the sleeps the clock
 * saw for pacing and retry backoff. A DiskCache in a temporary directory sits in front of the
 * network, so several tests write entries by hand and check which ones are reused, refetched or
 * never written. The fixture's server, directory and clock are shared by all clients one test
 * makes, so sleeps and request counts add up across them unless a test builds its own.
 */
#include "core/discogs/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "core/base/hash.h"
#include "testing/catalogue_server.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace core::discogs::client {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::StartsWith;
using testing_support::Answer;
using testing_support::CatalogueServer;
using testing_support::FakeClock;
using testing_support::TempDir;

// A minimal release with one artist; tests expect the client to report that artist's name as the
// release's artist.
constexpr const char* release_json = R"({"id":123,"title":"Songs","artists":[{"name":"Alice"}]})";
// Two results, one of type release and one of type master; searches over this answer yield exactly
// one hit (id 7), so the master entry is dropped.
constexpr const char* search_json =
    R"({"pagination":{"page":1},"results":[{"id":7,"type":"release","title":"Alice - Songs"},)"
    R"({"id":8,"type":"master","title":"x"}]})";

// Takes the answer by value and appends the header, so the same base answer can be reused with
// different header values.
Answer with_header(Answer a, std::string name, std::string value) {
  a.headers.emplace_back(std::move(name), std::move(value));
  return a;
}

// Every client from this fixture points at the same server, temp directory and fake clock, so one
// test's calls accumulate in one request log and one list of sleeps.
class DiscogsClientTest : public testing::Test {
 protected:
  // The cache keeps entries for six hours; tests that need every call to reach the server reset
  // it, and tests writing entries by hand use the same directory and lifetime.
  ClientOptions options(std::optional<std::string> token = "tok") {
    ClientOptions o;
    o.base_url = server.base_url();
    o.token = std::move(token);
    o.cache = cache::DiskCache(dir.path(), std::chrono::hours(6));
    o.clock = &clock;
    return o;
  }
  // Passing std::nullopt builds a client with no token, which changes both pacing and whether
  // search is allowed.
  std::unique_ptr<DiscogsClient> make(std::optional<std::string> token = "tok") {
    return std::make_unique<DiscogsClient>(options(std::move(token)));
  }
  std::vector<std::string> targets() const { return server.targets(); }

  CatalogueServer server;
  TempDir dir;
  FakeClock clock;
};

// Every error kind's user-facing message, including when a not-found path is rewritten as a
// release, hidden as a search, or extended with a barcode hint.
TEST(DiscogsError, Messages) {
  // The configuration command repeated in both token-related messages.
  const std::string hint = "`platterhand config set discogs-token <token>`";
  // The barcode hint appears only for a /releases/ path with 12 or 13 digits: 11 and 14 digits get
  // the plain message, and a non-release path is shown raw. too_large divides the byte count by
  // 1048576 and rounds down, so 52428800 gives 50 and 104857599 gives 99.
  const std::pair<DiscogsError, std::string> cases[] = {
      {DiscogsError::unauthorized(),
       "Discogs rejected the token (HTTP 401). Set a valid one with " + hint},
      {DiscogsError::token_required(),
       "searching Discogs needs a token. Create one at https://www.discogs.com/settings/developers"
       " and set it with " + hint},
      {DiscogsError::not_found("/releases/123"), "not found on Discogs: release 123"},
      // A search's address is not shown.
      {DiscogsError::not_found("/database/search?type=release&format=Vinyl&q=x"),
       "Discogs answered the search with \"not found\" (HTTP 404)"},
      // A barcode typed as a release ID: 12 (UPC) or 13 (EAN) digits.
      {DiscogsError::not_found("/releases/5012394144777"),
       "not found on Discogs: release 5012394144777. 5012394144777 looks like a barcode: "
       "search for it as a barcode"},
      {DiscogsError::not_found("/releases/501239414477"),
       "not found on Discogs: release 501239414477. 501239414477 looks like a barcode: "
       "search for it as a barcode"},
      {DiscogsError::not_found("/releases/50123941447"), "not found on Discogs: release 50123941447"},
      {DiscogsError::not_found("/releases/50123941447777"),
       "not found on Discogs: release 50123941447777"},
      {DiscogsError::not_found("/img/501239414477.jpg"), "not found on Discogs: /img/501239414477.jpg"},
      {DiscogsError::rate_limited(), "Discogs rate limit still exceeded after 3 retries"},
      {DiscogsError::status_error(503, "busy"), "Discogs returned HTTP 503: busy"},
      {DiscogsError::too_large(52428800), "Discogs response is too large (over 50 MB)"},
      {DiscogsError::too_large(52428800 * 2 - 1), "Discogs response is too large (over 99 MB)"},
      {DiscogsError::network("boom"), "network error talking to Discogs: boom"},
      {DiscogsError::parse("trailing characters at line 1 column 3"),
       "unexpected response from Discogs: trailing characters at line 1 column 3"},
      {DiscogsError::cancelled(), "cancelled"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.message(), text);
}

// Pins the defaults a plain ClientOptions carries, including a 52428800-byte (50 MB) body limit
// and no explicit pacing interval.
TEST(ClientOptions, DefaultsAreTheApplications) {
  ClientOptions o;
  EXPECT_EQ(o.base_url, "https://api.discogs.com");
  EXPECT_EQ(o.first_retry_delay, 2s);
  EXPECT_EQ(o.longest_wait, 60s);
  EXPECT_EQ(o.pacing_interval, std::nullopt);
  EXPECT_EQ(o.response_size_limit, 52428800u);
  EXPECT_EQ(o.timeout, 30s);
  EXPECT_EQ(endpoints::user_agent,
            "Platterhand/0.4.0 +" + std::string(endpoints::contact_url));
}

// Without an explicit interval the pacing comes from the token: 1000 ms with one, 2400 ms without;
// an explicit interval overrides both.
TEST_F(DiscogsClientTest, PacingIntervalFollowsTheToken) {
  EXPECT_EQ(make("tok")->pacing_interval(), 1000ms);
  EXPECT_EQ(make(std::nullopt)->pacing_interval(), 2400ms);
  auto o = options();
  o.pacing_interval = 50ms;
  EXPECT_EQ(DiscogsClient(o).pacing_interval(), 50ms);
}

// One or two trailing slashes are stripped from the base, so the request target is exactly
// /releases/123 rather than containing a double slash.
TEST_F(DiscogsClientTest, ReleaseWithTrailingSlashesInTheBase) {
  for (const char* slashes : {"/", "//"}) {
    auto o = options();
    o.base_url = server.base_url() + slashes;
    DiscogsClient c(o);
    EXPECT_EQ(c.base(), server.base_url());
  }
  server.route("/releases/123", Answer::json(release_json));
  auto o = options();
  o.base_url = server.base_url() + "//";
  DiscogsClient c(o);
  auto r = c.release(123);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->id, 123u);
  EXPECT_EQ(r->title, "Songs");
  EXPECT_EQ(r->artist, "Alice");

  auto log = server.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].target, "/releases/123");
  EXPECT_EQ(log[0].header("Authorization"), "Discogs token=tok");
  EXPECT_EQ(log[0].header("User-Agent"), std::string(endpoints::user_agent));
  // The first request of a client is not paced, so a single call records no sleep.
  EXPECT_TRUE(clock.sleeps().empty());
}

// These statuses end the call after one request; a JSON body contributes only its message field,
// and a body that is not valid UTF-8 is shown as empty.
TEST_F(DiscogsClientTest, StatusesThatAreNotRetried) {
  struct Case {
    Answer answer;
    std::string message;
  };
  const Case cases[] = {
      {Answer::json(R"({"message":"Release not found."})", 404), "not found on Discogs: release 123"},
      {Answer::text(401, "no"),
       "Discogs rejected the token (HTTP 401). Set a valid one with "
       "`platterhand config set discogs-token <token>`"},
      {Answer::text(400, "bad query"), "Discogs returned HTTP 400: bad query"},
      {Answer::text(418, ""), "Discogs returned HTTP 418: "},
      // Not text at all: nothing is shown rather than replacement characters.
      {Answer::text(400, "bad \xff\xfe query"), "Discogs returned HTTP 400: "},
      // Of a JSON answer only its message is shown.
      {Answer::json(R"({"message": "Invalid page.", "code": 7})", 400),
       "Discogs returned HTTP 400: Invalid page."},
  };
  // One client for all cases, so each request after the first is paced by the token's one-second
  // interval.
  auto client = make();
  std::size_t sent = 0;
  for (const auto& c : cases) {
    server.push(c.answer);
    auto r = client->release(123);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.message);
    // Each case adds exactly one request, proving none of these statuses was retried.
    EXPECT_EQ(server.request_count(), ++sent);
  }
  // Only the pacing of one client between its six requests: no retry waits.
  EXPECT_THAT(clock.sleeps(), ElementsAre(1s, 1s, 1s, 1s, 1s));
}

// A 13-digit ID reaches the server as a release lookup and the 404 gains the barcode hint in its
// message.
TEST_F(DiscogsClientTest, ABarcodeAskedForAsAReleaseSuggestsABarcodeSearch) {
  server.push(Answer::json(R"({"message":"Release not found."})", 404));
  auto client = make();
  auto r = client->release(5012394144777);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), DiscogsError::not_found("/releases/5012394144777"));
  EXPECT_EQ(r.error().message(),
            "not found on Discogs: release 5012394144777. 5012394144777 looks like a barcode: "
            "search for it as a barcode");
}

// The fallback answers every request with 429, so the retry loop runs until it gives up.
TEST_F(DiscogsClientTest, FourRateLimitAnswersWaitTwoFourEight) {
  server.set_fallback(Answer::text(429, "slow down"));
  auto r = make()->release(123);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), DiscogsError::rate_limited());
  EXPECT_EQ(r.error().message(), "Discogs rate limit still exceeded after 3 retries");
  // One first attempt plus three retries; the waits start at the default two-second
  // first_retry_delay and double each time.
  EXPECT_EQ(server.request_count(), 4u);
  EXPECT_THAT(clock.sleeps(), ElementsAre(2s, 4s, 8s));
}

// Retry-After asks for 120 s, but each wait is capped at the default 60 s longest_wait.
TEST_F(DiscogsClientTest, RetryAfterIsCappedAtTheLongestWait) {
  server.set_fallback(with_header(Answer::text(429, ""), "Retry-After", "120"));
  auto r = make()->release(123);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, DiscogsError::Kind::RateLimited);
  EXPECT_THAT(clock.sleeps(), ElementsAre(60s, 60s, 60s));
}

// The backoff doubles at every retry, whether or not Retry-After named the wait.
TEST_F(DiscogsClientTest, RetryAfterValues) {
  using Sleeps = std::vector<std::chrono::nanoseconds>;
  // Each case pushes a 429 with the given Retry-After, then a 429 with the unparseable value x,
  // then success, so the second sleep is always the doubled fallback of 4 s. Trimmed digits with a
  // single leading plus are read, a zero leaves no sleep recorded, fractions, empty values, signs,
  // dates and values past the unsigned 64-bit range fall back to 2 s, and 18446744073709551615 is
  // read but capped at 60 s.
  const std::pair<std::string, Sleeps> cases[] = {
      {"5", {5s, 4s}},
      {" +7 ", {7s, 4s}},
      {"0", {4s}},
      {"1.5", {2s, 4s}},
      {"", {2s, 4s}},
      {"-1", {2s, 4s}},
      {"++1", {2s, 4s}},
      {"Wed, 21 Oct 2015 07:28:00 GMT", {2s, 4s}},
      {"18446744073709551615", {60s, 4s}},
      {"18446744073709551616", {2s, 4s}},
  };
  for (const auto& [value, sleeps] : cases) {
    auto o = options();
    // Zero pacing keeps only retry waits in the recorded sleeps.
    o.pacing_interval = 0s;
    // Without a cache each case reaches the server, instead of the second case reading release 123
    // stored by the first.
    o.cache.reset();
    // A fresh clock per case so each case's sleeps are compared alone.
    FakeClock fresh;
    o.clock = &fresh;
    server.push(with_header(Answer::text(429, ""), "Retry-After", value));
    server.push(with_header(Answer::text(429, ""), "Retry-After", "x"));
    server.push(Answer::json(release_json));
    auto r = DiscogsClient(o).release(123);
    ASSERT_TRUE(r.has_value()) << value << ": " << r.error().message();
    EXPECT_EQ(fresh.sleeps(), sleeps) << "Retry-After: '" << value << "'";
  }
}

// Any 5xx status is retried once here and the second answer succeeds after one two-second wait.
TEST_F(DiscogsClientTest, ServerErrorsAreRetried) {
  for (int status : {500, 503, 599}) {
    auto o = options();
    o.cache.reset();
    FakeClock fresh;
    o.clock = &fresh;
    server.push(Answer::text(status, "down"));
    server.push(Answer::json(release_json));
    auto ok = DiscogsClient(o).release(123);
    ASSERT_TRUE(ok.has_value()) << status << ": " << ok.error().message();
    EXPECT_THAT(fresh.sleeps(), ElementsAre(2s)) << status;
  }

  // A separate server whose fallback always answers 503, so all three retries fail.
  CatalogueServer failing;
  std::string body;
  // 300 copies of a two-byte character make a 600-byte body.
  for (int i = 0; i < 300; ++i) body += "é";
  failing.set_fallback(Answer::text(503, body));
  auto o = options();
  o.base_url = failing.base_url();
  o.cache.reset();
  auto r = DiscogsClient(o).release(123);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, DiscogsError::Kind::Status);
  EXPECT_EQ(r.error().status, 503);
  std::string first200;
  for (int i = 0; i < 200; ++i) first200 += "é";
  // The kept text is the first 200 characters, 400 bytes here, so the cut is made at character
  // boundaries rather than inside a multi-byte character.
  EXPECT_EQ(r.error().text, first200);
  // One first attempt plus three retries before the status error is returned.
  EXPECT_EQ(failing.request_count(), 4u);
}

// Even after retries are exhausted, a JSON 5xx body is reduced to its message field in the error
// text.
TEST_F(DiscogsClientTest, AServerErrorInJsonShowsItsMessage) {
  server.set_fallback(Answer::json(R"({"message":"Internal server error"})", 500));
  auto o = options();
  o.pacing_interval = 0s;
  o.first_retry_delay = 0s;
  auto r = DiscogsClient(o).release(123);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Discogs returned HTTP 500: Internal server error");
}

// A request that hangs and the waits between retries both end at the caller's cancel flag.
TEST(DiscogsClientCancel, TheCancelFlagEndsAStalledRequestAndARetryWait) {
  // Each case builds its own server and a client with the real clock, so the cancel must interrupt
  // a real wait.
  struct Case {
    Answer answer;
    std::size_t requests;  // made before the cancel is heard
  };
  Answer stalled = Answer::json(release_json);
  stalled.delay = 60s;
  // In the stalled case the answer is delayed 60 s, so the cancel lands during the request; in the
  // 503 case the answer arrives at once and the cancel lands during the 30 s retry wait, before
  // any second request.
  const Case cases[] = {{stalled, 1}, {Answer::text(503, "down"), 1}};
  for (const auto& c : cases) {
    CatalogueServer server;
    server.set_fallback(c.answer);
    ClientOptions o;
    o.base_url = server.base_url();
    o.pacing_interval = 0s;
    o.first_retry_delay = 30s;
    DiscogsClient client(o);
    std::atomic<bool> flag{false};
    std::thread canceller([&] {
      // Waits until the first request has reached the server and then a little longer, so the
      // client is already inside the request or the retry wait when the flag is set.
      server.wait_for_requests(1, 20s);
      std::this_thread::sleep_for(100ms);
      flag = true;
    });
    const auto started = std::chrono::steady_clock::now();
    // Initialised with a placeholder error because Result is assigned inside the scope below.
    Result<release::Release, DiscogsError> r = fail(DiscogsError::network("not run"));
    {
      // The flag is heard only by calls made while this scope lives; the check after the block
      // relies on the scope ending.
      http::CancelScope scope(&flag);
      r = client.release(123);
    }
    const auto took = std::chrono::steady_clock::now() - started;
    canceller.join();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), DiscogsError::cancelled());
    // One request in both cases: the stalled one is abandoned and the retry after the 503 never
    // starts.
    EXPECT_EQ(server.request_count(), c.requests);
    // Far below the 30 s the request or the wait would otherwise take.
    EXPECT_LT(took, 10s);
    // Outside the scope the flag is not heard.
    EXPECT_FALSE(http::cancel_requested());
  }
}

// A negative first delay neither overflows as it doubles nor sleeps.
TEST_F(DiscogsClientTest, NegativeRetryDelayDoesNotWait) {
  server.set_fallback(Answer::text(503, "down"));
  auto o = options();
  // The most negative nanosecond count, where doubling would overflow a signed count.
  o.first_retry_delay = std::chrono::nanoseconds::min();
  o.pacing_interval = 0s;
  auto r = DiscogsClient(o).release(123);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), DiscogsError::status_error(503, "down"));
  // The retry loop still makes one first attempt and three retries, and no wait is recorded
  // between them.
  EXPECT_EQ(server.request_count(), 4u);
  EXPECT_TRUE(clock.sleeps().empty());
}

// A connection closed with no answer counts as a network error and is retried with the usual 2, 4,
// 8 s backoff.
TEST_F(DiscogsClientTest, NoAnswerIsRetriedAndCutOffBodyIsNot) {
  Answer closed;
  closed.close_without_answer = true;
  server.set_fallback(closed);
  auto r = make()->release(123);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, DiscogsError::Kind::Network);
  EXPECT_THAT(r.error().message(), StartsWith("network error talking to Discogs: "));
  EXPECT_EQ(server.request_count(), 4u);
  EXPECT_THAT(clock.sleeps(), ElementsAre(2s, 4s, 8s));

  CatalogueServer cut;
  // The body starts a JSON object but stops partway.
  Answer a = Answer::json(R"({"id":123,"title":"Son)");
  // The answer announces more body than it sends, so the read ends early.
  a.missing_bytes = 30;
  cut.set_fallback(a);
  auto o = options();
  o.base_url = cut.base_url();
  DiscogsClient c(o);
  auto r2 = c.release(123);
  ASSERT_FALSE(r2.has_value());
  EXPECT_EQ(r2.error().kind, DiscogsError::Kind::Network);
  // A truncated body is a network error but, unlike a missing answer, is not retried.
  EXPECT_EQ(cut.request_count(), 1u);
  // The cache key discogs/releases/123 is stored as discogs_releases_123.json; its absence shows a
  // failed read is never cached.
  EXPECT_FALSE(std::filesystem::exists(dir.file("discogs_releases_123.json")));
}

// A 50 ms timeout against a 2 s delay makes every attempt time out; a zero first_retry_delay keeps
// the retries from waiting.
TEST_F(DiscogsClientTest, TimeOutIsANetworkError) {
  auto o = options();
  o.timeout = 50ms;
  o.first_retry_delay = 0s;
  Answer slow = Answer::json(release_json);
  slow.delay = 2s;
  server.set_fallback(slow);
  DiscogsClient c(o);
  auto r = c.fetch(server.base_url() + "/slow");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, DiscogsError::Kind::Network);
  // Four requests show a timeout is retried like any network error.
  EXPECT_EQ(server.wait_for_requests(4, 10s), 4u);
}

// The limit applies to the body after decompression and allows exactly limit bytes.
TEST_F(DiscogsClientTest, BodyLimitIsExactAndCountsDecodedBytes) {
  constexpr std::uint64_t limit = 4096;
  auto o = options();
  o.response_size_limit = limit;
  DiscogsClient c(o);
  const std::string exact(limit, 'x');
  server.route("/exact", Answer::json(exact));
  server.route("/over", Answer::json(exact + "x"));
  // Gzip makes the transferred body smaller than the limit, but the 4097 decoded bytes still
  // exceed it.
  Answer zipped = Answer::json(exact + "x");
  zipped.gzip = true;
  server.route("/zipped", zipped);
  // A 404 whose body is twice the limit is still reported as not found, not as too large.
  server.route("/missing", Answer::json(exact + exact, 404));

  auto at = c.fetch(server.base_url() + "/exact");
  ASSERT_TRUE(at.has_value()) << at.error().message();
  EXPECT_EQ(*at, exact);
  for (const char* path : {"/over", "/zipped"}) {
    auto r = c.fetch(server.base_url() + path);
    ASSERT_FALSE(r.has_value()) << path;
    EXPECT_EQ(r.error(), DiscogsError::too_large(limit));
    EXPECT_EQ(r.error().message(), "Discogs response is too large (over 0 MB)");
  }
  auto missing = c.fetch(server.base_url() + "/missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), DiscogsError::not_found("/missing"));
  // Four requests for four fetches: neither size errors nor the 404 are retried.
  EXPECT_EQ(server.request_count(), 4u);
}

// The token is sent on requests to the API base but not after a redirect or to an image address
// built from localhost_url.
TEST_F(DiscogsClientTest, TokenGoesToTheApiBaseOnly) {
  // The redirect target uses localhost_url, not the base URL the client was configured with.
  server.route("/releases/1", Answer::redirect(server.localhost_url() + "/elsewhere"));
  server.route("/elsewhere", Answer::json(R"({"id":1})"));
  server.route("/img.png", Answer::json("\x89PNG\r\n\x1a\nrest"));
  auto c = make("secret");
  ASSERT_TRUE(c->release(1).has_value());
  ASSERT_TRUE(c->image(server.localhost_url() + "/img.png").has_value());

  auto log = server.requests();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].target, "/releases/1");
  EXPECT_EQ(log[0].header("Authorization"), "Discogs token=secret");
  EXPECT_EQ(log[1].target, "/elsewhere");
  EXPECT_EQ(log[1].header("Authorization"), std::nullopt);
  EXPECT_EQ(log[2].target, "/img.png");
  EXPECT_EQ(log[2].header("Authorization"), std::nullopt);

  server.route("/releases/3", Answer::json(R"({"id":3})"));
  // A client without a token sends no Authorization header even to the API base.
  ASSERT_TRUE(make(std::nullopt)->release(3).has_value());
  EXPECT_EQ(server.requests().back().header("Authorization"), std::nullopt);
}

// A token containing CR, LF, NUL or DEL is treated as no token, so it can neither add headers nor
// be sent at all.
TEST_F(DiscogsClientTest, TokenWithControlCharactersIsNotUsed) {
  server.route("/releases/1", Answer::json(R"({"id":1})"));
  // The NUL case is built with an explicit length so the string keeps all three bytes.
  for (const std::string& token :
       std::vector<std::string>{"abc\r\nX-Evil: 1", "a\nb", std::string("a\0b", 3), "a\x7f"}) {
    auto c = make(token);
    EXPECT_FALSE(c->has_token());
    // The rejected token also takes the tokenless 2400 ms pacing.
    EXPECT_EQ(c->pacing_interval(), 2400ms);
    ASSERT_TRUE(c->release(1).has_value());
    auto last = server.requests().back();
    EXPECT_EQ(last.header("Authorization"), std::nullopt);
    EXPECT_EQ(last.header("X-Evil"), std::nullopt);
    auto s = c->search(*search::SearchQuery::text("x"));
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().kind, DiscogsError::Kind::TokenRequired);
  }
}

// Search requires a token before the cache is consulted, so even a cached answer is refused
// without one.
TEST_F(DiscogsClientTest, SearchWithoutTokenMakesNoRequestEvenWhenCached) {
  // The exact query string a text search for abc produces; the cache key hashes it with fnv1a64
  // under discogs/search/.
  const std::string query = "type=release&format=Vinyl&q=abc&per_page=50&page=1";
  cache::DiskCache disk(dir.path(), std::chrono::hours(6));
  // The hand-written entry lets the tokened search succeed with no request at all.
  ASSERT_TRUE(disk.write("discogs/search/" + base::hex16(base::fnv1a64(query)), "json", search_json));
  // With a token the entry is used as it is.
  auto hits = make("tok")->search(*search::SearchQuery::text("abc"));
  ASSERT_TRUE(hits.has_value()) << hits.error().message();
  // One hit because the master result in search_json is dropped.
  EXPECT_EQ(hits->size(), 1u);

  auto r = make(std::nullopt)->search(*search::SearchQuery::text("abc"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), DiscogsError::token_required());
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_TRUE(clock.sleeps().empty());
}

// Text of the form artist - title, split at the first spaced dash and trimmed, becomes artist and
// release_title; anything else goes into q. Barcodes lose spaces and dashes, spaces encode as plus
// and an ampersand as %26.
TEST_F(DiscogsClientTest, SearchParameters) {
  server.set_fallback(Answer::json(search_json));
  // Every search fixes type=release and format=Vinyl and ends with per_page=50 and page=1.
  const std::string prefix = "/database/search?type=release&format=Vinyl&";
  // In x -  - y the split happens at the first spaced dash, leaving - y as the title after
  // trimming.
  const std::pair<std::optional<search::SearchQuery>, std::string> cases[] = {
      {search::SearchQuery::text("Alice - Songs"), "artist=Alice&release_title=Songs"},
      {search::SearchQuery::text("A - B - C"), "artist=A&release_title=B+-+C"},
      {search::SearchQuery::text("  Alice  -  Songs "), "artist=Alice&release_title=Songs"},
      {search::SearchQuery::text("Alice -Songs"), "q=Alice+-Songs"},
      {search::SearchQuery::text("x -  - y"), "artist=x&release_title=-+y"},
      {search::SearchQuery::text("just words & more"), "q=just+words+%26+more"},
      {search::SearchQuery::barcode("0 12-34"), "barcode=01234"},
      {search::SearchQuery::catno("SHVL 804"), "catno=SHVL+804"},
  };
  auto o = options();
  o.cache.reset();
  DiscogsClient c(o);
  for (const auto& [query, params] : cases) {
    ASSERT_TRUE(query.has_value()) << params;
    auto hits = c.search(*query);
    ASSERT_TRUE(hits.has_value()) << hits.error().message();
    ASSERT_EQ(hits->size(), 1u);
    EXPECT_EQ((*hits)[0].id, 7u);
    // The target is compared in full, so the parameter order is part of what is checked.
    EXPECT_EQ(server.requests().back().target, prefix + params + "&per_page=50&page=1");
    EXPECT_EQ(server.requests().back().header("Authorization"), "Discogs token=tok");
  }
}

// A repeated search is served from the disk cache, without a second request or a pacing sleep.
TEST_F(DiscogsClientTest, RepeatedSearchIsAnsweredFromTheCache) {
  server.set_fallback(Answer::json(search_json));
  auto query = *search::SearchQuery::text("Alice - Songs");
  auto c = make();
  auto first = c->search(query);
  auto second = c->search(query);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*first, *second);
  // Only the first search reached the server.
  EXPECT_EQ(server.request_count(), 1u);
  EXPECT_TRUE(clock.sleeps().empty());  // no pacing for a cached answer

  // The key does not depend on the base URL.
  CatalogueServer other;
  auto o = options();
  o.base_url = other.base_url();
  ASSERT_TRUE(DiscogsClient(o).search(query).has_value());
  // A client on a different base URL finds the same cache entry, so the key comes from the query
  // alone.
  EXPECT_EQ(other.request_count(), 0u);

  // Without a cache every search asks.
  o = options();
  o.cache.reset();
  DiscogsClient uncached(o);
  ASSERT_TRUE(uncached.search(query).has_value());
  ASSERT_TRUE(uncached.search(query).has_value());
  // Three requests in all: the first cached search, none from the other base, and both uncached
  // searches.
  EXPECT_EQ(server.request_count(), 3u);
}

// An answer goes into the cache only once it has been read as the record asked for.
TEST_F(DiscogsClientTest, UnreadableAnswersAreNotCached) {
  // An HTML page with status 200 must fail as a JSON parse error and stay out of the cache.
  const std::string html = "<!DOCTYPE html><html><body>Maintenance</body></html>";
  server.route("/releases/5", Answer::text(200, html));
  // A Latin-1 byte after caf makes the body invalid UTF-8; the expected message names that byte's
  // index.
  const std::string latin1 = std::string(R"({"id":6,"title":"caf)") + "\xE9\"}";
  server.route("/releases/6", Answer::json(latin1));
  auto c = make();
  for (int i = 0; i < 2; ++i) {
    auto r = c->release(5);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, DiscogsError::Kind::Parse);
    EXPECT_THAT(r.error().message(), StartsWith("unexpected response from Discogs: "));
    EXPECT_THAT(r.error().message(), HasSubstr(" at line 1 column "));
  }
  // Invalid UTF-8 is reported as a network error, not a parse error.
  auto bad = c->release(6);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(),
            "network error talking to Discogs: response isn't UTF-8: "
            "invalid utf-8 sequence of 1 bytes from index " + std::to_string(latin1.find('\xE9')));
  // Release 5 was fetched twice, proving the failed parse left nothing in the cache.
  EXPECT_EQ(targets(), (std::vector<std::string>{"/releases/5", "/releases/5", "/releases/6"}));
  EXPECT_FALSE(std::filesystem::exists(dir.file("discogs_releases_5.json")));
  EXPECT_FALSE(std::filesystem::exists(dir.file("discogs_releases_6.json")));

  // A result without id fails to read as a search hit, so the whole search fails.
  server.route("/database/search?type=release&format=Vinyl&q=x&per_page=50&page=1",
               Answer::json(R"({"results":[{"type":"release"}]})"));
  auto s = c->search(*search::SearchQuery::text("x"));
  ASSERT_FALSE(s.has_value());
  EXPECT_THAT(s.error().message(), HasSubstr("missing field `id`"));
  // No file at all was written by any failed read.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// A cached release is reused, but an entry that is not valid JSON for a release is fetched again.
TEST_F(DiscogsClientTest, ReleaseIsCachedAndBadEntriesAreFetchedAgain) {
  server.route("/releases/9", Answer::json(R"({"id":9,"title":"Nine"})"));
  cache::DiskCache disk(dir.path(), std::chrono::hours(6));
  auto c = make();
  ASSERT_TRUE(c->release(9).has_value());
  EXPECT_EQ(testing_support::read_all(dir.file("discogs_releases_9.json")), R"({"id":9,"title":"Nine"})");
  ASSERT_TRUE(c->release(9).has_value());
  EXPECT_EQ(server.request_count(), 1u);

  // HTML, invalid UTF-8 and truncated JSON each make the entry unreadable and force a fetch.
  for (const std::string& entry : std::vector<std::string>{"<html>", "\xFF\xFE{}", R"({"id":9,"title":)"}) {
    ASSERT_TRUE(disk.write("discogs/releases/9", "json", entry));
    auto r = c->release(9);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->title, "Nine");
  }
  // One first fetch plus one for each of the three bad entries.
  EXPECT_EQ(server.request_count(), 4u);
}

// get_text returns a cached entry only if it is valid UTF-8, and marks whether the text came from
// the cache.
TEST_F(DiscogsClientTest, GetTextPrefersAFreshUtf8Entry) {
  cache::DiskCache disk(dir.path(), std::chrono::hours(6));
  server.set_fallback(Answer::json("fetched"));
  auto c = make();
  ASSERT_TRUE(disk.write("k", "json", "cached"));
  auto hit = c->get_text("k", server.base_url() + "/x");
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(hit->text, "cached");
  EXPECT_TRUE(hit->from_cache);

  // A lone lead byte makes the cached entry invalid UTF-8, so the text is fetched instead.
  ASSERT_TRUE(disk.write("k", "json", "\xC3"));
  auto miss = c->get_text("k", server.base_url() + "/x");
  ASSERT_TRUE(miss.has_value());
  EXPECT_EQ(miss->text, "fetched");
  EXPECT_FALSE(miss->from_cache);
  EXPECT_EQ(testing_support::read_all(dir.file("k.json")), "\xC3");  // get_text never writes

  // The body ends in the middle of a three-byte character starting at index 2.
  server.set_fallback(Answer::json("ab\xE2\x82"));
  auto cut = c->get_text("other", server.base_url() + "/y");
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().message(),
            "network error talking to Discogs: response isn't UTF-8: "
            "incomplete utf-8 byte sequence from index 2");
}

// An image that starts with a PNG signature is cached under discogs/images/ plus the hashed URL
// with extension bin and served from there the second time.
TEST_F(DiscogsClientTest, Images) {
  const std::string png = "\x89PNG\r\n\x1a\n-image-";
  server.route("/cover.png", Answer::json(png));
  server.route("/page", Answer::text(200, "<html>not an image</html>"));
  auto c = make();
  for (int i = 0; i < 2; ++i) {
    auto r = c->image(server.base_url() + "/cover.png");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, png);
  }
  // The image key hashes the full URL, unlike the search key.
  const std::string key = "discogs/images/" + base::hex16(base::fnv1a64(server.base_url() + "/cover.png"));
  EXPECT_TRUE(std::filesystem::exists(cache::DiskCache(dir.path(), 6h).path_for(key, "bin")));
  // The caller judges the bytes; they are not kept in the cache.
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(c->image(server.base_url() + "/page").has_value());
  // The cover was fetched once and the non-image page twice, since it was never cached.
  EXPECT_EQ(targets(), (std::vector<std::string>{"/cover.png", "/page", "/page"}));

  // Addresses from catalogue data are fetched only over http and https, and take no turn.
  const auto before = clock.sleeps().size();
  // Other schemes and an empty address fail as network errors before any request or pacing.
  for (const char* url : {"file:///etc/passwd", "ftp://127.0.0.1/x", "data:,x", ""}) {
    auto r = c->image(url);
    ASSERT_FALSE(r.has_value()) << url;
    EXPECT_EQ(r.error().kind, DiscogsError::Kind::Network);
  }
  EXPECT_EQ(clock.sleeps().size(), before);
  // A redirect from an http address to a file address is refused as well.
  server.route("/to-file", Answer::redirect("file:///etc/passwd"));
  auto redirected = c->image(server.base_url() + "/to-file");
  ASSERT_FALSE(redirected.has_value());
  EXPECT_EQ(redirected.error().kind, DiscogsError::Kind::Network);
  // cover.png, page twice and to-file; the refused schemes and the redirect target made no
  // request.
  EXPECT_EQ(server.request_count(), 4u);
}

// A cover entry that is not a JPEG or PNG (written by an older build, cut short, replaced) is a
// miss like a release entry that is not JSON: the image is fetched again and replaces it,
// instead of every export saying "No cover art" until the entry expires.
TEST_F(DiscogsClientTest, ACachedCoverThatIsNotAnImageIsFetchedAgain) {
  // Each bad entry is written under the key the client will look up for this URL.
  const std::string png = "\x89PNG\r\n\x1a\n-image-";
  server.route("/cover.png", Answer::json(png));
  const std::string url = server.base_url() + "/cover.png";
  const std::string key = "discogs/images/" + base::hex16(base::fnv1a64(url));
  cache::DiskCache disk(dir.path(), 6h);
  auto c = make();
  // An HTML page, an empty entry, a PNG signature cut short, a GIF, and bytes close to a JPEG
  // start without matching it; each is refetched.
  const std::string entries[] = {"<html>Maintenance</html>", "", "\x89PNG\r\n", "GIF89a\x01\x00",
                                 std::string("\0\xD8\xFF", 3)};
  // Counts expected requests: each bad entry adds one.
  std::size_t asked = 0;
  for (const auto& entry : entries) {
    ASSERT_TRUE(disk.write(key, "bin", entry));
    auto r = c->image(url);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(*r, png);
    EXPECT_EQ(server.request_count(), ++asked);
    EXPECT_EQ(testing_support::read_all(disk.path_for(key, "bin")), png);
  }
  // An image entry is used as it is.
  const std::string jpeg = "\xFF\xD8\xFF\xE0-jpeg-";
  // A JPEG-like entry passes the check and is returned without a request.
  ASSERT_TRUE(disk.write(key, "bin", jpeg));
  EXPECT_EQ(c->image(url).value(), jpeg);
  EXPECT_EQ(server.request_count(), asked);
}

// Concurrent callers are let through one interval apart; the pacing lock is not held while a
// request runs.
TEST_F(DiscogsClientTest, PacingAcrossThreads) {
  // With a token the pacing interval is one second.
  server.set_fallback(Answer::json("ok"));
  auto c = make("tok");
  std::vector<std::thread> threads;
  // Four threads fetching at once need three one-second pacing sleeps between them.
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] { EXPECT_TRUE(c->fetch(server.base_url() + "/x").has_value()); });
  }
  for (auto& t : threads) t.join();
  // The first request goes out unpaced and each of the other three waits one interval.
  EXPECT_THAT(clock.sleeps(), ElementsAre(1s, 1s, 1s));

  // The slow answer holds a request open for 300 ms while another fetch is made.
  Answer slow = Answer::json("slow");
  slow.delay = 300ms;
  server.route("/slow", slow);
  std::atomic<bool> slow_done{false};
  std::thread a([&] {
    EXPECT_TRUE(c->fetch(server.base_url() + "/slow").has_value());
    slow_done = true;
  });
  while (server.request_count() < 5) std::this_thread::sleep_for(1ms);
  // This fetch finishes while the slow one is still waiting for its answer, so the pacing lock is
  // not held during a request.
  EXPECT_TRUE(c->fetch(server.base_url() + "/fast").has_value());
  EXPECT_FALSE(slow_done.load());
  a.join();
}

}  // namespace
}  // namespace core::discogs::client
