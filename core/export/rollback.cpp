// Settling a commit that did not end: its rollback, which the export whose commit failed runs
// itself and recovery runs for a record marked back (or not marked), and its finish, for a record
// marked forward. Each name is settled by what it holds now, never by its name or identity alone.
#include "core/export/rollback.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "core/base/file.h"
#include "core/export/commit_detail.h"

namespace core::export_::detail {

namespace {

bool is_fresh(const CommitEntry& e, const std::string& path, const struct stat& st, int version) {
  if (!S_ISREG(st.st_mode)) return false;
  if (!e.fresh) return id_in(st) == e.temp_id;  // the first format knew identities alone
  if (static_cast<std::uint64_t>(st.st_size) != e.fresh->size) return false;
  return (version == 2 ? file_content_in_one_run(path) : file_content(path)) == e.fresh;
}

// The device number is advisory: the inode, or the time of last modification, with the size.
bool is_original(const CommitEntry& e, const struct stat& st) {
  if (e.backup.empty()) return false;
  if (!e.original) return id_in(st) == e.original_id;
  const Stamp s = stamp_in(st);
  return s.size == e.original->size &&
         (static_cast<std::uint64_t>(st.st_ino) == e.original_id.ino || s.mtime_ns == e.original->mtime_ns);
}

std::string changed_note(const CommitEntry& e) {
  return fmt::format("{} changed after an interrupted export; the earlier file is kept as {}", shown(e.final_path),
                     shown(e.backup));
}

std::string removed_note(const CommitEntry& e) {
  return fmt::format("{} was removed after an interrupted export; the earlier file is kept as {}",
                     shown(e.final_path), shown(e.backup));
}

// Whether the volume of `e`'s folder has no hard links, so that the commit moved the previous
// file aside and left the final name empty until the new file came. Records before the fourth
// format did not say: an empty name is read as that.
bool moved_aside(const CommitRecord& record, const CommitEntry& e) {
  if (record.version < 4) return true;
  const std::string folder = folder_part(e.final_path);
  for (std::size_t i = 0; i < record.folders.size(); ++i) {
    if (record.folders[i] == folder) return i >= record.moves_aside.size() || record.moves_aside[i];
  }
  return true;
}

}  // namespace

Holds holds(const CommitEntry& e, const std::string& path, int version) {
  const auto st = stat_of(path);
  if (!st) return Holds::Nothing;
  if (is_fresh(e, path, *st, version)) return Holds::Fresh;
  if (is_original(e, *st)) return Holds::Original;
  return Holds::Other;
}

// The commit removes the backups only once every new file is in place and on the device, so a
// backup the record names that is gone while its name holds the new file (or holds something
// else, the new file having been moved into place and then changed or removed by the user) says
// the old files are no longer all there to put back. A rollback never leaves that: it puts each
// backup back onto its name, which then holds the previous file; the rollback runs from the last
// entry back and the commit removes backups from the first on, which tells the two apart when
// the user has changed every name whose backup is gone. What the names hold can't tell a rollback
// killed part way over a file whose previous bytes were the new ones: the fourth format writes
// the way down instead.
bool passed_return_unmarked(const CommitRecord& record) {
  const auto& entries = record.entries;
  const int version = record.version;
  const bool at_temp = std::any_of(entries.begin(), entries.end(),
                                   [&](const CommitEntry& e) { return holds(e, e.temp, version) == Holds::Fresh; });
  if (at_temp) return false;
  if (std::all_of(entries.begin(), entries.end(),
                  [&](const CommitEntry& e) { return holds(e, e.final_path, version) == Holds::Fresh; }))
    return true;
  std::optional<std::size_t> last_gone;
  std::optional<std::size_t> first_kept;
  bool gone_fresh = false;
  bool gone_original = false;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const CommitEntry& e = entries[i];
    if (e.backup.empty()) continue;
    if (stat_of(e.backup)) {
      if (!first_kept) first_kept = i;
      continue;
    }
    switch (holds(e, e.final_path, version)) {
      case Holds::Fresh: gone_fresh = true; break;
      case Holds::Original: gone_original = true; break;
      default: break;
    }
    last_gone = i;
  }
  if (gone_fresh) return true;
  if (!last_gone || gone_original) return false;
  return !first_kept || *last_gone < *first_kept;
}

