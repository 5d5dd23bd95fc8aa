// The engine on the playback thread: plays one stretch of one recording at a time on the default
// output device, keeps the output stream open between requests, pauses it after 10 s without
// sound and reopens it when the device goes away or changes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/base/clock.h"
#include "core/review/player.h"
#include "player/device.h"
#include "player/device_layer.h"

namespace player::device_player {

using core::review::player::Position;

// What the playback thread and the output callback share. Frames are counted as the callback
// hands them to the device; what the device has played is that less its delay.
struct Slot {
  struct Clip {
    std::vector<float> samples;  // fill channels per frame, at the output rate
    std::size_t position = 0;    // next sample to copy
  };
  std::mutex clip_mutex;
  std::optional<Clip> clip;
  std::atomic<std::uint64_t> frames_played{0};  // of the clip, handed to the device
  std::atomic<std::uint64_t> handed{0};         // every frame handed to any stream, silence too
  std::atomic<std::uint64_t> clip_start{0};     // `handed` when the clip's first frame went out
  std::atomic<std::uint64_t> last_callback{0};  // ms since the player's epoch
};

class DevicePlayer final : public core::review::Player {
 public:
  // Prepares the output for the first file's format right away (problems show on the first play).
  explicit DevicePlayer(std::vector<std::string> files);
  DevicePlayer(std::vector<std::string> files, std::shared_ptr<Host> host,
               core::base::Clock& clock);
  ~DevicePlayer() override;

  // Reads frames [from, to) of recording `recording`, converts them and plays them from the
  // start. Fails with the audio error text, "no audio output device" or the layer's text, and
  // then leaves nothing playing.
  Result<void, std::string> play(std::size_t recording, std::uint64_t from,
                                 std::uint64_t to) override;
  void stop() override;
  // The frame the device is sounding now: frames handed to it less those still in its queue (its
  // delay), so the playhead waits while the device's queue drains before the clip and lasts until
  // the clip's last frame has been played. Nothing once it has, and nothing when the stream has
  // not called back within the last second.
  std::optional<Position> position() override;
  // Pauses the stream after 10 s without sound; answers how long until the next check. A clip
  // whose stream stalled before its last frame was heard is carried once onto a newly opened
  // stream from the frame last heard, and its playhead shows again.
  std::optional<std::chrono::nanoseconds> idle() override;

  // For tests: whether an output is open, and whether it is paused.
  bool has_output() const { return output_ != nullptr; }
  bool output_paused() const { return output_ && output_->paused; }

 private:
  struct Output {
    std::unique_ptr<Stream> stream;
    StreamConfig config;
    std::shared_ptr<std::atomic<bool>> broken;
    std::optional<std::string> device_id;
    std::uint32_t source_rate = 0;
    std::uint16_t source_channels = 0;
    std::uint16_t fill = 0;
    bool paused = false;
  };
  struct Playing {
    std::size_t recording = 0;
    std::uint64_t start = 0;
    double ratio = 1.0;
    std::uint64_t frames = 0;  // of the clip, at the output rate
    std::uint64_t heard = 0;   // clip frames played, as last answered (never goes back)
    std::uint16_t fill = 0;    // channels per clip frame
    bool reopened = false;     // carried onto a new stream once already
  };

  Result<std::pair<double, std::uint16_t>, std::string> output_for(std::uint32_t rate,
                                                                   std::uint16_t channels);
  Result<std::pair<double, std::uint16_t>, std::string> open(Device& device,
                                                             std::optional<std::string> id,
                                                             std::uint32_t rate,
                                                             std::uint16_t channels);
  bool reopen_stalled();
  std::uint64_t now_ms() const;
  bool alive() const;
  std::uint64_t clip_frames_played() const;

  std::vector<std::string> files_;
  std::shared_ptr<Host> host_;
  core::base::Clock& clock_;
  std::chrono::steady_clock::time_point epoch_;
  std::optional<Playing> playing_;
  std::shared_ptr<Slot> slot_;
  std::unique_ptr<Output> output_;
  std::optional<std::chrono::steady_clock::time_point> idle_since_;
};

}  // namespace player::device_player
