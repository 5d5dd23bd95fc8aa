#include "core/config/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "core/base/file.h"
#include "core/base/path.h"
#include "core/base/text.h"

namespace core::config {

namespace {

constexpr std::string_view new_prefix = "PLATTERHAND_";
constexpr std::string_view old_prefix = "PLATTERWORK_";

// An environment variable when it is set and not empty.
std::optional<std::string> non_empty_env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

std::optional<std::string> home_dir(const HomeLookup& user_home) {
  if (auto home = non_empty_env("HOME")) return home;
  return user_home ? user_home() : std::nullopt;
}

// An XDG base folder: the variable when it holds an absolute path (a relative value is
// invalid for XDG and ignored), else the default under the home folder.
std::string xdg_home(const char* variable, const std::string& home, std::string_view fallback) {
  if (auto v = non_empty_env(variable); v && (*v)[0] == '/') return *v;
  return base::join(home, fallback);
}

struct UserFolders {
  std::string config;      // the application's configuration folder
  std::string old_config;  // the older application's configuration folder
  std::string cache;
};

std::optional<UserFolders> user_folders(const HomeLookup& user_home) {
  auto home = home_dir(user_home);
  if (!home) return std::nullopt;
  auto config_home = xdg_home("XDG_CONFIG_HOME", *home, ".config");
  auto cache_home = xdg_home("XDG_CACHE_HOME", *home, ".cache");
  return UserFolders{base::join(config_home, "platterhand"), base::join(config_home, "platterwork"),
                     base::join(cache_home, "platterhand")};
}

// Copies config.toml of the older application once, while the new folder has none. The copy
// goes through a 0600 temporary file and a rename, so the token it may hold is never readable
// by others and a failed copy leaves no partial file. Every failure is ignored: the
// configuration then simply starts empty.
void copy_older_config(const UserFolders& folders) {
  auto target = base::join(folders.config, "config.toml");
  auto source = base::join(folders.old_config, "config.toml");
  struct stat st;
  if (::stat(target.c_str(), &st) == 0) return;
  if (::stat(source.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  if (!base::create_dirs(folders.config)) return;
  auto bytes = base::read_file(source, max_config_bytes);
  if (!bytes) return;
  (void)base::replace_file(target, *bytes);
}

// One value of the user-directories file: "$HOME/Music" or an absolute path, in double quotes
// with shell backslash escapes.
std::optional<std::string> user_dir_value(std::string_view raw, const std::string& home) {
  if (raw.size() < 2 || raw.front() != '"' || raw.back() != '"') return std::nullopt;
  raw = raw.substr(1, raw.size() - 2);
  std::string value;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\\' && i + 1 < raw.size()) ++i;
    value += raw[i];
  }
  if (value.starts_with("$HOME/")) return home + value.substr(5);
  if (!value.empty() && value[0] == '/') return value;
  return std::nullopt;
}

// xdg-user-dirs marks a folder the user turned off by pointing it at the home folder itself.
bool names_home_itself(std::string_view raw) {
  return raw == "\"$HOME\"" || raw == "\"$HOME/\"";
}

// The user-directories file is a few hundred bytes.
constexpr std::uint64_t kMaxUserDirsBytes = 64 * 1024;

}  // namespace

std::optional<std::string> passwd_home() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  for (;;) {
    passwd pw;
    passwd* found = nullptr;
    int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr || pw.pw_dir == nullptr || *pw.pw_dir == '\0') {
      return std::nullopt;
    }
    return std::string(pw.pw_dir);
  }
}

std::optional<std::string> env_var(std::string_view name) {
  if (auto v = non_empty_env(std::string(name))) return v;
  if (name.starts_with(new_prefix)) {
    return non_empty_env(std::string(old_prefix) + std::string(name.substr(new_prefix.size())));
  }
  return std::nullopt;
}

std::optional<std::string> env_token() {
  auto raw = env_var("PLATTERHAND_DISCOGS_TOKEN");
  if (!raw || !base::is_valid_utf8(*raw)) return std::nullopt;
  auto token = base::trim(*raw);
  // A control character would go raw into the request's header.
  if (token.empty() || has_control_characters(token)) return std::nullopt;
  return std::string(token);
}

Result<AppPaths, ConfigError> AppPaths::discover(const HomeLookup& user_home) {
  auto folders = user_folders(user_home);
  AppPaths out;
  std::string config_dir;
  if (auto dir = env_var("PLATTERHAND_CONFIG_DIR")) {
    config_dir = *dir;
  } else {
    if (!folders) return fail(ConfigError::no_home());
    config_dir = folders->config;
    copy_older_config(*folders);
  }
  if (auto dir = env_var("PLATTERHAND_CACHE_DIR")) {
    out.cache_dir = *dir;
  } else {
    if (!folders) return fail(ConfigError::no_home());
    out.cache_dir = folders->cache;
  }
  out.config_file = base::join(config_dir, "config.toml");
  return out;
}

std::optional<std::string> music_dir(const HomeLookup& user_home) {
  auto home = home_dir(user_home);
  if (!home) return std::nullopt;
  auto file = base::join(xdg_home("XDG_CONFIG_HOME", *home, ".config"), "user-dirs.dirs");
  // Anything but a small regular file (a FIFO, a device, a huge file) means no music folder
  // rather than a wait or a read without end.
  auto text = base::read_file(file, kMaxUserDirsBytes);
  if (!text) return std::nullopt;
  std::optional<std::string> found;
  std::string_view rest = *text;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    auto line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    auto trimmed = base::trim(line);
    constexpr std::string_view key = "XDG_MUSIC_DIR";
    if (!trimmed.starts_with(key)) continue;
    auto after = base::trim_start(trimmed.substr(key.size()));
    if (!after.starts_with('=')) continue;
    // Like the shell that also reads this file, the last assignment wins.
    auto raw = base::trim(after.substr(1));
    if (names_home_itself(raw)) {
      found.reset();
    } else if (auto v = user_dir_value(raw, *home)) {
      found = std::move(v);
    }
  }
  return found;
}

}  // namespace core::config
