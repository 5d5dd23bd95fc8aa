#include "core/discogs/client.h"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/base/decimal.h"
#include "core/base/hash.h"
#include "core/base/text.h"
#include "core/discogs/model.h"
#include "core/export/cover.h"
#include "core/net/query.h"

namespace core::discogs::client {
namespace {

using std::chrono::nanoseconds;

constexpr std::string_view set_token_command = "`platterhand config set discogs-token <token>`";
constexpr int max_retries = 3;
constexpr std::size_t status_body_chars = 200;

bool has_control(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7f;
  });
}

// Where the first invalid UTF-8 sequence starts and how long it is; nothing when the text is
// valid. A sequence cut off by the end of the text has no length.
struct Utf8Fault {
  std::size_t index;
  std::optional<std::size_t> length;
};

std::optional<Utf8Fault> find_utf8_fault(std::string_view s) {
  const std::size_t n = s.size();
  std::size_t i = 0;
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  auto cont = [](unsigned char b) { return (b & 0xC0) == 0x80; };
  while (i < n) {
    const unsigned char b = byte(i);
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t width = 0;
    if (b >= 0xC2 && b <= 0xDF) {
      width = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      width = 3;
    } else if (b >= 0xF0 && b <= 0xF4) {
      width = 4;
    } else {
      return Utf8Fault{i, 1};
    }
    if (i + 1 >= n) return Utf8Fault{i, std::nullopt};
    const unsigned char b1 = byte(i + 1);
    bool second_ok = cont(b1);
    if (width == 3) {
      second_ok = (b == 0xE0) ? (b1 >= 0xA0 && b1 <= 0xBF)
                  : (b == 0xED) ? (b1 >= 0x80 && b1 <= 0x9F)
                                : cont(b1);
    } else if (width == 4) {
      second_ok = (b == 0xF0) ? (b1 >= 0x90 && b1 <= 0xBF)
                  : (b == 0xF4) ? (b1 >= 0x80 && b1 <= 0x8F)
                                : cont(b1);
    }
    if (!second_ok) return Utf8Fault{i, 1};
    for (std::size_t k = 2; k < width; ++k) {
      if (i + k >= n) return Utf8Fault{i, std::nullopt};
      if (!cont(byte(i + k))) return Utf8Fault{i, k};
    }
    i += width;
  }
  return std::nullopt;
}

std::string utf8_fault_text(const Utf8Fault& f) {
  if (f.length) {
    return "invalid utf-8 sequence of " + std::to_string(*f.length) + " bytes from index " +
           std::to_string(f.index);
  }
  return "incomplete utf-8 byte sequence from index " + std::to_string(f.index);
}

// The first `limit` characters (Unicode scalar values) of a body read as text.
// A body that is not text at all shows as nothing rather than as replacement characters.
std::string first_chars(std::string_view bytes, std::size_t limit) {
  if (!base::is_valid_utf8(bytes)) return {};
  std::string out;
  std::size_t count = 0;
  base::for_each_char(bytes, [&](char32_t, std::string_view piece) {
    if (count < limit) out += piece;
    ++count;
  });
  return out;
}

// "Retry-After" as whole seconds: ASCII digits with at most one leading "+", at most 64 bits.
// Dates, fractions and empty values give nothing.
std::optional<nanoseconds> retry_after_wait(std::string_view value) {
  const auto parsed = base::parse_unsigned<std::uint64_t>(base::trim(value));
  if (!parsed) return std::nullopt;
  const std::uint64_t secs = *parsed;
  constexpr auto max_secs = static_cast<std::uint64_t>(nanoseconds::max().count() / 1000000000);
  if (secs > max_secs) return nanoseconds::max();
  return std::chrono::seconds(static_cast<std::int64_t>(secs));
}

// What an error answer says: the "message" of a JSON object such as {"message": "Internal
// server error"}, else the body as it came.
std::string status_text(std::string_view body) {
  auto json = nlohmann::json::parse(body, nullptr, false);
  if (json.is_object()) {
    auto it = json.find("message");
    if (it != json.end() && it->is_string()) return it->get<std::string>();
  }
  return std::string(body);
}

nanoseconds doubled(nanoseconds d) {
  if (d > nanoseconds::max() / 2) return nanoseconds::max();
  if (d < nanoseconds::min() / 2) return nanoseconds::min();
  return d * 2;
}

std::string without_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// Images are stored only when they are what the caller can use, so an error page served with
// status 200 does not stand in for the cover while the cache keeps it.
bool looks_like_image(std::string_view bytes) { return export_::image_kind(bytes).has_value(); }

}  // namespace

