// Recovery of a commit a crash cut short: the record placed under the trust rule (commit.h) and
// each of its names settled by what it holds now, never by its name or identity alone.
#include <dirent.h>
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

Holds holds(const CommitEntry& e, const std::string& path, int version) {
  const auto st = stat_of(path);
  if (!st) return Holds::Nothing;
  if (is_fresh(e, path, *st, version)) return Holds::Fresh;
  if (is_original(e, *st)) return Holds::Original;
  return Holds::Other;
}

std::string changed_note(const CommitEntry& e) {
  return fmt::format("{} changed after an interrupted export; the earlier file is kept as {}", shown(e.final_path),
                     shown(e.backup));
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Removes the commit's own copy of the new file from a temporary name.
void drop_fresh_temp(const CommitEntry& e, int version) {
  if (holds(e, e.temp, version) == Holds::Fresh) ::unlink(e.temp.c_str());
}

// Whether the commit had passed the point after which it can only be finished: it removes the
// backups only once every new file is in place and on the device, so a backup the record names
// that is gone while its name holds the new file (or holds something else, the new file having
// been moved into place and then changed or removed by the user) says the old files are no
// longer all there to put back. A rollback never leaves that: it puts each backup back onto its
// name, which then holds the previous file; the rollback runs from the last entry back and the
// commit removes backups from the first on, which tells the two apart when the user has changed
// every name whose backup is gone.
bool past_return(const std::vector<CommitEntry>& entries, int version) {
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
    // Still at its temporary name: the commit never got to this file.
    if (holds(e, e.temp, version) == Holds::Fresh) continue;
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

}  // namespace

namespace detail {

// The one rollback of a commit: the process that made it calls it with `back` when it fails, and
// recovery calls it for a record a crash left, to decide by what the names hold. Backwards, each
// name gets back what it held before, but only where it is missing or still holds the commit's
// new file; forwards (past the point of no return), the new files stay and the backups of those
// go. Either way a file the user changed or removed since is left as the user left it, and every
// backup that can't be removed as surely the previous file alone is kept and named in `notes`.
// Nothing is removed for its name alone.
Result<void, ExportError> settle(const CommitRecord& record, std::vector<std::string>& notes, bool back) {
  const auto& entries = record.entries;
  const int version = record.version;
  const auto in_place = [&](const CommitEntry& e) { return holds(e, e.final_path, version) == Holds::Fresh; };
  const bool forward =
      !back && (std::all_of(entries.begin(), entries.end(), in_place) || past_return(entries, version));
  std::vector<std::string> named;  // backups a note already names
  // The first name that could not be settled; the others are settled all the same.
  std::optional<ExportError> failure;
  const auto failed = [&](const std::string& path, int err) {
    if (!failure) failure = ExportError(ExportError::Write{path, base::os_error(err)});
  };
  const auto note = [&](std::string text, const CommitEntry& e) {
    notes.push_back(std::move(text));
    named.push_back(e.backup);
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
            note(fmt::format("the earlier file of {} is kept as {}", shown(e.final_path), shown(e.backup)), e);
          }
          break;
        case Holds::Original:
        case Holds::Other:
          if (backup && now && same_file(*now, *backup)) {
            ::unlink(e.backup.c_str());  // both names are one file, the one the user left
          } else if (backup) {
            note(changed_note(e), e);
          } else {
            note(fmt::format("{} changed after an interrupted export and is kept as it is", shown(e.final_path)), e);
          }
          break;
        case Holds::Nothing:
          if (backup) {
            note(fmt::format("{} was removed after an interrupted export; the earlier file is kept as {}",
                             shown(e.final_path), shown(e.backup)),
                 e);
          } else {
            note(fmt::format("{} was removed after an interrupted export and is left removed", shown(e.final_path)),
                 e);
          }
          break;
      }
      drop_fresh_temp(e, version);
    }
  } else {
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
      const CommitEntry& e = *it;
      const auto backup = e.backup.empty() ? std::nullopt : stat_of(e.backup);
      switch (holds(e, e.final_path, version)) {
        case Holds::Nothing:
          if (!backup) break;
          if (holds(e, e.temp, version) == Holds::Fresh) {
            // The previous file lost its name between the two renames of a volume without hard
            // links: the new file never reached it.
            if (const int err = rename_noreplace(e.backup, e.final_path); err != 0) failed(e.final_path, err);
          } else {
            // The new file was in place and the user removed it.
            note(fmt::format("{} was removed after an interrupted export; the earlier file is kept as {}",
                             shown(e.final_path), shown(e.backup)),
                 e);
          }
          break;
        case Holds::Fresh:
          if (backup) {
            // Replaces the new file in one step. When both names are one file (the previous file,
            // which held the same bytes as the new one), the rename does nothing: the second goes.
            if (::rename(e.backup.c_str(), e.final_path.c_str()) != 0) failed(e.final_path, errno);
            const auto after = stat_of(e.backup);
            const auto now = stat_of(e.final_path);
            if (after && now && same_file(*after, *backup) && same_file(*now, *backup)) ::unlink(e.backup.c_str());
          } else if (e.backup.empty()) {
            // The name was free before the commit put its new file there.
            if (::unlink(e.final_path.c_str()) != 0 && errno != ENOENT) failed(e.final_path, errno);
          }
          // A backup the record names but that is gone can't be put back: the new file stays.
          break;
        case Holds::Original:
        case Holds::Other: {
          if (!backup) break;
          const auto now = stat_of(e.final_path);
          if (now && same_file(*now, *backup)) {
            // Both names are the one previous file (the commit died after its link): the second goes.
            ::unlink(e.backup.c_str());
          } else {
            note(changed_note(e), e);
          }
          break;
        }
      }
      drop_fresh_temp(e, version);
    }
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

}  // namespace detail

