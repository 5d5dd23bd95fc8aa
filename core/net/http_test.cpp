/*
 * Exercises HttpClient against a local CatalogueServer and RateLimiter against a FakeClock. The
 * server queues or routes canned answers and logs each request it receives; the clock records
 * sleeps instead of sleeping. Tests check what reaches the server as well as what get() returns,
 * so a refusal is proven by a request count of zero. Each test makes its own server, and client()
 * builds a fresh HttpClient with a chosen body limit and timeout.
 */
#include "core/net/http.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/catalogue_server.h"
#include "testing/fake_clock.h"

namespace core::http {
namespace {

using namespace std::chrono_literals;
using testing_support::Answer;
using testing_support::CatalogueServer;

// A fixed user agent lets tests check the User-Agent header the server receives.
HttpClient client(std::uint64_t limit = default_body_limit,
                  std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  HttpOptions o;
  o.user_agent = "Tester/1.0 +https://example.invalid";
  o.body_limit = limit;
  o.timeout = timeout;
  return HttpClient(o);
}

TEST(HttpClient, GetsStatusHeadersAndBody) {
  CatalogueServer server;
  // 203 shows a non-200 success status passes through unchanged; the padded X-Extra value checks
  // that blanks around values are trimmed.
  Answer a = Answer::json(R"({"id":1})", 203);
  a.headers.push_back({"X-Extra", "  spaced  "});
  server.push(a);
  auto r = client().get({server.base_url() + "/releases/1?x=1", {{"Accept", "application/json"}}, {}});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->status, 203);
  EXPECT_EQ(r->body, R"({"id":1})");
  EXPECT_FALSE(r->over_limit);
  EXPECT_FALSE(r->body_error.has_value());
  // Lower-case names still find the headers, since lookup ignores ASCII case.
  EXPECT_EQ(r->header("content-type"), "application/json");
  EXPECT_EQ(r->header("x-extra"), "spaced");
  EXPECT_EQ(r->header("missing"), std::nullopt);

  auto log = server.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].method, "GET");
  EXPECT_EQ(log[0].target, "/releases/1?x=1");
  EXPECT_EQ(log[0].header("User-Agent"), "Tester/1.0 +https://example.invalid");
  EXPECT_EQ(log[0].header("Accept"), "application/json");
  // The encodings offered come from the empty CURLOPT_ACCEPT_ENCODING setting.
  EXPECT_THAT(log[0].header("Accept-Encoding").value_or(""), testing::HasSubstr("gzip"));
}

TEST(HttpClient, AnAddressTooLongForLibcurlIsRefused) {
  CatalogueServer server;
  // 9,000,000 bytes exceed libcurl's 8 MB input limit, so setting the URL fails and nothing is
  // sent.
  auto r = client().get({server.base_url() + "/?q=" + std::string(9'000'000, 'a'), {}, {}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, HttpError::Kind::Refused);
  EXPECT_EQ(r.error().message(), "the address is too long to request");
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(HttpClient, ErrorStatusesAreAnswers) {
  CatalogueServer server;
  // A 503 comes back as an answer with its body, not as an HttpError.
  server.push(Answer::text(503, "busy"));
  auto r = client().get({server.base_url() + "/x", {}, {}});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->body, "busy");
}

// The limit counts decoded bytes: a tiny gzip stream cannot expand past it, and a compressed
// stream longer than the limit is fine when what it decodes to is not.
TEST(HttpClient, BodyLimitCountsDecodedBytes) {
  constexpr std::uint64_t limit = 100000;
  CatalogueServer server;
  const std::string exact(limit, 'a');
  // Confirms the premise: the compressed form is far below the limit, so only counting decoded
  // bytes can catch the overflow.
  ASSERT_LT(testing_support::gzip(exact).size(), 2000u);

  // at_limit decodes to exactly 100000 bytes, over to 100001 bytes, and plain_over is 100001 bytes
  // sent without gzip.
  Answer at_limit = Answer::json(exact);
  at_limit.gzip = true;
  Answer over = Answer::json(exact + "a");
  over.gzip = true;
  Answer plain_over = Answer::json(exact + "b");
  server.push(at_limit);
  server.push(over);
  server.push(plain_over);

  auto c = client(limit);
  auto r1 = c.get({server.base_url() + "/a", {}, {}});
  ASSERT_TRUE(r1.has_value()) << r1.error().message();
  EXPECT_FALSE(r1->over_limit);
  EXPECT_EQ(r1->body, exact);

  auto r2 = c.get({server.base_url() + "/b", {}, {}});
  ASSERT_TRUE(r2.has_value()) << r2.error().message();
  EXPECT_TRUE(r2->over_limit);
  // Exactly limit bytes are kept, and the stop caused by the limit is not a body_error.
  EXPECT_EQ(r2->body.size(), limit);
  EXPECT_FALSE(r2->body_error.has_value());

  auto r3 = c.get({server.base_url() + "/c", {}, {}});
  ASSERT_TRUE(r3.has_value());
  EXPECT_TRUE(r3->over_limit);
}

TEST(HttpClient, GzipOfMixedTextDecodes) {
  CatalogueServer server;
  std::string body = R"({"title":"Ünïcode    and runs ....................", "n": [1,2,3]})";
  // Appends every byte value from 0 to 255 and 44 more, NUL included, so decoding must keep binary
  // bytes intact.
  for (int i = 0; i < 300; ++i) body += static_cast<char>(i % 256);
  Answer a = Answer::json(body);
  a.gzip = true;
  server.push(a);
  auto r = client().get({server.base_url() + "/g", {}, {}});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body, body);
}

