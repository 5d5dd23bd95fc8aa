// What the commit's files share: the commit and the locks (commit.cpp), the record's text
// (commit_record.cpp), the settling of a commit either way (rollback.cpp) and the recovery under
// the trust rule (recovery.cpp). Not for other callers.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/path.h"
#include "core/base/text.h"
#include "core/export/commit.h"
#include "core/export/commit_seam.h"

namespace core::export_::detail {

// The first name a copy of the record is written under before it is renamed into place; when
// something lies there, ".part-{n}" instead, the first free one, so whoever left it keeps it.
inline std::string record_temp_name() { return std::string(kRecordName) + ".part"; }
// Whether `name` has the shape of such a name: record_temp_name(), or it with "-{n}" after it.
bool is_record_temp_name(std::string_view name);

// lstat, with the device number as the seam shows it.
inline std::optional<struct stat> stat_of(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  if (const auto* h = commit_hooks()) st.st_dev = static_cast<dev_t>(static_cast<std::uint64_t>(st.st_dev) + h->device_shift);
  return st;
}

inline FileId id_in(const struct stat& st) {
  return FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// Whether two names are one file.
inline bool same_file(const struct stat& a, const struct stat& b) { return id_in(a) == id_in(b); }

inline std::optional<FileId> id_of(const std::string& path) {
  const auto st = stat_of(path);
  if (!st) return std::nullopt;
  return id_in(*st);
}

inline Stamp stamp_in(const struct stat& st) {
  return Stamp{static_cast<std::uint64_t>(st.st_size),
               static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

inline std::string name_of(const std::string& path) { return base::file_name(path).value_or(""); }
inline std::string folder_part(const std::string& path) { return base::parent(path).value_or(""); }

inline bool is_users_regular(const struct stat& st) { return S_ISREG(st.st_mode) && st.st_uid == ::geteuid(); }

inline std::string shown(const std::string& path) { return base::lossy_utf8(path); }

// Calls the test seam before a step of the commit or its recovery; an errno it answers is the
// step's failure.
inline std::optional<int> commit_step(std::string_view what, const std::string& path) {
  if (const auto* h = commit_hooks(); h && h->commit_step) return h->commit_step(what, path);
  return std::nullopt;
}

// Moves `from` to `to` unless something is at `to` (EEXIST then); answers 0 or the errno.
int rename_noreplace(const std::string& from, const std::string& to);

// A free backup name beside `final_path` (".{name}.old.part", else ".{name}.old-{n}.part"), none
// of `taken`: never one at which something exists, since a file left there may be all that is
// left of the user's original.
std::optional<std::string> free_backup(const std::string& final_path, const std::vector<std::string>& taken);

// A record's text without its mark, and its mark (CommitRecord::direction).
std::string_view record_body(std::string_view text);
CommitRecord::Direction record_mark(std::string_view text);

// Writes down which way a record's work goes: in each of `folders`, in their order, a whole copy
// of `body` with the mark `direction` on the device under a free temporary name (claimed in the
// folder's lock), then renamed over the record and the folder synced. A process that dies part
// way leaves every folder with a copy marked or not. Fails with Write naming a record.
Result<void, ExportError> write_mark(std::string_view body, const std::vector<std::string>& folders,
                                     CommitRecord::Direction direction, FolderLocks& locks);

// A record's field: bytes that would end a field or a line, and '%' itself, as %XX; and back.
std::string escape(std::string_view s);
std::optional<std::string> unescape(std::string_view s);
std::vector<std::string_view> split(std::string_view s, char sep);

// Why a text is no record to act on: none of a known format (unreadable), or one naming what
// the export never makes (not ours).
enum class Refusal { None, Unreadable, NotOurs };
// CommitRecord::parse with the reason of a refusal.
std::optional<CommitRecord> parse_record(std::string_view text, Refusal& why);

}  // namespace core::export_::detail