namespace {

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

// The names in `folder` a copy of a record may have: its own, and the temporary ones it is
// written under before being put in place (found by their shape, as the commit chooses them
// free).
std::vector<std::string> record_names(const std::string& folder) {
  std::vector<std::string> temps;
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (const dirent* d = ::readdir(dir)) {
      if (is_record_temp_name(d->d_name)) temps.emplace_back(d->d_name);
    }
    ::closedir(dir);
  }
  std::sort(temps.begin(), temps.end());
  std::vector<std::string> out;
  if (stat_of(base::join(folder, kRecordName))) out.emplace_back(kRecordName);
  out.insert(out.end(), temps.begin(), temps.end());
  return out;
}

// The record (or a copy being put in place beside it) in `folder`.
bool holds_copy(const std::string& folder, const std::string& text) {
  for (const std::string& name : record_names(folder)) {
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

// Whether anything of the commit is left among `entries` (all in one folder): a backup, or a new
// file still at its temporary name.
bool traces_left(const std::vector<CommitEntry>& entries, int version) {
  return std::any_of(entries.begin(), entries.end(), [&](const CommitEntry& e) {
    return (!e.backup.empty() && stat_of(e.backup)) || holds(e, e.temp, version) == Holds::Fresh;
  });
}

}  // namespace

Result<TrustedRecord, ExportError> trust_record(const std::string& folder, FolderLocks& locks) {
  const std::string path = base::join(folder, kRecordName);
  const auto not_ours = [&] { return fail(ExportError(ExportError::Record{path, false})); };
  // (1) A regular file of this user, of at most kMaxRecordBytes.
  const auto st = stat_of(path);
  if (!st) return fail(ExportError(ExportError::Write{path, base::last_os_error()}));
  if (!is_users_regular(*st) || static_cast<std::uint64_t>(st->st_size) > kMaxRecordBytes) return not_ours();
  auto text = base::read_file(path, kMaxRecordBytes);
  if (!text) {
    if (text.error().not_regular || text.error().too_large) return not_ours();
    return fail(ExportError(ExportError::Write{path, text.error().os}));
  }
  if (text->size() > kMaxRecordBytes) return not_ours();
  // (2) and (3), by the parser; and at most kMaxRecordEntries entries.
  Refusal why;
  auto record = parse_record(*text, why);
  if (!record) {
    if (why == Refusal::Unreadable) return fail(ExportError(ExportError::Record{path, true}));
    return not_ours();
  }
  if (record->entries.size() > kMaxRecordEntries) return not_ours();

  // (4) It lies in one of its folders: by path, or by the folder's inode once it has been
  // renamed (the device number may have changed with it), and one folder alone.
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
  if (!self) {
    // A copy of the album, most likely: its hidden backups are all that holds the earlier tracks.
    ExportError::Record refused{path, false};
    refused.backups = std::any_of(record->entries.begin(), record->entries.end(), [&](const CommitEntry& e) {
      return !e.backup.empty() && stat_of(base::join(folder, name_of(e.backup)));
    });
    return fail(ExportError(std::move(refused)));
  }

  // (5) Each of its folders lands on a path of its own: found at the same place relative to
  // this one, no two are one path, or one folder by another path.
  std::vector<std::string> now;
  for (const auto& other : record->folders) now.push_back(moved_with(record->folders[*self], folder, other));
  std::vector<std::optional<struct stat>> found;
  for (const auto& f : now) {
    struct stat fs;
    found.push_back(::stat(f.c_str(), &fs) == 0 && S_ISDIR(fs.st_mode) ? std::optional<struct stat>(fs) : std::nullopt);
  }
  for (std::size_t i = 0; i < now.size(); ++i) {
    for (std::size_t j = i + 1; j < now.size(); ++j) {
      if (now[i] != now[j] && !(found[i] && found[j] && same_file(*found[i], *found[j]))) continue;
      ExportError::Record clash{path, false};
      clash.folder_a = record->folders[i];
      clash.folder_b = record->folders[j];
      clash.lands_on = now[i];
      return fail(ExportError(std::move(clash)));
    }
  }

  TrustedRecord out;
  out.record = *record;
  for (auto& e : out.record.entries) {
    e.temp = rebased(e.temp, record->folders, now);
    e.final_path = rebased(e.final_path, record->folders, now);
    if (!e.backup.empty()) e.backup = rebased(e.backup, record->folders, now);
  }
  out.record.folders = now;
  out.own = now[*self];
  // (6) Every other folder holding something at a record's name holds the same record, under
  // its name or, whole, under a temporary name: it is settled with this one. A folder holding
  // none is left out and nothing there is touched: the commit had finished with it at its very
  // end, or it was moved away or holds another export's record; the notes say so when
  // something of the commit is left there.
  // A folder with something at a record's name is locked before its copy is read, so no other
  // export is at work there while the commit is settled (and one that is answers Busy); one
  // without is not touched, not even by a lock file.
  std::vector<std::string> kept;
  for (std::size_t i = 0; i < now.size(); ++i) {
    if (i == *self) {
      kept.push_back(now[i]);
      continue;
    }
    if (found[i] && !record_names(now[i]).empty()) {
      auto locked = locks.lock(now[i]);
      if (!locked) return fail(locked.error());
      if (holds_copy(now[i], *text)) {
        kept.push_back(now[i]);
        continue;
      }
    }
    // (7) A record of the first format knew the new files by identity alone, which a guess can
    // match: it needs every copy.
    if (record->version < 2) return not_ours();
    std::vector<CommitEntry> there;
    for (const auto& e : out.record.entries) {
      if (folder_part(e.final_path) == now[i]) there.push_back(e);
    }
    if (!found[i]) {
      out.left_out.push_back(fmt::format(
          "the interrupted export also wrote to {}, which was not found: nothing there was settled; an export into "
          "it settles it",
          shown(now[i])));
    } else if (traces_left(there, record->version)) {
      out.left_out.push_back(fmt::format(
          "the interrupted export also wrote to {}, which no longer holds its record: nothing there was settled",
          shown(now[i])));
    }
  }
  if (kept.size() != now.size()) {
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
    for (auto& n : trusted->left_out) notes.push_back(std::move(n));
    if (auto r = settle(record, notes, false); !r) return r;
    // The other folders' copies go first and this folder's last: a recovery that dies in between
    // leaves the copy by which its own folder is known, and the next one settles again what is
    // settled already and leaves out the folders without a copy.
    std::vector<std::string> order;
    for (const auto& other : record.folders) {
      if (other != trusted->own) order.push_back(other);
    }
    order.push_back(trusted->own);
    for (const auto& f : order) {
      for (const std::string& name : record_names(f)) {
        const std::string copy = base::join(f, name);
        if (name == kRecordName && f == trusted->own) continue;  // the very last
        if (is_copy(copy, trusted->text) && !commit_step("remove record", copy)) ::unlink(copy.c_str());
      }
    }
    if (is_copy(path, trusted->text) && !commit_step("remove record", path)) ::unlink(path.c_str());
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
