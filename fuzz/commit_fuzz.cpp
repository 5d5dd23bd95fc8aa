// Reads arbitrary bytes as an export's commit record: whatever reads must write and read back
// equal, every path of it inside one of its folders. Then the bytes are put as the record into
// a scratch album folder and recovery runs there: nothing may change but the record's own
// temporary files and backups, and a final name that held the commit's new file (which may get
// its backup back, or, for a record that knew it by identity alone, be moved aside under a
// hidden name beside it). Placeholders let the fuzzer name the scratch world: @A and @B the two album
// folders, @a and @b their identities, @T the identity of the new file, @U that of the previous
// one, @F the new file's size and digest, @S the previous file's size and time.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/base/path.h"
#include "core/export/commit.h"

namespace {

namespace fs = std::filesystem;
using core::export_::CommitRecord;

void check(bool ok) {
  if (!ok) std::abort();
}

void put(const std::string& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  check(fd >= 0);
  check(::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()));
  ::close(fd);
  // A fixed time, so that @S stays true from run to run.
  const timespec times[2] = {{1'700'000'000, 0}, {1'700'000'000, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

std::string id_text(const std::string& path) {
  struct stat st{};
  ::lstat(path.c_str(), &st);
  return fmt::format("{}:{}", st.st_dev, st.st_ino);
}

// Every file under `root` by path, with its bytes.
std::map<std::string, std::string> snapshot(const std::string& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_symlink() || !it->is_regular_file()) {
      out[it->path().string()] = it->is_directory() ? "/" : "?";
      continue;
    }
    auto content = core::base::read_file(it->path().string());
    out[it->path().string()] = content ? *content : std::string("?");
  }
  return out;
}

void replace_all(std::string& s, std::string_view from, const std::string& to) {
  for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
}

constexpr std::string_view kNew = "the new track";
constexpr std::string_view kOld = "the previous track";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (const auto record = CommitRecord::parse(bytes)) {
    for (const auto& e : record->entries) {
      const auto folder = core::base::parent(e.final_path);
      check(folder && std::find(record->folders.begin(), record->folders.end(), *folder) != record->folders.end());
      check(core::base::parent(e.temp) == folder);
      check(e.backup.empty() || core::base::parent(e.backup) == folder);
    }
    check(CommitRecord::parse(record->text()) == record);
  }
  if (size > 64 * 1024) return 0;

  // The scratch world: an album in two folders, with the new and previous files of a commit,
  // and a folder beside it that no record names.
  static const std::string root = fs::temp_directory_path().string() + fmt::format("/commit-fuzz-{}", ::getpid());
  std::error_code ec;
  fs::remove_all(root, ec);
  const std::string a = root + "/album/A";
  const std::string b = root + "/album/B";
  const std::string x = root + "/documents";
  for (const auto& folder : {a, b, x}) fs::create_directories(folder);
  put(a + "/01 One.flac", kOld);
  put(a + "/.01 One.flac.part.flac", kNew);
  put(a + "/.01 One.flac.old.part", kOld);
  put(a + "/02 Two.wav", kNew);
  put(a + "/folder.jpg", "a cover");
  put(a + "/thesis.odt", "a thesis");
  put(a + "/.side-a.part.wav", "a recording");
  put(b + "/04 Four.flac", "four");
  put(b + "/.04 Four.flac.part.flac", kNew);
  put(x + "/thesis.odt", "the thesis");

  std::string text(bytes);
  // The second format digested a file in one run, the third and fourth its head apart.
  const std::string temp = a + "/.01 One.flac.part.flac";
  const auto fresh = text.starts_with("platterhand export commit 2\n") ? core::export_::file_content_in_one_run(temp)
                                                                       : core::export_::file_content(temp);
  check(fresh.has_value());
  struct stat old_st{};
  ::lstat((a + "/01 One.flac").c_str(), &old_st);
  replace_all(text, "@A", a);
  replace_all(text, "@B", b);
  replace_all(text, "@a", id_text(a));
  replace_all(text, "@b", id_text(b));
  replace_all(text, "@T", id_text(a + "/.01 One.flac.part.flac"));
  replace_all(text, "@U", id_text(a + "/01 One.flac"));
  replace_all(text, "@F", fmt::format("{}:{:016x}", fresh->size, fresh->digest));
  replace_all(text, "@S", fmt::format("{}:{}", old_st.st_size,
                                      static_cast<std::int64_t>(old_st.st_mtim.tv_sec) * 1'000'000'000 +
                                          old_st.st_mtim.tv_nsec));
  const std::string record_name(core::export_::kRecordName);
  put(a + "/" + record_name, text);
  if (bytes.find("@B") != std::string_view::npos) put(b + "/" + record_name, text);

  const auto before = snapshot(root);
  std::map<std::string, core::export_::FileId> ids;
  for (const auto& [path, bytes] : before) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) == 0) ids[path] = {st.st_dev, st.st_ino};
  }
  {
    core::export_::Run run;
    (void)run.lock_and_recover({a});
    run.succeeded();
  }
  const auto after = snapshot(root);

  // What the record may change: its own copies and the lock files, its temporary files and
  // backups, and a final name that held its new file (which a backup may replace); a final
  // name that was empty may get its backup back.
  const auto parsed = CommitRecord::parse(text);
  const auto named = [&](const std::string& path, auto&& pick) {
    if (!parsed) return false;
    return std::any_of(parsed->entries.begin(), parsed->entries.end(), [&](const auto& e) { return pick(e, path); });
  };
  const auto is_own = [&](const std::string& path) {
    const std::string name = core::base::file_name(path).value_or("");
    return name == record_name || name == record_name + ".part" || name == core::export_::kLockName ||
           named(path, [](const auto& e, const std::string& p) { return p == e.temp || p == e.backup; });
  };
  for (const auto& item : before) {
    const std::string& path = item.first;
    const std::string& was = item.second;
    const auto now = after.find(path);
    if (now != after.end() && now->second == was) continue;
    if (is_own(path)) continue;
    // Only the commit's own new file leaves a final name (or gives way to its backup): by its
    // content, or for a record of the first format, which knew no contents, by its identity.
    check(named(path, [&](const auto& e, const std::string& p) {
      if (p != e.final_path) return false;
      if (e.fresh) return e.fresh->size == was.size() && was == kNew;
      return ids[p].ino == e.temp_id.ino && ids[p].dev == e.temp_id.dev;
    }));
  }
  for (const auto& item : after) {
    const std::string& path = item.first;
    const std::string& is = item.second;
    if (before.count(path) || is_own(path)) continue;
    // A name that was empty holds what its backup held; a hidden name beside a final name holds
    // what that name held (moved aside).
    check(named(path, [&](const auto& e, const std::string& p) {
      const auto backup = before.find(e.backup);
      if (p == e.final_path) return backup != before.end() && backup->second == is;
      const std::string name = core::base::file_name(e.final_path).value_or("");
      const std::string hidden = core::base::file_name(p).value_or("");
      const auto held = before.find(e.final_path);
      return core::base::parent(p) == core::base::parent(e.final_path) && hidden.starts_with("." + name + ".old") &&
             hidden.ends_with(".part") && held != before.end() && held->second == is;
    }));
  }
  fs::remove_all(root, ec);
  return 0;
}
