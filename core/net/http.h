// A small blocking HTTP GET client on libcurl for the catalogue and cover downloads, and the pacing
// state that keeps one client's requests a fixed interval apart.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/clock.h"
#include "core/base/result.h"

namespace core::http {

inline constexpr std::uint64_t default_body_limit = 52428800;  // 50 MiB

struct Header {
  std::string name;
  std::string value;
  bool operator==(const Header&) const = default;
};

// A header that is sent only to addresses beginning with `prefix` (such as an API base followed
// by "/"): on the first request when it matches, and on each redirect only when the new address
// matches too. Credentials go this way so that a redirect never carries them to another host.
struct ScopedHeader {
  std::string prefix;
  Header header;
};

struct Request {
  std::string url;
  std::vector<Header> headers;
  std::vector<ScopedHeader> scoped_headers;
};

struct Response {
  std::uint16_t status = 0;
  // Headers of the final answer (after redirects), in the order received.
  std::vector<Header> headers;
  // The decoded body (after gzip/deflate), at most the client's body limit.
  std::string body;
  // The decoded body was longer than the limit; reading stopped there.
  bool over_limit = false;
  // The answer's head arrived but its body could not be read to the end (cut off, bad encoding).
  std::optional<std::string> body_error;

  // The first header of that name, compared without ASCII case.
  std::optional<std::string_view> header(std::string_view name) const;
};

struct HttpError {
  enum class Kind : std::uint8_t {
    // No answer came: connection, name look-up, TLS, time-out, too many redirects.
    NoAnswer,
    // The request was never sent: an address that is not http or https, or a header that
    // holds control characters.
    Refused,
    // The cancel flag of the calling thread (CancelScope) was set before or during the request.
    Cancelled,
  };
  Kind kind = Kind::NoAnswer;
  std::string text;
  std::string message() const { return text; }
};

struct HttpOptions {
  std::string user_agent;
  // For each whole request, redirects included.
  std::chrono::milliseconds timeout{30000};
  // Decoded body bytes kept; one more marks the answer `over_limit`.
  std::uint64_t body_limit = default_body_limit;
  int max_redirects = 5;
};

// Whether `url` begins with "http://" or "https://" (scheme compared without ASCII case).
bool is_http_url(std::string_view url);

// While a scope lives, the requests and waits of its thread end early once `flag` is set: a
// request in flight is dropped within about 0.1 s and answered Cancelled. This lets a command's
// cancel flag reach the catalogue requests its worker makes, however deep in the call chain.
// Scopes nest (the innermost holds); a null flag turns cancelling off inside the scope.
class CancelScope {
 public:
  explicit CancelScope(const std::atomic<bool>* flag);
  ~CancelScope();
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;

 private:
  const std::atomic<bool>* previous_;
};
// Whether the calling thread's cancel flag is set (false without a scope).
bool cancel_requested();
// Sleeps `d` on `clock` in slices of at most 50 ms, ending early once cancel_requested();
// false when it ended that way.
bool sleep_unless_cancelled(base::Clock& clock, std::chrono::nanoseconds d);

// Blocking GET over libcurl: TLS, gzip and deflate, http and https only (redirects included),
// redirects followed up to `max_redirects`. One libcurl handle per request, so a client may be
// used from several threads at once.
class HttpClient {
 public:
  explicit HttpClient(HttpOptions options);

  // Fails with Refused before anything is sent, NoAnswer when no answer head arrived, or
  // Cancelled (see CancelScope). Every status code is an answer, not an error.
  Result<Response, HttpError> get(const Request& request) const;

  const HttpOptions& options() const { return options_; }

 private:
  HttpOptions options_;
};

// The pacing state of one client: the instant the last request was let through and the least
// time between the starts of two requests. Not locked: the owner keeps it behind its own lock.
class RateLimiter {
 public:
  explicit RateLimiter(std::chrono::nanoseconds interval) : interval_(interval) {}

  // Sleeps out the rest of the interval since the last request (if any), then records the
  // current instant as the last request. A wait cut short by the thread's cancel flag records
  // nothing and answers false.
  bool wait(base::Clock& clock);

  std::chrono::nanoseconds interval() const { return interval_; }
  std::optional<std::chrono::steady_clock::time_point> last() const { return last_; }

 private:
  std::chrono::nanoseconds interval_;
  std::optional<std::chrono::steady_clock::time_point> last_;
};

}  // namespace core::http
