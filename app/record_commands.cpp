// The record commands: opening the device on a worker, the take's start, stop and discard, and
// the polled status of the record screen.
#include "app/dto.h"
#include "app/handlers.h"
#include "app/record.h"

namespace app {

// The Recording is taken out of App before stopping and dropped right after, so the device is
// closed whatever the stop answers.
core::Result<nlohmann::ordered_json, std::string> App::record_stop() {
  if (!recording) return core::fail(std::string("get ready to record first"));
  auto taken = std::move(recording);
  auto stopped = taken->stop();
  taken.reset();
  if (!stopped) return core::fail(stopped.error());
  // The release is held apart while set_files runs and put back once that succeeds, so it stays
  // for the next take.
  auto kept_release = std::move(release);
  release.reset();
  auto info = set_files({stopped->first}, dto::files_info({stopped->first}));
  if (!info) return core::fail(info.error());
  release = std::move(kept_release);
  // The stop's own warnings come first, then the sync failures of earlier takes, each of which is
  // handed out only once.
  pending_notes = std::move(stopped->second);
  for (auto& failure : record::sync_failures()) pending_notes.push_back(std::move(failure));
  return info;
}

core::Result<void, std::string> App::record_discard() {
  if (!recording) return core::fail(std::string("get ready to record first"));
  // Moved out first, so the device closes when this returns, even if the discard fails.
  auto taken = std::move(recording);
  return taken->discard();
}

namespace handlers {

using dispatch::bytes_reply;
using dispatch::error_reply;
using dispatch::json_reply;

namespace {

// A clock set on App, as the tests do, takes the place of the system clock.
core::base::Clock& clock_of(App& app) { return app.clock ? *app.clock : core::base::system_clock(); }

constexpr const char* kNotReady = "get ready to record first";

}  // namespace

void input_devices(Call& call) {
  dispatch::run_async(
      call.runtime, call.answer, [] { return record::input_devices(); },
      [](nlohmann::ordered_json list) { return json_reply(std::move(list)); });
}

void record_ready(Call& call) {
  struct Opening {
    core::config::Config config;
    core::release::Release release;
    std::shared_ptr<const record::RecorderOpener> opener;
    std::uint64_t generation = 0;
    core::split::cuts::CutOptions options;
  };
  Opening opening;
  {
    auto app = call.app->lock();
    // A running take is never replaced, while an idle device is dropped below.
    if (app->recording && app->recording->writing()) return call.answer(error_reply("already recording"));
    if (!app->release) return call.answer(error_reply("find the release first"));
    opening.release = *app->release;
    // The device is let go before the new open begins.
    app->recording.reset();
    // Each open takes the next generation number, and only the newest may install its Recording.
    opening.generation = ++app->open_generation;
    opening.config = app->config;
    opening.options = record::plan_options(app->config);
    opening.opener = app->recorder_opener;
  }
  using Opened = std::shared_ptr<core::Result<std::unique_ptr<record::Recording>, std::string>>;
  auto shared = call.app;
  auto generation = opening.generation;
  dispatch::run_async(
      call.runtime, call.answer,
      [opening = std::move(opening)]() -> Opened {
        return std::make_shared<core::Result<std::unique_ptr<record::Recording>, std::string>>(
            record::Recording::open(*opening.opener, opening.config, opening.release, opening.options));
      },
      [shared, generation](Opened opened) {
        if (!*opened) return error_reply(opened->error());
        auto app = shared->lock();
        // An older open that finishes after a newer one began drops its device and fails. With two
        // quick opens, the first holds generation 1 while App is already at 2.
        if (generation != app->open_generation) {
          (*opened)->reset();
          return error_reply("superseded by a later open");
        }
        // ready() is built before the Recording moves into App.
        auto ready = (**opened)->ready();
        app->recording = std::move(**opened);
        return json_reply(std::move(ready));
      });
}

void record_start(Call& call) {
  core::Result<void, std::string> r;
  {
    auto app = call.app->lock();
    if (!app->recording) return call.answer(error_reply(kNotReady));
    r = app->recording->start();
  }
  call.answer(r ? json_reply(nullptr) : error_reply(r.error()));
}

void record_status(Call& call) {
  nlohmann::ordered_json status;
  {
    auto app = call.app->lock();
    if (!app->recording) return call.answer(error_reply(kNotReady));
    auto& clock = clock_of(*app);
    // The status is built under the lock and answered after the lock is released.
    status = app->recording->status(clock.now(), clock);
  }
  call.answer(json_reply(std::move(status)));
}

void record_waveform(Call& call) {
  auto columns = call.args.u32("columns");
  if (!columns) return call.answer(error_reply(columns.error()));
  std::vector<std::uint8_t> bytes;
  {
    auto app = call.app->lock();
    if (!app->recording) return call.answer(error_reply(kNotReady));
    bytes = app->recording->waveform_bytes(*columns, clock_of(*app));
  }
  call.answer(bytes_reply(std::move(bytes)));
}

void record_keep(Call& call) {
  {
    auto app = call.app->lock();
    if (!app->recording) return call.answer(error_reply(kNotReady));
    app->recording->keep();
  }
  call.answer(json_reply(nullptr));
}

void record_hold(Call& call) {
  auto held = call.args.boolean("held");
  if (!held) return call.answer(error_reply(held.error()));
  {
    auto app = call.app->lock();
    if (!app->recording) return call.answer(error_reply(kNotReady));
    app->recording->set_hold(*held, clock_of(*app).now());
  }
  call.answer(json_reply(nullptr));
}

void record_stop(Call& call) {
  core::Result<nlohmann::ordered_json, std::string> r;
  {
    auto app = call.app->lock();
    r = app->record_stop();
  }
  call.answer(r ? json_reply(std::move(*r)) : error_reply(r.error()));
}

void record_discard(Call& call) {
  core::Result<void, std::string> r;
  {
    auto app = call.app->lock();
    r = app->record_discard();
  }
  call.answer(r ? json_reply(nullptr) : error_reply(r.error()));
}

void record_close(Call& call) {
  {
    auto app = call.app->lock();
    // A running take is left alone; only an idle device is closed.
    if (app->recording && !app->recording->writing()) app->recording.reset();
  }
  call.answer(json_reply(nullptr));
}

}  // namespace handlers
}  // namespace app
