#include "core/export/out_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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
    : fd_(other.fd_), buf_(std::move(other.buf_)), length_(other.length_), handed_(other.handed_) {
  other.fd_ = -1;
}

OutFile& OutFile::operator=(OutFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    buf_ = std::move(other.buf_);
    length_ = other.length_;
    handed_ = other.handed_;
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
  start_writeback();
  return {};
}

// The disk starts on what is written while the rest is still being encoded, so the fsync before
// verification waits for the last stretch only. A hint: an error here shows again at the fsync.
void OutFile::start_writeback() {
  constexpr std::uint64_t kStretch = std::uint64_t{8} << 20;
  const std::uint64_t written = length_ - buf_.size();
  if (written - handed_ < kStretch) return;
  ::sync_file_range(fd_, static_cast<off_t>(handed_), static_cast<off_t>(written - handed_), SYNC_FILE_RANGE_WRITE);
  handed_ = written;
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

Result<void, base::OsError> OutFile::sync_and_close() {
  if (fd_ < 0) return fail(base::os_error(EBADF));
  int fd = fd_;
  fd_ = -1;
  if (::fsync(fd) != 0) {
    auto e = base::last_os_error();
    ::close(fd);
    return fail(e);
  }
  if (::close(fd) != 0) return fail(base::last_os_error());
  return {};
}

}  // namespace core::export_
