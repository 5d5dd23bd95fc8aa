// Runs arbitrary text as command lines through the dispatcher, the way platterhand-ipc and the
// window's bridge hand them over: each line of the input is one JSON request {"cmd", "args"}, run
// in order on one fresh App. Every command must answer exactly once, within the time a stalled
// step is given before it is cancelled, with JSON that can be written out again or with an error
// text; nothing may crash, hang or leak. Run with `-dict=fuzz/command.dict` from any folder: the
// target works in a temporary folder of its own holding two short recordings, a.wav and b.wav.
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/commands.h"
#include "app/queue_runtime.h"
#include "app/record.h"
#include "app/state.h"
#include "core/base/text.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

constexpr std::size_t kMaxLines = 8;

// A player that plays nothing: the review runs without a sound device.
class SilentPlayer final : public core::review::Player {
 public:
  core::Result<void, std::string> play(std::size_t, std::uint64_t, std::uint64_t) override { return {}; }
  void stop() override {}
  std::optional<core::review::player::Position> position() override { return std::nullopt; }
};

std::string wav(double secs) {
  const std::uint32_t rate = 44100;
  const auto frames = static_cast<std::uint32_t>(secs * rate);
  std::string out;
  auto u32 = [&out](std::uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&out](std::uint16_t v) { out.append(reinterpret_cast<const char*>(&v), 2); };
  out += "RIFF";
  u32(36 + frames * 2);
  out += "WAVEfmt ";
  u32(16);
  u16(1);
  u16(1);
  u32(rate);
  u32(rate * 2);
  u16(2);
  u16(16);
  out += "data";
  u32(frames * 2);
  for (std::uint32_t i = 0; i < frames; ++i) {
    const auto s = static_cast<std::int16_t>((i / 50) % 2 ? 3000 : -3000);
    u16(static_cast<std::uint16_t>(s));
  }
  return out;
}

struct Place {
  std::string root;
  Place() {
    char pattern[] = "/tmp/platterhand-command-fuzz-XXXXXX";
    check(::mkdtemp(pattern) != nullptr);
    root = pattern;
    std::filesystem::create_directories(root + "/config");
    std::filesystem::create_directories(root + "/cache");
    std::ofstream(root + "/a.wav", std::ios::binary) << wav(1.0);
    std::ofstream(root + "/b.wav", std::ios::binary) << wav(0.5);
    check(::chdir(root.c_str()) == 0);
    // Nothing reaches the internet: the catalogue is a closed local port, and the step that
    // waits to retry it is cancelled like a user would.
    ::setenv("PLATTERHAND_DISCOGS_URL", "http://127.0.0.1:9", 1);
    ::setenv("PLATTERHAND_DISCOGS_TOKEN", "fuzz-token-0123456789", 1);
  }
  ~Place() {
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }
};

std::shared_ptr<app::SharedApp> fresh_app(const Place& place) {
  // Settings saved by an earlier input must not change the next one.
  std::filesystem::remove(place.root + "/config/config.toml");
  auto opened = app::App::with_paths({place.root + "/config/config.toml", place.root + "/cache"});
  check(opened.has_value());
  opened->player_factory = [](const std::vector<std::string>&)
      -> core::Result<std::unique_ptr<core::review::Player>, std::string> {
    return std::unique_ptr<core::review::Player>(new SilentPlayer());
  };
  opened->recorder_opener = std::make_shared<const app::record::RecorderOpener>(
      [](const std::optional<std::string>&, std::uint32_t, std::uint16_t)
          -> core::Result<std::unique_ptr<app::record::Recorder>, std::string> {
        return core::fail(std::string("no input device in the fuzzer"));
      });
  return std::make_shared<app::SharedApp>(std::move(*opened));
}

void check_reply(const app::Reply& reply) {
  switch (reply.kind) {
    case app::Reply::Kind::Json:
      // Throws (and so aborts the fuzzer) on text that is not UTF-8.
      (void)reply.value.dump();
      break;
    case app::Reply::Kind::Bytes:
      break;
    case app::Reply::Kind::Error:
      check(!reply.error.empty());
      check(core::base::is_valid_utf8(reply.error));
      break;
  }
}

void run_line(app::Dispatcher& dispatcher, app::QueueRuntime& runtime, std::string_view line) {
  nlohmann::json request = nlohmann::json::parse(line, nullptr, false);
  if (request.is_discarded() || !request.is_object()) return;
  auto cmd = request.find("cmd");
  if (cmd == request.end() || !cmd->is_string()) return;
  const std::string name = cmd->get<std::string>();
  nlohmann::json args = nlohmann::json::object();
  if (auto it = request.find("args"); it != request.end()) args = std::move(*it);

  int answers = 0;
  app::Reply reply;
  app::MakeChannel channels = [](std::uint64_t) -> app::ChannelSink {
    return [](const nlohmann::ordered_json& message) { (void)message.dump(); };
  };
  dispatcher.dispatch(name, args, channels, [&](app::Reply r) {
    ++answers;
    reply = std::move(r);
  });
  using clock = std::chrono::steady_clock;
  const auto start = clock::now();
  bool cancelled = false;
  while (answers == 0) {
    runtime.run_next(std::chrono::milliseconds(20));
    const auto waited = clock::now() - start;
    if (!cancelled && waited > std::chrono::milliseconds(50)) {
      // As the user's Esc: a long step must hear it and answer soon.
      dispatcher.dispatch("cancel", nlohmann::json::object(), channels, [](app::Reply) {});
      cancelled = true;
    }
    check(waited < std::chrono::seconds(20));
  }
  runtime.run_pending();
  check(answers == 1);
  check_reply(reply);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Place place;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto shared = fresh_app(place);
  {
    app::QueueRuntime runtime;
    app::Dispatcher dispatcher(shared, runtime);
    std::size_t lines = 0;
    while (!text.empty() && lines < kMaxLines) {
      const auto end = text.find('\n');
      run_line(dispatcher, runtime, text.substr(0, end));
      text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
      ++lines;
    }
    check(runtime.wait_idle(std::chrono::seconds(20)));
  }
  shared->shutdown();
  return 0;
}
