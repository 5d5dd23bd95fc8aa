// Output-folder locks, the commit with its record, the recovery of an interrupted commit and the
// rollback of a failed export.
#include "core/export/commit.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include <fmt/format.h>

#include "core/base/path.h"
#include "core/export/out_file.h"
#include "core/export/write.h"

namespace core::export_ {

namespace {

constexpr std::string_view kRecordHead = "platterhand export commit 1";

std::string record_temp_name() { return std::string(kRecordName) + ".part"; }

std::optional<FileId> id_of(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

std::string name_of(const std::string& path) { return base::file_name(path).value_or(""); }
std::string folder_part(const std::string& path) { return base::parent(path).value_or(""); }

// Calls the test seam before a step; an errno it answers is the step's failure.
std::optional<int> step(std::string_view what, const std::string& path) {
  if (const auto* h = detail::write_hooks(); h && h->commit_step) return h->commit_step(what, path);
  return std::nullopt;
}

// Forces a folder's entries to the device. File systems that can't sync a folder say so with
// EINVAL; that is no failure.
int sync_folder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  int e = 0;
  if (::fsync(fd) != 0 && errno != EINVAL && errno != ENOSYS) e = errno;
  ::close(fd);
  return e;
}

// Moves `from` to `to` unless something is at `to` (EEXIST then). File systems without
// RENAME_NOREPLACE get the same guarantee from a hard link.
int rename_noreplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  const int e = errno;
  if (e != EINVAL && e != ENOSYS) return e;
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

// ".{name}.old.part" or ".{name}.old-{n}.part".
bool is_backup_name(std::string_view name, std::string_view final_name) {
  const std::string head = fmt::format(".{}.old", final_name);
  if (!name.starts_with(head) || !name.ends_with(".part")) return false;
  std::string_view middle = name.substr(head.size(), name.size() - head.size() - 5);
  if (middle.empty()) return true;
  if (middle.size() < 2 || middle[0] != '-') return false;
  middle.remove_prefix(1);
  return std::all_of(middle.begin(), middle.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A free backup name beside `final_path`: never one at which something exists, since a file left
// there may be all that is left of the user's original.
std::optional<std::string> free_backup(const std::string& final_path, const std::vector<std::string>& taken) {
  const std::string name = name_of(final_path);
  const std::string folder = folder_part(final_path);
  for (int n = 0; n < 1000; ++n) {
    const std::string candidate =
        base::join(folder, n == 0 ? fmt::format(".{}.old.part", name) : fmt::format(".{}.old-{}.part", name, n));
    if (std::find(taken.begin(), taken.end(), candidate) != taken.end()) continue;
    struct stat st;
    if (::lstat(candidate.c_str(), &st) != 0 && errno == ENOENT) return candidate;
  }
  return std::nullopt;
}

// ---- The record's text ------------------------------------------------------------------------

// Bytes that would end a field or a line, and '%' itself, as %XX.
std::string escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F || c == '%') {
      out += fmt::format("%{:02X}", u);
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<std::string> unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    unsigned v = 0;
    if (i + 2 >= s.size()) return std::nullopt;
    const auto r = std::from_chars(s.data() + i + 1, s.data() + i + 3, v, 16);
    if (r.ec != std::errc() || r.ptr != s.data() + i + 3) return std::nullopt;
    out += static_cast<char>(v);
    i += 2;
  }
  return out;
}

std::string id_text(const FileId& id) { return fmt::format("{}:{}", id.dev, id.ino); }

std::optional<FileId> parse_id(std::string_view s) {
  const auto colon = s.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  FileId id;
  const auto a = std::from_chars(s.data(), s.data() + colon, id.dev);
  const auto b = std::from_chars(s.data() + colon + 1, s.data() + s.size(), id.ino);
  if (a.ec != std::errc() || a.ptr != s.data() + colon || b.ec != std::errc() || b.ptr != s.data() + s.size())
    return std::nullopt;
  return id;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  for (;;) {
    const auto next = s.find(sep, at);
    out.push_back(s.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at));
    if (next == std::string_view::npos) return out;
    at = next + 1;
  }
}

// ---- Undoing and finishing a commit -------------------------------------------------------------

// Every final name gets back what it held before the commit; the commit's temporary files and
// backups go. A name is only touched when it holds the very file the commit put or kept there,
// so undoing twice, or undoing what never happened, changes nothing.
void undo(const std::vector<CommitEntry>& entries) noexcept {
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    const CommitEntry& e = *it;
    if (!e.backup.empty() && id_of(e.backup) == e.original_id) {
      // Replaces the new file in one step. When both names are still the one previous file,
      // the rename does nothing and the second name is dropped.
      ::rename(e.backup.c_str(), e.final_path.c_str());
      if (id_of(e.backup) == e.original_id) ::unlink(e.backup.c_str());
    }
    if (id_of(e.final_path) == e.temp_id) ::unlink(e.final_path.c_str());
    if (id_of(e.temp) == e.temp_id) ::unlink(e.temp.c_str());
  }
}

