#include "app/shell/instance.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gio/gio.h>

namespace app::shell {
namespace {

// A request: this line, then every path followed by a NUL byte; the sender then closes its side.
// The answer to a request that was taken is "OK\n"; to one that is not well formed or too long,
// "NO\n". A program that ends closes a connection without an answer.
constexpr std::string_view kRequestHead = "PLATTERHAND OPEN 1\n";
constexpr std::string_view kTaken = "OK\n";
constexpr std::string_view kRefused = "NO\n";

std::string socket_path(const std::string& dir) { return dir + "/window.sock"; }

std::string os_text(int error) { return std::strerror(error); }

// Fills `address` for `path`; false when the path is too long for a socket address.
bool socket_address(const std::string& path, sockaddr_un* address) {
  std::memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  if (path.size() >= sizeof address->sun_path) return false;
  std::memcpy(address->sun_path, path.data(), path.size());
  return true;
}

std::optional<std::vector<std::string>> parse_request(std::string_view data) {
  if (!data.starts_with(kRequestHead)) return std::nullopt;
  data.remove_prefix(kRequestHead.size());
  std::vector<std::string> paths;
  while (!data.empty()) {
    std::size_t end = data.find('\0');
    if (end == std::string_view::npos || end == 0) return std::nullopt;
    paths.emplace_back(data.substr(0, end));
    data.remove_prefix(end + 1);
  }
  return paths;
}

struct Request {
  GSocketConnection* connection;
  std::shared_ptr<Instance::Open> open;
  std::string data;
  char buffer[64 * 1024];
};

void answer(Request* r, std::string_view text) {
  GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(r->connection));
  g_output_stream_write_all(out, text.data(), text.size(), nullptr, nullptr, nullptr);
}

void end_request(Request* r) {
  g_io_stream_close(G_IO_STREAM(r->connection), nullptr, nullptr);
  g_object_unref(r->connection);
  delete r;
}

void read_more(Request* r);

void on_read(GObject* source, GAsyncResult* result, gpointer data) {
  auto* r = static_cast<Request*>(data);
  gssize n = g_input_stream_read_finish(G_INPUT_STREAM(source), result, nullptr);
  if (n < 0) {
    end_request(r);
    return;
  }
  if (r->data.size() + static_cast<std::size_t>(n) > Instance::kMaxRequest) {
    if (*r->open) answer(r, kRefused);
    end_request(r);
    return;
  }
  if (n > 0) {
    r->data.append(r->buffer, static_cast<std::size_t>(n));
    read_more(r);
    return;
  }
  // A program that has stopped serving answers nothing: the start waits for its lock instead.
  if (*r->open) {
    auto paths = parse_request(r->data);
    if (paths) {
      (*r->open)(std::move(*paths));
      answer(r, kTaken);
    } else {
      answer(r, kRefused);
    }
  }
  end_request(r);
}

void read_more(Request* r) {
  GInputStream* in = g_io_stream_get_input_stream(G_IO_STREAM(r->connection));
  g_input_stream_read_async(in, r->buffer, sizeof r->buffer, G_PRIORITY_DEFAULT, nullptr, on_read,
                            r);
}

gboolean on_incoming(GSocketService*, GSocketConnection* connection, GObject*, gpointer data) {
  // The folder is the user's own, but the socket is checked all the same: only this user's
  // programs may open files in this window.
  GCredentials* credentials =
      g_socket_get_credentials(g_socket_connection_get_socket(connection), nullptr);
  bool same_user = false;
  if (credentials) {
    same_user = g_credentials_get_unix_user(credentials, nullptr) == getuid();
    g_object_unref(credentials);
  }
  if (!same_user) return TRUE;  // closed when the service drops the connection
  auto* r = new Request{G_SOCKET_CONNECTION(g_object_ref(connection)),
                        *static_cast<std::shared_ptr<Instance::Open>*>(data), {}, {}};
  read_more(r);
  return TRUE;
}

void free_open(gpointer data, GClosure*) { delete static_cast<std::shared_ptr<Instance::Open>*>(data); }

}  // namespace

namespace {

// A folder of `uid`'s that no one else may enter: not a link, owned by it, closed to others.
bool private_folder(const std::string& path, unsigned uid) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid &&
         (st.st_mode & 077) == 0;
}

// What stands at `path` when it is not what was wanted there: "a folder", "a socket"…
std::string kind_at(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return {};
  if (S_ISDIR(st.st_mode)) return "a folder";
  if (S_ISSOCK(st.st_mode)) return "a socket";
  if (S_ISFIFO(st.st_mode)) return "a FIFO";
  if (S_ISLNK(st.st_mode)) return "a symbolic link";
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "a device";
  return "a file";
}

