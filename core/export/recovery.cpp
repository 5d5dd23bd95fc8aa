// Recovery of a commit a crash cut short: the record placed under the trust rule (commit.h) and
// each of its names settled by what it holds now, never by its name or identity alone.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "core/base/file.h"
#include "core/base/path.h"
#include "core/export/commit.h"
#include "core/export/commit_detail.h"

namespace core::export_ {

using namespace detail;

namespace {

// ---- Settling a record ------------------------------------------------------------------------

// What a name holds compared with the entry: nothing, the commit's new file, the previous file
// the commit moved aside, or something else.
enum class Holds { Nothing, Fresh, Original, Other };

bool is_fresh(const CommitEntry& e, const std::string& path, const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return false;
  if (!e.fresh) return id_in(st) == e.temp_id;  // the first format knew identities alone
  if (static_cast<std::uint64_t>(st.st_size) != e.fresh->size) return false;
  return file_content(path) == e.fresh;
}

// The device number is advisory: the inode, or the time of last modification, with the size.
bool is_original(const CommitEntry& e, const struct stat& st) {
  if (e.backup.empty()) return false;
  if (!e.original) return id_in(st) == e.original_id;
  const Stamp s = stamp_in(st);
  return s.size == e.original->size &&
         (static_cast<std::uint64_t>(st.st_ino) == e.original_id.ino || s.mtime_ns == e.original->mtime_ns);
}

Holds holds(const CommitEntry& e, const std::string& path) {
  const auto st = stat_of(path);
  if (!st) return Holds::Nothing;
  if (is_fresh(e, path, *st)) return Holds::Fresh;
  if (is_original(e, *st)) return Holds::Original;
  return Holds::Other;
}

std::string changed_note(const CommitEntry& e) {
  return fmt::format("{} changed after an interrupted export; the earlier file is kept as {}", shown(e.final_path),
                     shown(e.backup));
}

Result<void, ExportError> os_failure(const std::string& path, int e) {
  return fail(ExportError(ExportError::Write{path, base::os_error(e)}));
}

// Removes the commit's own copy of the new file from a temporary name.
void drop_fresh_temp(const CommitEntry& e) {
  if (holds(e, e.temp) == Holds::Fresh) ::unlink(e.temp.c_str());
}

// A record found on disk, its paths where they are now. When every final name holds its new file
// the commit only lacked its clean-up, which is done; otherwise each name gets back what it held
// before, but only where it is missing or still holds the commit's new file: a file the user
// saved there since is kept, and so is the backup, with a note. Nothing that can't be placed is
// removed.
Result<void, ExportError> settle(const CommitRecord& record, std::vector<std::string>& notes) {
  const bool all_moved = std::all_of(record.entries.begin(), record.entries.end(),
                                     [](const CommitEntry& e) { return holds(e, e.final_path) == Holds::Fresh; });
  if (all_moved) {
    for (const CommitEntry& e : record.entries) {
      drop_fresh_temp(e);
      if (e.backup.empty() || !stat_of(e.backup)) continue;
      const auto b = stat_of(e.backup);
      if (is_original(e, *b)) {
        ::unlink(e.backup.c_str());
      } else {
        // Something changed it since: it is no longer known for the previous file alone.
        notes.push_back(fmt::format("the earlier file of {} is kept as {}", shown(e.final_path), shown(e.backup)));
      }
    }
    return {};
  }
  for (auto it = record.entries.rbegin(); it != record.entries.rend(); ++it) {
    const CommitEntry& e = *it;
    const auto backup = e.backup.empty() ? std::nullopt : stat_of(e.backup);
    switch (holds(e, e.final_path)) {
      case Holds::Nothing:
        // The previous file lost its name between the two renames of a volume without hard links.
        if (backup) {
          if (const int err = rename_noreplace(e.backup, e.final_path); err != 0) return os_failure(e.final_path, err);
        }
        break;
      case Holds::Fresh:
        if (backup) {
          // Replaces the new file in one step.
          if (::rename(e.backup.c_str(), e.final_path.c_str()) != 0) return os_failure(e.final_path, errno);
        } else if (e.backup.empty()) {
          // The name was free before the commit put its new file there.
          if (::unlink(e.final_path.c_str()) != 0 && errno != ENOENT) return os_failure(e.final_path, errno);
        }
        // A backup the record names but that is gone can't be put back: the new file stays.
        break;
      case Holds::Original:
      case Holds::Other: {
        if (!backup) break;
        const auto now = stat_of(e.final_path);
        if (now && now->st_dev == backup->st_dev && now->st_ino == backup->st_ino) {
          // Both names are the one previous file (the commit died after its link): the second goes.
          ::unlink(e.backup.c_str());
        } else {
          notes.push_back(changed_note(e));
        }
        break;
      }
    }
    drop_fresh_temp(e);
  }
  return {};
}

// ---- Placing a record ---------------------------------------------------------------------------

std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  for (auto part : split(path, '/')) {
    if (!part.empty() && part != ".") out.push_back(part);
  }
  return out;
}

// Where `other` lies when `from` is now at `now`: the same way there from `now` as from `from`.
std::string moved_with(const std::string& from, const std::string& now, const std::string& other) {
  if (from == now) return other;
  const auto f = components(from);
  const auto o = components(other);
  std::size_t common = 0;
  while (common < f.size() && common < o.size() && f[common] == o[common]) ++common;
  std::vector<std::string> parts;
  for (auto part : components(now)) parts.emplace_back(part);
  for (std::size_t i = common; i < f.size(); ++i) {
    if (!parts.empty()) parts.pop_back();
  }
  for (std::size_t i = common; i < o.size(); ++i) parts.emplace_back(o[i]);
  std::string out;
  for (const auto& part : parts) out += "/" + part;
  return out.empty() ? std::string("/") : out;
}

// Whether `path` is a copy of the record: a regular file of this user holding exactly `text`.
bool is_copy(const std::string& path, const std::string& text) {
  const auto st = stat_of(path);
  if (!st || !is_users_regular(*st) || static_cast<std::uint64_t>(st->st_size) != text.size()) return false;
  // Never a FIFO or a device planted there: the folder locks are held while this reads.
  auto copy = base::read_file(path, text.size());
  return copy && *copy == text;
}

// The names a copy of the record may have in a folder: its own, and the temporary one it is
// written under before being put in place.
std::vector<std::string> record_names() { return {std::string(kRecordName), record_temp_name()}; }

// The record (or the copy being put in place beside it) in `folder`.
bool holds_copy(const std::string& folder, const std::string& text) {
  for (const std::string& name : record_names()) {
    if (is_copy(base::join(folder, name), text)) return true;
  }
  return false;
}

std::string rebased(const std::string& path, const std::vector<std::string>& from, const std::vector<std::string>& to) {
  const std::string folder = folder_part(path);
  for (std::size_t i = 0; i < from.size(); ++i) {
    if (from[i] == folder) return base::join(to[i], name_of(path));
  }
  return path;
}

}  // namespace

