#include "core/net/cache.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "core/base/path.h"
#include "core/net/http.h"
#include "core/base/text.h"

namespace core::cache {

namespace {

// The key with every character other than ASCII letters, digits and "-" as one "_".
std::string entry_stem(std::string_view key) {
  std::string out;
  base::for_each_char(key, [&](char32_t cp, std::string_view) {
    bool keep = (cp >= 'A' && cp <= 'Z') || (cp >= 'a' && cp <= 'z') || (cp >= '0' && cp <= '9') ||
                cp == '-';
    out += keep ? static_cast<char>(cp) : '_';
  });
  return out;
}

bool starts_with_any(std::string_view s, std::initializer_list<std::string_view> options) {
  for (auto o : options) {
    if (s.starts_with(o)) return true;
  }
  return false;
}

bool ends_with_any(std::string_view s, std::initializer_list<std::string_view> options) {
  for (auto o : options) {
    if (s.ends_with(o)) return true;
  }
  return false;
}

}  // namespace

DiskCache::DiskCache(std::string dir, std::chrono::nanoseconds ttl, base::Clock& clock)
    : dir_(std::move(dir)), ttl_(ttl), clock_(&clock) {}

std::string DiskCache::path_for(std::string_view key, std::string_view ext) const {
  std::string name = entry_stem(key);
  name += '.';
  name += ext;
  return base::join(dir_, name);
}

std::string DiskCache::temp_path_for(std::string_view key, std::string_view ext) const {
  std::string suffix = ".";
  suffix += ext;
  suffix += ".tmp";
  return base::join(dir_, base::unique_temp_name(entry_stem(key), suffix));
}

std::optional<bool> DiskCache::expired(const std::string& path) const {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // 128-bit nanoseconds: a modification time far from now must not wrap the age.
  using i128 = __int128;
  i128 mtime = static_cast<i128>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  i128 now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                 clock_->system_now().time_since_epoch())
                 .count();
  i128 age = now > mtime ? now - mtime : 0;
  return age > static_cast<i128>(ttl_.count());
}

std::optional<std::string> DiskCache::read(std::string_view key, std::string_view ext) const {
  auto path = path_for(key, ext);
  auto old = expired(path);
  if (!old || *old) return std::nullopt;
  // An entry holds one response, which the client never takes larger than the body limit;
  // anything else in its place (a FIFO, a device, a huge file) is a miss, never a wait.
  auto bytes = base::read_file(path, http::default_body_limit);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

Result<void, base::OsError> DiskCache::write(std::string_view key, std::string_view ext,
                                             std::string_view bytes) const {
  if (auto r = base::create_dirs(dir_); !r) return r;
  // Each write has its own temporary file, so two writers of one key never mix their bytes;
  // the rename publishes a whole file and starts the entry's time to live.
  return base::replace_file(path_for(key, ext), bytes, {}, temp_path_for(key, ext));
}

void DiskCache::purge_expired() const {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(dir_.c_str()), ::closedir);
  if (!dir) return;
  while (const dirent* entry = ::readdir(dir.get())) {
    std::string name = base::lossy_utf8(entry->d_name);
    if (!starts_with_any(name, {"discogs_", "musicbrainz_"}) ||
        !ends_with_any(name, {".json", ".bin", ".json.tmp", ".bin.tmp"})) {
      continue;
    }
    auto path = base::join(dir_, entry->d_name);
    if (expired(path) == std::optional<bool>(true)) ::unlink(path.c_str());
  }
}

}  // namespace core::cache
