// Where the configuration file and the cache folder live, and every read of the environment:
// PLATTERHAND_* variables (the older PLATTERWORK_* names still honoured), XDG folders, the
// catalogue token and the user's music folder.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.h"
#include "core/config/config.h"

namespace core::config {

// The home folder from the user database when HOME is unset; replaceable so tests can run
// as a user without one.
using HomeLookup = std::function<std::optional<std::string>()>;
// The current user's home folder from the passwd entry (getpwuid_r); nothing when there is none.
std::optional<std::string> passwd_home();

struct AppPaths {
  std::string config_file;  // the configuration folder joined with "config.toml"
  std::string cache_dir;

  // PLATTERHAND_CONFIG_DIR / PLATTERHAND_CACHE_DIR, else the per-user XDG folders (copying a
  // config.toml of the older application over once). Fails only with NoHome.
  static Result<AppPaths, ConfigError> discover(const HomeLookup& user_home = passwd_home);

  bool operator==(const AppPaths&) const = default;
};

// The variable when set and not empty; for a PLATTERHAND_ name, else its PLATTERWORK_ form.
// The value is returned unchanged (no trimming, any bytes).
std::optional<std::string> env_var(std::string_view name);
// PLATTERHAND_DISCOGS_TOKEN trimmed; nothing when unset, blank, not UTF-8 or holding control
// characters.
std::optional<std::string> env_token();
// XDG_MUSIC_DIR of the user-directories file in the configuration home; not checked on disk.
// Nothing when it names the home folder itself, which is how a folder is turned off there.
std::optional<std::string> music_dir(const HomeLookup& user_home = passwd_home);

}  // namespace core::config