TEST(HttpClient, CutOffBodyIsABodyError) {
  CatalogueServer server;
  Answer a = Answer::json(R"({"id":1,"tit)");
  a.missing_bytes = 20;
  server.push(a);
  // The head arrives but the body cannot be read to the end, so the result is still an answer with
  // status 200 and a non-empty body_error.
  auto r = client().get({server.base_url() + "/cut", {}, {}});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
  ASSERT_TRUE(r->body_error.has_value());
  EXPECT_FALSE(r->body_error->empty());
}

TEST(HttpClient, NoAnswerCases) {
  CatalogueServer server;
  Answer closed;
  closed.close_without_answer = true;
  server.push(closed);
  Answer slow = Answer::json("{}");
  slow.delay = 3s;
  server.push(slow);

  // The connection closes before any head arrives, so get() has no answer to return.
  auto r1 = client().get({server.base_url() + "/closed", {}, {}});
  ASSERT_FALSE(r1.has_value());
  EXPECT_EQ(r1.error().kind, HttpError::Kind::NoAnswer);
  EXPECT_FALSE(r1.error().message().empty());

  // A 200 ms deadline ends the transfer long before the 3 s delay.
  auto r2 = client(default_body_limit, 200ms).get({server.base_url() + "/slow", {}, {}});
  ASSERT_FALSE(r2.has_value());
  EXPECT_EQ(r2.error().kind, HttpError::Kind::NoAnswer);

  // A port where nothing listens.
  std::string dead;
  {
    // The server is destroyed at the end of the block, so its port has no listener when r3 is
    // sent.
    CatalogueServer gone;
    dead = gone.base_url();
  }
  auto r3 = client().get({dead + "/x", {}, {}});
  ASSERT_FALSE(r3.has_value());
  EXPECT_EQ(r3.error().kind, HttpError::Kind::NoAnswer);
}

TEST(HttpClient, OnlyHttpAndHttpsAreFetched) {
  CatalogueServer server;
  // Other schemes, a relative path and an empty url all fail the scheme check before any
  // connection.
  for (const char* url : {"file:///etc/passwd", "ftp://127.0.0.1/x", "gopher://127.0.0.1/",
                          "/relative/path", "", "dict://127.0.0.1:1/"}) {
    auto r = client().get({url, {}, {}});
    ASSERT_FALSE(r.has_value()) << url;
    EXPECT_EQ(r.error().kind, HttpError::Kind::Refused) << url;
  }
  // Each redirect reaches the server once, and its target is refused on the next hop, so the count
  // is 2.
  server.push(Answer::redirect("file:///etc/passwd"));
  server.push(Answer::redirect("ftp://127.0.0.1:1/x", 301));
  for (int i = 0; i < 2; ++i) {
    auto r = client().get({server.base_url() + "/redirect", {}, {}});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, HttpError::Kind::Refused);
  }
  EXPECT_EQ(server.request_count(), 2u);
  EXPECT_TRUE(is_http_url("HTTPS://x"));
  EXPECT_FALSE(is_http_url("httpx://x"));
}

