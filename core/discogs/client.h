// The only place that talks to the Discogs API: releases by ID, vinyl searches and image
// downloads, paced, retried, size-limited and answered from the disk cache while fresh.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/clock.h"
#include "core/base/result.h"
#include "core/discogs/endpoints.h"
#include "core/discogs/search.h"
#include "core/net/cache.h"
#include "core/net/http.h"
#include "core/release/release.h"

namespace core::discogs::client {

// The failure of any catalogue operation. `message()` is the sentence the user sees; the
// desktop shell rewrites the command hints of Unauthorized and TokenRequired by exact substring.
struct DiscogsError {
  enum class Kind : std::uint8_t {
    Unauthorized,
    TokenRequired,
    NotFound,     // text: the path asked for
    RateLimited,  // after 3 retries
    Status,       // status, text: the body's first 200 characters
    TooLarge,     // limit: the size limit in bytes
    Network,      // text: what failed
    Parse,        // text: the JSON reading error
    Cancelled,    // the caller's cancel flag (http::CancelScope), or identification's own
  };
  Kind kind = Kind::Network;
  std::string text;
  std::uint16_t status = 0;
  std::uint64_t limit = 0;

  static DiscogsError unauthorized() { return {Kind::Unauthorized, {}, 0, 0}; }
  static DiscogsError token_required() { return {Kind::TokenRequired, {}, 0, 0}; }
  static DiscogsError not_found(std::string path) { return {Kind::NotFound, std::move(path), 0, 0}; }
  static DiscogsError rate_limited() { return {Kind::RateLimited, {}, 0, 0}; }
  static DiscogsError status_error(std::uint16_t code, std::string body) {
    return {Kind::Status, std::move(body), code, 0};
  }
  static DiscogsError too_large(std::uint64_t limit) { return {Kind::TooLarge, {}, 0, limit}; }
  static DiscogsError network(std::string text) { return {Kind::Network, std::move(text), 0, 0}; }
  static DiscogsError parse(std::string text) { return {Kind::Parse, std::move(text), 0, 0}; }
  static DiscogsError cancelled() { return {Kind::Cancelled, {}, 0, 0}; }

  std::string message() const;
  bool operator==(const DiscogsError&) const = default;
};

// What a client is built from. The defaults are the application's: the public API, 2 s before
// the first retry, at most 60 s for any wait, pacing chosen from the token, 50 MiB per answer.
struct ClientOptions {
  std::string base_url = std::string(endpoints::api_base);
  std::optional<std::string> token;
  std::optional<cache::DiskCache> cache;
  std::chrono::nanoseconds first_retry_delay = std::chrono::seconds(2);
  std::chrono::nanoseconds longest_wait = std::chrono::seconds(60);
  // Least time between the starts of two requests; absent: 1.0 s with a token, 2.4 s without.
  std::optional<std::chrono::nanoseconds> pacing_interval;
  std::uint64_t response_size_limit = http::default_body_limit;
  // For each whole request, redirects included.
  std::chrono::milliseconds timeout = std::chrono::seconds(30);
  // Pacing and retry waits sleep on this clock; null means the machine's clock.
  base::Clock* clock = nullptr;
};

// Safe to share between threads: every operation blocks its caller until it has an answer, and
// the pacing lock lets concurrent callers through one interval apart.
class DiscogsClient {
 public:
  // Never fails and makes no request. A token holding control characters is not used (it could
  // not go into a header), so the client behaves as without one.
  explicit DiscogsClient(ClientOptions options);
  DiscogsClient(const DiscogsClient&) = delete;
  DiscogsClient& operator=(const DiscogsClient&) = delete;

  // GET {base}/releases/{id}, cached under "discogs/releases/{id}".
  Result<release::Release, DiscogsError> release(std::uint64_t id) const;
  // GET {base}/database/search for vinyl releases; needs a token (TokenRequired otherwise,
  // before any cache lookup or request). At most 50 hits, in the catalogue's order.
  Result<std::vector<search::SearchHit>, DiscogsError> search(const search::SearchQuery& query) const;
  // The bytes at `url` (http or https only), cached under "discogs/images/{fnv1a64 hex}".
  Result<std::string, DiscogsError> image(std::string_view url) const;

  // A text answer: a fresh UTF-8 cache entry under `cache_key` ("json"), else fetched from `url`
  // and checked to be UTF-8. A fetched text is not written to the cache here: `release` and
  // `search` store it once it has been read as the record they asked for, so a cut-off or
  // foreign answer (an HTML page with status 200) is never served from the cache; they also pass
  // over a cached entry that does not read as their record and fetch it again.
  struct TextAnswer {
    std::string text;
    bool from_cache = false;
  };
  Result<TextAnswer, DiscogsError> get_text(std::string_view cache_key, std::string_view url) const;
  // One paced GET with retries; the body bytes or the last error. Under an http::CancelScope
  // whose flag is set, every wait and the request in flight end with Cancelled.
  Result<std::string, DiscogsError> fetch(std::string_view url) const;

  const std::string& base() const { return base_; }
  bool has_token() const { return token_.has_value(); }
  std::chrono::nanoseconds pacing_interval() const { return pacing_.interval(); }

 private:
  struct Attempt {
    Result<std::string, DiscogsError> result;
    bool retry = false;
    std::optional<std::chrono::nanoseconds> retry_after;
  };
  Attempt attempt(std::string_view url) const;
  std::optional<std::string> cached_text(std::string_view cache_key) const;
  Result<std::string, DiscogsError> fetch_text(std::string_view url) const;
  void store(std::string_view cache_key, std::string_view ext, std::string_view bytes) const;
  base::Clock& clock() const { return *clock_; }

  std::string base_;
  std::optional<std::string> token_;
  std::optional<cache::DiskCache> cache_;
  std::chrono::nanoseconds first_retry_delay_;
  std::chrono::nanoseconds longest_wait_;
  std::uint64_t size_limit_;
  http::HttpClient agent_;
  base::Clock* clock_;
  mutable std::mutex pacing_mu_;
  mutable http::RateLimiter pacing_;
};

}  // namespace core::discogs::client
