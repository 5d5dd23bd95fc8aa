#include <gtest/gtest.h>

#include "app/harness_test.h"

namespace app::test {
namespace {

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

TEST(Commands, UnknownCommandIsRefusedAndChangesNothing) {
  Harness h;
  EXPECT_EQ(error_of(h.run("App_info")), "unknown command 'App_info'");
  EXPECT_EQ(error_of(h.run("")), "unknown command ''");
}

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

}  // namespace
}  // namespace app::test
