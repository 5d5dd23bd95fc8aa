// The record step: one open input device and the take recorded with it, the ready and status
// records of the record screen, the stop warnings and the free file name of a take.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/state.h"
#include "core/analysis/live.h"
#include "core/audio/envelope.h"
#include "core/base/result.h"
#include "core/config/config.h"
#include "core/release/release.h"
#include "core/split/cuts.h"
#include "player/device_layer.h"
#include "player/recorder.h"

namespace app::record {

// The answer of a stop whose take holds no frame (the file is removed).
inline constexpr const char* kNothingRecordedText =
    "the input device delivered no audio, so nothing was recorded: check that it is connected and "
    "its input is on, then record again";

// The largest WAV file the recorder writes, header included.
inline constexpr std::uint64_t kMaxWavBytes = 4293918719ULL;

// The meter, the take's counters and what stopping a take gives are the sound devices' own.
using player::recorder::RecorderMeter;
using player::recorder::RecorderProgress;
using player::recorder::Stopped;

// One open input device. Dropping it ends a running take and closes the device. The sound
// devices implement it; tests use a fake.
class Recorder {
 public:
  virtual ~Recorder() = default;
  virtual std::string device_name() const = 0;
  virtual std::optional<std::string> note() const = 0;    // the rate note
  virtual std::optional<std::string> advice() const = 0;  // the sound-server advice
  virtual bool dither() const = 0;
  virtual std::uint32_t rate() const = 0;
  virtual std::uint16_t bits() const = 0;
  virtual std::uint16_t channels() const = 0;
  virtual bool writing() const = 0;  // a take is being recorded

  virtual core::Result<void, std::string> start(const std::string& path) = 0;
  virtual core::Result<Stopped, std::string> stop() = 0;
  // Ends a running take and deletes its file: "couldn't delete {}: {}".
  virtual core::Result<void, std::string> discard() = 0;
  virtual RecorderProgress progress() = 0;
  // Resets the peaks: every reading starts a new interval.
  virtual RecorderMeter meter() = 0;
  // The take's loudness so far; nothing without a take.
  virtual std::optional<core::audio::Envelope> envelope() = 0;
};

// "4.0 s missing at 0:03: the computer fell behind": a stretch an overrun lost, by its length,
// its place in the take and its cause.
std::string gap_text(const player::recorder::Gap& gap, std::uint32_t rate);

// The failures of takes' syncs that went on after their stop, each told once (by the next status,
// the analysis of the take, or the review or write that follows it).
std::vector<std::string> sync_failures();
// The same, joined into one notice; nothing when none failed.
std::optional<std::string> sync_notice();

// "no sound from the input device for 3 s", while the device has delivered nothing for a second
// or more during a take.
std::optional<std::string> silence_text(std::uint64_t silence_ms);
// "and 3 more stretches, 73.2 s in all": the lost stretches past the kept ones, with the
// seconds every stretch lost; nothing when every stretch was kept.
std::optional<std::string> more_gaps_text(std::uint64_t stretches, std::size_t kept,
                                          std::uint64_t lost_frames, std::uint32_t rate);
// At the program's end: waits at most `most` for the takes still being forced to disk.
void wait_for_syncs(std::chrono::steady_clock::duration most);
inline constexpr std::chrono::seconds kSyncWaitAtExit{5};

// The plan options from snap-window-secs, min-confidence and cut-lead-secs (10, 0.3, 0 unset).
core::split::cuts::CutOptions plan_options(const core::config::Config& config);

// The recorder of a given sound host (the fake host in tests).
RecorderOpener host_opener(std::shared_ptr<player::Host> host);

// The capture devices as the settings list them: {id, name, direct, is_default, rates}.
nlohmann::ordered_json input_devices();
nlohmann::ordered_json input_devices(player::Host& host);

// Longest take in seconds for the recorder's format.
double max_secs(std::uint32_t rate, std::uint16_t channels, std::uint16_t bits);

// The first free "{artist} - {title}.wav", "... (2).wav", ... in `folder`. Creates nothing.
std::string file_for(const std::string& folder, const core::release::Release& release);

class Recording {
 public:
  using Clock = std::chrono::steady_clock;

  // Finds the recordings folder, checks the release can be followed, then opens the device.
  static core::Result<std::unique_ptr<Recording>, std::string> open(
      const RecorderOpener& opener, const core::config::Config& config,
      const core::release::Release& release, const core::split::cuts::CutOptions& options);

  Recording(core::release::Release release, std::unique_ptr<Recorder> recorder, std::string folder,
            core::split::cuts::CutOptions options);

  nlohmann::ordered_json ready() const;
  core::Result<void, std::string> start();
  // The take's path and its warnings.
  core::Result<std::pair<std::string, std::vector<std::string>>, std::string> stop();
  core::Result<void, std::string> discard();

  nlohmann::ordered_json status(Clock::time_point now, core::base::Clock& clock);
  std::optional<core::live::LiveView> live(Clock::time_point now, core::base::Clock& clock);
  std::vector<std::uint8_t> waveform_bytes(std::uint32_t columns, core::base::Clock& clock);

  bool writing() const { return recorder_->writing(); }
  void keep();  // record_keep
  // record_hold: while a question is open the countdown stands still, and it goes on with the
  // time it had once the question is answered.
  void set_hold(bool held, Clock::time_point now);

  const std::string& folder() const { return folder_; }

 private:
  core::release::Release release_;
  std::unique_ptr<Recorder> recorder_;
  std::string folder_;
  std::optional<std::string> take_;
  std::optional<std::pair<Clock::time_point, core::live::LiveView>> cache_;
  Clock::duration refresh_ = std::chrono::milliseconds(200);
  std::optional<Clock::time_point> countdown_start_;
  std::optional<Clock::duration> held_elapsed_;  // how far the countdown had run when held
  core::split::cuts::CutOptions options_;
  bool keep_ = false;
  bool hold_ = false;
};

// The live record of the record screen; nothing when the view's current side is past its sides.
std::optional<nlohmann::ordered_json> live_dto(core::live::LiveView view, std::uint32_t rate,
                                               std::uint64_t recorded_frames);

}  // namespace app::record
