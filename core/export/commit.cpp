// Output-folder locks, the commit with its record, the recovery of an interrupted commit under
// the record's trust rule, and the rollback of a failed export.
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
#include <charconv>

#include <fmt/format.h>

#include "core/base/file.h"
#include "core/base/path.h"
#include "core/base/text.h"
#include "core/export/commit_seam.h"
#include "core/export/out_file.h"
#include "core/export/sample_digest.h"

namespace core::export_ {

namespace detail {
namespace {
std::atomic<const CommitHooks*> g_commit_hooks{nullptr};
}  // namespace
void set_commit_hooks(const CommitHooks* hooks) { g_commit_hooks.store(hooks); }
const CommitHooks* commit_hooks() { return g_commit_hooks.load(); }
}  // namespace detail

namespace {

constexpr std::string_view kRecordHead1 = "platterhand export commit 1";
constexpr std::string_view kRecordHead2 = "platterhand export commit 2";

std::string record_temp_name() { return std::string(kRecordName) + ".part"; }

const detail::CommitHooks* hooks() { return detail::commit_hooks(); }

// lstat, with the device number as the seam shows it.
std::optional<struct stat> stat_of(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  if (const auto* h = hooks()) st.st_dev = static_cast<dev_t>(static_cast<std::uint64_t>(st.st_dev) + h->device_shift);
  return st;
}

FileId id_in(const struct stat& st) {
  return FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

std::optional<FileId> id_of(const std::string& path) {
  const auto st = stat_of(path);
  if (!st) return std::nullopt;
  return id_in(*st);
}

Stamp stamp_in(const struct stat& st) {
  return Stamp{static_cast<std::uint64_t>(st.st_size),
               static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

std::string name_of(const std::string& path) { return base::file_name(path).value_or(""); }
std::string folder_part(const std::string& path) { return base::parent(path).value_or(""); }

// Calls the test seam before a step; an errno it answers is the step's failure.
std::optional<int> step(std::string_view what, const std::string& path) {
  if (const auto* h = hooks(); h && h->commit_step) return h->commit_step(what, path);
  return std::nullopt;
}

int link_file(const std::string& from, const std::string& to) {
  if (const auto* h = hooks(); h && h->no_links) return EPERM;
  return ::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0) == 0 ? 0 : errno;
}

// Moves `from` to `to` unless something is at `to` (EEXIST then). File systems without
// RENAME_NOREPLACE get the same guarantee from a hard link; volumes with neither (FUSE mounts
// such as exfat-fuse, GVfs, many network mounts) from a look at the name, which is safe because
// the caller holds the folder's lock and only another export would write such names.
int rename_noreplace(const std::string& from, const std::string& to) {
  const bool no_links = hooks() && hooks()->no_links;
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

// "" or "-{n}" with n decimal digits.
bool is_number_suffix(std::string_view s) {
  if (s.empty()) return true;
  if (s.size() < 2 || s[0] != '-') return false;
  return std::all_of(s.begin() + 1, s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_cover_name(std::string_view name) { return name == "folder.jpg" || name == "folder.png"; }

// Part (3) of the trust rule for one entry: `final_name` is a name the export makes and `temp`
// the temporary name it would write it under.
bool is_own_pair(std::string_view temp, std::string_view final_name) {
  if (final_name.empty() || final_name[0] == '.' || final_name == "." || final_name == "..") return false;
  const std::string head = fmt::format(".{}.part", final_name);
  if (!temp.starts_with(head)) return false;
  std::string_view rest = temp.substr(head.size());
  if (is_cover_name(final_name)) return is_number_suffix(rest);
  for (std::string_view ext : {std::string_view("flac"), std::string_view("wav")}) {
    const std::string tail = fmt::format(".{}", ext);
    if (final_name.ends_with(tail) && rest.ends_with(tail) && is_number_suffix(rest.substr(0, rest.size() - tail.size())))
      return true;
  }
  return false;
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

// Two unsigned numbers "a:b", the second in hex when `hex`.
template <class A, class B>
std::optional<std::pair<A, B>> parse_pair(std::string_view s, bool hex = false) {
  const auto colon = s.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  A a{};
  B b{};
  const auto ra = std::from_chars(s.data(), s.data() + colon, a);
  const auto rb = std::from_chars(s.data() + colon + 1, s.data() + s.size(), b, hex ? 16 : 10);
  if (ra.ec != std::errc() || ra.ptr != s.data() + colon || rb.ec != std::errc() || rb.ptr != s.data() + s.size())
    return std::nullopt;
  return std::make_pair(a, b);
}

std::string id_text(const FileId& id) { return fmt::format("{}:{}", id.dev, id.ino); }

std::optional<FileId> parse_id(std::string_view s) {
  auto p = parse_pair<std::uint64_t, std::uint64_t>(s);
  if (!p) return std::nullopt;
  return FileId{p->first, p->second};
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

enum class Refusal { None, Unreadable, NotOurs };

// parse with the reason of a refusal: text that is no record of a known format is unreadable;
// a record naming what the export never makes is not ours.
std::optional<CommitRecord> parse_record(std::string_view text, Refusal& why) {
  why = Refusal::Unreadable;
  auto lines = split(text, '\n');
  if (lines.empty() || !lines.back().empty()) return std::nullopt;
  CommitRecord r;
  if (lines.front() == kRecordHead1) {
    r.version = 1;
  } else if (lines.front() == kRecordHead2) {
    r.version = 2;
  } else {
    return std::nullopt;
  }
  const std::size_t folder_fields = r.version == 1 ? 2 : 3;
  const std::size_t entry_fields = r.version == 1 ? 6 : 8;
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
    const auto fields = split(lines[i], ' ');
    if (fields.size() == folder_fields && fields[0] == "folder") {
      auto f = unescape(fields[1]);
      if (!f || !f->starts_with('/')) return std::nullopt;
      r.folders.push_back(std::move(*f));
      if (r.version >= 2) {
        auto id = parse_id(fields[2]);
        if (!id) return std::nullopt;
        r.folder_ids.push_back(*id);
      }
    } else if (fields.size() == entry_fields && fields[0] == "entry") {
      auto temp = unescape(fields[1]);
      auto final_path = unescape(fields[2]);
      auto temp_id = parse_id(fields[3]);
      auto backup = fields[4] == "-" ? std::optional<std::string>(std::string()) : unescape(fields[4]);
      auto original_id = parse_id(fields[5]);
      if (!temp || !final_path || !temp_id || !backup || !original_id) return std::nullopt;
      CommitEntry e{std::move(*temp), std::move(*final_path), *temp_id, std::move(*backup), *original_id, {}, {}};
      if (r.version >= 2) {
        auto fresh = parse_pair<std::uint64_t, std::uint64_t>(fields[6], true);
        if (!fresh) return std::nullopt;
        e.fresh = Content{fresh->first, fresh->second};
        if (fields[7] != "-") {
          auto original = parse_pair<std::uint64_t, std::int64_t>(fields[7]);
          if (!original) return std::nullopt;
          e.original = Stamp{original->first, original->second};
        }
        // A backup and the stamp of what it keeps come together.
        if (e.backup.empty() != !e.original) return std::nullopt;
      }
      r.entries.push_back(std::move(e));
    } else {
      return std::nullopt;
    }
  }
  if (r.folders.empty()) return std::nullopt;
  why = Refusal::NotOurs;
  // A commit moves each name once: a record naming one twice is guessing.
  std::vector<std::string_view> names;
  for (const CommitEntry& e : r.entries) {
    names.push_back(e.final_path);
    names.push_back(e.temp);
    if (!e.backup.empty()) names.push_back(e.backup);
  }
  std::sort(names.begin(), names.end());
  if (std::adjacent_find(names.begin(), names.end()) != names.end()) return std::nullopt;
  for (const CommitEntry& e : r.entries) {
    const auto folder = base::parent(e.final_path);
    const auto name = base::file_name(e.final_path);
    if (!folder || !name || std::find(r.folders.begin(), r.folders.end(), *folder) == r.folders.end()) {
      return std::nullopt;
    }
    if (base::parent(e.temp) != folder || !is_own_pair(name_of(e.temp), *name)) return std::nullopt;
    if (!e.backup.empty() && (base::parent(e.backup) != folder || !is_backup_name(name_of(e.backup), *name))) {
      return std::nullopt;
    }
  }
  why = Refusal::None;
  return r;
}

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

// The device number is advisory: the inode, or the time of change, with the size.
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

std::string shown(const std::string& path) { return base::lossy_utf8(path); }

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

// Every final name gets back what it held before the commit; the commit's temporary files and
// backups go. Used by the process that made the commit, which knows its files by identity: a
// name is only touched when it holds the very file the commit put or kept there, so undoing
// twice, or undoing what never happened, changes nothing.
void undo(const std::vector<CommitEntry>& entries) noexcept {
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    const CommitEntry& e = *it;
    if (!e.backup.empty() && id_of(e.backup) == e.original_id) {
      const auto at_final = id_of(e.final_path);
      if (!at_final || *at_final == e.temp_id || *at_final == e.original_id) {
        // Replaces the new file in one step. When both names are still the one previous file,
        // the rename does nothing and the second name is dropped.
        ::rename(e.backup.c_str(), e.final_path.c_str());
        if (id_of(e.backup) == e.original_id) ::unlink(e.backup.c_str());
      }
    }
    if (id_of(e.final_path) == e.temp_id) ::unlink(e.final_path.c_str());
    if (id_of(e.temp) == e.temp_id) ::unlink(e.temp.c_str());
  }
}

bool is_users_regular(const struct stat& st) { return S_ISREG(st.st_mode) && st.st_uid == ::geteuid(); }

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

// The record (or the copy being put in place beside it) in `folder`, when it is a regular file of
// this user holding exactly `text`.
bool holds_copy(const std::string& folder, const std::string& text) {
  for (const std::string& name : {std::string(kRecordName), record_temp_name()}) {
    const std::string path = base::join(folder, name);
    const auto st = stat_of(path);
    if (!st || !is_users_regular(*st) || static_cast<std::uint64_t>(st->st_size) != text.size()) continue;
    // Never a FIFO or a device planted there: the folder locks are held while this reads.
    auto copy = base::read_regular_file(path);
    if (copy && *copy == text) return true;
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

// ---- Names and the record -------------------------------------------------------------------

int sync_folder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  int e = 0;
  if (::fsync(fd) != 0 && errno != EINVAL && errno != ENOSYS) e = errno;
  ::close(fd);
  return e;
}

bool is_temp_name(std::string_view name) {
  if (name.empty() || name[0] != '.') return false;
  for (std::string_view cover : {std::string_view(".folder.jpg.part"), std::string_view(".folder.png.part")}) {
    if (name.starts_with(cover) && is_number_suffix(name.substr(cover.size()))) return true;
  }
  // "." + the final file's name (possibly empty) + ".part" + "-{n}" or nothing + "." + the extension.
  for (std::string_view ext : {std::string_view(".flac"), std::string_view(".wav")}) {
    if (!name.ends_with(ext)) continue;
    const std::string_view stem = name.substr(0, name.size() - ext.size());
    const auto part = stem.rfind(".part");
    if (part == std::string_view::npos || part == 0) continue;
    if (is_number_suffix(stem.substr(part + 5))) return true;
  }
  return false;
}

std::optional<Content> file_content(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  // The bytes as little-endian 32-bit words, the last one padded with zeros; the size tells the
  // padding apart.
  SampleDigest digest;
  std::vector<char> buffer(std::size_t{1} << 20);
  std::vector<std::int32_t> words(buffer.size() / 4);
  std::uint64_t size = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    const std::size_t got = static_cast<std::size_t>(n);
    const std::size_t count = (got + 3) / 4;
    std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(got),
              buffer.begin() + static_cast<std::ptrdiff_t>(count * 4), '\0');
    for (std::size_t i = 0; i < count; ++i) {
      const auto* b = reinterpret_cast<const unsigned char*>(buffer.data() + 4 * i);
      words[i] = static_cast<std::int32_t>(std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 |
                                           std::uint32_t{b[2]} << 16 | std::uint32_t{b[3]} << 24);
    }
    digest.add(std::span<const std::int32_t>(words.data(), count));
    size += got;
    // A read that ends between two words would misplace the next ones.
    if (got % 4 != 0) {
      std::uint64_t rest = 0;
      char c;
      while (::read(fd, &c, 1) == 1) ++rest;
      if (rest != 0) {
        ::close(fd);
        return file_content(path);
      }
    }
  }
  ::close(fd);
  return Content{size, digest.value()};
}

std::string CommitRecord::text() const {
  std::string out(version == 1 ? kRecordHead1 : kRecordHead2);
  out += '\n';
  for (std::size_t i = 0; i < folders.size(); ++i) {
    if (version == 1) {
      out += fmt::format("folder {}\n", escape(folders[i]));
    } else {
      out += fmt::format("folder {} {}\n", escape(folders[i]), id_text(i < folder_ids.size() ? folder_ids[i] : FileId{}));
    }
  }
  for (const auto& e : entries) {
    out += fmt::format("entry {} {} {} {} {}", escape(e.temp), escape(e.final_path), id_text(e.temp_id),
                       e.backup.empty() ? std::string("-") : escape(e.backup), id_text(e.original_id));
    if (version != 1) {
      const Content fresh = e.fresh.value_or(Content{});
      out += fmt::format(" {}:{:016x} {}", fresh.size, fresh.digest,
                         e.original ? fmt::format("{}:{}", e.original->size, e.original->mtime_ns) : std::string("-"));
    }
    out += '\n';
  }
  return out;
}

std::optional<CommitRecord> CommitRecord::parse(std::string_view text) {
  Refusal why;
  return parse_record(text, why);
}

Result<TrustedRecord, ExportError> trust_record(const std::string& folder, FolderLocks& locks) {
  const std::string path = base::join(folder, kRecordName);
  const auto not_ours = [&] { return fail(ExportError(ExportError::Record{path, false})); };
  const auto st = stat_of(path);
  if (!st) return fail(ExportError(ExportError::Write{path, base::last_os_error()}));
  if (!is_users_regular(*st) || static_cast<std::uint64_t>(st->st_size) > kMaxRecordBytes) return not_ours();
  auto text = base::read_regular_file(path);
  if (!text) {
    if (text.error().not_regular) return not_ours();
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
      if (S_ISREG(mine.st_mode) && mine.st_uid == ::geteuid() && mine.st_size <= (1 << 20)) {
        leftover.resize(static_cast<std::size_t>(mine.st_size));
        const ssize_t n = ::pread(fd, leftover.data(), leftover.size(), 0);
        leftover.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
      }
      held_.push_back({absolute, path, folder_id, FileId{static_cast<std::uint64_t>(there.st_dev),
                                                         static_cast<std::uint64_t>(there.st_ino)},
                       fd, std::move(leftover)});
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
      if (name && (is_temp_name(*name) || *name == record_temp_name()) && name->find('/') == std::string::npos)
        names.push_back(std::move(*name));
    }
    h.leftover.clear();
    if (::ftruncate(h.fd, 0) != 0) {
      // The claims stay in the file: the next export removes what is left of them.
    }
  }
  return names;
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
    if (it->leftover.empty() && ::lstat(it->path.c_str(), &st) == 0 &&
        FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)} == it->file_id)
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

Result<void, ExportError> Run::recover(const std::string& folder) {
  const std::string path = base::join(folder, kRecordName);
  if (stat_of(path)) {
    // The commit may have spanned folders this export does not write to: they are locked too.
    auto trusted = trust_record(folder, locks);
    if (!trusted) return fail(trusted.error());
    const CommitRecord& record = trusted->record;
    if (auto r = settle(record, notes); !r) return r;
    for (const auto& other : record.folders) {
      for (const std::string& name : {std::string(kRecordName), record_temp_name()}) {
        const std::string copy = base::join(other, name);
        const auto st = stat_of(copy);
        if (!st || !is_users_regular(*st)) continue;
        if (auto t = base::read_regular_file(copy); t && *t == trusted->text) ::unlink(copy.c_str());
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
    e.fresh = file_content(e.temp);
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

  // The record goes into every folder before the first name is touched: first a whole, synced
  // copy under its temporary name in each, then each renamed into place and its folder synced,
  // so that wherever the process dies every folder holds the record under one of the two names.
  const std::string text = record.text();
  records_.reserve(2 * record.folders.size());
  for (const auto& folder : record.folders) {
    const std::string temp = base::join(folder, record_temp_name());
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
  for (const auto& folder : record.folders) {
    const std::string temp = base::join(folder, record_temp_name());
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