// A record found on disk: when every file had been moved into place the commit only lacked its
// clean-up, which is done; otherwise it is undone.
void finish(const CommitRecord& record) noexcept {
  const bool all_moved = std::all_of(record.entries.begin(), record.entries.end(),
                                     [](const CommitEntry& e) { return id_of(e.final_path) == e.temp_id; });
  if (!all_moved) return undo(record.entries);
  for (const CommitEntry& e : record.entries) {
    if (!e.backup.empty() && id_of(e.backup) == e.original_id) ::unlink(e.backup.c_str());
  }
}

bool is_regular(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

// ---- Names and the record -------------------------------------------------------------------

bool is_temp_name(std::string_view name) {
  if (name == ".folder.jpg.part" || name == ".folder.png.part") return true;
  // "." + the final file's name (possibly empty) + ".part." + the extension.
  if (name.empty() || name[0] != '.') return false;
  const auto ends = [&](std::string_view tail) { return name.size() > tail.size() && name.ends_with(tail); };
  return ends(".part.flac") || ends(".part.wav");
}

std::string CommitRecord::text() const {
  std::string out(kRecordHead);
  out += '\n';
  for (const auto& f : folders) out += fmt::format("folder {}\n", escape(f));
  for (const auto& e : entries) {
    out += fmt::format("entry {} {} {} {} {}\n", escape(e.temp), escape(e.final_path), id_text(e.temp_id),
                       e.backup.empty() ? std::string("-") : escape(e.backup), id_text(e.original_id));
  }
  return out;
}

std::optional<CommitRecord> CommitRecord::parse(std::string_view text) {
  auto lines = split(text, '\n');
  if (lines.empty() || lines.front() != kRecordHead || !lines.back().empty()) return std::nullopt;
  CommitRecord r;
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
    const auto fields = split(lines[i], ' ');
    if (fields.size() == 2 && fields[0] == "folder") {
      auto f = unescape(fields[1]);
      if (!f || !f->starts_with('/')) return std::nullopt;
      r.folders.push_back(std::move(*f));
    } else if (fields.size() == 6 && fields[0] == "entry") {
      auto temp = unescape(fields[1]);
      auto final_path = unescape(fields[2]);
      auto temp_id = parse_id(fields[3]);
      auto backup = fields[4] == "-" ? std::optional<std::string>(std::string()) : unescape(fields[4]);
      auto original_id = parse_id(fields[5]);
      if (!temp || !final_path || !temp_id || !backup || !original_id) return std::nullopt;
      r.entries.push_back({std::move(*temp), std::move(*final_path), *temp_id, std::move(*backup), *original_id});
    } else {
      return std::nullopt;
    }
  }
  if (r.folders.empty()) return std::nullopt;
  // The record only ever moves names of the export's own making inside its own folders.
  for (const CommitEntry& e : r.entries) {
    const auto folder = base::parent(e.final_path);
    const auto name = base::file_name(e.final_path);
    if (!folder || !name || std::find(r.folders.begin(), r.folders.end(), *folder) == r.folders.end()) {
      return std::nullopt;
    }
    if (base::parent(e.temp) != folder || !is_temp_name(name_of(e.temp))) return std::nullopt;
    if (!e.backup.empty() && (base::parent(e.backup) != folder || !is_backup_name(name_of(e.backup), *name))) {
      return std::nullopt;
    }
  }
  return r;
}

// ---- Locks ------------------------------------------------------------------------------------

