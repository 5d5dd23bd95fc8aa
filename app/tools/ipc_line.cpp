#include "app/tools/ipc_line.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <vector>

#include "app/args.h"
#include "app/names.h"
#include "core/base/text.h"

namespace app::tools {
namespace {

std::optional<std::uint32_t> hex4(std::string_view s, std::size_t at) {
  if (at + 4 > s.size()) return std::nullopt;
  std::uint32_t v = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    const char c = s[i];
    v <<= 4;
    if (c >= '0' && c <= '9') {
      v |= static_cast<std::uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      v |= static_cast<std::uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      v |= static_cast<std::uint32_t>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
  }
  return v;
}

// The bytes of every JSON string in `line`, escapes resolved and other bytes kept as they are.
// A string cut off by the end of the line counts up to there.
std::vector<std::string> raw_strings(std::string_view line) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < line.size()) {
    if (line[i] != '"') {
      ++i;
      continue;
    }
    std::string s;
    ++i;
    while (i < line.size() && line[i] != '"') {
      if (line[i] != '\\' || i + 1 >= line.size()) {
        s += line[i++];
        continue;
      }
      const char e = line[i + 1];
      i += 2;
      switch (e) {
        case 'b': s += '\b'; break;
        case 'f': s += '\f'; break;
        case 'n': s += '\n'; break;
        case 'r': s += '\r'; break;
        case 't': s += '\t'; break;
        case 'u': {
          auto c = hex4(line, i);
          if (!c) {
            s += "\\u";
            break;
          }
          i += 4;
          if (*c >= 0xD800 && *c < 0xDC00 && i + 6 <= line.size() && line[i] == '\\' &&
              line[i + 1] == 'u') {
            auto low = hex4(line, i + 2);
            if (low && *low >= 0xDC00 && *low < 0xE000) {
              *c = 0x10000 + ((*c - 0xD800) << 10) + (*low - 0xDC00);
              i += 6;
            }
          }
          core::base::encode_utf8(static_cast<char32_t>(*c >= 0xD800 && *c < 0xE000 ? 0xFFFD : *c), s);
          break;
        }
        default: s += e; break;  // '"', '\\', '/' and anything else stand for themselves
      }
    }
    ++i;  // the closing quote
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace

LineReader::Next LineReader::next(int wake_fd) {
  for (;;) {
    if (skipping_) {
      const auto end = buffer_.find('\n');
      if (end == std::string::npos) {
        buffer_.clear();
      } else {
        buffer_.erase(0, end + 1);
        skipping_ = false;
      }
      scanned_ = 0;
    }
    if (!skipping_) {
      if (auto end = buffer_.find('\n', scanned_); end != std::string::npos) {
        if (end > max_line_bytes_) {
          buffer_.erase(0, end + 1);
          scanned_ = 0;
          return {std::nullopt, false, true};
        }
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        scanned_ = 0;
        return {std::move(line), false, false};
      }
      scanned_ = buffer_.size();
      if (buffer_.size() > max_line_bytes_) {
        buffer_.clear();
        buffer_.shrink_to_fit();
        scanned_ = 0;
        skipping_ = true;
        return {std::nullopt, false, true};
      }
      if (ended_) {
        if (buffer_.empty()) return {};
        std::string line = std::move(buffer_);
        buffer_.clear();
        scanned_ = 0;
        return {std::move(line), false, false};
      }
    } else if (ended_) {
      return {};
    }
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    if (::poll(fds, wake_fd >= 0 ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      ended_ = true;
      continue;
    }
    if (wake_fd >= 0 && fds[1].revents != 0) return {std::nullopt, true, false};
    if (fds[0].revents == 0) continue;
    char chunk[65536];
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ended_ = true;
      continue;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

namespace {

// How often a write that sleeps is interrupted to look at the other descriptor again.
constexpr long kTickNanoseconds = 50'000'000;

void on_tick(int) {}

// A real-time signal of the program's own, caught by a handler that does nothing and is
// installed without SA_RESTART, so that a write it interrupts returns.
int tick_signal() {
  static const int signal = [] {
    const int s = SIGRTMIN + 4;
    struct sigaction action {};
    action.sa_handler = on_tick;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    ::sigaction(s, &action, nullptr);
    return s;
  }();
  return signal;
}

// While it lives, the tick signal comes to the calling thread every tick, but only inside
// `write`: it is blocked everywhere else, and one still pending at the end is taken back, so
// nothing outside write_all ever sees it.
class Ticks {
 public:
  Ticks() : signal_(tick_signal()) {
    sigemptyset(&set_);
    sigaddset(&set_, signal_);
    pthread_sigmask(SIG_BLOCK, &set_, &before_);
    sigevent event{};
    event.sigev_notify = SIGEV_THREAD_ID;
    event.sigev_signo = signal_;
    event._sigev_un._tid = ::gettid();
    if (::timer_create(CLOCK_MONOTONIC, &event, &timer_) == 0) {
      running_ = true;
      const itimerspec every{{0, kTickNanoseconds}, {0, kTickNanoseconds}};
      ::timer_settime(timer_, 0, &every, nullptr);
    }
  }
  ~Ticks() {
    const int error = errno;  // what the write failed with is the caller's answer
    if (running_) ::timer_delete(timer_);
    const timespec now{0, 0};
    while (::sigtimedwait(&set_, nullptr, &now) == signal_) {
    }
    pthread_sigmask(SIG_SETMASK, &before_, nullptr);
    errno = error;
  }
  Ticks(const Ticks&) = delete;
  Ticks& operator=(const Ticks&) = delete;

  ssize_t write(int fd, std::string_view bytes) {
    pthread_sigmask(SIG_UNBLOCK, &set_, nullptr);
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    const int error = errno;
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
    errno = error;
    return n;
  }

 private:
  int signal_;
  sigset_t set_{};
  sigset_t before_{};
  timer_t timer_{};
  bool running_ = false;
};

// Whether `fd` is readable now or becomes so within `timeout_ms`.
bool readable(int fd, int timeout_ms) {
  if (fd < 0) {
    if (timeout_ms > 0) ::poll(nullptr, 0, timeout_ms);
    return false;
  }
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, timeout_ms) > 0 && p.revents != 0;
}

}  // namespace

Written write_all(int fd, std::string_view bytes, int wake_fd) {
  if (bytes.empty()) return Written::All;
  Ticks ticks;
  while (!bytes.empty()) {
    pollfd fds[2] = {{fd, POLLOUT, 0}, {wake_fd, POLLIN, 0}};
    if (::poll(fds, wake_fd >= 0 ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      return Written::Failed;
    }
    // A reader that keeps up is written to even when a signal waits, so a line it takes is
    // whole; only a writer that could put nothing out gives up.
    if ((fds[0].revents & POLLNVAL) != 0) {
      errno = EBADF;
      return Written::Failed;
    }
    if ((fds[0].revents & (POLLOUT | POLLERR | POLLHUP)) == 0) {
      if (wake_fd >= 0 && fds[1].revents != 0) return Written::Woken;
      continue;
    }
    const ssize_t n = ticks.write(fd, bytes);
    if (n >= 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EPIPE) return Written::Gone;
    if (errno == EINTR) {
      // A tick passed without a byte taken.
      if (readable(wake_fd, 0)) return Written::Woken;
      continue;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // The output was made non-blocking by whoever shares it, and poll's room was too little
      // for what came next: wait a tick rather than ask again at once.
      if (readable(wake_fd, static_cast<int>(kTickNanoseconds / 1'000'000))) return Written::Woken;
      continue;
    }
    return Written::Failed;
  }
  return Written::All;
}

ClosedAtStart occupy_standard_descriptors() {
  ClosedAtStart closed;
  bool* flags[3] = {&closed.input, &closed.output, &closed.error};
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    *flags[fd] = true;
    // The lowest free number is this one, the lower ones being open already.
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0 && null != fd) {
      ::dup2(null, fd);
      ::close(null);
    }
  }
  return closed;
}

LineRefusal refuse_raw_line(std::string_view line) {
  LineRefusal refusal;
  auto request = nlohmann::json::parse(core::base::lossy_utf8(line), nullptr, false);
  if (request.is_object()) {
    auto cmd = request.find("cmd");
    if (cmd != request.end() && cmd->is_string()) refusal.cmd = cmd->get<std::string>();
  }
  if (refusal.cmd == "set_files") {
    for (const auto& s : raw_strings(line)) {
      if (auto text = name_refusal(s)) {
        refusal.error = std::move(*text);
        return refusal;
      }
    }
  }
  refusal.error = "each line must be UTF-8 text";
  return refusal;
}

std::optional<std::variant<LineRequest, LineRefusal>> read_request(std::string_view line) {
  if (line.find_first_not_of(" \t\r") == std::string_view::npos) return std::nullopt;
  // JSON text is UTF-8; a file name that is not can only arrive as raw bytes in the line.
  if (!core::base::is_valid_utf8(line)) return refuse_raw_line(line);
  nlohmann::json request = nlohmann::json::parse(line, nullptr, false);
  if (request.is_discarded() || !request.is_object() || !request.contains("cmd") ||
      !request["cmd"].is_string()) {
    return LineRefusal{"", "each line must be a JSON object with a string \"cmd\""};
  }
  std::string cmd = request["cmd"].get<std::string>();
  // The page's objects cannot repeat a key, but a script's text can: refuse it as the command's
  // argument error instead of running on whichever value the reader kept.
  if (auto repeated = args::repeated_key(line)) {
    const auto& path = *repeated;
    if (path.size() >= 2 && path[0] == "args") {
      const std::string what = "duplicate field `" + path.back() + "`";
      return LineRefusal{cmd, args::Args(cmd, request["args"]).error(path[1], what)};
    }
    return LineRefusal{cmd, "duplicate field `" + path.back() + "` in the request"};
  }
  // Moved, never copied: a copy would walk the arguments recursively, however deep they nest.
  LineRequest out{std::move(cmd), nlohmann::json::object()};
  if (auto it = request.find("args"); it != request.end()) out.args = std::move(*it);
  return out;
}

}  // namespace app::tools