std::string DiscogsError::message() const {
  switch (kind) {
    case Kind::Unauthorized:
      return "Discogs rejected the token (HTTP 401). Set a valid one with " +
             std::string(set_token_command);
    case Kind::TokenRequired:
      return "searching Discogs needs a token. Create one at " +
             std::string(endpoints::developer_settings) + " and set it with " +
             std::string(set_token_command);
    case Kind::NotFound: {
      // A search's address means nothing to the user; the search itself is what was not found.
      if (text.starts_with("/database/search")) {
        return "Discogs answered the search with \"not found\" (HTTP 404)";
      }
      // A release's address is named by what the user typed: its ID.
      constexpr std::string_view releases = "/releases/";
      if (!text.starts_with(releases)) return "not found on Discogs: " + text;
      const std::string_view id = std::string_view(text).substr(releases.size());
      std::string out = "not found on Discogs: release " + std::string(id);
      // Release IDs run to eight digits; twelve or thirteen are a UPC or EAN barcode typed into
      // the release box.
      if ((id.size() == 12 || id.size() == 13) &&
          std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        out += ". " + std::string(id) + " looks like a barcode: search for it as a barcode";
      }
      return out;
    }
    case Kind::RateLimited:
      return "Discogs rate limit still exceeded after " + std::to_string(max_retries) + " retries";
    case Kind::Status:
      return "Discogs returned HTTP " + std::to_string(status) + ": " + text;
    case Kind::TooLarge:
      return "Discogs response is too large (over " + std::to_string(limit / 1048576) + " MB)";
    case Kind::Network:
      return "network error talking to Discogs: " + text;
    case Kind::Parse:
      return "unexpected response from Discogs: " + text;
    case Kind::Cancelled:
      return "cancelled";
  }
  return "cancelled";
}

DiscogsClient::DiscogsClient(ClientOptions options)
    : base_(without_trailing_slashes(std::move(options.base_url))),
      cache_(std::move(options.cache)),
      first_retry_delay_(options.first_retry_delay),
      longest_wait_(options.longest_wait),
      size_limit_(options.response_size_limit),
      agent_(http::HttpOptions{std::string(endpoints::user_agent), options.timeout,
                               options.response_size_limit, 5}),
      clock_(options.clock ? options.clock : &base::system_clock()),
      pacing_(std::chrono::seconds(1)) {
  // A token that could break a header line is never used; requests go out as without a token.
  if (options.token && !has_control(*options.token)) token_ = std::move(options.token);
  const nanoseconds interval = options.pacing_interval.value_or(
      token_ ? nanoseconds(std::chrono::milliseconds(1000)) : nanoseconds(std::chrono::milliseconds(2400)));
  pacing_ = http::RateLimiter(interval);
}

DiscogsClient::Attempt DiscogsClient::attempt(std::string_view url) const {
  http::Request request{std::string(url), {}, {}};
  if (token_) {
    request.scoped_headers.push_back({base_ + "/", {"Authorization", "Discogs token=" + *token_}});
  }
  auto answer = agent_.get(request);
  if (!answer && answer.error().kind == http::HttpError::Kind::Cancelled) {
    return {fail(DiscogsError::cancelled()), false, std::nullopt};
  }
  if (!answer) {
    const bool retry = answer.error().kind == http::HttpError::Kind::NoAnswer;
    return {fail(DiscogsError::network(answer.error().message())), retry, std::nullopt};
  }
  http::Response& r = *answer;
  if (r.status < 400) {
    if (r.over_limit) return {fail(DiscogsError::too_large(size_limit_)), false, std::nullopt};
    if (r.body_error) return {fail(DiscogsError::network(*r.body_error)), false, std::nullopt};
    return {std::move(r.body), false, std::nullopt};
  }
  if (r.status == 401) return {fail(DiscogsError::unauthorized()), false, std::nullopt};
  if (r.status == 404) {
    std::string_view path = url;
    if (path.starts_with(base_)) path.remove_prefix(base_.size());
    return {fail(DiscogsError::not_found(std::string(path))), false, std::nullopt};
  }
  if (r.status == 429) {
    std::optional<nanoseconds> wait;
    if (auto value = r.header("Retry-After")) wait = retry_after_wait(*value);
    return {fail(DiscogsError::rate_limited()), true, wait};
  }
  // A body that could not be read to its end is not shown; of a JSON answer only its message.
  std::string body = r.body_error ? std::string() : first_chars(status_text(r.body), status_body_chars);
  return {fail(DiscogsError::status_error(r.status, std::move(body))), r.status >= 500,
          std::nullopt};
}

