/*
 * Tests the command dispatcher through a harness that runs a command by name and yields either the
 * reply's JSON value or its error text. Each test builds its own harness, so no state carries over
 * between them. The file also checks that the queue runtime joins the threads of finished work,
 * that errors::for_ui rewrites command-line hints for the window, and that args::repeated_key
 * reports the path to a repeated key.
 */
#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/args.h"
#include "app/harness_test.h"
#include "app/queue_runtime.h"

namespace app::test {
namespace {

// The notice is copied from the reply into the expected object, so the exact comparison covers the
// version and both paths. The notice itself is checked only by its length and its opening words.
TEST(Commands, AppInfoGivesVersionPathsAndNotice) {
  Harness h;
  auto v = value_of(h.run("app_info"));
  EXPECT_EQ(v.dump(), nlohmann::ordered_json({
                          {"version", "0.4.0 (3f90d1e)"},
                          {"config_file", h.dir.file("config") + "/config.toml"},
                          {"cache_dir", h.dir.file("cache")},
                          {"notice", v["notice"]},
                      }).dump());
  std::string notice = v["notice"];
  EXPECT_EQ(notice.size(), 147u);
  EXPECT_EQ(notice.rfind("This application uses Discogs\u2019 API", 0), 0u);
}

// Command names are matched exactly: a different capital letter and the empty name are both
// unknown, and each is quoted in the error.
TEST(Commands, UnknownCommandIsRefusedAndChangesNothing) {
  Harness h;
  EXPECT_EQ(error_of(h.run("App_info")), "unknown command 'App_info'");
  EXPECT_EQ(error_of(h.run("")), "unknown command ''");
}

// Cancel sets the flag that is installed when it runs. A flag installed afterwards starts false,
// so an earlier cancel does not stop later work.
TEST(Commands, CancelReachesOnlyTheLatestFlag) {
  Harness h;
  CancelFlag first;
  {
    auto app = h.lock();
    first = app->install_cancel();
  }
  EXPECT_TRUE(value_of(h.run("cancel")).is_null());
  EXPECT_TRUE(first->load());
  CancelFlag second;
  {
    auto app = h.lock();
    second = app->install_cancel();
  }
  EXPECT_FALSE(second->load());
}

// Arrays nested `depth` deep around a number, built without recursion.
nlohmann::json nested(std::size_t depth) {
  nlohmann::json v = 1;
  for (std::size_t i = 0; i < depth; ++i) {
    nlohmann::json outer = nlohmann::json::array();
    outer.push_back(std::move(v));
    v = std::move(outer);
  }
  return v;
}

// The depth and object checks run before any handler. Even app_info, which reads no arguments,
// refuses a deep value. At exactly 512 levels the value reaches analyze's handler, which refuses
// it because it is not a boolean.
TEST(Commands, ArgumentsThatAreNotAnObjectOrNestTooDeepAreRefused) {
  Harness h;
  struct Case {
    const char* command;
    nlohmann::json args;
    const char* error;
  };
  const Case cases[] = {
      // Commands without arguments refuse them as the window's bridge does.
      {"app_info", nlohmann::json::array({1}), "the arguments of app_info must be an object"},
      {"review_close", nullptr, "the arguments of review_close must be an object"},
      {"cancel", "x", "the arguments of cancel must be an object"},
      {"analyze", 5, "the arguments of analyze must be an object"},
      // At the limit a value is read as usual; one level more is refused before any handler.
      {"analyze", {{"fresh", nested(args::kMaxNesting)}},
       "invalid argument 'fresh' for analyze: expected a boolean"},
      {"analyze", {{"fresh", nested(args::kMaxNesting + 1)}},
       "invalid argument 'fresh' for analyze: nested more than 512 levels deep"},
      {"save_settings", {{"settings", nested(20000)}},
       "invalid argument 'settings' for save_settings: nested more than 512 levels deep"},
      {"app_info", {{"x", nested(20000)}},
       "invalid argument 'x' for app_info: nested more than 512 levels deep"},
  };
  // All cases share one harness, and the final app_info call shows that refusals leave it able to
  // serve.
  for (const auto& c : cases) EXPECT_EQ(error_of(h.run(c.command, c.args)), c.error) << c.command;
  // The dispatcher goes on serving.
  EXPECT_EQ(value_of(h.run("app_info"))["version"], "0.4.0 (3f90d1e)");
}

// Each of the 200 spawns is waited for until the runtime is idle, so at most the last finished
// thread can remain unjoined.
TEST(QueueRuntime, JoinsTheThreadsOfWorkThatEnded) {
  QueueRuntime runtime;
  for (int i = 0; i < 200; ++i) {
    runtime.spawn([] {});
    ASSERT_TRUE(runtime.wait_idle(std::chrono::seconds(10)));
  }
  // Only the last work's thread can be left; every earlier one was joined by a later spawn.
  EXPECT_LE(runtime.threads(), 1u);
  std::atomic<bool> go{false};
  runtime.spawn([&go] {
    while (!go.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  // Returns false because the spawned work keeps looping until go is set.
  EXPECT_FALSE(runtime.wait_idle(std::chrono::milliseconds(20)));
  go = true;
  EXPECT_TRUE(runtime.wait_idle(std::chrono::seconds(10)));
}

}  // namespace
}  // namespace app::test

#include "app/errors.h"

namespace app::test {
namespace {

// The third case shows that every occurrence of a hint is rewritten, not only the first. The last
// case shows that text without a hint passes through unchanged.
TEST(ErrorsForUi, RewritesTheFiveHintsInOrderAndEveryOccurrence) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"bad token. Set a valid one with `platterhand config set discogs-token <token>` now",
       "bad token. Set a valid one in Settings (Ctrl+,) now"},
      {"create one and set it with `platterhand config set discogs-token <token>`",
       "create one and add it in Settings (Ctrl+,)"},
      {"2 files exist (use --overwrite to replace them); (use --overwrite to replace them)",
       "2 files exist (turn on Overwrite to replace them); (turn on Overwrite to replace them)"},
      {"nothing to search: use --search \"Artist - Title\", --barcode, --catno or --release",
       "nothing to search: enter a search, barcode, cat# or release above"},
      {"no match. Try --search \"Artist - Title\", --barcode, or --release with the release ID",
       "no match. Try a search, the barcode, or the release ID"},
      {"plain text stays", "plain text stays"},
  };
  for (const auto& c : cases) EXPECT_EQ(errors::for_ui(c.in), c.out);
}

TEST(Args, ARepeatedKeyIsFoundWithTheKeysLeadingToIt) {
  using Path = std::optional<std::vector<std::string>>;
  // The last two texts are cut short. The second of them has a repeated key before the cut, but
  // the parse fails, so no path is reported.
  const std::pair<const char*, Path> cases[] = {
      {R"({"cmd":"analyze","args":{"fresh":true}})", std::nullopt},
      {R"({"cmd":"analyze","args":{"fresh":true,"fresh":false}})", Path({"args", "fresh"})},
      {R"({"args":{"options":{"flac":true,"out_dir":"","flac":false}},"cmd":"write_tracks"})",
       Path({"args", "options", "flac"})},
      {R"({"args":{"paths":[{"a":1},{"a":2}]},"cmd":"set_files"})", std::nullopt},
      {R"({"cmd":"a","cmd":"b"})", Path({"cmd"})},
      {R"({"cmd":"analyze","args":{"fresh":tr)", std::nullopt},
      {R"({"cmd":"a","cmd":"b",)", std::nullopt},
  };
  for (const auto& [text, path] : cases) EXPECT_EQ(args::repeated_key(text), path) << text;
}

}  // namespace
}  // namespace app::test
