/*
 * Tests the environment and folder lookups: the older variable names as fallbacks, the checks on
 * the token, where discovery puts the configuration file and cache folder, the one-time private
 * copy of the older configuration, and reading the music folder from the user-directories file.
 * Each test builds a CleanEnv first, and most point HOME at a TempDir. kNoUser or user_home() is
 * passed in place of the user database lookup, so results do not depend on the account running the
 * tests.
 */
#include "core/config/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>

#include "testing/temp_dir.h"

namespace core::config {
namespace {

using testing_support::read_all;
using testing_support::TempDir;

// Clears the variables these tests read and restores them afterwards, so neither the user's
// real folders nor other tests are touched.
class CleanEnv {
 public:
  // Saves each listed variable that is set and then unsets it, so every test starts with none of
  // them set.
  CleanEnv() {
    for (const char* name : kNames) {
      if (const char* v = std::getenv(name)) saved_[name] = v;
      ::unsetenv(name);
    }
  }
  // Restores the saved value, or unsets a variable the test created, including ones changed with
  // ::unsetenv directly, so nothing leaks into later tests.
  ~CleanEnv() {
    for (const char* name : kNames) {
      if (auto it = saved_.find(name); it != saved_.end()) {
        ::setenv(name, it->second.c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
  }
  // Overwrites any earlier value. An empty value stays set rather than unset, which the tests use
  // to show that empty counts as unset.
  void set(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

 private:
  // A variable a test sets must be listed here, or it outlives the test.
  static constexpr const char* kNames[] = {
      "HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "PLATTERHAND_CONFIG_DIR",
      "PLATTERWORK_CONFIG_DIR", "PLATTERHAND_CACHE_DIR", "PLATTERWORK_CACHE_DIR",
      "PLATTERHAND_DISCOGS_TOKEN", "PLATTERWORK_DISCOGS_TOKEN", "PLATTERHAND_TEST_X",
      "PLATTERWORK_TEST_X", "OTHER_TEST_X", "PLATTERWORK_OTHER_TEST_X"};
  std::map<std::string, std::string> saved_;
};

const HomeLookup kNoUser = [] { return std::optional<std::string>(); };

HomeLookup user_home(std::string home) {
  return [home] { return std::optional<std::string>(home); };
}

TEST(EnvVar, NewNameWinsOlderNameIsTheFallback) {
  CleanEnv env;
  EXPECT_EQ(env_var("PLATTERHAND_TEST_X"), std::nullopt);
  env.set("PLATTERWORK_TEST_X", "old");
  EXPECT_EQ(env_var("PLATTERHAND_TEST_X"), "old");
  env.set("PLATTERHAND_TEST_X", "");
  EXPECT_EQ(env_var("PLATTERHAND_TEST_X"), "old");
  // Once the new name holds a value it wins, and env_var neither trims it nor checks its bytes.
  env.set("PLATTERHAND_TEST_X", " new\xff ");
  EXPECT_EQ(env_var("PLATTERHAND_TEST_X"), " new\xff ");
  env.set("PLATTERWORK_TEST_X", "");
  env.set("PLATTERHAND_TEST_X", "");
  EXPECT_EQ(env_var("PLATTERHAND_TEST_X"), std::nullopt);
  // Only PLATTERHAND_ names have an older form.
  env.set("PLATTERWORK_OTHER_TEST_X", "old");
  EXPECT_EQ(env_var("OTHER_TEST_X"), std::nullopt);
}

TEST(EnvToken, TrimmedUtf8WithoutControlCharacters) {
  CleanEnv env;
  struct Case {
    std::string value;
    std::optional<std::string> token;
  };
  // Whitespace alone, invalid UTF-8, a CR LF that would start a new header line, and DEL all give
  // nothing. An inner space is kept.
  const std::vector<Case> cases = {
      {"  abc\u3000", "abc"},   {" \t ", std::nullopt},     {"ab\xff", std::nullopt},
      {"abc\r\nX: y", std::nullopt}, {"a\x7f", std::nullopt}, {"tok en", "tok en"},
  };
  for (const auto& c : cases) {
    env.set("PLATTERHAND_DISCOGS_TOKEN", c.value);
    EXPECT_EQ(env_token(), c.token) << c.value;
  }
  ::unsetenv("PLATTERHAND_DISCOGS_TOKEN");
  env.set("PLATTERWORK_DISCOGS_TOKEN", "older");
  EXPECT_EQ(env_token(), "older");
}

TEST(AppPathsDiscover, PerUserFoldersUnderHome) {
  TempDir tmp;
  CleanEnv env;
  env.set("HOME", tmp.path());
  // With kNoUser, HOME alone supplies the home folder, so both folders fall under the TempDir.
  auto paths = AppPaths::discover(kNoUser);
  ASSERT_TRUE(paths.has_value());
  EXPECT_EQ(paths->config_file, tmp.path() + "/.config/platterhand/config.toml");
  EXPECT_EQ(paths->cache_dir, tmp.path() + "/.cache/platterhand");
  // Nothing is created by discovery itself.
  EXPECT_FALSE(std::filesystem::exists(tmp.file(".config")));

  // Absolute XDG folders are used; relative ones are ignored and empty ones count as unset.
  env.set("XDG_CONFIG_HOME", "/xdg/config");
  // A relative value is ignored, so the cache stays under HOME while the absolute configuration
  // home is used.
  env.set("XDG_CACHE_HOME", "relative/cache");
  paths = AppPaths::discover(kNoUser);
  ASSERT_TRUE(paths.has_value());
  EXPECT_EQ(paths->config_file, "/xdg/config/platterhand/config.toml");
  EXPECT_EQ(paths->cache_dir, tmp.path() + "/.cache/platterhand");
  env.set("XDG_CONFIG_HOME", "");
  paths = AppPaths::discover(kNoUser);
  ASSERT_TRUE(paths.has_value());
  EXPECT_EQ(paths->config_file, tmp.path() + "/.config/platterhand/config.toml");
}

TEST(AppPathsDiscover, HomeFromTheUserDatabase) {
  CleanEnv env;
  // An empty HOME counts as unset, so the lookup's /home/pw supplies the home folder.
  env.set("HOME", "");
  auto paths = AppPaths::discover(user_home("/home/pw"));
  ASSERT_TRUE(paths.has_value());
  EXPECT_EQ(paths->cache_dir, "/home/pw/.cache/platterhand");
  // The real lookup either finds the user's entry or nothing; it never fails otherwise.
  if (auto home = passwd_home()) {
    EXPECT_FALSE(home->empty());
  }
}

// There is no HOME and kNoUser finds nothing. Each folder variable that is missing falls back
// under the home, so discovery succeeds only when both are set.
TEST(AppPathsDiscover, WithoutAHomeOnlyBothVariablesWill) {
  CleanEnv env;
  const std::string no_home = "could not determine a home directory for config and cache files";
  auto paths = AppPaths::discover(kNoUser);
  ASSERT_FALSE(paths.has_value());
  EXPECT_EQ(paths.error().message(), no_home);

  // A relative configuration folder is accepted, but the cache folder still needs a home, so
  // discovery fails.
  env.set("PLATTERHAND_CONFIG_DIR", "rel/cfg");
  paths = AppPaths::discover(kNoUser);
  ASSERT_FALSE(paths.has_value());
  EXPECT_EQ(paths.error(), ConfigError::no_home());

  ::unsetenv("PLATTERHAND_CONFIG_DIR");
  env.set("PLATTERHAND_CACHE_DIR", "/c");
  EXPECT_FALSE(AppPaths::discover(kNoUser).has_value());

  // With both set, the values are used as given, relative or not. music_dir still needs a home and
  // finds nothing.
  env.set("PLATTERHAND_CONFIG_DIR", "rel/cfg");
  paths = AppPaths::discover(kNoUser);
  ASSERT_TRUE(paths.has_value());
  EXPECT_EQ(*paths, (AppPaths{"rel/cfg/config.toml", "/c"}));
  EXPECT_EQ(music_dir(kNoUser), std::nullopt);
}

TEST(AppPathsDiscover, OlderVariableWhenTheNewOneIsEmpty) {
  CleanEnv env;
  env.set("PLATTERHAND_CONFIG_DIR", "");
  env.set("PLATTERWORK_CONFIG_DIR", "/old/cfg");
  env.set("PLATTERWORK_CACHE_DIR", "/old/cache");
  auto paths = AppPaths::discover(kNoUser);
  ASSERT_TRUE(paths.has_value());
  EXPECT_EQ(*paths, (AppPaths{"/old/cfg/config.toml", "/old/cache"}));
}

TEST(AppPathsDiscover, CopiesTheOlderConfigurationOncePrivately) {
  TempDir tmp;
  CleanEnv env;
  env.set("HOME", tmp.path());
  auto old_file = tmp.file(".config/platterwork/config.toml");
  auto new_file = tmp.file(".config/platterhand/config.toml");
  std::filesystem::create_directories(tmp.file(".config/platterwork"));
  // The older file is made readable by others so the test shows that the copy is 0600 whatever the
  // source's mode.
  tmp.write(".config/platterwork/config.toml", "discogs-token = \"old\"\n");
  ::chmod(old_file.c_str(), 0644);

  // With the folder given in the environment nothing is copied.
  env.set("PLATTERHAND_CONFIG_DIR", tmp.file("elsewhere"));
  ASSERT_TRUE(AppPaths::discover(kNoUser));
  EXPECT_FALSE(std::filesystem::exists(new_file));
  ::unsetenv("PLATTERHAND_CONFIG_DIR");

  auto paths = AppPaths::discover(kNoUser);
  ASSERT_TRUE(paths.has_value());
  EXPECT_EQ(paths->config_file, new_file);
  EXPECT_EQ(read_all(new_file), "discogs-token = \"old\"\n");
  struct stat st;
  ASSERT_EQ(::stat(new_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto entries = std::distance(std::filesystem::directory_iterator(tmp.file(".config/platterhand")),
                               std::filesystem::directory_iterator());
  EXPECT_EQ(entries, 1);  // no temporary file left
  EXPECT_TRUE(std::filesystem::exists(old_file));

  // Once the new file exists the older one is never copied again.
  tmp.write(".config/platterwork/config.toml", "discogs-token = \"changed\"\n");
  // The older file changed, but the new file already exists, so no copy happens and the first
  // contents stay.
  ASSERT_TRUE(AppPaths::discover(kNoUser));
  EXPECT_EQ(read_all(new_file), "discogs-token = \"old\"\n");
}

TEST(AppPathsDiscover, CopyProblemsAreIgnored) {
  TempDir tmp;
  CleanEnv env;
  env.set("HOME", tmp.path());
  // A folder in the older file's place is not copied.
  std::filesystem::create_directories(tmp.file(".config/platterwork/config.toml"));
  // The source is not a regular file, so the copy stops before the new folder is created.
  ASSERT_TRUE(AppPaths::discover(kNoUser));
  EXPECT_FALSE(std::filesystem::exists(tmp.file(".config/platterhand")));

  // A file in the new folder's place: the copy fails, discovery does not.
  std::filesystem::remove_all(tmp.file(".config/platterwork"));
  std::filesystem::create_directories(tmp.file(".config/platterwork"));
  tmp.write(".config/platterwork/config.toml", "format = \"wav\"\n");
  // A plain file at the new folder's path makes creating the folder fail. The copy is dropped and
  // the path is still returned.
  tmp.write(".config/platterhand", "not a folder");
  auto paths = AppPaths::discover(kNoUser);
  ASSERT_TRUE(paths.has_value());
  EXPECT_EQ(paths->config_file, tmp.file(".config/platterhand/config.toml"));
}

TEST(MusicDir, ReadsTheUserDirectoriesFile) {
  TempDir tmp;
  CleanEnv env;
  env.set("HOME", tmp.path());
  EXPECT_EQ(music_dir(kNoUser), std::nullopt);
  std::filesystem::create_directories(tmp.file(".config"));

  struct Case {
    std::string file;
    std::optional<std::string> dir;
  };
  // The cases cover expansion of the $HOME/ prefix, backslash escapes inside the quotes, spaces
  // trimmed around the key, the equals sign and the value, and refusal of values that are
  // unquoted, relative, or that start with a longer name like $HOMEWORK. Commented lines and
  // longer keys are skipped.
  const std::vector<Case> cases = {
      {"# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
       "XDG_MUSIC_DIR=\"$HOME/Music\"\n",
       tmp.path() + "/Music"},
      {"XDG_MUSIC_DIR=\"/srv/My \\\"Music\\\"\"\n", "/srv/My \"Music\""},
      {"  XDG_MUSIC_DIR = \"$HOME/My Music\"  \n", tmp.path() + "/My Music"},
      // The home folder itself means the folder is turned off; the last assignment wins.
      {"XDG_MUSIC_DIR=\"$HOME\"\n", std::nullopt},
      {"XDG_MUSIC_DIR=\"/first\"\nXDG_MUSIC_DIR=\"$HOME/\"\n", std::nullopt},
      {"XDG_MUSIC_DIR=\"$HOME/\"\nXDG_MUSIC_DIR=\"$HOME/Music\"\n", tmp.path() + "/Music"},
      {"XDG_MUSIC_DIR=\"/first\"\nXDG_MUSIC_DIR=\"/second\"\n", "/second"},
      {"XDG_MUSIC_DIR=$HOME/Music\n", std::nullopt},
      {"XDG_MUSIC_DIR=\"Music\"\n", std::nullopt},
      {"XDG_MUSIC_DIR=\"$HOMEWORK/Music\"\n", std::nullopt},
      {"#XDG_MUSIC_DIR=\"/commented\"\n", std::nullopt},
      {"XDG_MUSIC_DIRS=\"/other\"\n", std::nullopt},
  };
  for (const auto& c : cases) {
    tmp.write(".config/user-dirs.dirs", c.file);
    EXPECT_EQ(music_dir(kNoUser), c.dir) << c.file;
  }

  // Anything but a small regular file is no music folder, and is never waited on.
  std::filesystem::remove(tmp.file(".config/user-dirs.dirs"));
  // A FIFO with no writer would block a reader. The expected result is nothing, returned without
  // waiting.
  ASSERT_EQ(::mkfifo(tmp.file(".config/user-dirs.dirs").c_str(), 0600), 0);
  EXPECT_EQ(music_dir(kNoUser), std::nullopt);
  std::filesystem::remove(tmp.file(".config/user-dirs.dirs"));
  // A link to an endless device must give nothing rather than an unbounded read.
  ASSERT_EQ(::symlink("/dev/zero", tmp.file(".config/user-dirs.dirs").c_str()), 0);
  EXPECT_EQ(music_dir(kNoUser), std::nullopt);
  std::filesystem::remove(tmp.file(".config/user-dirs.dirs"));
  // The 70000 filler bytes push the file past the 65536-byte limit, so the valid first line is
  // never used.
  tmp.write(".config/user-dirs.dirs", "XDG_MUSIC_DIR=\"$HOME/Music\"\n" + std::string(70000, '#'));
  EXPECT_EQ(music_dir(kNoUser), std::nullopt);

  // The file is looked up in the XDG configuration home.
  env.set("XDG_CONFIG_HOME", tmp.file("xdg"));
  std::filesystem::create_directories(tmp.file("xdg"));
  tmp.write("xdg/user-dirs.dirs", "XDG_MUSIC_DIR=\"$HOME/Tunes\"\n");
  EXPECT_EQ(music_dir(kNoUser), tmp.path() + "/Tunes");
}

}  // namespace
}  // namespace core::config
