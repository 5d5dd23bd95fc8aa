/*
 * Runs page commands against an App set up in a temporary folder. The harness opens App with a
 * fake player factory, hands each command to a dispatcher, and pumps the queue runtime's UI queue
 * on the test thread until the reply callback sets `done`. GatedRuntime can hold spawned work back
 * so a test can act between phases. golden and same_shape compare answers with the page's stored
 * records, and error_of and value_of take a reply's error text or JSON, failing the test on the
 * other kind.
 */
#include "app/harness_test.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fstream>

namespace app::test {

void GatedRuntime::spawn(std::function<void()> work) {
  // While held, work is only queued, and none of it starts until release().
  if (held_) {
    waiting_.push_back(std::move(work));
  } else {
    inner.spawn(std::move(work));
  }
}

void GatedRuntime::release() {
  held_ = false;
  // held_ is cleared first, so later spawns go straight to the inner runtime while the held work
  // starts in spawn order.
  for (auto& w : waiting_) inner.spawn(std::move(w));
  waiting_.clear();
}

Harness::Harness(const std::string& config_toml) {
  std::string config_dir = dir.file("config");
  std::string cache_dir = dir.file("cache");
  std::filesystem::create_directories(config_dir);
  std::filesystem::create_directories(cache_dir);
  // With empty text no config.toml is written, and App opens without one.
  if (!config_toml.empty()) dir.write("config/config.toml", config_toml);
  auto app = App::with_paths({config_dir + "/config.toml", cache_dir});
  if (!app) {
    ADD_FAILURE() << "App did not open: " << app.error();
    // A failed open is reported, then retried with a config path under a folder never created, so
    // the test still gets an App to drive.
    app = App::with_paths({dir.file("none/config.toml"), cache_dir});
  }
  // Each review that opens gets a fake player, and its state is appended to `players` in opening
  // order.
  app->player_factory = [this](const std::vector<std::string>&)
      -> core::Result<std::unique_ptr<core::review::Player>, std::string> {
    auto [player, state] = testing_support::FakePlayer::make();
    players.push_back(state);
    return std::unique_ptr<core::review::Player>(std::move(player));
  };
  shared = std::make_shared<SharedApp>(std::move(*app));
  dispatcher = std::make_unique<Dispatcher>(shared, runtime);
}

void Harness::start(const std::string& name, const nlohmann::json& args, Outcome& into,
                    bool& done) {
  done = false;
  // The channel number is ignored, so every channel appends to the same Outcome. A message that
  // arrives after the reply clears progress_before_answer.
  MakeChannel channels = [&into, &done](std::uint64_t) -> ChannelSink {
    return [&into, &done](const nlohmann::ordered_json& message) {
      if (done) into.progress_before_answer = false;
      into.progress.push_back(message);
    };
  };
  // `into` and `done` are captured by reference, so the caller must keep both alive until the
  // reply comes, which drain_until ensures.
  dispatcher->dispatch(name, args, channels, [&into, &done](Reply reply) {
    into.reply = std::move(reply);
    done = true;
  });
}

void Harness::drain_until(const bool& done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Each turn waits up to 50 ms for posted UI work and runs it. The loop ends once the reply
  // callback has set `done`, or after 60 s.
  while (!done && std::chrono::steady_clock::now() < deadline) {
    runtime.inner.run_next(std::chrono::milliseconds(50));
  }
  if (!done) ADD_FAILURE() << "the command did not answer within 60 s";
  // One more pass runs whatever was posted just behind the reply.
  runtime.inner.run_pending();
}

Outcome Harness::run(const std::string& name, const nlohmann::json& args) {
  Outcome o;
  bool done = false;
  start(name, args, o, done);
  drain_until(done);
  return o;
}

nlohmann::ordered_json golden(const std::string& file) {
  const char* root = std::getenv("PLATTERHAND_SOURCE_DIR");
  // Without PLATTERHAND_SOURCE_DIR, the path is taken relative to the working directory.
  std::string path = std::string(root ? root : ".") + "/app/ui/test/fixtures/" + file;
  std::ifstream in(path);
  if (!in) {
    ADD_FAILURE() << "cannot read the golden record " << path;
    return nullptr;
  }
  // With exceptions off, bad JSON yields a discarded value instead of throwing, and same_shape
  // then reports it as a kind mismatch.
  return nlohmann::ordered_json::parse(in, nullptr, false);
}

::testing::AssertionResult same_shape(const nlohmann::ordered_json& golden,
                                      const nlohmann::ordered_json& ours, const std::string& path) {
  // Null on either side matches anything, so a golden that could not be read passes every
  // comparison after its one reported failure.
  if (golden.is_null() || ours.is_null()) return ::testing::AssertionSuccess();
  if (golden.is_number() && ours.is_number()) return ::testing::AssertionSuccess();
  if (golden.type() != ours.type()) {
    return ::testing::AssertionFailure() << path << ": golden " << golden.type_name() << ", ours "
                                         << ours.type_name() << " " << ours.dump();
  }
  if (golden.is_object()) {
    std::vector<std::string> gk, ok;
    for (auto it = golden.begin(); it != golden.end(); ++it) gk.push_back(it.key());
    for (auto it = ours.begin(); it != ours.end(); ++it) ok.push_back(it.key());
    // Keys are compared as ordered lists: golden {a, b} against ours {b, a} fails, even though the
    // sets are equal.
    if (gk != ok) {
      std::string g, o;
      for (const auto& k : gk) g += k + " ";
      for (const auto& k : ok) o += k + " ";
      return ::testing::AssertionFailure() << path << ": golden keys [" << g << "], ours [" << o << "]";
    }
    for (const auto& k : gk) {
      auto r = same_shape(golden[k], ours[k], path + "." + k);
      if (!r) return r;
    }
  }
  // Every element of ours is checked against the golden's first element. An empty golden array
  // accepts any array, and an empty array of ours always passes.
  if (golden.is_array() && !golden.empty()) {
    for (std::size_t i = 0; i < ours.size(); ++i) {
      auto r = same_shape(golden[0], ours[i], path + "[" + std::to_string(i) + "]");
      if (!r) return r;
    }
  }
  return ::testing::AssertionSuccess();
}

std::string error_of(const Outcome& o) {
  if (o.reply.kind != Reply::Kind::Error) {
    ADD_FAILURE() << "expected an error, got " << o.reply.value.dump();
    return {};
  }
  return o.reply.error;
}

// The value is returned even for an error reply, after the failure is recorded.
const nlohmann::ordered_json& value_of(const Outcome& o) {
  if (o.reply.kind != Reply::Kind::Json) ADD_FAILURE() << "expected JSON, got error: " << o.reply.error;
  return o.reply.value;
}

}  // namespace app::test
