#include "testing/fsync_log.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <mutex>

namespace {
// Never destroyed: a thread an export left syncing may still pass through here while the
// program exits.
struct Log {
  std::mutex lock;
  std::vector<testing_support::Synced> synced;
  std::function<void(const std::string&)> gate;
};
Log& log() {
  static Log* const the = new Log;
  return *the;
}
}  // namespace

extern "C" int fsync(int fd) {
  std::string path(4096, '\0');
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = ::readlink(link.c_str(), path.data(), path.size());
  path.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  // The file may be open for writing only: read it through a fresh descriptor.
  std::string bytes;
  if (int in = ::open(link.c_str(), O_RDONLY | O_CLOEXEC); in >= 0) {
    char buf[65536];
    ssize_t got;
    while ((got = ::read(in, buf, sizeof buf)) > 0) bytes.append(buf, static_cast<std::size_t>(got));
    ::close(in);
  }
  std::function<void(const std::string&)> held;
  {
    std::lock_guard<std::mutex> hold(log().lock);
    held = log().gate;
    log().synced.push_back({path, std::move(bytes)});
  }
  if (held) held(path);
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

namespace testing_support {

std::vector<Synced> synced_files() {
  std::lock_guard<std::mutex> hold(log().lock);
  return log().synced;
}

void clear_synced_files() {
  std::lock_guard<std::mutex> hold(log().lock);
  log().synced.clear();
}

void set_fsync_gate(std::function<void(const std::string&)> g) {
  std::lock_guard<std::mutex> hold(log().lock);
  log().gate = std::move(g);
}

}  // namespace testing_support
