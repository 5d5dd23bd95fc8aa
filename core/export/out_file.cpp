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

namespace {

// Digests `bytes` as little-endian 32-bit words; `carry` holds the bytes of an unfinished word
// between calls.
void add_words(SampleDigest& digest, unsigned char (&carry)[4], std::size_t& carried, std::string_view bytes) {
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size();
  while (carried > 0 && carried < 4 && n > 0) {
    carry[carried++] = *b++;
    --n;
  }
  if (carried == 4) {
    const std::int32_t w = static_cast<std::int32_t>(std::uint32_t{carry[0]} | std::uint32_t{carry[1]} << 8 |
                                                     std::uint32_t{carry[2]} << 16 | std::uint32_t{carry[3]} << 24);
    digest.add(std::span<const std::int32_t>(&w, 1));
    carried = 0;
  }
  std::int32_t words[1024];
  while (n >= 4) {
    const std::size_t count = std::min<std::size_t>(n / 4, std::size(words));
    for (std::size_t i = 0; i < count; ++i, b += 4)
      words[i] = static_cast<std::int32_t>(std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 |
                                           std::uint32_t{b[3]} << 24);
    digest.add(std::span<const std::int32_t>(words, count));
    n -= 4 * count;
  }
  for (; n > 0; --n) carry[carried++] = *b++;
}

// The last, unfinished word padded with zeros.
void end_words(SampleDigest& digest, unsigned char (&carry)[4], std::size_t carried) {
  if (carried == 0) return;
  for (std::size_t i = carried; i < 4; ++i) carry[i] = 0;
  add_words(digest, carry, carried = 0, std::string_view(reinterpret_cast<const char*>(carry), 4));
}

// Reads the regular file at `path` (not through a link) in order, handing each stretch read to
// `take` with its offset.
template <class Take>
std::optional<std::uint64_t> read_through(const std::string& path, Take take) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::vector<char> buffer(std::size_t{1} << 20);
  std::uint64_t size = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    take(size, std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    size += static_cast<std::uint64_t>(n);
  }
  ::close(fd);
  return size;
}

}  // namespace

void ContentDigest::add(std::uint64_t offset, std::string_view bytes) {
  if (offset < kHead) {
    const std::uint64_t skip = std::min<std::uint64_t>(kHead - offset, bytes.size());
    bytes.remove_prefix(static_cast<std::size_t>(skip));
  }
  add_words(body_, carry_, carried_, bytes);
}

Content ContentDigest::finish(std::string_view head, std::uint64_t size) const {
  SampleDigest h;
  unsigned char carry[4] = {};
  std::size_t carried = 0;
  add_words(h, carry, carried, head);
  end_words(h, carry, carried);
  SampleDigest body = body_;
  unsigned char body_carry[4] = {carry_[0], carry_[1], carry_[2], carry_[3]};
  end_words(body, body_carry, carried_);
  // The two digests folded into one, with the size.
  const std::uint64_t parts[] = {h.value(), body.value(), size};
  SampleDigest all;
  for (std::uint64_t v : parts) {
    const std::int32_t w[2] = {static_cast<std::int32_t>(static_cast<std::uint32_t>(v)),
                               static_cast<std::int32_t>(static_cast<std::uint32_t>(v >> 32))};
    all.add(std::span<const std::int32_t>(w, 2));
  }
  return Content{size, all.value()};
}

std::optional<Content> file_content(const std::string& path) {
  ContentDigest digest;
  std::string head;
  const auto size = read_through(path, [&](std::uint64_t at, std::string_view bytes) {
    if (at < ContentDigest::kHead)
      head.append(bytes.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(ContentDigest::kHead - at, bytes.size()))));
    digest.add(at, bytes);
  });
  if (!size) return std::nullopt;
  return digest.finish(head, *size);
}

std::optional<Content> file_content_in_one_run(const std::string& path) {
  SampleDigest digest;
  unsigned char carry[4] = {};
  std::size_t carried = 0;
  const auto size = read_through(path, [&](std::uint64_t, std::string_view bytes) { add_words(digest, carry, carried, bytes); });
  if (!size) return std::nullopt;
  end_words(digest, carry, carried);
  return Content{*size, digest.value()};
}

