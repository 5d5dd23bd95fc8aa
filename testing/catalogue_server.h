// A loopback stand-in for the catalogue: an HTTP/1.1 server on 127.0.0.1 (free port) that gives
// scripted answers and logs every request, so client tests never touch the internet.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace testing_support {

// One scripted answer. Every answer closes its connection after it is sent.
struct Answer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Send the body gzip-compressed with "Content-Encoding: gzip".
  bool gzip = false;
  // Wait this long after the request arrived before answering.
  std::chrono::milliseconds delay{0};
  // Close the connection without sending anything.
  bool close_without_answer = false;
  // Announce this many more body bytes than are sent, then close: a cut-off body.
  std::size_t missing_bytes = 0;

  static Answer json(std::string body, int status = 200);
  static Answer text(int status, std::string body);
  static Answer redirect(std::string location, int status = 302);
};

struct LoggedRequest {
  std::string method;
  std::string target;  // path and query, as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::steady_clock::time_point arrival;

  // The first header of that name (ASCII case ignored).
  std::optional<std::string> header(std::string_view name) const;
};

class CatalogueServer {
 public:
  // Binds 127.0.0.1 on a free port and starts serving; a failure fails the test.
  CatalogueServer();
  ~CatalogueServer();
  CatalogueServer(const CatalogueServer&) = delete;
  CatalogueServer& operator=(const CatalogueServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:{port}", without trailing "/".
  std::string base_url() const;
  // The same server named "localhost", another host to a client.
  std::string localhost_url() const;

  // Queues an answer: requests take queued answers in order of arrival.
  void push(Answer answer);
  // Answers every request for exactly this target (path and query) with `answer`, before the
  // queue is looked at.
  void route(std::string target, Answer answer);
  // The answer when nothing is routed or queued; 404 with an empty JSON object unless set.
  void set_fallback(Answer answer);

  std::vector<LoggedRequest> requests() const;
  // The target of every request so far, in order of arrival.
  std::vector<std::string> targets() const;
  std::size_t request_count() const;
  // Waits until at least `n` requests have arrived or `limit` has passed; the count then. A client
  // that gives up early does not wait for the server's thread to log what it sent.
  std::size_t wait_for_requests(std::size_t n, std::chrono::milliseconds limit) const;

 private:
  void serve();
  void handle(int fd);
  Answer answer_for(const std::string& target);

  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  mutable std::condition_variable logged_;
  std::deque<Answer> queue_;
  std::map<std::string, Answer> routes_;
  Answer fallback_;
  std::vector<LoggedRequest> log_;
  std::vector<std::thread> workers_;
};

// A gzip stream of `bytes` (fixed-Huffman deflate; runs of one byte become back-references, so
// long runs compress well). Decoded by the client under test, never by this code.
std::string gzip(std::string_view bytes);

}  // namespace testing_support
