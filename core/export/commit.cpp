// Output-folder locks, the commit with its record and its mark, and the undoing of a failed
// export. The record's text is in commit_record.cpp, the settling of a commit either way in
// rollback.cpp, the recovery of an interrupted commit in recovery.cpp.
#include "core/export/commit.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include <fmt/format.h>

#include "core/base/file.h"
#include "core/base/path.h"
#include "core/export/commit_detail.h"
#include "core/export/commit_seam.h"
#include "core/export/out_file.h"
#include "core/export/rollback.h"

namespace core::export_ {

namespace detail {
namespace {
std::atomic<const CommitHooks*> g_commit_hooks{nullptr};
}  // namespace
void set_commit_hooks(const CommitHooks* hooks) { g_commit_hooks.store(hooks); }
const CommitHooks* commit_hooks() { return g_commit_hooks.load(); }

namespace {
int link_file(const std::string& from, const std::string& to) {
  if (const auto* h = commit_hooks(); h && h->no_links) return EPERM;
  return ::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0) == 0 ? 0 : errno;
}
}  // namespace

// Moves `from` to `to` unless something is at `to` (EEXIST then). File systems without
// RENAME_NOREPLACE get the same guarantee from a hard link; volumes with neither (FUSE mounts
// such as exfat-fuse, GVfs, many network mounts) from a look at the name, which is safe because
// the caller holds the folder's lock and only another export would write such names.
int rename_noreplace(const std::string& from, const std::string& to) {
  const bool no_links = commit_hooks() && commit_hooks()->no_links;
  if (!no_links && ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  const int e = no_links ? EINVAL : errno;
  if (e != EINVAL && e != ENOSYS) return e;
  const int l = link_file(from, to);
  if (l == 0) {
    ::unlink(from.c_str());
    return 0;
  }
  if (l != EPERM && l != EOPNOTSUPP && l != ENOSYS && l != EMLINK) return l;
  if (stat_of(to)) return EEXIST;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

}  // namespace detail

using namespace detail;

namespace {
std::optional<int> step(std::string_view what, const std::string& path) { return commit_step(what, path); }
}  // namespace

namespace detail {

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

namespace {

// The first of the record's temporary names in `folder` at which nothing lies (the first one when
// none is free: its creation then fails and names it).
std::string free_record_temp(const std::string& folder) {
  const std::string first = base::join(folder, record_temp_name());
  for (int n = 1; n < 1000; ++n) {
    const std::string candidate = n == 1 ? first : fmt::format("{}-{}", first, n);
    struct stat st;
    if (::lstat(candidate.c_str(), &st) != 0 && errno == ENOENT) return candidate;
  }
  return first;
}

// Whether the volume of `folder` gives a file a second name by a hard link: tried on the
// export's own finished file `temp`, under a temporary name of the record claimed first, so that
// a process that dies before the trial's name is gone leaves it to the next export.
bool has_links(const std::string& folder, const std::string& temp, FolderLocks& locks) {
  const std::string trial = free_record_temp(folder);
  locks.claim(trial);
  if (auto e = step("try link", trial)) return false;
  if (link_file(temp, trial) != 0) return false;
  ::unlink(trial.c_str());
  return true;
}

}  // namespace

Result<void, ExportError> write_mark(std::string_view body, const std::vector<std::string>& folders,
                                     CommitRecord::Direction direction, FolderLocks& locks) {
  std::string text(body);
  text += direction == CommitRecord::Direction::Forward ? "direction forward\n" : "direction back\n";
  for (const auto& folder : folders) {
    const std::string path = base::join(folder, kRecordName);
    const auto failed = [&](int e) { return fail(ExportError(ExportError::Write{path, base::os_error(e)})); };
    const std::string temp = free_record_temp(folder);
    if (auto e = step("mark record", temp)) return failed(*e);
    locks.claim(temp);
    auto file = OutFile::create(temp);
    if (!file) return fail(ExportError(ExportError::Write{file.error().code == EEXIST ? temp : path, file.error()}));
    // A copy that did not reach its name goes: the record at the name is as it was.
    const auto unwritten = [&](ExportError e) {
      ::unlink(temp.c_str());
      return fail(std::move(e));
    };
    if (auto r = file->write(text); !r) return unwritten(ExportError::Write{path, r.error()});
    if (auto r = file->flush(); !r) return unwritten(ExportError::Write{path, r.error()});
    if (auto r = file->sync_and_close(); !r) return unwritten(ExportError::Write{path, r.error()});
    if (auto e = step("rename record", path)) return unwritten(ExportError::Write{path, base::os_error(*e)});
    if (::rename(temp.c_str(), path.c_str()) != 0) return unwritten(ExportError::Write{path, base::last_os_error()});
    if (auto e = step("sync folder", folder)) return failed(*e);
    if (const int e = sync_folder(folder); e != 0) return fail(ExportError(ExportError::Write{folder, base::os_error(e)}));
  }
  return {};
}

}  // namespace detail

int sync_folder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  int e = 0;
  if (::fsync(fd) != 0 && errno != EINVAL && errno != ENOSYS) e = errno;
  ::close(fd);
  return e;
}

// ---- Locks ------------------------------------------------------------------------------------

Result<std::string, ExportError> FolderLocks::lock(const std::string& folder) {
  char* resolved = ::realpath(folder.c_str(), nullptr);
  if (!resolved) return fail(ExportError(ExportError::Write{folder, base::last_os_error()}));
  const std::string absolute(resolved);
  ::free(resolved);
  struct stat ds;
  if (::stat(absolute.c_str(), &ds) != 0) return fail(ExportError(ExportError::Write{folder, base::last_os_error()}));
  const FileId folder_id = id_in(ds);
  for (const Held& h : held_) {
    if (h.folder_id == folder_id) return h.folder;
  }
  const std::string path = base::join(absolute, kLockName);
  held_.reserve(held_.size() + 1);
  // A holder removes its lock file just before letting go: a lock taken on the removed file is
  // worthless, so try again on the file now at the name.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) return fail(ExportError(ExportError::Write{folder, base::last_os_error()}));
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int e = errno;
      ::close(fd);
      if (e == EWOULDBLOCK) return fail(ExportError(ExportError::Busy{folder}));
      return fail(ExportError(ExportError::Write{folder, base::os_error(e)}));
    }
    struct stat mine;
    struct stat there;
    if (::fstat(fd, &mine) == 0 && ::lstat(path.c_str(), &there) == 0 && mine.st_dev == there.st_dev &&
        mine.st_ino == there.st_ino) {
      // What an export that died holding it had claimed; a lock file of someone else's
      // making, or a huge one, claims nothing.
      std::string leftover;
      if (is_users_regular(mine) && mine.st_size <= (1 << 20)) {
        leftover.resize(static_cast<std::size_t>(mine.st_size));
        const ssize_t n = ::pread(fd, leftover.data(), leftover.size(), 0);
        leftover.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
      }
      held_.push_back({absolute, path, folder_id, id_in(there), fd, std::move(leftover)});
      return absolute;
    }
    ::close(fd);
  }
  return fail(ExportError(ExportError::Busy{folder}));
}