Result<int, base::OsError> create_exclusive(const std::string& path) {
  // Read as well as written: a writer that keeps the content reads its patched head back.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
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

Result<OutFile, base::OsError> OutFile::create(const std::string& path, SyncLater later) {
  auto fd = create_exclusive(path);
  if (!fd) return fail(fd.error());
  return OutFile(*fd, later);
}

OutFile::OutFile(int fd, SyncLater later) : fd_(fd), later_(later) { buf_.reserve(kBufferSize); }

OutFile::OutFile(OutFile&& other) noexcept
    : fd_(other.fd_), later_(other.later_), buf_(std::move(other.buf_)), length_(other.length_),
      handed_(other.handed_), digest_(std::move(other.digest_)), content_(std::move(other.content_)) {
  other.fd_ = -1;
}

OutFile& OutFile::operator=(OutFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    later_ = other.later_;
    buf_ = std::move(other.buf_);
    length_ = other.length_;
    handed_ = other.handed_;
    digest_ = std::move(other.digest_);
    content_ = std::move(other.content_);
    other.fd_ = -1;
  }
  return *this;
}

OutFile::~OutFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<void, base::OsError> OutFile::write(std::string_view bytes) {
  if (fd_ < 0) return fail(base::os_error(EBADF));
  if (digest_) digest_->add(length_, bytes);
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
  // The disk starts on each stretch written while the rest is still being encoded, so that the
  // sync at the end has little left to wait for.
  constexpr std::uint64_t kStretch = std::uint64_t{8} << 20;
  const std::uint64_t written = length_ - buf_.size();
  if (later_.syncer && written - handed_ >= kStretch) {
    later_.syncer->start_writeback(fd_, handed_, written - handed_);
    handed_ = written;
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
  // Bytes past the head were digested as first written: the content is then read once closed.
  if (offset + bytes.size() > ContentDigest::kHead) digest_.reset();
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

Result<void, base::OsError> OutFile::sync_and_close() {
  if (fd_ < 0) return fail(base::os_error(EBADF));
  if (digest_) {
    // The head as it ends, patches included: it is still in the cache.
    std::string head(static_cast<std::size_t>(std::min(length_, ContentDigest::kHead)), '\0');
    struct stat st;
    if (flush() && ::fstat(fd_, &st) == 0 && static_cast<std::uint64_t>(st.st_size) == length_ &&
        ::pread(fd_, head.data(), head.size(), 0) == static_cast<ssize_t>(head.size()))
      content_ = digest_->finish(head, length_);
  }
  int fd = fd_;
  fd_ = -1;
  if (later_.syncer) {
    later_.syncer->add(fd, later_.tag);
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
  // A file to sync and close, or (with a length) a stretch of a copy of one to start on the disk.
  struct Item {
    int fd;
    std::size_t tag;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
  };
  std::mutex lock;
  std::condition_variable changed;
  std::deque<Item> waiting;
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
      const Item item = waiting.front();
      waiting.pop_front();
      if (item.length == 0) {
        sync(hold, item.fd, item.tag);
        continue;
      }
      // A hint: an error here shows again at the file's sync.
      ++busy;
      hold.unlock();
      ::sync_file_range(item.fd, static_cast<off_t>(item.offset), static_cast<off_t>(item.length),
                        SYNC_FILE_RANGE_WRITE);
      ::close(item.fd);
      hold.lock();
      --busy;
      changed.notify_all();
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
    for (const auto& item : state_->waiting) ::close(item.fd);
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
      state_->waiting.push_back({fd, tag});
      state_->changed.notify_all();
      return;
    }
  } catch (...) {
    // Out of memory for the queue: synced on the spot below.
  }
  // Without a thread of its own (or room to queue), the caller syncs it.
  state_->sync(hold, fd, tag);
}

void Syncer::start_writeback(int fd, std::uint64_t offset, std::uint64_t length) {
  if (length == 0) return;
  std::lock_guard<std::mutex> hold(state_->lock);
  if (state_->threads.empty()) return;  // only a hint: the sync does it all
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return;
  try {
    state_->waiting.push_back({copy, 0, offset, length});
    state_->changed.notify_all();
  } catch (...) {
    ::close(copy);
  }
}

Result<void, std::pair<std::size_t, base::OsError>> Syncer::wait() {
  std::unique_lock<std::mutex> hold(state_->lock);
  state_->changed.wait(hold, [&] { return state_->waiting.empty() && state_->busy == 0; });
  if (state_->failure) return fail(*state_->failure);
  return {};
}

}  // namespace core::export_
