/*
 * Holds the back end's state: App is built from loaded settings and discovered folders, with a
 * fresh cancel flag, the system recorder opener and the system player factory. open() discovers
 * the folders, with_paths() loads the configuration, and either failure becomes its message text.
 * SharedApp keeps one App behind a mutex; autosave and shutdown each take that lock for their
 * whole run.
 */
#include "app/state.h"

#include <utility>

#include "app/record.h"
#include "core/base/text.h"

namespace app {

// Starts false; each call makes a new flag unrelated to any earlier one.
CancelFlag fresh_flag() { return std::make_shared<std::atomic<bool>>(false); }

// ordered_json keeps insertion order, so the keys come out as version, config_file, cache_dir,
// notice.
nlohmann::ordered_json Info::to_json() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["version"] = version;
  j["config_file"] = config_file;
  j["cache_dir"] = cache_dir;
  j["notice"] = notice;
  return j;
}

App::App(core::config::Config config_in, core::config::AppPaths paths_in)
    : config(std::move(config_in)),
      paths(std::move(paths_in)),
      cancel(fresh_flag()),
      recorder_opener(std::make_shared<const record::RecorderOpener>(record::system_opener())),
      player_factory(system_player_factory()) {}

App::App(App&&) noexcept = default;
App& App::operator=(App&&) noexcept = default;
App::~App() = default;

core::Result<App, std::string> App::open() {
  auto paths = core::config::AppPaths::discover();
  if (!paths) return core::fail(paths.error().message());
  return with_paths(std::move(*paths));
}

core::Result<App, std::string> App::with_paths(core::config::AppPaths paths) {
  auto config = core::config::Config::load(paths.config_file);
  if (!config) return core::fail(config.error().message());
  return App(std::move(*config), std::move(paths));
}

Info App::info() const {
  return Info{
      kVersion, core::base::lossy_utf8(paths.config_file), core::base::lossy_utf8(paths.cache_dir),
      "This application uses Discogs\u2019 API but is not affiliated with, sponsored or endorsed by "
      "Discogs. \u2018Discogs\u2019 is a trademark of Zink Media, LLC."};
}

std::shared_ptr<const core::run::Clients> App::clients() {
  // Built from the configuration and paths at the first call and reused afterwards; a holder of
  // the returned pointer keeps those clients alive even if clients_ is replaced.
  if (!clients_) {
    clients_ = std::make_shared<const core::run::Clients>(config, paths, false);
  }
  return clients_;
}

CancelFlag App::install_cancel() {
  // Only App's handle is replaced; whoever holds the previous flag still holds that object.
  cancel = fresh_flag();
  return cancel;
}

core::Result<std::shared_ptr<SharedApp>, std::string> SharedApp::open() {
  auto app = App::open();
  if (!app) return core::fail(app.error());
  return std::make_shared<SharedApp>(std::move(*app));
}

void SharedApp::autosave(std::chrono::steady_clock::time_point now) {
  auto app = lock();
  // Nothing happens without an open review; save_if_idle decides from now whether to save.
  if (app->review) app->review->save_if_idle(now);
}

void SharedApp::shutdown() {
  auto app = lock();
  // The review is flushed before the recording is dropped, and the lock stays held through the
  // wait below, so no other locker runs in between.
  if (app->review) app->review->flush();
  // Dropping the recording finishes the take's file and closes the device.
  app->recording.reset();
  // A take stopped a moment ago may still be on its way to the disk: the program's end waits
  // for it, a few seconds at most.
  record::wait_for_syncs(record::kSyncWaitAtExit);
}

}  // namespace app