bool FolderLocks::holds(const std::string& absolute_folder) const {
  return std::any_of(held_.begin(), held_.end(), [&](const Held& h) { return h.folder == absolute_folder; });
}

std::vector<std::string> FolderLocks::leftover(const std::string& absolute_folder) {
  std::vector<std::string> names;
  for (Held& h : held_) {
    if (h.folder != absolute_folder) continue;
    for (auto line : split(h.leftover, '\n')) {
      auto name = unescape(line);
      // Only a name of the shape this program gives its temporary files: a lock file someone
      // else wrote claims nothing else.
      if (name && (is_temp_name(*name) || is_record_temp_name(*name)) && name->find('/') == std::string::npos)
        names.push_back(std::move(*name));
    }
    // Forgotten here, and kept in the file (for a next export, should this one die before their
    // files are gone) until the file goes at release; what is still to be said stays.
    std::string unsaid;
    for (auto line : split(h.leftover, '\n')) {
      if (line.starts_with("note ")) unsaid += std::string(line) + "\n";
    }
    h.leftover = std::move(unsaid);
    h.dealt = true;
  }
  return names;
}

std::vector<std::string> FolderLocks::unsaid(const std::string& absolute_folder) const {
  std::vector<std::string> notes;
  for (const Held& h : held_) {
    if (h.folder != absolute_folder) continue;
    for (auto line : split(h.leftover, '\n')) {
      if (!line.starts_with("note ")) continue;
      if (auto text = unescape(line.substr(5)); text && !text->empty()) notes.push_back(std::move(*text));
    }
  }
  return notes;
}

void FolderLocks::keep_note(const std::string& absolute_folder, const std::string& note) {
  for (const Held& h : held_) {
    if (h.folder != absolute_folder) continue;
    // A line no claim can be mistaken for: a claimed name never holds a bare space.
    const std::string line = "note " + escape(note) + "\n";
    struct stat st;
    if (::fstat(h.fd, &st) == 0) {
      [[maybe_unused]] const ssize_t n = ::pwrite(h.fd, line.data(), line.size(), st.st_size);
      ::fdatasync(h.fd);
    }
    return;
  }
}