Result<void, ExportError> settle(const CommitRecord& record, std::vector<std::string>& notes, bool forward) {
  const auto& entries = record.entries;
  const int version = record.version;
  std::vector<std::string> named;  // hidden files a note already names
  std::vector<std::string> taken;  // names the record gives its backups
  for (const CommitEntry& e : entries) {
    if (!e.backup.empty()) taken.push_back(e.backup);
  }
  // Whether each new file is still at its temporary name, read once (a file read whole): nothing
  // below moves a temporary copy before the last step removes them.
  std::vector<bool> at_temp;
  at_temp.reserve(entries.size());
  for (const CommitEntry& e : entries) at_temp.push_back(holds(e, e.temp, version) == Holds::Fresh);
  // The first name that could not be settled; the others are settled all the same.
  std::optional<ExportError> failure;
  const auto failed = [&](const std::string& path, int err) {
    if (!failure) failure = ExportError(ExportError::Write{path, base::os_error(err)});
  };
  const auto note = [&](std::string text, const std::string& hidden) {
    notes.push_back(std::move(text));
    if (!hidden.empty()) named.push_back(hidden);
  };
  // A first-format record knew the new file by its identity alone, which the file system may have
  // handed to a file of the user's since: the name's file is moved aside under a free hidden
  // name, never removed or replaced, and a note names it.
  const auto set_aside = [&](const CommitEntry& e) {
    const auto hidden = free_backup(e.final_path, taken);
    if (!hidden) {
      failed(e.final_path, EEXIST);
      return false;
    }
    if (const int err = rename_noreplace(e.final_path, *hidden); err != 0) {
      failed(e.final_path, err);
      return false;
    }
    taken.push_back(*hidden);
    note(fmt::format("{} is moved aside as {}: the record of an interrupted export of an earlier version knew its "
                     "file by identity alone",
                     shown(e.final_path), shown(*hidden)),
         *hidden);
    return true;
  };
  if (forward) {
    for (const CommitEntry& e : entries) {
      const auto backup = e.backup.empty() ? std::nullopt : stat_of(e.backup);
      const auto now = stat_of(e.final_path);
      switch (holds(e, e.final_path, version)) {
        case Holds::Fresh:
          if (backup && is_original(e, *backup)) {
            ::unlink(e.backup.c_str());
          } else if (backup) {
            // Something changed it since: it is no longer known for the previous file alone.
            note(fmt::format("the earlier file of {} is kept as {}", shown(e.final_path), shown(e.backup)), e.backup);
          }
          break;
        case Holds::Original:
        case Holds::Other:
          if (backup && now && same_file(*now, *backup)) {
            ::unlink(e.backup.c_str());  // both names are one file, the one the user left
          } else if (backup) {
            note(changed_note(e), e.backup);
          } else {
            note(fmt::format("{} changed after an interrupted export and is kept as it is", shown(e.final_path)), "");
          }
          break;
        case Holds::Nothing:
          if (backup) {
            note(removed_note(e), e.backup);
          } else {
            note(fmt::format("{} was removed after an interrupted export and is left removed", shown(e.final_path)),
                 "");
          }
          break;
      }
    }
  } else {
    for (std::size_t i = entries.size(); i-- > 0;) {
      const CommitEntry& e = entries[i];
      // Set apart from its declaration: built from a conditional, an optimised build could not
      // follow that the restore below only reads it once it is there.
      std::optional<struct stat> backup;
      if (!e.backup.empty()) backup = stat_of(e.backup);
      const auto now = stat_of(e.final_path);
      switch (holds(e, e.final_path, version)) {
        case Holds::Nothing:
          if (!backup) break;
          if (at_temp[i] && moved_aside(record, e)) {
            // The previous file lost its name between the two renames of a volume without hard
            // links: the new file never reached it.
            if (commit_step("restore", e.final_path)) break;
            if (const int err = rename_noreplace(e.backup, e.final_path); err != 0) failed(e.final_path, err);
          } else {
            // The user removed the name: the new file was in place, or (on a volume with hard
            // links, where the commit never empties a name) the previous file still was.
            note(removed_note(e), e.backup);
          }
          break;
        case Holds::Fresh:
          if (backup) {
            if (version == 1 && !set_aside(e)) break;
            if (commit_step("restore", e.final_path)) break;
            if (version == 1) {
              if (const int err = rename_noreplace(e.backup, e.final_path); err != 0) failed(e.final_path, err);
              break;
            }
            // Replaces the new file in one step. When both names are one file (the previous file,
            // which held the same bytes as the new one), the rename does nothing: the second goes.
            if (::rename(e.backup.c_str(), e.final_path.c_str()) != 0) failed(e.final_path, errno);
            const auto after = stat_of(e.backup);
            const auto then = stat_of(e.final_path);
            if (after && then && same_file(*after, *backup) && same_file(*then, *backup)) ::unlink(e.backup.c_str());
          } else if (e.backup.empty()) {
            // The name was free before the commit put its new file there.
            if (version == 1) {
              set_aside(e);
            } else if (::unlink(e.final_path.c_str()) != 0 && errno != ENOENT) {
              failed(e.final_path, errno);
            }
          } else if (!(now && is_original(e, *now))) {
            // A backup the record names that is gone can't be put back: the new file stays. (A
            // name holding the previous file again, which held the new bytes, is as it was.)
            note(fmt::format("{} keeps the new file of an interrupted export: the backup {} of its earlier file is "
                             "gone",
                             shown(e.final_path), shown(e.backup)),
                 "");
          }
          break;
        case Holds::Original:
        case Holds::Other:
          if (backup) {
            if (now && same_file(*now, *backup)) {
              // Both names are the one previous file (the commit died after its link): the second goes.
              ::unlink(e.backup.c_str());
            } else {
              note(changed_note(e), e.backup);
            }
          } else if (!(now && is_original(e, *now)) && !at_temp[i]) {
            // The commit had put its new file there (it is no longer at its temporary name) and
            // the user changed it since. A name the commit never reached holds nothing of its.
            note(fmt::format("{} changed after an interrupted export and is kept as it is", shown(e.final_path)), "");
          }
          break;
      }
    }
  }
  // The new files' temporary copies go last: until then they show a rollback that dies that the
  // commit never reached its end.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (at_temp[i]) ::unlink(entries[i].temp.c_str());
  }
  // Nothing hidden stays unnamed: a backup still there that no note names yet is named now.
  for (const CommitEntry& e : entries) {
    if (e.backup.empty() || !stat_of(e.backup)) continue;
    if (std::find(named.begin(), named.end(), e.backup) != named.end()) continue;
    notes.push_back(fmt::format("the earlier file of {} is kept as {}", shown(e.final_path), shown(e.backup)));
  }
  if (failure) return fail(std::move(*failure));
  return {};
}

}  // namespace core::export_::detail
