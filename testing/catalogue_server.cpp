/*
 * Runs a scripted HTTP server on loopback for the tests. The constructor binds a free port and
 * starts serve, which accepts connections and runs handle on a thread for each. handle parses the
 * request head, picks an answer under mu_ (an exact route, else the next queued answer, else the
 * fallback), logs the request and wakes waiters, then after any delay writes the status, headers
 * and body, optionally gzip-encoded by the deflate writer here. Every loop checks stop_ every few
 * milliseconds, and the destructor sets it and joins every thread.
 */
#include "testing/catalogue_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace testing_support {
namespace {

// ASCII case folding only; strings of different length never match.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Spaces and tabs go from both ends, a carriage return only from the end.
std::string_view strip(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r')) v.remove_suffix(1);
  return v;
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// send may write only part of the buffer, hence the loop; MSG_NOSIGNAL makes a closed peer an
// error return rather than SIGPIPE.
void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the client went away; nothing to tell
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// CRC-32 (IEEE) of the gzip trailer.
std::uint32_t crc32(std::string_view bytes) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  // Starts from all ones and inverts at the end; an empty input gives 0.
  std::uint32_t c = 0xFFFFFFFFu;
  for (char ch : bytes) c = table[(c ^ static_cast<unsigned char>(ch)) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

// Deflate's bit stream: values LSB first, Huffman codes MSB first.
class BitWriter {
 public:
  void bits(std::uint32_t value, int count) {
    for (int i = 0; i < count; ++i) put((value >> i) & 1);
  }
  void code(std::uint32_t code, int length) {
    for (int i = length - 1; i >= 0; --i) put((code >> i) & 1);
  }
  // A partly filled last byte is flushed with its unused high bits zero; out_ is moved out, so
  // finish is called once.
  std::string finish() {
    if (fill_ > 0) out_.push_back(static_cast<char>(acc_));
    return std::move(out_);
  }

 private:
  void put(std::uint32_t bit) {
    acc_ |= bit << fill_;
    if (++fill_ == 8) {
      out_.push_back(static_cast<char>(acc_));
      acc_ = 0;
      fill_ = 0;
    }
  }
  std::string out_;
  std::uint32_t acc_ = 0;
  int fill_ = 0;
};

// The fixed literal/length code of RFC 1951, 3.2.6.
void fixed_symbol(BitWriter& w, int sym) {
  // Literal 65 becomes the 8 bits 0x71, literal 200 the 9 bits 0x1C8, end of block 256 seven zero
  // bits.
  if (sym < 144) {
    w.code(0x30 + sym, 8);
  } else if (sym < 256) {
    w.code(0x190 + (sym - 144), 9);
  } else if (sym < 280) {
    w.code(sym - 256, 7);
  } else {
    w.code(0xC0 + (sym - 280), 8);
  }
}

void put_le32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

}  // namespace

// Writes one final fixed-code block in which only runs of one byte are compressed: the literal,
// then matches at distance 1 copying it. A run of 15 gives one literal, rest 14, a length-10 match
// (symbol 264) and a length-4 match (symbol 258); a run of 3 leaves rest 2, written as two
// literals.
std::string gzip(std::string_view bytes) {
  BitWriter w;
  w.bits(1, 1);  // final block
  w.bits(1, 2);  // fixed Huffman codes
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    std::size_t run = 1;
    while (i + run < bytes.size() && bytes[i + run] == bytes[i]) ++run;
    fixed_symbol(w, b);
    std::size_t rest = run - 1;
    // Repeats of the byte just written: matches at distance 1.
    while (rest >= 3) {
      // Lengths 11 to 257 are never emitted: a rest of 300 becomes 258 (symbol 285), four
      // length-10 matches and two literals.
      std::size_t len = rest >= 258 ? 258 : (rest <= 10 ? rest : 10);
      if (len == 258) {
        fixed_symbol(w, 285);
      } else {
        fixed_symbol(w, static_cast<int>(254 + len));  // 257..264 are lengths 3..10
      }
      w.code(0, 5);  // distance code 0: distance 1
      rest -= len;
    }
    for (; rest > 0; --rest) fixed_symbol(w, b);
    i += run;
  }
  fixed_symbol(w, 256);  // end of block

  // A fixed ten-byte gzip header, the deflate data, then CRC-32 and input length modulo 2^32, low
  // byte first.
  std::string out = {'\x1f', '\x8b', '\x08', '\0', '\0', '\0', '\0', '\0', '\0', '\x03'};
  out += w.finish();
  put_le32(out, crc32(bytes));
  put_le32(out, static_cast<std::uint32_t>(bytes.size()));
  return out;
}

Answer Answer::json(std::string body, int status) {
  Answer a;
  a.status = status;
  a.headers = {{"Content-Type", "application/json"}};
  a.body = std::move(body);
  return a;
}

Answer Answer::text(int status, std::string body) {
  Answer a;
  a.status = status;
  a.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
  a.body = std::move(body);
  return a;
}

Answer Answer::redirect(std::string location, int status) {
  Answer a;
  a.status = status;
  a.headers = {{"Location", std::move(location)}};
  return a;
}

std::optional<std::string> LoggedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return v;
  }
  return std::nullopt;
}

// Port 0 lets the system choose a free port, read back with getsockname. On failure the test is
// marked failed, listen_fd_ is -1 and no serving thread starts.
CatalogueServer::CatalogueServer() {
  fallback_ = Answer::json("{}", 404);
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) {
    ADD_FAILURE() << "catalogue server: socket: " << std::strerror(errno);
    return;
  }
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ADD_FAILURE() << "catalogue server: bind/listen: " << std::strerror(errno);
    ::close(listen_fd_);
    listen_fd_ = -1;
    return;
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

