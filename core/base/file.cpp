/*
 * Wraps POSIX calls for reading and replacing files, and turns errno into OsError values.
 * open_regular is the gate for reads: read_file calls it first, then either refuses the file by
 * its size or reads it in 64 KiB blocks to the end. Every path closes the descriptor. replace_file
 * writes a temporary file created exclusively, may fsync it, then renames it over the target. Any
 * failure after that file is created removes it. EINTR is retried for open, read and write.
 */
#include "core/base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>

#include <fmt/format.h>

namespace core::base {

std::string OsError::message() const {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(code, buf, sizeof buf);
  return fmt::format("{} (os error {})", text, code);
}

OsError os_error(int code) { return OsError{code}; }
OsError last_os_error() { return OsError{errno}; }

std::string OpenError::message() const {
  if (not_regular) return os.code != 0 ? os.message() : "not a regular file";
  if (too_large) return fmt::format("larger than {} bytes", cap);
  return os.message();
}

Result<int, OpenError> open_regular(const std::string& path) {
  int fd;
  do {
    // O_NONBLOCK lets the open of a FIFO with no writer return at once instead of waiting.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(OpenError{last_os_error(), false, false});
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    auto e = last_os_error();
    ::close(fd);
    return fail(OpenError{e, false, false});
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    // A folder keeps the system's own word for it.
    return fail(OpenError{S_ISDIR(st.st_mode) ? os_error(EISDIR) : OsError{}, true, false});
  }
  // Reads of a regular file are the same either way; the flag only mattered for the open.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

Result<std::string, OpenError> read_file(const std::string& path, std::uint64_t cap) {
  auto opened = open_regular(path);
  if (!opened) return fail(opened.error());
  const int fd = *opened;
  // A size already over the cap is refused before reading: the count below still catches a
  // file that grows while it is read.
  struct stat st;
  // If fstat fails, the byte count below is the only cap check.
  if (cap != kNoSizeCap && ::fstat(fd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) > cap) {
    ::close(fd);
    return fail(OpenError{OsError{}, false, true, cap});
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto e = last_os_error();
      ::close(fd);
      return fail(OpenError{e, false, false});
    }
    if (n == 0) break;
    // out.size() never exceeds cap, so the subtraction cannot wrap. With cap 7, a first read of 8
    // bytes is refused; with cap 8 it is kept.
    if (static_cast<std::uint64_t>(n) > cap - out.size()) {
      ::close(fd);
      return fail(OpenError{OsError{}, false, true, cap});
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<void, OsError> create_dirs(const std::string& path) {
  if (path.empty()) return {};
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    // An existing folder is success; any other existing file is EEXIST.
    if (S_ISDIR(st.st_mode)) return {};
    return fail(os_error(EEXIST));
  }
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  auto slash = p.rfind('/');
  // "a/b/" is trimmed to "a/b" and recurses on "a". A slash at index 0 ("/x") stops the recursion
  // at the root.
  if (slash != std::string::npos && slash > 0) {
    if (auto r = create_dirs(p.substr(0, slash)); !r) return r;
  }
  // EEXIST from mkdir is accepted, so a folder made by someone else in the meantime still counts
  // as success.
  if (::mkdir(p.c_str(), 0777) != 0 && errno != EEXIST) return fail(last_os_error());
  return {};
}

std::string unique_temp_name(std::string_view prefix, std::string_view suffix) {
  static std::atomic<std::uint64_t> counter{0};
  thread_local std::mt19937_64 rng{std::random_device{}()};
  // The pid separates processes and the shared atomic counter separates calls within one. The
  // random word comes from a per-thread generator, so threads never share its state.
  return fmt::format("{}.{}-{}-{:08x}{}", prefix, ::getpid(), counter.fetch_add(1),
                     static_cast<std::uint32_t>(rng()), suffix);
}

namespace {

Result<void, OsError> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // A partial write advances the view, and the loop resumes with the remainder.
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error());
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

Result<void, OsError> replace_file(const std::string& path, std::string_view bytes,
                                   const ReplaceOptions& options, const std::string& tmp_path) {
  std::string tmp = tmp_path.empty() ? unique_temp_name(path, ".tmp") : tmp_path;
  // O_EXCL refuses a temporary name that already exists (EEXIST) instead of writing through it.
  // The default name is built from path, so it lands in the same folder.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail(last_os_error());
  // The temporary file is unlinked only after this open has created it.
  auto cleanup = [&](OsError e) -> Result<void, OsError> {
    ::unlink(tmp.c_str());
    return fail(e);
  };
  if (auto r = write_all(fd, bytes); !r) {
    ::close(fd);
    return cleanup(r.error());
  }
  if (options.fsync && ::fsync(fd) != 0) {
    auto e = last_os_error();
    ::close(fd);
    return cleanup(e);
  }
  // A failing close counts as a failed write, and the target stays untouched.
  if (::close(fd) != 0) return cleanup(last_os_error());
  // rename swaps the target in one step, so readers see either the old or the new content.
  if (::rename(tmp.c_str(), path.c_str()) != 0) return cleanup(last_os_error());
  return {};
}

}  // namespace core::base
