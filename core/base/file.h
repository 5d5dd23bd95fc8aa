// File helpers: OS error texts, whole-file reads and atomic replacement of a file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/result.h"

namespace core::base {

// An operating-system error as the user sees it: "No such file or directory (os error 2)".
struct OsError {
  int code = 0;
  std::string message() const;
};
OsError os_error(int code);
OsError last_os_error();  // from errno

// Why a file that must be a regular file could not be opened or read: the system's error, the
// file is something else (a FIFO, a device, a folder, a socket), or it is larger than its
// reader's cap.
struct OpenError {
  OsError os;  // when neither flag below is set; EISDIR with not_regular for a folder
  bool not_regular = false;
  bool too_large = false;
  std::uint64_t cap = 0;  // too_large: the reader's cap in bytes
  // "not a regular file" ("Is a directory (os error 21)" for a folder), "larger than {cap}
  // bytes" or the system's error text.
  std::string message() const;
};
// Opens `path` read-only (close-on-exec) and keeps it only when it is a regular file (links
// followed). The open itself never waits: a FIFO without a writer or a device that blocks on
// open is refused at once instead of holding the caller for ever. Returns the descriptor, which
// the caller closes.
Result<int, OpenError> open_regular(const std::string& path);

inline constexpr std::uint64_t kNoSizeCap = UINT64_MAX;
// The whole content of a regular file, opened as open_regular does: anything else is refused
// without waiting. A file holding more than `cap` bytes is refused as too large: at once when
// its size says so, else by the count of the bytes read (a file that grows or lies about its
// size is caught too); readers of files that are small by nature give a cap, so a huge file in
// their place costs neither memory nor time.
Result<std::string, OpenError> read_file(const std::string& path, std::uint64_t cap = kNoSizeCap);

// Creates a folder and its missing ancestors (mode 0777 before the umask).
Result<void, OsError> create_dirs(const std::string& path);

struct ReplaceOptions {
  bool fsync = false;  // force the data to the device before the rename
};

// Replaces `path` with `bytes` atomically: the bytes go to a fresh temporary file in the same
// folder (created exclusively, mode 0600), which is then renamed over `path`. On any failure the
// temporary file is removed and `path` is untouched. `tmp_path` names the temporary file; when
// empty, a unique name beside `path` is made.
Result<void, OsError> replace_file(const std::string& path, std::string_view bytes,
                                   const ReplaceOptions& options = {},
                                   const std::string& tmp_path = {});

// A name for a temporary file unique within this process and across processes:
// "{prefix}.{pid}-{counter}-{random}{suffix}".
std::string unique_temp_name(std::string_view prefix, std::string_view suffix);

}  // namespace core::base