// stop_ is set first so serve and every worker leave their polls and delays; serve is joined
// before workers_ is walked, as only serve adds to it.
CatalogueServer::~CatalogueServer() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  for (auto& w : workers_) {
    if (w.joinable()) w.join();
  }
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

std::string CatalogueServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string CatalogueServer::localhost_url() const {
  return "http://localhost:" + std::to_string(port_);
}

void CatalogueServer::push(Answer answer) {
  std::lock_guard lock(mu_);
  queue_.push_back(std::move(answer));
}

// A route answers every request for exactly this target, query included, and is never consumed;
// routing the same target again replaces it.
void CatalogueServer::route(std::string target, Answer answer) {
  std::lock_guard lock(mu_);
  routes_[std::move(target)] = std::move(answer);
}

void CatalogueServer::set_fallback(Answer answer) {
  std::lock_guard lock(mu_);
  fallback_ = std::move(answer);
}

std::vector<LoggedRequest> CatalogueServer::requests() const {
  std::lock_guard lock(mu_);
  return log_;
}

std::vector<std::string> CatalogueServer::targets() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& r : log_) out.push_back(r.target);
  return out;
}

std::size_t CatalogueServer::request_count() const {
  std::lock_guard lock(mu_);
  return log_.size();
}

// Returns the count whether n was reached or limit passed, so the caller compares it with n.
std::size_t CatalogueServer::wait_for_requests(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  logged_.wait_for(lock, limit, [&] { return log_.size() >= n; });
  return log_.size();
}

// The fallback is copied out, so it answers any number of requests; a queued answer is used once.
Answer CatalogueServer::answer_for(const std::string& target) {
  // Called with mu_ held.
  if (auto it = routes_.find(target); it != routes_.end()) return it->second;
  if (!queue_.empty()) {
    Answer a = std::move(queue_.front());
    queue_.pop_front();
    return a;
  }
  return fallback_;
}

// A 5 ms poll in place of a blocking accept lets the loop notice stop_.
void CatalogueServer::serve() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    int ready = ::poll(&p, 1, 5);
    if (ready <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    // One thread per connection, so a delayed answer does not hold up the next client.
    workers_.emplace_back([this, fd] {
      handle(fd);
      ::close(fd);
    });
  }
}

void CatalogueServer::handle(int fd) {
  // Read the request head; a GET has no body.
  std::string head;
  std::array<char, 4096> buf{};
  while (head.find("\r\n\r\n") == std::string::npos) {
    // Gives up unlogged on stop_, a head past 1 MiB, or a closed or failed peer; such connections
    // never show in requests().
    if (stop_ || head.size() > 1 << 20) return;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5) <= 0) continue;
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) return;
    head.append(buf.data(), static_cast<std::size_t>(n));
  }
  LoggedRequest req;
  req.arrival = std::chrono::steady_clock::now();
  // Only the head up to the blank line is parsed. For 'GET /search?q=a HTTP/1.1' the method is GET
  // and the target '/search?q=a'; a request line without a space leaves both empty.
  std::string_view rest(head.data(), head.find("\r\n\r\n"));
  auto line_end = rest.find("\r\n");
  std::string_view request_line = rest.substr(0, line_end);
  rest = line_end == std::string_view::npos ? std::string_view() : rest.substr(line_end + 2);
  auto sp1 = request_line.find(' ');
  auto sp2 = request_line.find(' ', sp1 == std::string_view::npos ? sp1 : sp1 + 1);
  if (sp1 != std::string_view::npos) {
    req.method = std::string(request_line.substr(0, sp1));
    req.target = std::string(request_line.substr(sp1 + 1, sp2 == std::string_view::npos
                                                             ? std::string_view::npos
                                                             : sp2 - sp1 - 1));
  }
  while (!rest.empty()) {
    auto end = rest.find("\r\n");
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
    auto colon = line.find(':');
    // Lines without a colon are skipped; only the first colon splits, so values may hold colons.
    if (colon == std::string_view::npos) continue;
    req.headers.emplace_back(std::string(strip(line.substr(0, colon))),
                             std::string(strip(line.substr(colon + 1))));
  }

  Answer a;
  {
    // Choosing and logging under one lock means each queued answer goes to exactly one request, in
    // log order.
    std::lock_guard lock(mu_);
    a = answer_for(req.target);
    log_.push_back(req);
  }
  // Waiters wake before any delay, so a test sees the request while its answer is pending.
  logged_.notify_all();

  // The delay counts from arrival, checked every 5 ms; a stop during it drops the answer.
  const auto until = req.arrival + a.delay;
  while (!stop_ && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (stop_ || a.close_without_answer) return;

  std::string body = a.gzip ? gzip(a.body) : a.body;
  std::string out = "HTTP/1.1 " + std::to_string(a.status) + " " + reason(a.status) + "\r\n";
  for (const auto& [n, v] : a.headers) out += n + ": " + v + "\r\n";
  if (a.gzip) out += "Content-Encoding: gzip\r\n";
  // Counts the encoded body plus missing_bytes, so a positive missing_bytes declares more than is
  // sent and the body ends short at the close.
  out += "Content-Length: " + std::to_string(body.size() + a.missing_bytes) + "\r\n";
  out += "Connection: close\r\n\r\n";
  send_all(fd, out);
  send_all(fd, body);
  // Let the client read everything before the close, so the close is not taken as a reset.
  ::shutdown(fd, SHUT_WR);
  // Drains what the client still sends for about a second at most, 100 polls of 10 ms, or until it
  // closes.
  pollfd p{fd, POLLIN, 0};
  for (int i = 0; i < 100 && !stop_; ++i) {
    if (::poll(&p, 1, 10) > 0) {
      ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) break;
    }
  }
}

}  // namespace testing_support