// Why `dir` could not be made: the first name on its way that is not a folder is named, since
// that is what the user has to move.
std::string mkdir_failure(const std::string& dir, int error) {
  for (std::string::size_type end = dir.find('/', 1);; end = dir.find('/', end + 1)) {
    const std::string part = dir.substr(0, end);
    struct stat st;
    if (!part.empty() && ::stat(part.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
      return "can't make the folder " + dir + ": " + part + " is " + kind_at(part) +
             ", not a folder";
    }
    if (end == std::string::npos) break;
  }
  return "can't make the folder " + dir + ": " + os_text(error);
}

}  // namespace

std::string instance_dir_of(const char* runtime_dir, unsigned uid, const std::string& run_user,
                            const std::string& tmp) {
  // The variable is the session's word for the folder; a relative one is not a folder of it.
  if (runtime_dir && runtime_dir[0] == '/') return std::string(runtime_dir) + "/platterhand";
  const std::string own = run_user + "/" + std::to_string(uid);
  if (private_folder(own, uid)) return own + "/platterhand";
  return tmp + "/platterhand-" + std::to_string(uid);
}

std::string instance_dir() {
  return instance_dir_of(g_getenv("XDG_RUNTIME_DIR"), getuid(), "/run/user", g_get_tmp_dir());
}

Instance::Claim Instance::claim(const std::string& dir) {
  Claim claim;
  if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) {
    claim.error = mkdir_failure(dir, errno);
    return claim;
  }
  // In a shared folder such as /tmp, the name may have been taken first by someone else.
  if (!private_folder(dir, getuid())) {
    claim.error = "the folder " + dir + " is not a private folder of this user's";
    return claim;
  }
  std::string lock_path = dir + "/window.lock";
  // A link at the name is not followed: a dangling one would make the lock wherever it points.
  int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (lock_fd < 0) {
    const int e = errno;
    // Something else at the lock's name reads as an odd system error ("No such device or
    // address" for a socket): say what is in the way of which file.
    const std::string in_the_way = e == ENOENT ? std::string() : kind_at(lock_path);
    claim.error = "can't open " + lock_path + ": " +
                  (in_the_way.empty() || in_the_way == "a file" ? os_text(e)
                                                                : in_the_way + " is in its place");
    return claim;
  }
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    ::close(lock_fd);
    if (e == EWOULDBLOCK) {
      claim.running = true;
    } else {
      claim.error = "can't lock " + lock_path + ": " + os_text(e);
    }
    return claim;
  }
  // Whoever holds the lock owns the socket: one left behind by an abnormal end is replaced.
  std::string path = socket_path(dir);
  sockaddr_un address;
  if (!socket_address(path, &address)) {
    ::close(lock_fd);
    claim.error = "the path " + path + " is too long for a socket";
    return claim;
  }
  ::unlink(path.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 16) != 0) {
    const int e = errno;
    const std::string in_the_way = kind_at(path);
    claim.error = "can't listen on " + path + ": " +
                  (in_the_way.empty() || in_the_way == "a socket" ? os_text(e)
                                                                  : in_the_way + " is in its place");
    if (fd >= 0) ::close(fd);
    ::close(lock_fd);
    return claim;
  }
  claim.first.reset(new Instance(dir, lock_fd, fd));
  return claim;
}

Instance::Instance(std::string dir, int lock_fd, int listen_fd)
    : dir_(std::move(dir)), lock_fd_(lock_fd), listen_fd_(listen_fd),
      open_(std::make_shared<Open>()) {}

Instance::~Instance() {
  stop_serving();
  ::close(lock_fd_);  // releases the lock last: a start that finds it free finds no socket
}

void Instance::stop_serving() {
  *open_ = nullptr;  // a request still being read is answered with nothing
  if (service_) {
    g_socket_service_stop(service_);
    g_socket_listener_close(G_SOCKET_LISTENER(service_));
    g_object_unref(service_);
    service_ = nullptr;
  } else if (listen_fd_ >= 0) {
    ::close(listen_fd_);
  }
  if (listen_fd_ >= 0) ::unlink(socket_path(dir_).c_str());
  listen_fd_ = -1;
}

void Instance::serve(Open open) {
  if (listen_fd_ < 0) return;
  *open_ = std::move(open);
  if (service_) return;
  GError* error = nullptr;
  GSocket* socket = g_socket_new_from_fd(listen_fd_, &error);
  if (!socket) {
    g_printerr("Platterhand: can't take requests of later starts: %s\n", error->message);
    g_clear_error(&error);
    return;
  }
  service_ = g_socket_service_new();
  if (!g_socket_listener_add_socket(G_SOCKET_LISTENER(service_), socket, nullptr, &error)) {
    g_printerr("Platterhand: can't take requests of later starts: %s\n", error->message);
    g_clear_error(&error);
  }
  g_object_unref(socket);  // the listener holds it, and closes the descriptor with it
  g_signal_connect_data(service_, "incoming", G_CALLBACK(on_incoming),
                        new std::shared_ptr<Open>(open_), free_open, GConnectFlags(0));
  g_socket_service_start(service_);
}

