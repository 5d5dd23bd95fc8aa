// The export's output files: created exclusively and never through a symbolic link, written
// through an 8192-byte buffer, patched in place at the end and forced to disk.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/file.h"
#include "core/base/result.h"

namespace core::export_ {

// A failure of a track writer: the operating system's error, or a text of our own (the FLAC
// encoder's message, the WAV size limit) in its place.
struct WriteError {
  base::OsError os;
  std::string text;
  static WriteError from_os(base::OsError e) { return WriteError{e, {}}; }
  static WriteError from_text(std::string t) { return WriteError{base::OsError{0}, std::move(t)}; }
  std::string message() const { return text.empty() ? os.message() : text; }
};

// Creates `path` for writing (mode 0666 before the umask). A regular file left at that name is
// removed first; anything else there (a symbolic link, a folder) makes the creation fail, so a
// planted link can never redirect the write. Fails with the OS error.
Result<int, base::OsError> create_exclusive(const std::string& path);

class OutFile {
 public:
  static constexpr std::size_t kBufferSize = 8192;

  // See create_exclusive.
  static Result<OutFile, base::OsError> create(const std::string& path);
  OutFile(OutFile&& other) noexcept;
  OutFile& operator=(OutFile&& other) noexcept;
  OutFile(const OutFile&) = delete;
  OutFile& operator=(const OutFile&) = delete;
  ~OutFile();

  Result<void, base::OsError> write(std::string_view bytes);
  Result<void, base::OsError> flush();
  // Writes `bytes` at `offset` directly (call flush first when the range is still buffered).
  Result<void, base::OsError> write_at(std::uint64_t offset, std::string_view bytes);
  // fsync, then close; the file stays closed whatever the answer.
  Result<void, base::OsError> sync_and_close();
  // Bytes written so far through `write` (the file's length once flushed).
  std::uint64_t length() const { return length_; }

 private:
  explicit OutFile(int fd);
  void start_writeback();
  int fd_ = -1;
  std::string buf_;
  std::uint64_t length_ = 0;
  std::uint64_t handed_ = 0;  // bytes already given to the kernel's writeback
};

}  // namespace core::export_
