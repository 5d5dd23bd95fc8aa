#include "app/tools/ipc_line.h"

#include <limits.h>
#include <poll.h>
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
    if (auto end = buffer_.find('\n', scanned_); end != std::string::npos) {
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      scanned_ = 0;
      return {std::move(line), false};
    }
    scanned_ = buffer_.size();
    if (ended_) {
      if (buffer_.empty()) return {};
      std::string line = std::move(buffer_);
      buffer_.clear();
      scanned_ = 0;
      return {std::move(line), false};
    }
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    if (::poll(fds, wake_fd >= 0 ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      ended_ = true;
      continue;
    }
    if (wake_fd >= 0 && fds[1].revents != 0) return {std::nullopt, true};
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

Written write_all(int fd, std::string_view bytes, int wake_fd) {
  while (!bytes.empty()) {
    pollfd fds[2] = {{fd, POLLOUT, 0}, {wake_fd, POLLIN, 0}};
    if (::poll(fds, wake_fd >= 0 ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      return Written::Failed;
    }
    // A reader that keeps up is written to even when a signal waits, so a line it takes is
    // whole; only a writer with no room gives up.
    if ((fds[0].revents & POLLNVAL) != 0) return Written::Failed;
    if ((fds[0].revents & (POLLOUT | POLLERR | POLLHUP)) == 0) {
      if (wake_fd >= 0 && fds[1].revents != 0) return Written::Woken;
      continue;
    }
    const ssize_t n = ::write(fd, bytes.data(), std::min<std::size_t>(bytes.size(), PIPE_BUF));
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Written::Failed;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return Written::All;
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
