#include "core/review/saved.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <random>

#include <fmt/format.h>

#include "core/base/file.h"
#include "core/base/hash.h"
#include "core/base/json.h"
#include "core/base/number.h"
#include "core/base/path.h"
#include "core/base/text.h"

namespace core::saved {

namespace {

constexpr std::uint64_t mebibyte = std::uint64_t{1} << 20;
constexpr std::string_view invalid_path_text = "path contains invalid UTF-8 characters";

IoError errno_error() { return IoError{errno, {}}; }

// ---- Writing --------------------------------------------------------------------------------

std::string u128_text(u128 v) {
  if (v == 0) return "0";
  std::string out;
  while (v != 0) {
    out.push_back(static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

void put_string(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (u < 0x20) {
          out += "\\u00";
          out.push_back(hex[u >> 4]);
          out.push_back(hex[u & 0xf]);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

// JSON has no NaN or infinity; such a confidence is written as null, which reading refuses.
std::string double_text(double v) {
  if (!std::isfinite(v)) return "null";
  return base::format_double_fraction(v);
}

std::string bool_text(bool v) { return v ? "true" : "false"; }

// A pretty writer: two spaces per level, "key": value, "[]" for an empty array, no final newline.
class Pretty {
 public:
  void open(char bracket) {
    out_.push_back(bracket);
    ++depth_;
    first_ = true;
  }
  void close(char bracket) {
    --depth_;
    if (!first_) {
      out_.push_back('\n');
      indent();
    }
    out_.push_back(bracket);
    first_ = false;
  }
  // Starts an element of an array, or a member when `key` is given.
  void item(std::optional<std::string_view> key = std::nullopt) {
    if (!first_) out_.push_back(',');
    out_.push_back('\n');
    indent();
    if (key) {
      put_string(out_, *key);
      out_ += ": ";
    }
    first_ = true;  // a value that opens a bracket starts its own first item
  }
  void value(std::string_view raw) {
    out_ += raw;
    first_ = false;
  }
  void member(std::string_view key, std::string_view raw) {
    item(key);
    value(raw);
  }
  void text_member(std::string_view key, std::string_view text) {
    item(key);
    put_string(out_, text);
    first_ = false;
  }
  std::string take() { return std::move(out_); }

 private:
  void indent() { out_.append(static_cast<std::size_t>(depth_) * 2, ' '); }

  std::string out_;
  int depth_ = 0;
  bool first_ = true;
};

void put_cut(Pretty& w, const review::CutState& c) {
  w.item();
  w.open('{');
  w.member("frame", std::to_string(c.frame));
  w.member("confidence", double_text(c.confidence));
  w.member("flagged", bool_text(c.flagged));
  w.member("edited", bool_text(c.edited));
  w.close('}');
}

void put_side(Pretty& w, const review::SideState& s) {
  w.item();
  w.open('{');
  // A name always reaches the file as text, even if it came in as stray bytes.
  w.text_member("name", base::is_valid_utf8(s.name) ? s.name : base::lossy_utf8(s.name));
  w.member("file_index", std::to_string(s.file_index));
  w.member("start", std::to_string(s.start));
  w.member("end", std::to_string(s.end));
  w.item("cuts");
  w.open('[');
  for (const auto& c : s.cuts) put_cut(w, c);
  w.close(']');
  w.member("track_count", std::to_string(s.track_count));
  w.member("mapping_flagged", bool_text(s.mapping_flagged));
  w.member("start_flagged", bool_text(s.start_flagged));
  w.member("end_flagged", bool_text(s.end_flagged));
  w.close('}');
}

// ---- Files ----------------------------------------------------------------------------------

// Renames without ever replacing `to`; fails with EEXIST when it is taken.
int rename_noreplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // File systems without the no-replace flag: look first (racy, but still never replaces a
  // file that was there when we looked).
  struct stat st;
  if (::lstat(to.c_str(), &st) == 0) return EEXIST;
  if (::rename(from.c_str(), to.c_str()) == 0) return 0;
  return errno;
}

// Closes a descriptor when it goes out of scope.
struct Closer {
  int fd;
  ~Closer() { ::close(fd); }
};

// Reads exactly `n` bytes at `offset`.
Result<std::string, IoError> read_exact(int fd, std::uint64_t offset, std::uint64_t n) {
  std::string buf(static_cast<std::size_t>(n), '\0');
  std::size_t got = 0;
  while (got < buf.size()) {
    ssize_t r = ::pread(fd, buf.data() + got, buf.size() - got,
                        static_cast<off_t>(offset + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail(errno_error());
    }
    if (r == 0) return fail(IoError{0, "unexpected end of file"});
    got += static_cast<std::size_t>(r);
  }
  return buf;
}

std::string random_name_part() {
  static constexpr char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, sizeof alphabet - 2);
  std::string s;
  for (int i = 0; i < 6; ++i) s.push_back(alphabet[pick(rng)]);
  return s;
}

// The last component of a path as bytes; empty when there is none.
std::string last_component(std::string_view path) {
  return base::file_name(path).value_or(std::string{});
}

// `path` with its last component replaced by that component followed by `suffix`.
std::string with_suffix(const std::string& path, std::string_view suffix) {
  auto name = base::file_name(path);
  if (!name) return base::join(path, suffix);
  auto dir = base::parent(path).value_or(std::string{});
  std::string file = *name + std::string(suffix);
  return dir.empty() ? file : base::join(dir, file);
}


// ---- Reading --------------------------------------------------------------------------------

namespace json = base::json;

json::Result<std::size_t> read_usize(json::Reader& r) {
  auto v = r.read_unsigned(SIZE_MAX, "usize");
  if (!v) return fail(std::move(v.error()));
  return static_cast<std::size_t>(*v);
}

json::Result<review::CutState> read_cut(json::Reader& r) {
  review::CutState c;
  auto ok = json::read_record(
      r, "struct CutState",
      {{"frame", true}, {"confidence", true}, {"flagged", true}, {"edited", true}},
      [&](std::size_t field, json::Reader& in) -> json::Result<void> {
        switch (field) {
          case 0: return in.read_u64().map([&](std::uint64_t v) { c.frame = v; });
          case 1: return in.read_f64().map([&](double v) { c.confidence = v; });
          case 2: return in.read_bool().map([&](bool v) { c.flagged = v; });
          default: return in.read_bool().map([&](bool v) { c.edited = v; });
        }
      });
  if (!ok) return fail(std::move(ok.error()));
  return c;
}

json::Result<review::SideState> read_side(json::Reader& r) {
  review::SideState s;
  auto ok = json::read_record(
      r, "struct SideState",
      {{"name", true}, {"file_index", true}, {"start", true}, {"end", true}, {"cuts", true},
       {"track_count", true}, {"mapping_flagged", true}, {"start_flagged", false},
       {"end_flagged", false}},
      [&](std::size_t field, json::Reader& in) -> json::Result<void> {
        switch (field) {
          case 0: return in.read_string().map([&](std::string v) { s.name = std::move(v); });
          case 1: return read_usize(in).map([&](std::size_t v) { s.file_index = v; });
          case 2: return in.read_u64().map([&](std::uint64_t v) { s.start = v; });
          case 3: return in.read_u64().map([&](std::uint64_t v) { s.end = v; });
          case 4: {
            if (auto b = in.begin_array(); !b) return b;
            for (;;) {
              auto more = in.next_element();
              if (!more) return fail(std::move(more.error()));
              if (!*more) return {};
              auto c = read_cut(in);
              if (!c) return fail(std::move(c.error()));
              s.cuts.push_back(*c);
            }
          }
          case 5: return read_usize(in).map([&](std::size_t v) { s.track_count = v; });
          case 6: return in.read_bool().map([&](bool v) { s.mapping_flagged = v; });
          case 7: return in.read_bool().map([&](bool v) { s.start_flagged = v; });
          default: return in.read_bool().map([&](bool v) { s.end_flagged = v; });
        }
      });
  if (!ok) return fail(std::move(ok.error()));
  return s;
}

json::Result<Recording> read_recording(json::Reader& r) {
  Recording rec;
  auto ok = json::read_record(
      r, "struct Recording",
      {{"path", true}, {"size", true}, {"modified_ns", true}, {"hash", true}},
      [&](std::size_t field, json::Reader& in) -> json::Result<void> {
        switch (field) {
          case 0: return in.read_string().map([&](std::string v) { rec.path = std::move(v); });
          case 1: return in.read_u64().map([&](std::uint64_t v) { rec.size = v; });
          case 2: return in.read_u128().map([&](u128 v) { rec.modified_ns = v; });
          default: return in.read_string().map([&](std::string v) { rec.hash = std::move(v); });
        }
      });
  if (!ok) return fail(std::move(ok.error()));
  return rec;
}

template <class T, class F>
json::Result<void> read_list(json::Reader& r, std::vector<T>& out, F&& read_one) {
  if (auto b = r.begin_array(); !b) return b;
  for (;;) {
    auto more = r.next_element();
    if (!more) return fail(std::move(more.error()));
    if (!*more) return {};
    auto v = read_one(r);
    if (!v) return fail(std::move(v.error()));
    out.push_back(std::move(*v));
  }
}

json::Result<SavedCuts> read_saved(json::Reader& r) {
  SavedCuts saved;
  auto ok = json::read_record(
      r, "struct SavedCuts",
      {{"version", true}, {"release_id", true}, {"recordings", true}, {"sides", true}},
      [&](std::size_t field, json::Reader& in) -> json::Result<void> {
        switch (field) {
          case 0: return in.read_u32().map([&](std::uint32_t v) { saved.version = v; });
          case 1: return in.read_u64().map([&](std::uint64_t v) { saved.release_id = v; });
          case 2: return read_list(in, saved.recordings, read_recording);
          default: return read_list(in, saved.sides, read_side);
        }
      });
  if (!ok) return fail(std::move(ok.error()));
  return saved;
}

}  // namespace

Result<SavedCuts, std::string> SavedCuts::parse(std::string_view bytes) {
  auto saved = json::read_document<SavedCuts>(bytes, read_saved);
  if (!saved) return fail(saved.error().message());
  return std::move(*saved);
}

std::string IoError::message() const {
  if (!text.empty()) return text;
  return base::OsError{code}.message();
}

bool IoError::not_found() const { return text.empty() && code == ENOENT; }

Result<std::string, IoError> SavedCuts::to_json() const {
  for (const auto& r : recordings) {
    if (!base::is_valid_utf8(r.path)) return fail(IoError{0, std::string(invalid_path_text)});
  }
  Pretty w;
  w.open('{');
  w.member("version", std::to_string(version));
  w.member("release_id", std::to_string(release_id));
  w.item("recordings");
  w.open('[');
  for (const auto& r : recordings) {
    w.item();
    w.open('{');
    w.text_member("path", r.path);
    w.member("size", std::to_string(r.size));
    w.member("modified_ns", u128_text(r.modified_ns));
    w.text_member("hash", r.hash);
    w.close('}');
  }
  w.close(']');
  w.item("sides");
  w.open('[');
  for (const auto& s : sides) put_side(w, s);
  w.close(']');
  w.close('}');
  return w.take();
}

std::string cut_json(const review::CutState& c) {
  return fmt::format(R"({{"frame":{},"confidence":{},"flagged":{},"edited":{}}})", c.frame,
                     double_text(c.confidence), bool_text(c.flagged), bool_text(c.edited));
}

Result<Recording, IoError> fingerprint(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return fail(errno_error());
  std::string canonical(real);
  std::free(real);

  // A FIFO or a device in the recording's place is refused at once instead of waiting in open.
  auto opened = base::open_regular(canonical);
  if (!opened) {
    if (opened.error().not_regular) return fail(IoError{0, "not a regular file"});
    return fail(IoError{opened.error().os.code, {}});
  }
  const int fd = *opened;
  const Closer closer{fd};

  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(errno_error());
  Recording rec;
  rec.path = canonical;
  rec.size = static_cast<std::uint64_t>(st.st_size);
  if (st.st_mtim.tv_sec >= 0) {
    rec.modified_ns = static_cast<u128>(st.st_mtim.tv_sec) * 1'000'000'000u +
                      static_cast<u128>(st.st_mtim.tv_nsec);
  }

  std::uint64_t n = std::min(rec.size, mebibyte);
  auto head = read_exact(fd, 0, n);
  if (!head) return fail(head.error());
  std::uint64_t hash = base::fnv1a64(*head);
  auto tail = read_exact(fd, rec.size - n, n);
  if (!tail) return fail(tail.error());
  hash = base::fnv1a64(*tail, hash);
  rec.hash = base::hex16(hash);
  return rec;
}

Result<SavedCuts, IoError> SavedCuts::create(std::uint64_t release_id,
                                             const std::vector<std::string>& recordings,
                                             std::vector<review::SideState> sides) {
  SavedCuts saved;
  saved.release_id = release_id;
  for (const auto& path : recordings) {
    auto rec = fingerprint(path);
    if (!rec) return fail(rec.error());
    saved.recordings.push_back(std::move(*rec));
  }
  saved.sides = std::move(sides);
  return saved;
}

Result<void, IoError> SavedCuts::save(const std::string& target) const {
  // The whole text is built first, so a record that cannot be written touches nothing on disk.
  auto text = to_json();
  if (!text) return fail(text.error());
  std::string folder = base::parent(target).value_or(std::string{});
  if (folder.empty()) folder = ".";
  // A taken temporary name is never reused; a few fresh draws are plenty.
  for (int attempt = 0;; ++attempt) {
    std::string tmp = base::join(folder, ".platterhand-" + random_name_part() + ".part");
    auto r = base::replace_file(target, *text, base::ReplaceOptions{.fsync = true}, tmp);
    if (r) return {};
    if (r.error().code != EEXIST || attempt >= 16) return fail(IoError{r.error().code, {}});
  }
}

Result<void, std::string> SavedCuts::check_recordings(const std::vector<std::string>& paths) const {
  if (paths.size() != recordings.size()) return fail(std::string("they were made for other recordings"));
  for (std::size_t i = 0; i < paths.size(); ++i) {
    std::string file = base::lossy_utf8(last_component(paths[i]));
    auto now = fingerprint(paths[i]);
    if (!now) return fail(file + ": " + now.error().message());
    const Recording& then = recordings[i];
    // Only file names count, so an album moved to another folder keeps its cuts.
    if (last_component(now->path) != last_component(then.path)) {
      return fail(std::string("they were made for other recordings"));
    }
    if (now->size != then.size || now->modified_ns != then.modified_ns || now->hash != then.hash) {
      return fail(file + " has changed since they were saved");
    }
  }
  return {};
}

Result<std::optional<SavedCuts>, std::string> SavedCuts::load(const std::string& path) {
  // Read without waiting on what is not a regular file: a FIFO in its place would hold the
  // reader (and whoever waits for it) for ever.
  auto bytes = base::read_file(path, max_saved_bytes);
  if (!bytes) {
    if (bytes.error().not_regular) return fail(base::lossy_utf8(path) + " is not a regular file");
    if (bytes.error().too_large) {
      return fail(base::lossy_utf8(path) + " is " + bytes.error().message());
    }
    if (bytes.error().os.code == ENOENT) return std::optional<SavedCuts>{};
    return fail(bytes.error().os.message());
  }
  auto saved = parse(*bytes);
  if (!saved) return fail(saved.error());
  if (saved->version != 1) return fail(fmt::format("unknown version {}", saved->version));
  return std::optional<SavedCuts>{std::move(*saved)};
}

std::string path_for(const std::string& recording) {
  std::string fresh = with_suffix(recording, ".platterhand.json");
  std::string older = with_suffix(recording, ".platterwork.json");
  struct stat st;
  if (::lstat(fresh.c_str(), &st) != 0 && ::stat(older.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    // A failed move leaves the older file where it was; the review then simply starts afresh.
    (void)rename_noreplace(older, fresh);
  }
  return fresh;
}

std::optional<std::uint64_t> release_for(const std::vector<std::string>& recordings) {
  if (recordings.empty()) return std::nullopt;
  auto loaded = SavedCuts::load(path_for(recordings.front()));
  if (!loaded || !*loaded) return std::nullopt;
  if (!(*loaded)->check_recordings(recordings)) return std::nullopt;
  return (*loaded)->release_id;
}

namespace {

// Whether `name` has the shape of a backup set_aside makes of the file named `saved`:
// "{saved}.bak", or "{saved}.{k}.bak" with k written as it writes numbers (digits only, no
// leading zero).
bool backup_name(std::string_view name, std::string_view saved) {
  if (!name.starts_with(saved)) return false;
  name.remove_prefix(saved.size());
  if (name == ".bak") return true;
  if (!name.starts_with('.') || !name.ends_with(".bak")) return false;
  const std::string_view k = name.substr(1, name.size() - 5);
  if (k.empty() || k.size() > 6 || k.front() == '0') return false;
  return std::all_of(k.begin(), k.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The file at `path` as it was examined, when it is positively a backup of the saved cuts of the
// recording named `recording`: a regular file itself (no link followed, nothing waited on), small
// enough for saved cuts, and read whole as saved cuts whose first recording has that name. A
// name alone proves nothing: the user may have put anything there.
std::optional<struct stat> own_backup(const std::string& path, std::string_view recording) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  const Closer closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
      static_cast<std::uint64_t>(st.st_size) > max_saved_bytes) {
    return std::nullopt;
  }
  auto bytes = read_exact(fd, 0, static_cast<std::uint64_t>(st.st_size));
  if (!bytes) return std::nullopt;
  auto saved = SavedCuts::parse(*bytes);
  if (!saved || saved->version != 1 || saved->recordings.empty() ||
      last_component(saved->recordings.front().path) != recording) {
    return std::nullopt;
  }
  return st;
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

bool newer(const struct stat& a, const struct stat& b) {
  if (a.st_mtim.tv_sec != b.st_mtim.tv_sec) return a.st_mtim.tv_sec > b.st_mtim.tv_sec;
  return a.st_mtim.tv_nsec > b.st_mtim.tv_nsec;
}

// Removes this program's own backups of the saved-cuts file `saved` beyond the newest few, by
// when their cuts were last saved; `fresh`, the backup just made, is always kept. A file is
// removed only when it is still the very file that was read and judged ours. Whatever cannot be
// examined or removed stays: backups are never a reason for the caller to fail.
void prune_backups(const std::string& saved, const std::string& fresh) {
  static constexpr std::string_view suffix = ".platterhand.json";
  const auto name = base::file_name(saved);
  if (!name || !name->ends_with(suffix) || name->size() == suffix.size()) return;
  const std::string recording = name->substr(0, name->size() - suffix.size());
  const std::string folder = base::parent(saved).value_or(std::string{});
  const std::string fresh_name = last_component(fresh);

  struct Backup {
    std::string path;
    struct stat st;
  };
  std::vector<Backup> own;
  DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
  if (dir == nullptr) return;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view entry_name = entry->d_name;
    if (entry_name == fresh_name || !backup_name(entry_name, *name)) continue;
    std::string path = folder.empty() ? std::string(entry_name) : base::join(folder, entry_name);
    if (auto st = own_backup(path, recording)) own.push_back({std::move(path), *st});
  }
  ::closedir(dir);
  if (own.size() < kept_backups) return;
  std::sort(own.begin(), own.end(), [](const Backup& a, const Backup& b) { return newer(a.st, b.st); });
  for (std::size_t i = kept_backups - 1; i < own.size(); ++i) {
    struct stat now;
    if (::lstat(own[i].path.c_str(), &now) == 0 && same_file(now, own[i].st)) {
      (void)::unlink(own[i].path.c_str());
    }
  }
}

}  // namespace

Result<std::optional<std::string>, IoError> set_aside(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return std::optional<std::string>{};
  std::string base = path;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  // An earlier backup holds work too, so it is never replaced: the next free number is taken.
  for (unsigned k = 0;; ++k) {
    std::string target = k == 0 ? base + ".bak" : fmt::format("{}.{}.bak", base, k);
    int err = rename_noreplace(path, target);
    if (err == 0) {
      prune_backups(base, target);
      return std::optional<std::string>{target};
    }
    if (err != EEXIST || k >= 100000) return fail(IoError{err, {}});
  }
}

}  // namespace core::saved