void FolderLocks::claim(const std::string& path) {
  const std::string folder = folder_part(path);
  for (const Held& h : held_) {
    if (h.folder != folder) continue;
    const std::string line = escape(name_of(path)) + "\n";
    // Appended at the end: the descriptor's offset is shared by no one else.
    struct stat st;
    if (::fstat(h.fd, &st) == 0) {
      [[maybe_unused]] const ssize_t n = ::pwrite(h.fd, line.data(), line.size(), st.st_size);
    }
    return;
  }
}

void FolderLocks::release() noexcept {
  for (auto it = held_.rbegin(); it != held_.rend(); ++it) {
    // A lock file whose dead holder's claims were never dealt with keeps them for the next export.
    struct stat st;
    if ((it->leftover.empty() || it->dealt) && ::lstat(it->path.c_str(), &st) == 0 && id_in(st) == it->file_id)
      ::unlink(it->path.c_str());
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
  if (commit_) {
    try {
      // A commit that began to mark itself past its point of no return had removed no backup yet,
      // but a folder may say forward: the way back is written over it first, or, when that fails,
      // nothing is touched and the next export finishes the commit as marked.
      if (!marked_forward_ || write_mark(commit_->text(), commit_->folders, CommitRecord::Direction::Back, locks)) {
        (void)settle(*commit_, notes, false);
      } else {
        records_.clear();
      }
    } catch (...) {
      // Out of memory for a note: the names already settled stay so, the record stays for the next export.
      records_.clear();
    }
  }
  for (const auto& r : records_) ::unlink(r.c_str());
  for (const auto& f : files) ::unlink(f.c_str());
  locks.release();
  for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) ::rmdir(it->c_str());  // only when empty
}

void Run::failed() noexcept {
  if (done_) return;
  done_ = true;
  rollback();
  locks.release();
}

void Run::succeeded() {
  done_ = true;
  locks.release();
}

