// The autosave thread and the end of a run against a real App holding a review whose saves are
// recorded: edits reach the saver without any command, and edits of the last moment are saved
// when the run ends.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "app/shell/lifecycle.h"
#include "testing/album_reports.h"
#include "testing/fake_clock.h"
#include "testing/fake_player.h"
#include "testing/fake_saver.h"
#include "testing/temp_dir.h"

namespace app::shell {
namespace {

using namespace std::chrono_literals;
using core::review::session::Session;

class EndOfRun : public testing::Test {
 protected:
  void SetUp() override {
    core::config::AppPaths paths{dir.file("config.toml"), dir.file("cache")};
    auto app = App::with_paths(paths);
    ASSERT_TRUE(app) << app.error();
    shared = std::make_shared<SharedApp>(std::move(*app));
    constexpr auto R = testing_support::kReportRate;
    core::analyze::AlbumAnalysis analysis;
    analysis.files.push_back(testing_support::file_report(200));
    analysis.sides.push_back(testing_support::side_report("A", 0, 0, 100 * R, {40 * R}));
    analysis.sides.push_back(testing_support::side_report("B", 0, 100 * R, 199 * R, {150 * R}));
    auto [player, state] = testing_support::FakePlayer::make();
    auto peaks = [](std::size_t, std::uint64_t, std::uint64_t, std::size_t)
        -> std::optional<core::review::session::Peaks> { return std::nullopt; };
    shared->lock()->review = std::make_unique<Session>(
        core::review::Review(std::move(analysis), {}), 1234, std::move(player), saver.saver(),
        peaks, clock);
  }

  // An edit as the page's review_apply makes it.
  void edit() {
    auto app = shared->lock();
    app->review->review.sides[0].cuts[0].frame += 441;
    app->review->changed = true;
    app->review->changed_at = clock.now();
  }

  // Waits (in real time, bounded) until the saver has been called `n` times.
  bool saved(std::size_t n) {
    for (int i = 0; i < 5000 && saver.saves() < n; ++i) std::this_thread::sleep_for(1ms);
    return saver.saves() >= n;
  }

  testing_support::TempDir dir;
  testing_support::FakeClock clock;
  testing_support::FakeSaver saver;
  std::shared_ptr<SharedApp> shared;
  GlibRuntime runtime;
};

TEST_F(EndOfRun, AnEditReachesTheSaverWithin600msWithoutACommand) {
  std::string error;
  edit();
  auto start = clock.now();
  std::chrono::steady_clock::time_point saved_at{};
  auto autosave = Autosave::start(
      [&](std::chrono::steady_clock::time_point now) {
        bool before = saver.saves() > 0;
        shared->autosave(now);
        if (!before && saver.saves() > 0) saved_at = now;
      },
      clock, &error);
  ASSERT_TRUE(autosave) << error;
  ASSERT_TRUE(saved(1));
  autosave.reset();
  EXPECT_GE(saved_at - start, 500ms);
  EXPECT_LE(saved_at - start, 600ms);
  EXPECT_EQ(saver.saves(), 1u);  // rested edits are saved once
}

TEST_F(EndOfRun, EditsOfTheLastMomentAreSavedWhenTheRunEnds) {
  // Without an autosave thread nothing but the end of the run can save this edit.
  edit();
  end_run(*shared, runtime, nullptr, 1s);
  ASSERT_EQ(saver.saves(), 1u);
  EXPECT_EQ(saver.state().saves.back()[0].cuts[0].frame, 40 * testing_support::kReportRate + 441);
  EXPECT_FALSE(shared->lock()->review->changed);
}

TEST_F(EndOfRun, StopsTheAutosaveThreadBeforeTheFinalSave) {
  std::string error;
  auto autosave = start_autosave(shared, clock, &error);
  ASSERT_TRUE(autosave) << error;
  edit();
  end_run(*shared, runtime, std::move(autosave), 1s);
  // Whether the thread or the end of the run saved it, the edit is on disk exactly once and
  // nothing runs afterwards.
  ASSERT_EQ(saver.saves(), 1u);
  EXPECT_EQ(saver.state().saves.back()[0].cuts[0].frame, 40 * testing_support::kReportRate + 441);
  int calls = saver.calls();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(saver.calls(), calls);
}

TEST_F(EndOfRun, AsksTheRunningLongCommandToStopAndWaitsForIt) {
  auto flag = shared->lock()->install_cancel();
  std::atomic<bool> finished{false};
  runtime.spawn([flag, &finished] {
    while (!flag->load()) std::this_thread::sleep_for(1ms);
    finished = true;
  });
  end_run(*shared, runtime, nullptr, 10s);
  EXPECT_TRUE(finished.load());
}

}  // namespace
}  // namespace app::shell
