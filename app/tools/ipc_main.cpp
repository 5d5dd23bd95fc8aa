// platterhand-ipc: the command layer without a window, for scripts. Reads one command a line on
// standard input ({"cmd": "...", "args": {...}}), runs it through the dispatcher, waits for its
// answer, and prints one JSON line per progress message and per answer.
#include <cstdio>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "app/args.h"
#include "app/commands.h"
#include "app/queue_runtime.h"
#include "app/state.h"
#include "app/tools/sha256.h"

namespace {

using nlohmann::ordered_json;

void print(const ordered_json& line) {
  std::string text = line.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void answer_error(const std::string& cmd, const std::string& error) {
  ordered_json out = ordered_json::object();
  out["cmd"] = cmd;
  out["ok"] = false;
  out["error"] = error;
  print(out);
}

}  // namespace

int main() {
  auto shared = app::SharedApp::open();
  if (!shared) {
    std::fprintf(stderr, "Platterhand can't start: %s\n", shared.error().c_str());
    return 1;
  }
  app::QueueRuntime runtime;
  app::Dispatcher dispatcher(*shared, runtime);
  app::MakeChannel channels = [](std::uint64_t id) -> app::ChannelSink {
    return [id](const ordered_json& message) {
      ordered_json out = ordered_json::object();
      out["channel"] = id;
      out["message"] = message;
      print(out);
    };
  };
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    nlohmann::json request = nlohmann::json::parse(line, nullptr, false);
    if (request.is_discarded() || !request.is_object() || !request.contains("cmd") ||
        !request["cmd"].is_string()) {
      answer_error("", "each line must be a JSON object with a string \"cmd\"");
      continue;
    }
    std::string cmd = request["cmd"].get<std::string>();
    // The page's objects cannot repeat a key, but a script's text can: refuse it as the command's
    // argument error instead of running on whichever value the reader kept.
    if (auto repeated = app::args::repeated_key(line)) {
      const auto& path = *repeated;
      if (path.size() >= 2 && path[0] == "args") {
        const std::string what = "duplicate field `" + path.back() + "`";
        answer_error(cmd, app::args::Args(cmd, request["args"]).error(path[1], what));
      } else {
        answer_error(cmd, "duplicate field `" + path.back() + "` in the request");
      }
      continue;
    }
    nlohmann::json args = request.contains("args") ? request["args"] : nlohmann::json::object();
    bool done = false;
    app::Reply reply;
    dispatcher.dispatch(cmd, args, channels, [&](app::Reply r) {
      reply = std::move(r);
      done = true;
    });
    while (!done) runtime.run_next(std::chrono::milliseconds(100));
    runtime.run_pending();
    ordered_json out = ordered_json::object();
    out["cmd"] = cmd;
    switch (reply.kind) {
      case app::Reply::Kind::Json:
        out["ok"] = true;
        out["value"] = std::move(reply.value);
        break;
      case app::Reply::Kind::Bytes:
        out["ok"] = true;
        out["bytes"] = reply.bytes.size();
        out["sha256"] = app::tools::sha256_hex(reply.bytes);
        break;
      case app::Reply::Kind::Error:
        out["ok"] = false;
        out["error"] = reply.error;
        break;
    }
    print(out);
  }
  (*shared)->shutdown();
  return 0;
}
