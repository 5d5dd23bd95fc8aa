/*
 * Carries out blocking GET requests over libcurl and follows redirects one hop at a time in its
 * own loop, so the http/https check, scoped headers and the shared deadline are applied again to
 * each new address. Each hop builds a fresh header list and Transfer, sets options on one reused
 * easy handle, and runs it through perform(). perform() drives a multi handle and checks the
 * thread-local cancel flag between socket waits. on_header and on_body fill the Transfer as
 * libcurl calls them, and get() then turns the outcome into a Response or an HttpError. The same
 * flag, installed by CancelScope, cuts short sleep_unless_cancelled and so RateLimiter::wait.
 */
#include "core/net/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "core/base/text.h"

namespace core::http {
namespace {

// The flag that cancel_requested() reads. Each thread has its own, so a scope on one worker never
// cancels requests on another; null means no scope is active.
thread_local const std::atomic<bool>* cancel_flag = nullptr;

// How long the transfer loop waits for the sockets before it looks at the cancel flag again.
constexpr int cancel_poll_ms = 100;

// libcurl's global state must be set up once before handles are made from several threads.
void init_curl() {
  // call_once makes concurrent first constructions of HttpClient wait for a single global init.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// True for any byte below 0x20 (CR, LF, NUL and tab included) or DEL. Bytes 0x80 and above pass,
// so UTF-8 text is allowed in values.
bool has_control(std::string_view s) {
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) return true;
  }
  return false;
}

// A name must be non-empty visible ASCII without a colon. Space, control bytes, DEL, non-ASCII and
// ':' are rejected, so "Bad Name" fails on its space.
bool valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b >= 0x7f || c == ':') return false;
  }
  return true;
}

// Only these statuses make get() follow a Location; any other status, 300 and 304 included, is
// returned as the answer.
bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Per-hop state that on_body and on_header share through libcurl's user pointer. A fresh one is
// made for each hop, so nothing carries over between redirects.
struct Transfer {
  std::uint64_t limit = 0;
  std::string body;
  bool over_limit = false;
  std::vector<Header> headers;
  // Set by the blank line that closes a head; get() uses it to tell an answer from a failure that
  // came before any head.
  bool head_done = false;
};

// Appends decoded bytes up to limit; body never grows past limit, so room cannot wrap. With limit
// 100000, 99990 bytes held and a 20-byte chunk, room is 10: those 10 are kept and over_limit is
// set. Returning 0 instead of len makes libcurl stop with a write error.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * count;
  const std::uint64_t room = t->limit - t->body.size();
  if (len > room) {
    // Counted after decoding, so a small compressed answer cannot expand past the limit.
    t->body.append(data, static_cast<std::size_t>(room));
    t->over_limit = true;
    return 0;  // ends the transfer
  }
  t->body.append(data, len);
  return len;
}

// Called once per raw head line, status line and closing blank line included. It keeps only the
// latest head's headers, trims blanks around names and values, joins folded lines onto the
// previous value with one space, and skips lines without a colon.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * count;
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim answer's headers do not belong to the final one.
    t->headers.clear();
    t->head_done = false;
    return len;
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty()) {
    t->head_done = true;
    return len;
  }
  auto is_blank = [](char c) { return c == ' ' || c == '\t'; };
  auto strip = [&](std::string_view v) {
    while (!v.empty() && is_blank(v.front())) v.remove_prefix(1);
    while (!v.empty() && is_blank(v.back())) v.remove_suffix(1);
    return v;
  };
  if (is_blank(line.front())) {
    // A folded continuation of the previous header's value.
    if (!t->headers.empty()) {
      t->headers.back().value += ' ';
      t->headers.back().value += strip(line);
    }
    return len;
  }
  // Names keep their case, because Response::header compares without case. A value sent as "
  // spaced  " is stored as "spaced".
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  t->headers.push_back({std::string(strip(line.substr(0, colon))),
                        std::string(strip(line.substr(colon + 1)))});
  return len;
}

// Deleters let unique_ptr free libcurl handles and lists on every early return from get().
struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

// One transfer of `h` to its end, driven through `multi` so that the cancel flag is looked at
// every cancel_poll_ms even while the other end sends nothing. CURLE_ABORTED_BY_CALLBACK when
// the flag was set.
CURLcode perform(CURLM* multi, CURL* h) {
  // A failed add is reported as CURLE_OUT_OF_MEMORY, which get() turns into NoAnswer because no
  // head was seen.
  if (curl_multi_add_handle(multi, h) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
  CURLcode code = CURLE_OK;
  int running = 1;
  for (;;) {
    // Each pass advances the transfer without blocking; running counts the active handles, and h
    // is the only one ever added.
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      code = CURLE_OUT_OF_MEMORY;
      break;
    }
    // Once running is 0 the transfer has ended, and its result is taken from h's DONE message.
    if (running == 0) {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) code = msg->data.result;
      }
      break;
    }
    // Checked between perform and poll, so a set flag is seen within about one poll timeout, even
    // on a silent connection.
    if (cancel_requested()) {
      code = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    // Waits for socket activity or cancel_poll_ms, whichever comes first.
    if (curl_multi_poll(multi, nullptr, 0, cancel_poll_ms, nullptr) != CURLM_OK) {
      code = CURLE_OUT_OF_MEMORY;
      break;
    }
  }
  // Detaching h lets the same easy and multi handles run the next hop.
  curl_multi_remove_handle(multi, h);
  return code;
}