void Run::add_temp(const std::string& path) {
  files.push_back(path);
  char* resolved = ::realpath(folder_part(path).c_str(), nullptr);
  if (!resolved) return;
  locks.claim(base::join(resolved, name_of(path)));
  ::free(resolved);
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

Result<void, ExportError> Run::commit(const std::vector<Move>& moves, bool overwrite) {
  CommitRecord record;
  std::vector<std::string> taken;
  record.entries.reserve(moves.size());
  for (const Move& m : moves) {
    auto folder = locks.lock(m.folder);
    if (!folder) return fail(folder.error());
    if (std::find(record.folders.begin(), record.folders.end(), *folder) == record.folders.end()) {
      const auto id = id_of(*folder);
      if (!id) return fail(ExportError(ExportError::Write{m.folder, base::last_os_error()}));
      record.folders.push_back(*folder);
      record.folder_ids.push_back(*id);
    }
    CommitEntry e;
    e.temp = base::join(*folder, name_of(m.temp));
    e.final_path = base::join(*folder, name_of(m.final_path));
    const auto temp_st = stat_of(e.temp);
    if (!temp_st) return fail(ExportError(ExportError::Write{m.temp, base::last_os_error()}));
    e.temp_id = id_in(*temp_st);
    // Known from the writer, which had the bytes in hand: reading every finished file once more
    // here, one after another, would hold the commit for as long as the disk cache takes.
    e.fresh = m.content ? m.content : file_content(e.temp);
    if (!e.fresh) return fail(ExportError(ExportError::Write{m.temp, base::last_os_error()}));
    // A link is kept like a file, so a failed export puts it back as it was.
    if (const auto st = stat_of(e.final_path);
        overwrite && st && (S_ISREG(st->st_mode) || S_ISLNK(st->st_mode))) {
      auto backup = free_backup(e.final_path, taken);
      if (!backup) return fail(ExportError(ExportError::Write{m.final_path, base::os_error(EEXIST)}));
      e.backup = *backup;
      e.original_id = id_in(*st);
      e.original = stamp_in(*st);
      taken.push_back(*backup);
    }
    record.entries.push_back(std::move(e));
  }
  // Whether each folder keeps a previous file by a second name or moves it aside, so that
  // recovery tells a name the commit emptied from one the user emptied.
  record.moves_aside.assign(record.folders.size(), false);
  for (std::size_t i = 0; i < record.folders.size(); ++i) {
    const auto with_backup = std::find_if(record.entries.begin(), record.entries.end(), [&](const CommitEntry& e) {
      return !e.backup.empty() && folder_part(e.final_path) == record.folders[i];
    });
    if (with_backup != record.entries.end())
      record.moves_aside[i] = !has_links(record.folders[i], with_backup->temp, locks);
  }

  // The record goes into every folder before the first name is touched: first a whole, synced
  // copy under its temporary name in each, then each renamed into place and its folder synced,
  // so that wherever the process dies every folder holds the record under one of the two names.
  const std::string text = record.text();
  records_.reserve(2 * record.folders.size());
  std::vector<std::string> temps;
  for (const auto& folder : record.folders) {
    const std::string temp = free_record_temp(folder);
    temps.push_back(temp);
    const std::string path = base::join(folder, kRecordName);
    const auto failed = [&](int e) { return fail(ExportError(ExportError::Write{path, base::os_error(e)})); };
    if (auto e = step("create record", temp)) return failed(*e);
    locks.claim(temp);
    auto file = OutFile::create(temp);
    // Something other than a file at the temporary name is what is in the way.
    if (!file) return fail(ExportError(ExportError::Write{file.error().code == EEXIST ? temp : path, file.error()}));
    records_.push_back(temp);
    if (auto e = step("write record", temp)) return failed(*e);
    if (auto r = file->write(text); !r) return fail(ExportError(ExportError::Write{path, r.error()}));
    if (auto r = file->flush(); !r) return fail(ExportError(ExportError::Write{path, r.error()}));
    if (auto r = file->sync_and_close(); !r) return fail(ExportError(ExportError::Write{path, r.error()}));
  }
  for (std::size_t i = 0; i < record.folders.size(); ++i) {
    const std::string& folder = record.folders[i];
    const std::string& temp = temps[i];
    const std::string path = base::join(folder, kRecordName);
    const auto failed = [&](int e) { return fail(ExportError(ExportError::Write{path, base::os_error(e)})); };
    if (auto e = step("rename record", path)) return failed(*e);
    if (::rename(temp.c_str(), path.c_str()) != 0) return failed(errno);
    records_.push_back(path);
    if (auto e = step("sync folder", folder)) return failed(*e);
    if (const int e = sync_folder(folder); e != 0) return fail(ExportError(ExportError::Write{folder, base::os_error(e)}));
  }
  commit_ = record;

  for (std::size_t i = 0; i < moves.size(); ++i) {
    const CommitEntry& e = record.entries[i];
    const std::string& shown_path = moves[i].final_path;
    const auto failed = [&](int err) {
      // A folder at the final name is what stops the move, whatever the call says.
      struct stat st;
      if (::lstat(e.final_path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) err = EISDIR;
      return fail(ExportError(ExportError::Write{shown_path, base::os_error(err)}));
    };
    if (!e.backup.empty()) {
      if (auto err = step("link", e.final_path)) return failed(*err);
      const int linked = link_file(e.final_path, e.backup);
      if (linked == 0) {
        if (auto err = step("rename", e.final_path)) return failed(*err);
        if (::rename(e.temp.c_str(), e.final_path.c_str()) != 0) return failed(errno);
        continue;
      }
      // Without hard links (FAT, exFAT, FUSE volumes) the previous file moves to its backup name
      // instead; the record still puts it back if the process dies before the new file is in place.
      if (linked != EPERM && linked != EOPNOTSUPP && linked != EMLINK && linked != ENOSYS) return failed(linked);
      if (auto err = step("move aside", e.final_path)) return failed(*err);
      if (const int err = rename_noreplace(e.final_path, e.backup); err != 0) return failed(err);
    }
    if (auto err = step("rename", e.final_path)) return failed(*err);
    // Never replaces: with overwrite off, a file that appeared since planning stays untouched.
    if (const int err = rename_noreplace(e.temp, e.final_path); err != 0) {
      if (err == EEXIST && !overwrite) return fail(ExportError(ExportError::Exists{{shown_path}}));
      return failed(err);
    }
  }
  for (const auto& folder : record.folders) {
    if (auto e = step("sync folder", folder)) return fail(ExportError(ExportError::Write{folder, base::os_error(*e)}));
    if (const int e = sync_folder(folder); e != 0) return fail(ExportError(ExportError::Write{folder, base::os_error(e)}));
  }

  // Every file is in place and on the device. Written down first: from here the commit only
  // goes forward, and a process that dies finishes in the next export.
  marked_forward_ = true;
  if (auto r = write_mark(text, record.folders, CommitRecord::Direction::Forward, locks); !r) return r;
  // The previous files go, then the records. One that can't go stays, named.
  for (const CommitEntry& e : record.entries) {
    if (e.backup.empty()) continue;
    int err = step("remove backup", e.backup).value_or(0);
    if (err == 0 && ::unlink(e.backup.c_str()) != 0) err = errno;
    if (err != 0 && err != ENOENT) {
      notes.push_back(fmt::format("the earlier file of {} could not be removed and is kept as {}: {}",
                                  shown(e.final_path), shown(e.backup), base::os_error(err).message()));
    }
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
