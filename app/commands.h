// The page's 27 commands: one table from name to handler, and the dispatcher that runs a command
// with its JSON arguments and answers exactly once with JSON, bytes or an error text.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/runtime.h"

namespace app {

class SharedApp;  // App behind its one mutex (app/state.h)

struct Reply {
  enum class Kind : std::uint8_t { Json, Bytes, Error };
  Kind kind = Kind::Json;
  nlohmann::ordered_json value;     // Json
  std::vector<std::uint8_t> bytes;  // Bytes
  std::string error;                // Error: the exact text the page shows
};

// Sends one progress message (a compact JSON record) on a channel the page passed as an argument.
// Called only on the UI thread, through Runtime::post_to_ui.
using ChannelSink = std::function<void(const nlohmann::ordered_json& message)>;
// Turns a channel id found in the arguments ({"channel": N} on the wire of the tools, a number
// from the page's bridge) into its sink.
using MakeChannel = std::function<ChannelSink(std::uint64_t id)>;
// Receives the one answer of a command, always on the UI thread.
using Answer = std::function<void(Reply)>;

class Dispatcher {
 public:
  Dispatcher(std::shared_ptr<SharedApp> app, Runtime& runtime);
  // Runs command `name` with `args` (a JSON object). Sync commands answer before returning (still
  // through `answer`); async ones answer later through Runtime::post_to_ui. Unknown names and bad
  // arguments are answered with their error and run nothing: arguments that are not an object
  // or nest more than args::kMaxNesting deep are refused that way too.
  void dispatch(std::string_view name, const nlohmann::json& args, const MakeChannel& channels,
                Answer answer);

 private:
  std::shared_ptr<SharedApp> app_;
  Runtime& runtime_;
};

}  // namespace app
