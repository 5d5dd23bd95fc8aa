// The command tests' harness: App in temporary config and cache folders, the queue runtime and a
// dispatcher, with helpers that run one command to its answer and collect its progress.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/commands.h"
#include "app/queue_runtime.h"
#include "app/state.h"
#include "testing/fake_player.h"
#include "testing/temp_dir.h"

namespace app::test {

// The queue runtime, except that spawned work can be held back until the test lets it go, so a
// test can act between a long command's first lock phase and its worker.
class GatedRuntime final : public Runtime {
 public:
  void spawn(std::function<void()> work) override;
  void post_to_ui(std::function<void()> fn) override { inner.post_to_ui(std::move(fn)); }
  void hold() { held_ = true; }
  // Work spawned from now on starts at once; what was held stays held until release().
  void pass() { held_ = false; }
  // Starts every held work in the order it was spawned, and spawns directly again.
  void release();

  QueueRuntime inner;

 private:
  bool held_ = false;
  std::vector<std::function<void()>> waiting_;
};

struct Outcome {
  Reply reply;
  std::vector<nlohmann::ordered_json> progress;  // every message on every channel, in order
  bool progress_before_answer = true;
};

class Harness {
 public:
  // `config_toml` is written as config.toml before App opens.
  explicit Harness(const std::string& config_toml = "");

  Outcome run(const std::string& name, const nlohmann::json& args = nlohmann::json::object());
  // Starts a command without waiting; `finish` collects it.
  void start(const std::string& name, const nlohmann::json& args, Outcome& into, bool& done);
  void drain_until(const bool& done);

  SharedApp::Guard lock() { return shared->lock(); }

  testing_support::TempDir dir;
  std::shared_ptr<SharedApp> shared;
  GatedRuntime runtime;
  // The state of the fake player of every review opened, in order.
  std::vector<std::shared_ptr<testing_support::FakePlayer::State>> players;
  std::unique_ptr<Dispatcher> dispatcher;
};

// A golden page record of app/ui/test/fixtures, shared with the page's tests.
nlohmann::ordered_json golden(const std::string& file);
// Whether `ours` has the golden record's shape: the same keys in the same order, and values of
// the same JSON kind (null matches anything, integers match numbers), all the way down; arrays
// compare each element with the golden's first. The failure names the path.
::testing::AssertionResult same_shape(const nlohmann::ordered_json& golden,
                                      const nlohmann::ordered_json& ours,
                                      const std::string& path = "$");

// The error text of an error reply; fails the test for any other reply.
std::string error_of(const Outcome& o);
const nlohmann::ordered_json& value_of(const Outcome& o);

}  // namespace app::test
