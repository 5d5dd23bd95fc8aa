// Recovery of a commit a crash cut short: the record placed under the trust rule (commit.h), the
// way its work goes read from its mark (or, for older formats, from what its names hold), written
// down, and its names settled that way (rollback.h).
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
#include "core/export/rollback.h"

namespace core::export_ {

using namespace detail;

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

using Direction = CommitRecord::Direction;

// Back over Forward over none: a rollback is only ever marked over a commit's mark that never
// reached every folder, before any backup went.
Direction stronger(Direction a, Direction b) {
  if (a == Direction::Back || b == Direction::Back) return Direction::Back;
  if (a == Direction::Forward || b == Direction::Forward) return Direction::Forward;
  return Direction::Unmarked;
}

// The mark of `path` when it is a copy of the record: a regular file of this user holding exactly
// `body`, marked or not.
std::optional<Direction> copy_mark(const std::string& path, const std::string& body) {
  const auto st = stat_of(path);
  constexpr std::size_t kMarkLine = 24;
  if (!st || !is_users_regular(*st) || static_cast<std::uint64_t>(st->st_size) < body.size() ||
      static_cast<std::uint64_t>(st->st_size) > body.size() + kMarkLine)
    return std::nullopt;
  // Never a FIFO or a device planted there: the folder locks are held while this reads.
  auto copy = base::read_file(path, body.size() + kMarkLine);
  if (!copy || record_body(*copy) != body) return std::nullopt;
  return record_mark(*copy);
}

bool is_copy(const std::string& path, const std::string& body) { return copy_mark(path, body).has_value(); }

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

// The mark of the record (or of copies being put in place beside it) in `folder`; absent when
// the folder holds no copy.
std::optional<Direction> copies_mark(const std::string& folder, const std::string& body) {
  std::optional<Direction> out;
  for (const std::string& name : record_names(folder)) {
    if (const auto m = copy_mark(base::join(folder, name), body)) out = stronger(out.value_or(Direction::Unmarked), *m);
  }
  return out;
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

// Which way a trusted record's work goes. A record of the fourth format says it: back when any
// copy is marked back or none is marked at all (the commit had not passed its point of no
// return); forward when a copy is marked forward and every folder not found was marked before it
// (the commit marks its folders in order), so that each settles alike wherever it is found. A
// forward mark with a folder not found that may not know it is refused: finishing here while
// that folder rolls back would mix the album. (A folder found without a copy was settled with
// this one by a recovery that died before it removed this copy, or the commit had finished
// there.) Older records are read from what their names hold, and never go forward while a folder
// is not found.
Result<bool, ExportError> goes_forward(const TrustedRecord& t, const std::string& path) {
  const CommitRecord& r = t.record;
  if (r.version < 4) return t.absent.empty() && passed_return_unmarked(r);
  if (std::find(t.marks.begin(), t.marks.end(), Direction::Back) != t.marks.end()) return false;
  std::optional<std::size_t> last_forward;
  for (std::size_t i = 0; i < t.marks.size(); ++i) {
    if (t.marks[i] == Direction::Forward) last_forward = std::max(last_forward.value_or(0), t.places[i]);
  }
  if (!last_forward) return false;
  for (std::size_t i = 0; i < t.absent.size(); ++i) {
    if (t.absent[i] < *last_forward) continue;
    ExportError::Record refused{path, false};
    refused.missing = t.absent_paths[i];
    return fail(ExportError(std::move(refused)));
  }
  return true;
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
  // (2) and (3), by the parser; and at most kMaxRecordEntries entries. Copies are one record
  // whatever their marks.
  const std::string body(record_body(*text));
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
  std::vector<std::size_t> kept_at;
  for (std::size_t i = 0; i < now.size(); ++i) {
    if (i == *self) {
      kept.push_back(now[i]);
      kept_at.push_back(i);
      out.marks.push_back(copies_mark(now[i], body).value_or(Direction::Unmarked));
      continue;
    }
    if (found[i] && !record_names(now[i]).empty()) {
      auto locked = locks.lock(now[i]);
      if (!locked) return fail(locked.error());
      if (const auto mark = copies_mark(now[i], body)) {
        kept.push_back(now[i]);
        kept_at.push_back(i);
        out.marks.push_back(*mark);
        continue;
      }
    }
    if (!found[i]) {
      out.absent.push_back(i);
      out.absent_paths.push_back(now[i]);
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
    const auto pick = [&](auto& all) {
      std::remove_reference_t<decltype(all)> some;
      for (std::size_t i : kept_at) {
        if (i < all.size()) some.push_back(all[i]);
      }
      all = std::move(some);
    };
    pick(out.record.folder_ids);
    pick(out.record.moves_aside);
  }
  out.places = std::move(kept_at);
  out.text = body;
  return out;
}

Result<void, ExportError> Run::recover(const std::string& folder) {
  // What a recovery that died before its export answered had still to say.
  const auto hear = [&](const std::string& f) {
    for (auto& n : locks.unsaid(f)) {
      if (std::find(notes.begin(), notes.end(), n) == notes.end()) notes.push_back(std::move(n));
    }
  };
  // The temporary files (and record copies) an export that died holding the lock of `f` had
  // claimed there; a file of the same name that no export claimed is someone else's. The claims
  // stay in the lock file until their files are gone.
  const auto clear_claims = [&](const std::string& f) {
    for (const auto& name : locks.leftover(f)) {
      const std::string stray = base::join(f, name);
      if (commit_step("remove leftover", stray)) continue;
      if (const auto st = stat_of(stray); st && is_users_regular(*st)) ::unlink(stray.c_str());
    }
  };
  hear(folder);
  const std::string path = base::join(folder, kRecordName);
  if (stat_of(path)) {
    // The commit may have spanned folders this export does not write to: they are locked too.
    auto trusted = trust_record(folder, locks);
    if (!trusted) return fail(trusted.error());
    const CommitRecord& record = trusted->record;
    auto forward = goes_forward(*trusted, path);
    if (!forward) return fail(forward.error());
    // The way is written down before the first name is touched, so that a recovery killed part
    // way is continued the same way, whatever the names then hold.
    const Direction way = *forward ? Direction::Forward : Direction::Back;
    if (record.version >= 4 && std::any_of(trusted->marks.begin(), trusted->marks.end(), [&](Direction m) { return m != way; })) {
      if (auto r = write_mark(trusted->text, record.folders, way, locks); !r) return r;
    }
    const std::size_t said = notes.size();
    for (auto& n : trusted->left_out) notes.push_back(std::move(n));
    if (auto r = settle(record, notes, *forward); !r) return r;
    std::string folders;
    for (std::size_t i = 0; i < record.folders.size(); ++i) {
      folders += (i == 0 ? "" : i + 1 == record.folders.size() ? " and " : ", ") + shown(record.folders[i]);
    }
    notes.push_back(fmt::format("the interrupted export into {} was {}", folders, *forward ? "finished" : "rolled back"));
    // Kept on the device until this export answers: once the record goes, nothing else says it.
    for (std::size_t i = said; i < notes.size(); ++i) locks.keep_note(folder, notes[i]);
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
    // The other folders were held by the export that wrote the record: what it claimed there goes
    // too, and what was still to be said there is said here.
    for (const auto& other : record.folders) {
      if (other == folder || !locks.holds(other)) continue;
      hear(other);
      clear_claims(other);
    }
  }
  clear_claims(folder);
  return {};
}

}  // namespace core::export_