Result<std::string, DiscogsError> DiscogsClient::fetch(std::string_view url) const {
  // Refused before pacing: such an address is never requested, so it takes no turn.
  if (!http::is_http_url(url)) {
    return fail(DiscogsError::network("only http and https addresses can be fetched"));
  }
  nanoseconds backoff = first_retry_delay_;
  for (int n = 0;; ++n) {
    // The caller's cancel flag (http::CancelScope) is heard in every wait and during the request.
    if (http::cancel_requested()) return fail(DiscogsError::cancelled());
    {
      // Held while sleeping out the interval, so concurrent callers go one interval apart;
      // released before the request, so a slow answer does not hold up the queue.
      std::lock_guard lock(pacing_mu_);
      if (!pacing_.wait(clock())) return fail(DiscogsError::cancelled());
    }
    Attempt a = attempt(url);
    if (a.result || !a.retry || n == max_retries) return std::move(a.result);
    const nanoseconds wait = std::min(a.retry_after.value_or(backoff), longest_wait_);
    if (!http::sleep_unless_cancelled(clock(), wait)) return fail(DiscogsError::cancelled());
    backoff = doubled(backoff);
  }
}

std::optional<std::string> DiscogsClient::cached_text(std::string_view cache_key) const {
  if (!cache_) return std::nullopt;
  auto bytes = cache_->read(cache_key, "json");
  if (!bytes || !base::is_valid_utf8(*bytes)) return std::nullopt;
  return bytes;
}

Result<std::string, DiscogsError> DiscogsClient::fetch_text(std::string_view url) const {
  auto body = fetch(url);
  if (!body) return body;
  if (auto fault = find_utf8_fault(*body)) {
    return fail(DiscogsError::network("response isn't UTF-8: " + utf8_fault_text(*fault)));
  }
  return body;
}

Result<DiscogsClient::TextAnswer, DiscogsError> DiscogsClient::get_text(std::string_view cache_key,
                                                                        std::string_view url) const {
  if (auto cached = cached_text(cache_key)) return TextAnswer{std::move(*cached), true};
  auto body = fetch_text(url);
  if (!body) return fail(std::move(body.error()));
  return TextAnswer{std::move(*body), false};
}

void DiscogsClient::store(std::string_view cache_key, std::string_view ext,
                          std::string_view bytes) const {
  // A failed write only means the next request fetches again.
  if (cache_) (void)cache_->write(cache_key, ext, bytes);
}

Result<release::Release, DiscogsError> DiscogsClient::release(std::uint64_t id) const {
  const std::string key = "discogs/releases/" + std::to_string(id);
  if (auto cached = cached_text(key)) {
    if (auto raw = model::read_release(*cached)) return release::Release::from(std::move(*raw));
  }
  auto text = fetch_text(base_ + "/releases/" + std::to_string(id));
  if (!text) return fail(std::move(text.error()));
  auto raw = model::read_release(*text);
  if (!raw) return fail(DiscogsError::parse(raw.error().message()));
  store(key, "json", *text);
  return release::Release::from(std::move(*raw));
}

Result<std::vector<search::SearchHit>, DiscogsError> DiscogsClient::search(
    const search::SearchQuery& query) const {
  if (!token_) return fail(DiscogsError::token_required());

  std::vector<std::pair<std::string, std::string>> params = {{"type", "release"},
                                                             {"format", "Vinyl"}};
  const std::string& value = query.value();
  switch (query.kind()) {
    case search::SearchQuery::Kind::Text: {
      const auto dash = value.find(" - ");
      bool split = false;
      if (dash != std::string::npos) {
        const auto artist = base::trim(std::string_view(value).substr(0, dash));
        const auto title = base::trim(std::string_view(value).substr(dash + 3));
        if (!artist.empty() && !title.empty()) {
          params.emplace_back("artist", std::string(artist));
          params.emplace_back("release_title", std::string(title));
          split = true;
        }
      }
      if (!split) params.emplace_back("q", value);
      break;
    }
    case search::SearchQuery::Kind::Barcode:
      params.emplace_back("barcode", value);
      break;
    case search::SearchQuery::Kind::Catno:
      params.emplace_back("catno", value);
      break;
  }
  params.emplace_back("per_page", "50");
  params.emplace_back("page", "1");

  const std::string query_text = http::encode_query(params);
  const std::string key = "discogs/search/" + base::hex16(base::fnv1a64(query_text));
  if (auto cached = cached_text(key)) {
    if (auto page = model::read_search_page(*cached)) return search::hits(std::move(*page));
  }
  auto text = fetch_text(base_ + "/database/search?" + query_text);
  if (!text) return fail(std::move(text.error()));
  auto page = model::read_search_page(*text);
  if (!page) return fail(DiscogsError::parse(page.error().message()));
  store(key, "json", *text);
  return search::hits(std::move(*page));
}

Result<std::string, DiscogsError> DiscogsClient::image(std::string_view url) const {
  const std::string key = "discogs/images/" + base::hex16(base::fnv1a64(url));
  if (cache_) {
    // An entry that is not an image is a miss, as a release entry that is not JSON is.
    if (auto bytes = cache_->read(key, "bin"); bytes && looks_like_image(*bytes)) return std::move(*bytes);
  }
  auto bytes = fetch(url);
  if (!bytes) return bytes;
  if (looks_like_image(*bytes)) store(key, "bin", *bytes);
  return bytes;
}

}  // namespace core::discogs::client