Result<TrustedRecord, ExportError> trust_record(const std::string& folder, FolderLocks& locks) {
  const std::string path = base::join(folder, kRecordName);
  const auto not_ours = [&] { return fail(ExportError(ExportError::Record{path, false})); };
  const auto st = stat_of(path);
  if (!st) return fail(ExportError(ExportError::Write{path, base::last_os_error()}));
  if (!is_users_regular(*st) || static_cast<std::uint64_t>(st->st_size) > kMaxRecordBytes) return not_ours();
  auto text = base::read_file(path, kMaxRecordBytes);
  if (!text) {
    if (text.error().not_regular || text.error().too_large) return not_ours();
    return fail(ExportError(ExportError::Write{path, text.error().os}));
  }
  if (text->size() > kMaxRecordBytes) return not_ours();
  Refusal why;
  auto record = parse_record(*text, why);
  if (!record) {
    if (why == Refusal::Unreadable) return fail(ExportError(ExportError::Record{path, true}));
    return not_ours();
  }
  if (record->entries.size() > kMaxRecordEntries) return not_ours();

  // Which of its folders the record lies in: by path, or by the folder's inode once it has been
  // renamed (the device number may have changed with it).
  std::optional<std::size_t> self;
  for (std::size_t i = 0; i < record->folders.size() && !self; ++i) {
    if (record->folders[i] == folder) self = i;
  }
  if (!self && record->version >= 2) {
    const auto here = stat_of(folder);
    for (std::size_t i = 0; here && i < record->folder_ids.size(); ++i) {
      if (record->folder_ids[i].ino != static_cast<std::uint64_t>(here->st_ino)) continue;
      if (self) return not_ours();  // two folders of one identity: not of our making
      self = i;
    }
  }
  if (!self) return not_ours();
  std::vector<std::string> now;
  for (const auto& other : record->folders) now.push_back(moved_with(record->folders[*self], folder, other));
  TrustedRecord out;
  out.record = *record;
  for (auto& e : out.record.entries) {
    e.temp = rebased(e.temp, record->folders, now);
    e.final_path = rebased(e.final_path, record->folders, now);
    if (!e.backup.empty()) e.backup = rebased(e.backup, record->folders, now);
  }
  out.record.folders = now;
  // A folder without a copy is one the commit has finished with at its very end: only then does
  // every final name hold its new file. Nothing there is touched.
  // A folder with something at a record's name is locked before its copy is read, so no other
  // export is at work there while the commit is finished (and one that is answers Busy); one
  // without is not touched, not even by a lock file.
  std::vector<std::string> kept;
  for (std::size_t i = 0; i < now.size(); ++i) {
    if (i == *self) {
      kept.push_back(now[i]);
      continue;
    }
    if (!stat_of(base::join(now[i], kRecordName)) && !stat_of(base::join(now[i], record_temp_name()))) continue;
    auto locked = locks.lock(now[i]);
    if (!locked) return fail(locked.error());
    if (holds_copy(now[i], *text)) kept.push_back(now[i]);
  }
  if (kept.size() != now.size()) {
    // The first format knew the new files by identity alone, which a guess can match.
    if (record->version < 2) return not_ours();
    for (const auto& e : out.record.entries) {
      if (holds(e, e.final_path) != Holds::Fresh) return not_ours();
    }
    std::erase_if(out.record.entries, [&](const CommitEntry& e) {
      return std::find(kept.begin(), kept.end(), folder_part(e.final_path)) == kept.end();
    });
    out.record.folders = std::move(kept);
  }
  out.text = std::move(*text);
  return out;
}

Result<void, ExportError> Run::recover(const std::string& folder) {
  const std::string path = base::join(folder, kRecordName);
  if (stat_of(path)) {
    // The commit may have spanned folders this export does not write to: they are locked too.
    auto trusted = trust_record(folder, locks);
    if (!trusted) return fail(trusted.error());
    const CommitRecord& record = trusted->record;
    if (auto r = settle(record, notes); !r) return r;
    for (const auto& other : record.folders) {
      for (const std::string& name : record_names()) {
        const std::string copy = base::join(other, name);
        if (is_copy(copy, trusted->text)) ::unlink(copy.c_str());
      }
    }
  }
  // The temporary files (and record copies) an export that died before its commit had claimed
  // here; a file of the same name that no export claimed is someone else's.
  for (const auto& name : locks.leftover(folder)) {
    const std::string stray = base::join(folder, name);
    if (const auto st = stat_of(stray); st && is_users_regular(*st)) ::unlink(stray.c_str());
  }
  return {};
}

}  // namespace core::export_
