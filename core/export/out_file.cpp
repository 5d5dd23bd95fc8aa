#include "core/export/out_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace core::export_ {

Result<int, base::OsError> create_exclusive(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(base::last_os_error());
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return fail(base::last_os_error());
  return fd;
}

namespace {

Result<void, base::OsError> write_fd(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(base::last_os_error());
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

Result<OutFile, base::OsError> OutFile::create(const std::string& path) {
  auto fd = create_exclusive(path);
  if (!fd) return fail(fd.error());
  return OutFile(*fd);
}

OutFile::OutFile(int fd) : fd_(fd) { buf_.reserve(kBufferSize); }

OutFile::OutFile(OutFile&& other) noexcept
    : fd_(other.fd_), buf_(std::move(other.buf_)), length_(other.length_) {
  other.fd_ = -1;
}

OutFile& OutFile::operator=(OutFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    buf_ = std::move(other.buf_);
    length_ = other.length_;
    other.fd_ = -1;
  }
  return *this;
}

OutFile::~OutFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<void, base::OsError> OutFile::write(std::string_view bytes) {
  if (fd_ < 0) return fail(base::os_error(EBADF));
  length_ += bytes.size();
  if (buf_.size() + bytes.size() <= kBufferSize) {
    buf_.append(bytes);
    return {};
  }
  if (auto r = flush(); !r) return r;
  if (bytes.size() >= kBufferSize) {
    if (auto r = write_fd(fd_, bytes); !r) return r;
  } else {
    buf_.append(bytes);
  }
  return {};
}

Result<void, base::OsError> OutFile::flush() {
  if (fd_ < 0) return fail(base::os_error(EBADF));
  if (buf_.empty()) return {};
  auto r = write_fd(fd_, buf_);
  buf_.clear();
  return r;
}

Result<void, base::OsError> OutFile::write_at(std::uint64_t offset, std::string_view bytes) {
  if (fd_ < 0) return fail(base::os_error(EBADF));
  while (!bytes.empty()) {
    ssize_t n = ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(base::last_os_error());
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

Result<void, base::OsError> OutFile::sync_and_close(SyncLater later) {
  if (fd_ < 0) return fail(base::os_error(EBADF));
  int fd = fd_;
  fd_ = -1;
  if (later.syncer) {
    later.syncer->add(fd, later.tag);
    return {};
  }
  if (::fsync(fd) != 0) {
    auto e = base::last_os_error();
    ::close(fd);
    return fail(e);
  }
  if (::close(fd) != 0) return fail(base::last_os_error());
  return {};
}

// ---- Syncer -----------------------------------------------------------------------------------

struct Syncer::State {
  std::mutex lock;
  std::condition_variable changed;
  std::deque<std::pair<int, std::size_t>> waiting;
  std::size_t busy = 0;  // files being synced now
  bool closing = false;
  std::optional<std::pair<std::size_t, base::OsError>> failure;  // the lowest tag's
  std::vector<std::thread> threads;

  // Syncs and closes one file outside the lock; records a failure under it (held on return).
  void sync(std::unique_lock<std::mutex>& hold, int fd, std::size_t tag) {
    ++busy;
    hold.unlock();
    std::optional<base::OsError> error;
    if (::fsync(fd) != 0) error = base::last_os_error();
    if (::close(fd) != 0 && !error) error = base::last_os_error();
    hold.lock();
    --busy;
    if (error && (!failure || tag < failure->first)) failure.emplace(tag, *error);
    changed.notify_all();
  }

  void run() {
    std::unique_lock<std::mutex> hold(lock);
    for (;;) {
      changed.wait(hold, [&] { return closing || !waiting.empty(); });
      if (waiting.empty()) return;
      const auto [fd, tag] = waiting.front();
      waiting.pop_front();
      sync(hold, fd, tag);
    }
  }
};

Syncer::Syncer(std::size_t threads) : state_(std::make_unique<State>()) {
  for (std::size_t t = 0; t < std::max<std::size_t>(threads, 1); ++t) {
    try {
      state_->threads.emplace_back([s = state_.get()] { s->run(); });
    } catch (...) {
      break;  // the system refused another thread: the ones started share the files
    }
  }
}

Syncer::~Syncer() {
  {
    std::lock_guard<std::mutex> hold(state_->lock);
    for (const auto& [fd, tag] : state_->waiting) ::close(fd);
    state_->waiting.clear();
    state_->closing = true;
    state_->changed.notify_all();
  }
  for (auto& t : state_->threads) t.join();
}

void Syncer::add(int fd, std::size_t tag) {
  std::unique_lock<std::mutex> hold(state_->lock);
  try {
    if (!state_->threads.empty()) {
      state_->waiting.emplace_back(fd, tag);
      state_->changed.notify_all();
      return;
    }
  } catch (...) {
    // Out of memory for the queue: synced on the spot below.
  }
  // Without a thread of its own (or room to queue), the caller syncs it.
  state_->sync(hold, fd, tag);
}

Result<void, std::pair<std::size_t, base::OsError>> Syncer::wait() {
  std::unique_lock<std::mutex> hold(state_->lock);
  state_->changed.wait(hold, [&] { return state_->waiting.empty() && state_->busy == 0; });
  if (state_->failure) return fail(*state_->failure);
  return {};
}

}  // namespace core::export_