TEST(HttpClient, HeadersWithControlCharactersAreNeverSent) {
  CatalogueServer server;
  // CRLF injection, an embedded NUL, a tab and DEL are each control bytes. The error text must not
  // echo the value.
  for (const std::string& value : std::vector<std::string>{"abc\r\nX-Evil: 1", std::string("a\0b", 3),
                                                           "tab\there", "del\x7f"}) {
    // The value is in a scoped header whose prefix matches, and all headers are checked before
    // sending.
    Request req{server.base_url() + "/x", {}, {{server.base_url() + "/", {"Authorization", value}}}};
    auto r = client().get(req);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, HttpError::Kind::Refused);
    EXPECT_EQ(r.error().message().find(value), std::string::npos);
  }
  auto bad_name = client().get({server.base_url() + "/x", {{"Bad Name", "v"}}, {}});
  ASSERT_FALSE(bad_name.has_value());
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(HttpClient, RedirectsKeepScopedHeadersOnTheirHostOnly) {
  CatalogueServer server;
  const std::string base = server.base_url();
  // The chain is a relative redirect on the same host, then a redirect to localhost_url on the
  // same port, then a redirect back to base.
  server.route("/start", Answer::redirect("/same-host"));
  server.route("/same-host", Answer::redirect(server.localhost_url() + "/other-host", 307));
  server.route("/other-host", Answer::redirect(base + "/back", 308));
  server.route("/back", Answer::json("done"));

  // Authorization is scoped to base + "/"; X-Always goes to every hop.
  Request req{base + "/start", {{"X-Always", "1"}}, {{base + "/", {"Authorization", "Discogs token=t"}}}};
  auto r = client().get(req);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "done");

  auto log = server.requests();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0].target, "/start");
  EXPECT_EQ(log[0].header("Authorization"), "Discogs token=t");
  EXPECT_EQ(log[1].target, "/same-host");
  EXPECT_EQ(log[1].header("Authorization"), "Discogs token=t");
  EXPECT_EQ(log[2].target, "/other-host");
  EXPECT_EQ(log[2].header("Host"), "localhost:" + std::to_string(server.port()));
  // The localhost hop does not match the prefix, so no Authorization is sent; it returns on the
  // next hop back to base.
  EXPECT_EQ(log[2].header("Authorization"), std::nullopt);
  EXPECT_EQ(log[3].header("Authorization"), "Discogs token=t");
  for (const auto& l : log) EXPECT_EQ(l.header("X-Always"), "1");
}

TEST(HttpClient, FollowsAtMostFiveRedirects) {
  CatalogueServer server;
  // r0 to r4 each redirect to the next, so reaching r5 takes exactly five redirects, the default
  // maximum.
  for (int i = 0; i < 5; ++i) {
    server.route("/r" + std::to_string(i), Answer::redirect("/r" + std::to_string(i + 1)));
  }
  server.route("/r5", Answer::json("end"));
  auto five = client().get({server.base_url() + "/r0", {}, {}});
  ASSERT_TRUE(five.has_value()) << five.error().message();
  EXPECT_EQ(five->body, "end");

  // Rerouting r5 to redirect as well makes a sixth redirect, which fails.
  server.route("/r5", Answer::redirect("/r6"));
  auto six = client().get({server.base_url() + "/r0", {}, {}});
  ASSERT_FALSE(six.has_value());
  EXPECT_EQ(six.error().kind, HttpError::Kind::NoAnswer);
  EXPECT_EQ(six.error().message(), "too many redirects (more than 5)");
}

TEST(HttpClient, RedirectWithoutLocationIsTheAnswer) {
  CatalogueServer server;
  // A 302 without a Location header is returned as it is.
  server.push(Answer::text(302, "nowhere"));
  auto r = client().get({server.base_url() + "/x", {}, {}});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 302);
}

TEST(RateLimiter, SleepsOutTheRestOfTheInterval) {
  testing_support::FakeClock clock;
  RateLimiter limiter(1s);
  EXPECT_EQ(limiter.last(), std::nullopt);
  limiter.wait(clock);  // the first request goes at once
  EXPECT_TRUE(clock.sleeps().empty());
  const auto first = clock.now();
  EXPECT_EQ(limiter.last(), first);

  // 300 ms after the first request, the limiter sleeps the remaining 700 ms. The fake sleep
  // advances now, so last becomes first + 1 s.
  clock.advance(300ms);
  limiter.wait(clock);
  EXPECT_THAT(clock.sleeps(), testing::ElementsAre(700ms));
  EXPECT_EQ(limiter.last(), first + 1s);

  clock.advance(1s);  // exactly one interval later: no sleep
  limiter.wait(clock);
  clock.advance(5s);
  limiter.wait(clock);
  // Across all four waits, only the 700 ms sleep was recorded.
  EXPECT_EQ(clock.sleeps().size(), 1u);
}

}  // namespace
}  // namespace core::http
