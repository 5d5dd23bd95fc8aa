#include "app/commands.h"

#include <atomic>
#include <utility>

#include "app/dispatch.h"
#include "app/handlers.h"
#include "core/base/number.h"

namespace app {

namespace dispatch {

Reply json_reply(nlohmann::ordered_json value) {
  Reply r;
  r.kind = Reply::Kind::Json;
  r.value = std::move(value);
  return r;
}

Reply error_reply(std::string text) {
  Reply r;
  r.kind = Reply::Kind::Error;
  r.error = std::move(text);
  return r;
}

Reply bytes_reply(std::vector<std::uint8_t> bytes) {
  Reply r;
  r.kind = Reply::Kind::Bytes;
  r.bytes = std::move(bytes);
  return r;
}

namespace {
struct StepJson {
  nlohmann::ordered_json& j;
  void operator()(const core::progress::Reading& s) const {
    j["file"] = s.file;
    j["of"] = s.of;
    j["name"] = s.name;
    j["fraction"] = s.fraction;
  }
  void operator()(const core::progress::Searching& s) const { j["what"] = s.what; }
  void operator()(const core::progress::Fetching& s) const {
    j["n"] = s.n;
    j["of"] = s.of;
  }
  void operator()(const core::progress::FillingDurations&) const {}
  void operator()(const core::progress::Measuring&) const {}
  void operator()(const core::progress::Writing& s) const {
    j["track"] = s.track;
    j["of"] = s.of;
    j["name"] = s.name;
  }
};
}  // namespace

nlohmann::ordered_json step_json(const core::progress::Step& step) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["step"] = std::string(core::progress::kind(step));
  std::visit(StepJson{j}, step);
  return j;
}

void Forward::report(core::progress::Step step) {
  if (!channel_) return;
  // A step that cannot be sent is dropped: the work goes on as if it had been delivered.
  try {
    auto message = step_json(step);
    auto channel = channel_;
    runtime_.post_to_ui([channel, message = std::move(message)] {
      try {
        channel(message);
      } catch (...) {
      }
    });
  } catch (...) {
  }
}

}  // namespace dispatch

namespace handlers {

void app_info(Call& call) {
  auto app = call.app->lock();
  auto info = app->info();
  call.answer(dispatch::json_reply(info.to_json()));
}

void cancel(Call& call) {
  {
    auto app = call.app->lock();
    app->cancel->store(true);
  }
  call.answer(dispatch::json_reply(nullptr));
}

}  // namespace handlers

Dispatcher::Dispatcher(std::shared_ptr<SharedApp> app, Runtime& runtime)
    : app_(std::move(app)), runtime_(runtime) {}

void Dispatcher::dispatch(std::string_view name, const nlohmann::json& args,
                          const MakeChannel& channels, Answer answer) {
  auto handler = handlers::find(name);
  if (!handler) {
    answer(dispatch::error_reply("unknown command '" + std::string(name) + "'"));
    return;
  }
  // The window's bridge refuses the same before it dispatches; a script's line is checked here.
  if (!args.is_object()) {
    answer(dispatch::error_reply("the arguments of " + std::string(name) + " must be an object"));
    return;
  }
  // A handler may copy or walk what it reads, so nothing of unbounded depth reaches one.
  if (auto key = args::too_deep(args)) {
    answer(dispatch::error_reply(args::Args(name, args).error(
        *key, "nested more than " + std::to_string(args::kMaxNesting) + " levels deep")));
    return;
  }
  // Exactly one answer per command, even if a handler fails after answering.
  auto answered = std::make_shared<std::atomic<bool>>(false);
  Answer once = [answered, answer = std::move(answer)](Reply reply) {
    if (!answered->exchange(true)) answer(std::move(reply));
  };
  handlers::Call call{app_, runtime_, name, args::Args(name, args), channels, once};
  // Nothing thrown may leave a command: a handler that throws is answered like a worker would be.
  try {
    handler(call);
  } catch (const std::exception& e) {
    once(dispatch::error_reply(std::string("the step stopped unexpectedly: ") + e.what()));
  }
}

}  // namespace app
