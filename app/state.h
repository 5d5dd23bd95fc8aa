// The whole back-end state between two commands: settings, chosen recordings, release, review,
// recording device and the shared handles of long commands. One `App` lives behind one mutex
// (`SharedApp`) for the life of the process.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/analysis/analyze.h"
#include "core/base/result.h"
#include "core/config/config.h"
#include "core/config/paths.h"
#include "core/identify/identify.h"
#include "core/identify/run.h"
#include "core/release/release.h"
#include "core/review/session.h"

namespace app {

namespace record {
class Recorder;   // one opened input device (app/record.h)
class Recording;  // the open device and its take, held by App (app/record.h)

// Opens an input recorder: (device key, rate in Hz, bits per sample) -> the recorder or a text.
using RecorderOpener = std::function<core::Result<std::unique_ptr<Recorder>, std::string>(
    const std::optional<std::string>& device, std::uint32_t rate, std::uint16_t bits)>;
// The sound devices' own opener (the real one when the device layer is built in).
RecorderOpener system_opener();
}  // namespace record

// Makes the review's player from the recording paths; the window uses the sound devices, tests a
// fake. Fails with a text.
using PlayerFactory = std::function<core::Result<std::unique_ptr<core::review::player::Player>,
                                                 std::string>(const std::vector<std::string>& paths)>;
PlayerFactory system_player_factory();

using CancelFlag = std::shared_ptr<std::atomic<bool>>;
CancelFlag fresh_flag();

// What find_release and pick_candidate give back: a release with how it was found, or the
// candidates of a search for the user to pick from.
struct Resolved {
  struct Found {
    std::string from;
    std::optional<std::string> durations_note;
    core::release::Release release;
  };
  std::variant<Found, core::identify::Listed> kind;
};

inline constexpr const char* kVersion = "0.4.0 (3f90d1e)";

// The answer of app_info.
struct Info {
  std::string version;
  std::string config_file;
  std::string cache_dir;
  std::string notice;
  nlohmann::ordered_json to_json() const;
};

class App {
 public:
  // Finds the folders (environment, then the per-user ones) and loads config.toml; fails with
  // the configuration error's text.
  static core::Result<App, std::string> open();
  static core::Result<App, std::string> with_paths(core::config::AppPaths paths);

  App(App&&) noexcept;
  App& operator=(App&&) noexcept;
  ~App();

  Info info() const;
  // The catalogue clients, built from the settings on first use; a worker keeps its copy even
  // when the settings are saved meanwhile.
  std::shared_ptr<const core::run::Clients> clients();
  // The cancel flag of a long command that is about to start; replaces the previous one.
  CancelFlag install_cancel();

  // Steps, each called with the lock held; a refusal is the text the page shows.
  // `info` is the page's record of `paths` (dto::files_info), read from the disk beforehand and
  // without the lock: a file that makes reading wait must not hold up every other command.
  core::Result<nlohmann::ordered_json, std::string> set_files(std::vector<std::string> paths,
                                                              nlohmann::ordered_json info);
  nlohmann::ordered_json set_found(Resolved resolved);
  core::Result<nlohmann::ordered_json, std::string> analyze(bool fresh);
  void close_review();
  core::Result<nlohmann::ordered_json, std::string> save_settings(const nlohmann::json& settings);
  core::Result<nlohmann::ordered_json, std::string> record_stop();
  core::Result<void, std::string> record_discard();

  core::config::Config config;
  core::config::AppPaths paths;
  std::vector<std::string> files;
  // Never changed once read, so a long command shares them with its worker: two at once both
  // see them, and none has to put them back.
  std::shared_ptr<const core::analyze::Recordings> recordings;
  std::optional<core::release::Release> release;
  std::optional<core::identify::Listed> candidates;
  std::optional<core::analyze::AlbumAnalysis> analysis;
  std::unique_ptr<core::review::session::Session> review;
  std::unique_ptr<record::Recording> recording;
  std::vector<std::string> pending_notes;
  // Counts the accepted set_files: a long command started for one choice of files stores
  // nothing once another choice was made.
  std::uint64_t files_generation = 0;
  std::uint64_t open_generation = 0;
  CancelFlag cancel;
  std::shared_ptr<const core::run::Clients> clients_;
  std::shared_ptr<const record::RecorderOpener> recorder_opener;
  // Not part of the user's state: the seams that let every command run without devices.
  PlayerFactory player_factory;
  // Clock of the review session and the live status (tests inject a fake one).
  core::base::Clock* clock = nullptr;

 private:
  App(core::config::Config config, core::config::AppPaths paths);
};

// App behind its one mutex, shared by the commands, the autosave thread and the window. A lock
// left behind by a thread that ended abnormally cannot happen here: no exception leaves a step
// while the lock is held, so every locker simply takes it.
class SharedApp {
 public:
  explicit SharedApp(App app) : app_(std::move(app)) {}

  // Opens App for start-up (folders from the environment or the per-user ones).
  static core::Result<std::shared_ptr<SharedApp>, std::string> open();

  class Guard {
   public:
    explicit Guard(SharedApp& shared) : lock_(shared.mutex_), app_(shared.app_) {}
    App& operator*() { return app_; }
    App* operator->() { return &app_; }

   private:
    std::unique_lock<std::mutex> lock_;
    App& app_;
  };
  Guard lock() { return Guard(*this); }

  // One pass of the autosave thread: the open review saves itself once its edits have rested.
  void autosave(std::chrono::steady_clock::time_point now);
  // At the end of the process: saves the review's pending edits now and finishes any take
  // (its WAV header is written and the device closed).
  void shutdown();

 private:
  std::mutex mutex_;
  App app_;
};

}  // namespace app
