// Runs arbitrary text as command lines through the dispatcher, the way platterhand-ipc hands them
// over: the input is read by the tool's own line reader, each line taken or refused as the tool
// does, and each request run in order on one fresh App. Every command must answer exactly once,
// within the time a stalled step is given before it is cancelled, with JSON that can be written
// out again or with an error text; nothing may crash, hang or leak. Run with
// `-dict=fuzz/command.dict` from any folder: the target works in a temporary folder of its own
// holding two recordings, a.wav (a side of two 2 s tracks) and b.wav (half a second), and serves
// the catalogue in-process: release 1 fits a.wav, and every other request (a search) gets a page
// naming release 1, so finding, analysis, review and export all run. COMMAND_FUZZ_TRACE=1 shows
// each answer.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "app/commands.h"
#include "app/fixtures_test.h"
#include "app/queue_runtime.h"
#include "app/record.h"
#include "app/state.h"
#include "app/tools/ipc_line.h"
#include "core/base/text.h"
#include "testing/catalogue_server.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

constexpr std::size_t kMaxLines = 12;
// A step still running this long is cancelled, as the user's Esc would.
constexpr std::chrono::milliseconds kCancelAfter{1000};

// A player that plays nothing: the review runs without a sound device.
class SilentPlayer final : public core::review::Player {
 public:
  core::Result<void, std::string> play(std::size_t, std::uint64_t, std::uint64_t) override { return {}; }
  void stop() override {}
  std::optional<core::review::player::Position> position() override { return std::nullopt; }
};

// Half a second of a square wave, 16-bit mono: a recording too short for any release.
std::string short_wav() {
  std::vector<std::int32_t> samples(22050);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = (i / 50) % 2 ? 3000 : -3000;
  return testing_support::wav_pcm(samples, 1, 44100, 16);
}

struct Place {
  std::string root;
  testing_support::CatalogueServer catalogue;
  Place() {
    char pattern[] = "/tmp/platterhand-command-fuzz-XXXXXX";
    check(::mkdtemp(pattern) != nullptr);
    root = pattern;
    std::filesystem::create_directories(root + "/config");
    std::filesystem::create_directories(root + "/cache");
    std::ofstream(root + "/a.wav", std::ios::binary) << app::test::side_wav({2, 2});
    std::ofstream(root + "/b.wav", std::ios::binary) << short_wav();
    // Nothing reaches the internet: the catalogue is served here.
    catalogue.route("/releases/1", testing_support::Answer::json(
                                       app::test::release_json(1, {{'A', {2, 2}}})));
    catalogue.set_fallback(testing_support::Answer::json(app::test::search_json({1})));
    ::setenv("PLATTERHAND_DISCOGS_URL", catalogue.base_url().c_str(), 1);
    ::setenv("PLATTERHAND_DISCOGS_TOKEN", "fuzz-token-0123456789", 1);
  }
  ~Place() {
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }
};

std::shared_ptr<app::SharedApp> fresh_app(const Place& place) {
  // What an earlier input left (settings, saved cuts, written tracks, cached answers) must not
  // change the next one: only the two recordings stay.
  for (const auto& entry : std::filesystem::directory_iterator(place.root)) {
    const auto name = entry.path().filename();
    if (name != "a.wav" && name != "b.wav") std::filesystem::remove_all(entry.path());
  }
  std::filesystem::create_directories(place.root + "/config");
  std::filesystem::create_directories(place.root + "/cache");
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
  auto read = app::tools::read_request(line);
  if (!read) return;
  if (auto* refusal = std::get_if<app::tools::LineRefusal>(&*read)) {
    check(!refusal->error.empty());
    check(core::base::is_valid_utf8(refusal->cmd) && core::base::is_valid_utf8(refusal->error));
    return;
  }
  auto& [name, args] = std::get<app::tools::LineRequest>(*read);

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
    if (!cancelled && waited > kCancelAfter) {
      // As the user's Esc: a long step must hear it and answer soon.
      dispatcher.dispatch("cancel", nlohmann::json::object(), channels, [](app::Reply) {});
      cancelled = true;
    }
    check(waited < std::chrono::seconds(20));
  }
  runtime.run_pending();
  check(answers == 1);
  check_reply(reply);
  // With COMMAND_FUZZ_TRACE set, each answer is shown: to see how far a seed gets on the road.
  static const bool trace = std::getenv("COMMAND_FUZZ_TRACE") != nullptr;
  if (trace) {
    const std::string shown = reply.kind == app::Reply::Kind::Error ? "error: " + reply.error
                              : reply.kind == app::Reply::Kind::Bytes
                                  ? std::to_string(reply.bytes.size()) + " bytes"
                                  : reply.value.dump();
    std::fprintf(stderr, "%s -> %.300s\n", name.c_str(), shown.c_str());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Place place;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // The inputs name the recordings relatively, so each runs in the target's folder; the folder
  // the fuzzer was started in comes back afterwards, since it reads its corpus by relative
  // names too, one input at a time.
  const int started_in = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  check(started_in >= 0 && ::chdir(place.root.c_str()) == 0);
  auto shared = fresh_app(place);
  {
    app::QueueRuntime runtime;
    app::Dispatcher dispatcher(shared, runtime);
    // The input reaches the tool's line reader through a descriptor, as standard input would.
    const int fd = ::memfd_create("command-fuzz", MFD_CLOEXEC);
    check(fd >= 0);
    for (std::string_view rest = text; !rest.empty();) {
      const ssize_t n = ::write(fd, rest.data(), rest.size());
      check(n > 0);
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    check(::lseek(fd, 0, SEEK_SET) == 0);
    app::tools::LineReader reader(fd);
    for (std::size_t lines = 0; lines < kMaxLines; ++lines) {
      auto next = reader.next();
      if (!next.line) break;
      run_line(dispatcher, runtime, *next.line);
    }
    ::close(fd);
    check(runtime.wait_idle(std::chrono::seconds(20)));
  }
  shared->shutdown();
  check(::fchdir(started_in) == 0);
  ::close(started_in);
  return 0;
}