HandOver hand_over(const std::string& dir, const std::vector<std::string>& paths,
                   std::chrono::milliseconds reach, std::chrono::milliseconds answer,
                   const std::function<void()>& waiting) {
  using clock = std::chrono::steady_clock;
  constexpr std::chrono::milliseconds kSlice{100};
  HandOver result;
  std::string path = socket_path(dir);
  sockaddr_un address;
  if (!socket_address(path, &address)) {
    result.kind = HandOver::Kind::Unreachable;
    result.error = "the path " + path + " is too long for a socket";
    return result;
  }
  auto give_up = clock::now() + reach;
  auto next_wait = clock::now() + kSlice;
  int fd = -1;
  for (;;) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      result.kind = HandOver::Kind::Unreachable;
      result.error = "can't make a socket: " + os_text(errno);
      return result;
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) break;
    int e = errno;
    ::close(fd);
    if (clock::now() >= give_up) {
      result.kind = HandOver::Kind::Unreachable;
      result.error = "nothing answers on " + path + ": " + os_text(e);
      return result;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (waiting && clock::now() >= next_wait) {
      waiting();
      next_wait = clock::now() + kSlice;
    }
  }

  std::string request(kRequestHead);
  for (const auto& p : paths) {
    request += p;
    request += '\0';
  }
  // A program that refuses a request too long answers before it has all of it: a failed send
  // is followed by reading that answer.
  std::size_t sent = 0;
  while (sent < request.size()) {
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);

  auto deadline = clock::now() + answer;
  std::string reply;
  bool ended = false;  // the program closed the connection
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(std::min(left, kSlice).count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    if (ready == 0) {
      if (waiting) waiting();
      continue;
    }
    char buffer[16];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ended = true;
      break;
    }
    reply.append(buffer, static_cast<std::size_t>(n));
    if (reply.size() >= kTaken.size()) break;
  }
  ::close(fd);
  if (reply == kTaken) return result;
  if (!reply.empty()) {
    result.kind = HandOver::Kind::Refused;
    result.error = reply == kRefused ? "it refused the request" : "it answered: " + reply;
  } else if (ended) {
    result.kind = HandOver::Kind::Gone;
    result.error = "it closed the connection without an answer";
  } else {
    result.kind = HandOver::Kind::Unanswered;
    result.error = "it did not take the files in time";
  }
  return result;
}

Start start_or_hand_over(const std::string& dir, const std::vector<std::string>& paths,
                         std::chrono::milliseconds notice,
                         const std::function<void()>& still_waiting,
                         std::chrono::milliseconds give_up) {
  using clock = std::chrono::steady_clock;
  // Short turns of connecting, so that a lock let go of is seen soon; an answer, which a program
  // still starting gives once its window is up, is waited for until the start gives up.
  constexpr std::chrono::milliseconds kReach{200};
  const auto notice_at = clock::now() + notice;
  const auto give_up_at = clock::now() + give_up;
  bool told = false;
  auto waiting = [&] {
    if (!told && clock::now() >= notice_at) {
      told = true;
      if (still_waiting) still_waiting();
    }
  };
  Start start;
  for (;;) {
    auto claim = Instance::claim(dir);
    if (claim.first) {
      start.first = std::move(claim.first);
      return start;
    }
    if (!claim.running) {
      start.error = std::move(claim.error);
      return start;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up_at - clock::now());
    if (left.count() <= 0) {
      start.unresponsive = true;
      start.error = "it holds the lock but has not answered";
      return start;
    }
    auto handed = hand_over(dir, paths, std::min(kReach, left), left, waiting);
    switch (handed.kind) {
      case HandOver::Kind::Taken:
        start.handed = true;
        return start;
      case HandOver::Kind::Refused:
        start.refused = true;
        start.error = std::move(handed.error);
        return start;
      case HandOver::Kind::Unanswered:
        // Only the start's own time ran out: the program may still take the files.
        start.unresponsive = true;
        start.error = std::move(handed.error);
        return start;
      case HandOver::Kind::Unreachable:
      case HandOver::Kind::Gone:
        // Starting up, or closing: its lock tells which, on the next turn.
        waiting();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        break;
    }
  }
}

}  // namespace app::shell