Result<std::string, ExportError> FolderLocks::lock(const std::string& folder) {
  char* resolved = ::realpath(folder.c_str(), nullptr);
  if (!resolved) return fail(ExportError(ExportError::Write{folder, base::last_os_error()}));
  const std::string absolute(resolved);
  ::free(resolved);
  struct stat ds;
  if (::stat(absolute.c_str(), &ds) != 0) return fail(ExportError(ExportError::Write{folder, base::last_os_error()}));
  const FileId folder_id{static_cast<std::uint64_t>(ds.st_dev), static_cast<std::uint64_t>(ds.st_ino)};
  for (const Held& h : held_) {
    if (h.folder_id == folder_id) return h.folder;
  }
  const std::string path = base::join(absolute, kLockName);
  held_.reserve(held_.size() + 1);
  // A holder removes its lock file just before letting go: a lock taken on the removed file is
  // worthless, so try again on the file now at the name.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return fail(ExportError(ExportError::Write{folder, base::last_os_error()}));
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int e = errno;
      ::close(fd);
      if (e == EWOULDBLOCK) return fail(ExportError(ExportError::Busy{folder}));
      return fail(ExportError(ExportError::Write{folder, base::os_error(e)}));
    }
    struct stat mine;
    const auto there = id_of(path);
    if (::fstat(fd, &mine) == 0 && there &&
        *there == FileId{static_cast<std::uint64_t>(mine.st_dev), static_cast<std::uint64_t>(mine.st_ino)}) {
      held_.push_back({absolute, path, folder_id, *there, fd});
      return absolute;
    }
    ::close(fd);
  }
  return fail(ExportError(ExportError::Busy{folder}));
}

bool FolderLocks::holds(const std::string& absolute_folder) const {
  return std::any_of(held_.begin(), held_.end(), [&](const Held& h) { return h.folder == absolute_folder; });
}

void FolderLocks::release() noexcept {
  for (auto it = held_.rbegin(); it != held_.rend(); ++it) {
    if (id_of(it->path) == it->file_id) ::unlink(it->path.c_str());
    ::close(it->fd);
  }
  held_.clear();
}

// ---- Run ----------------------------------------------------------------------------------------

Run::~Run() {
  if (!done_) rollback();
  locks.release();
}

void Run::rollback() noexcept {
  if (commit_) undo(commit_->entries);
  for (const auto& r : records_) ::unlink(r.c_str());
  for (const auto& f : files) ::unlink(f.c_str());
  locks.release();
  for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) ::rmdir(it->c_str());  // only when empty
}

void Run::succeeded() {
  done_ = true;
  locks.release();
}

Result<void, ExportError> Run::lock_and_recover(const std::vector<std::string>& folders) {
  std::vector<std::string> absolute;
  for (const auto& folder : folders) {
    auto a = locks.lock(folder);
    if (!a) return fail(a.error());
    if (std::find(absolute.begin(), absolute.end(), *a) == absolute.end()) absolute.push_back(std::move(*a));
  }
  for (const auto& folder : absolute) {
    if (auto r = recover(folder); !r) return r;
  }
  return {};
}

Result<void, ExportError> Run::recover(const std::string& folder) {
  bool has_record = false;
  std::vector<std::string> strays;
  {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return fail(ExportError(ExportError::Write{folder, base::last_os_error()}));
    while (const dirent* entry = ::readdir(dir)) {
      const std::string_view name = entry->d_name;
      if (name == kRecordName) {
        has_record = true;
      } else if (name == record_temp_name() || is_temp_name(name)) {
        strays.push_back(base::join(folder, name));
      }
    }
    ::closedir(dir);
  }

  if (has_record) {
    const std::string path = base::join(folder, kRecordName);
    struct stat st;
    // Only a record of this user's own exports is acted on.
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) {
      auto text = base::read_file(path);
      if (!text) {
        const base::OsError e = text.error().not_regular ? base::os_error(EINVAL) : text.error().os;
        return fail(ExportError(ExportError::Write{path, e}));
      }
      if (auto record = CommitRecord::parse(*text)) {
        // The commit may have spanned folders this export does not write to: they are locked
        // too, so no other export is at work there while the commit is finished.
        for (const auto& other : record->folders) {
          struct stat os;
          if (other == folder || ::stat(other.c_str(), &os) != 0 || !S_ISDIR(os.st_mode)) continue;
          if (auto l = locks.lock(other); !l) return fail(l.error());
        }
        finish(*record);
        for (const auto& other : record->folders) {
          const std::string copy = base::join(other, kRecordName);
          if (auto t = base::read_file(copy); t && *t == *text) ::unlink(copy.c_str());
          const std::string copy_temp = base::join(other, record_temp_name());
          if (other != folder && is_regular(copy_temp)) ::unlink(copy_temp.c_str());
        }
      }
      // A record that can't be read as one is of no use to anyone.
      if (id_of(path) == FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)})
        ::unlink(path.c_str());
    }
  }
  // Temporary files of an export that ended before its commit.
  for (const auto& stray : strays) {
    if (is_regular(stray)) ::unlink(stray.c_str());
  }
  return {};
}