// Builders for the three error kinds; Cancelled always carries the text "cancelled".
HttpError refused(std::string text) { return {HttpError::Kind::Refused, std::move(text)}; }
HttpError cancelled() { return {HttpError::Kind::Cancelled, "cancelled"}; }
HttpError no_answer(std::string text) { return {HttpError::Kind::NoAnswer, std::move(text)}; }

// Prefers libcurl's detailed message with trailing line breaks trimmed, and falls back to the
// generic text for code when the buffer is empty.
std::string describe(CURLcode code, const char* errbuf) {
  if (errbuf[0] != '\0') {
    std::string text(errbuf);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (!text.empty()) return text;
  }
  return curl_easy_strerror(code);
}

}  // namespace

// Scans in received order, so when a name repeats the first one wins.
std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (base::ascii_iequals(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

// The size check makes any url shorter than the scheme, the empty string included, fail the test.
bool is_http_url(std::string_view url) {
  auto scheme_is = [&](std::string_view scheme) {
    return url.size() >= scheme.size() && base::ascii_iequals(url.substr(0, scheme.size()), scheme);
  };
  return scheme_is("http://") || scheme_is("https://");
}

// Saves the thread's current flag and installs the new one. The destructor restores the saved
// flag, so nested scopes unwind in order.
CancelScope::CancelScope(const std::atomic<bool>* flag) : previous_(cancel_flag) {
  cancel_flag = flag;
}

CancelScope::~CancelScope() { cancel_flag = previous_; }

bool cancel_requested() { return cancel_flag != nullptr && cancel_flag->load(); }

// Without a scope it sleeps d in one call and returns true. With a scope it sleeps in 50 ms slices
// and checks the flag before each: for 120 ms it sleeps 50, 50 and 20, then checks once more, so a
// flag set during the last slice still yields false.
bool sleep_unless_cancelled(base::Clock& clock, std::chrono::nanoseconds d) {
  constexpr std::chrono::nanoseconds slice = std::chrono::milliseconds(50);
  if (cancel_flag == nullptr) {
    if (d > std::chrono::nanoseconds(0)) clock.sleep_for(d);
    return true;
  }
  while (d > std::chrono::nanoseconds(0)) {
    if (cancel_requested()) return false;
    const auto step = std::min(d, slice);
    clock.sleep_for(step);
    d -= step;
  }
  return !cancel_requested();
}

// Building any client ensures libcurl's global init has run.
HttpClient::HttpClient(HttpOptions options) : options_(std::move(options)) { init_curl(); }

Result<Response, HttpError> HttpClient::get(const Request& request) const {
  // Nothing with a control character goes onto the wire: it could end a header line early and
  // smuggle in another header or request.
  auto check_header = [](const Header& h) -> std::optional<HttpError> {
    if (!valid_header_name(h.name)) return refused("invalid header name");
    if (has_control(h.value)) return refused("the " + h.name + " header holds control characters");
    return std::nullopt;
  };
  // Every scoped header is checked, even one whose prefix would never match, so a bad value fails
  // before any connection is made.
  for (const auto& h : request.headers) {
    if (auto e = check_header(h)) return fail(*e);
  }
  for (const auto& s : request.scoped_headers) {
    if (auto e = check_header(s.header)) return fail(*e);
  }
  if (has_control(options_.user_agent)) return fail(refused("the user agent holds control characters"));

  // libcurl may write to the error buffer until the handle is cleaned up, so it outlives it.
  char errbuf[CURL_ERROR_SIZE] = {0};
  // One easy handle serves every hop; each hop's setup overwrites the options of the one before.
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return fail(no_answer("could not start an HTTP request"));
  CURL* h = easy.get();

  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!multi) return fail(no_answer("could not start an HTTP request"));

  // One deadline covers all hops, and each hop gets only the time left. Five quick redirects
  // therefore share the 30 s default instead of each getting it.
  const auto deadline = std::chrono::steady_clock::now() + options_.timeout;
  std::string url = request.url;
  for (int hop = 0;; ++hop) {
    // Checked on every hop, so a redirect to a file: or ftp: address is refused before libcurl
    // sees it.
    if (!is_http_url(url) || has_control(url)) {
      return fail(refused(hop == 0 ? "only http and https addresses can be fetched"
                                   : "redirected to an address that is not http or https"));
    }
    // Truncated to whole milliseconds; with less than 1 ms left the request fails as a time-out
    // without being sent.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail(no_answer("operation timed out"));

    // For a non-empty list, curl_slist_append returns the same head it was given. Calling reset
    // with the current pointer would free it, so release comes first. On failure the old list
    // stays owned and is freed.
    std::unique_ptr<curl_slist, ListDeleter> list;
    auto add = [&](const Header& hd) {
      // "Name;" is libcurl's way to send a header with an empty value.
      std::string line = hd.value.empty() ? hd.name + ";" : hd.name + ": " + hd.value;
      curl_slist* next = curl_slist_append(list.get(), line.c_str());
      if (next) {
        list.release();
        list.reset(next);
      }
      return next != nullptr;
    };
    // listed short-circuits, so after one failed append no more lines are tried.
    bool listed = true;
    for (const auto& hd : request.headers) listed = listed && add(hd);
    for (const auto& s : request.scoped_headers) {
      // Matched against the current hop's url, not the original one, so a token stays off hosts
      // its prefix does not name.
      if (url.starts_with(s.prefix)) listed = listed && add(s.header);
    }
    if (!listed) return fail(no_answer("out of memory building the request"));

    // A fresh Transfer each hop keeps a redirect's body and headers out of the final answer.
    Transfer t;
    t.limit = options_.body_limit;
    // Cleared so describe() falls back to the generic text when this hop writes no message.
    errbuf[0] = '\0';
    // libcurl takes no address over its input limit (8 MB); it would then report "No URL set".
    if (curl_easy_setopt(h, CURLOPT_URL, url.c_str()) != CURLE_OK) {
      return fail(refused("the address is too long to request"));
    }
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    // Keeps libcurl from using signals for its time-outs, which matters when several threads run
    // requests.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // Restricts libcurl itself to http and https, behind the is_http_url check.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // Redirects are followed here, hop by hop, so each hop's headers are chosen for its address.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    // An empty string makes libcurl offer every encoding it supports and decode the body before
    // on_body sees it.
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(h, CURLOPT_USERAGENT, options_.user_agent.c_str());
    // Null when no header was added, which clears any list left from the previous hop.
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);

    // A flag already set sends nothing.
    if (cancel_requested()) return fail(cancelled());
    const CURLcode code = perform(multi.get(), h);
    // Checked again after the transfer, so a flag raised as it ended still yields Cancelled.
    if (code == CURLE_ABORTED_BY_CALLBACK || cancel_requested()) return fail(cancelled());
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // Only a completed head with a final status counts as an answer.
    const bool answered = t.head_done && status >= 200 && status <= 999;

    // A failed transfer that got a head is kept as an answer. Without a head it becomes Refused
    // for libcurl's scheme or address complaints, and NoAnswer otherwise.
    if (code != CURLE_OK && !answered) {
      if (code == CURLE_UNSUPPORTED_PROTOCOL || code == CURLE_URL_MALFORMAT) {
        return fail(refused(describe(code, errbuf)));
      }
      return fail(no_answer(describe(code, errbuf)));
    }

    // A redirect status without a Location falls through and is returned as the answer.
    if (is_redirect(status)) {
      const char* location = nullptr;
      curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
      if (location != nullptr) {
        // hop counts the redirects already followed. With max_redirects 5, hops 0 to 4 may
        // redirect, and a redirect at hop 5 (the sixth) fails.
        if (hop >= options_.max_redirects) {
          return fail(no_answer("too many redirects (more than " +
                                std::to_string(options_.max_redirects) + ")"));
        }
        // libcurl resolves a relative Location against the current url, and the loop checks the
        // result again at the top.
        url = location;
        continue;
      }
    }

    Response r;
    r.status = static_cast<std::uint16_t>(status);
    r.headers = std::move(t.headers);
    r.body = std::move(t.body);
    r.over_limit = t.over_limit;
    // A cut-off or undecodable body after a good head goes into body_error. A stop for the limit
    // does not, since over_limit already says why.
    if (code != CURLE_OK && !t.over_limit) r.body_error = describe(code, errbuf);
    return r;
  }
}

// Sleeps only the remainder: with last at t, now at t+300 ms and a 1 s interval, it sleeps 700 ms.
// A cancelled sleep returns before last_ is updated.
bool RateLimiter::wait(base::Clock& clock) {
  auto now = clock.now();
  if (last_ && now - *last_ < interval_) {
    if (!sleep_unless_cancelled(clock, interval_ - (now - *last_))) return false;
    now = clock.now();
  }
  last_ = now;
  return true;
}

}  // namespace core::http