Result<void, ExportError> Run::commit(const std::vector<Move>& moves, bool overwrite) {
  CommitRecord record;
  std::vector<std::string> taken;
  record.entries.reserve(moves.size());
  for (const Move& m : moves) {
    auto folder = locks.lock(m.folder);
    if (!folder) return fail(folder.error());
    if (std::find(record.folders.begin(), record.folders.end(), *folder) == record.folders.end())
      record.folders.push_back(*folder);
    CommitEntry e;
    e.temp = base::join(*folder, name_of(m.temp));
    e.final_path = base::join(*folder, name_of(m.final_path));
    const auto temp_id = id_of(e.temp);
    if (!temp_id) return fail(ExportError(ExportError::Write{m.temp, base::last_os_error()}));
    e.temp_id = *temp_id;
    struct stat st;
    // A link is kept like a file, so a failed export puts it back as it was.
    if (overwrite && ::lstat(e.final_path.c_str(), &st) == 0 && (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))) {
      auto backup = free_backup(e.final_path, taken);
      if (!backup) return fail(ExportError(ExportError::Write{m.final_path, base::os_error(EEXIST)}));
      e.backup = *backup;
      e.original_id = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
      taken.push_back(*backup);
    }
    record.entries.push_back(std::move(e));
  }

  // The record goes into every folder, synced, before the first name is touched.
  const std::string text = record.text();
  records_.reserve(2 * record.folders.size());
  for (const auto& folder : record.folders) {
    const std::string temp = base::join(folder, record_temp_name());
    const std::string path = base::join(folder, kRecordName);
    records_.push_back(temp);
    records_.push_back(path);
    const auto failed = [&](int e) { return fail(ExportError(ExportError::Write{path, base::os_error(e)})); };
    if (auto e = step("create record", temp)) return failed(*e);
    auto file = OutFile::create(temp);
    if (!file) return fail(ExportError(ExportError::Write{path, file.error()}));
    if (auto e = step("write record", temp)) return failed(*e);
    if (auto r = file->write(text); !r) return fail(ExportError(ExportError::Write{path, r.error()}));
    if (auto r = file->flush(); !r) return fail(ExportError(ExportError::Write{path, r.error()}));
    if (auto r = file->sync_and_close(); !r) return fail(ExportError(ExportError::Write{path, r.error()}));
    if (auto e = step("rename record", path)) return failed(*e);
    if (::rename(temp.c_str(), path.c_str()) != 0) return failed(errno);
    if (auto e = step("sync folder", folder)) return failed(*e);
    if (const int e = sync_folder(folder); e != 0) return fail(ExportError(ExportError::Write{folder, base::os_error(e)}));
  }
  commit_ = record;

  for (std::size_t i = 0; i < moves.size(); ++i) {
    const CommitEntry& e = record.entries[i];
    const std::string& shown = moves[i].final_path;
    const auto failed = [&](int err) { return fail(ExportError(ExportError::Write{shown, base::os_error(err)})); };
    if (!e.backup.empty()) {
      if (auto err = step("link", e.final_path)) return failed(*err);
      if (::linkat(AT_FDCWD, e.final_path.c_str(), AT_FDCWD, e.backup.c_str(), 0) == 0) {
        if (auto err = step("rename", e.final_path)) return failed(*err);
        if (::rename(e.temp.c_str(), e.final_path.c_str()) != 0) return failed(errno);
        continue;
      }
      const int err = errno;
      // Without hard links (FAT, exFAT) the previous file moves to its backup name instead; the
      // record still puts it back if the process dies before the new file is in place.
      if (err != EPERM && err != EOPNOTSUPP && err != EMLINK) return failed(err);
      if (::rename(e.final_path.c_str(), e.backup.c_str()) != 0) return failed(errno);
    }
    if (auto err = step("rename", e.final_path)) return failed(*err);
    // Never replaces: with overwrite off, a file that appeared since planning stays untouched.
    if (const int err = rename_noreplace(e.temp, e.final_path); err != 0) {
      if (err == EEXIST && !overwrite) return fail(ExportError(ExportError::Exists{{shown}}));
      return failed(err);
    }
  }
  for (const auto& folder : record.folders) {
    if (auto e = step("sync folder", folder)) return fail(ExportError(ExportError::Write{folder, base::os_error(*e)}));
    if (const int e = sync_folder(folder); e != 0) return fail(ExportError(ExportError::Write{folder, base::os_error(e)}));
  }

  // Every file is in place: the previous files go, then the records.
  for (const CommitEntry& e : record.entries) {
    if (e.backup.empty()) continue;
    if (!step("remove backup", e.backup)) ::unlink(e.backup.c_str());
  }
  for (const auto& folder : record.folders) {
    const std::string path = base::join(folder, kRecordName);
    if (!step("remove record", path)) ::unlink(path.c_str());
  }
  commit_.reset();
  records_.clear();
  return {};
}

}  // namespace core::export_
