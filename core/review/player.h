// The playback interface a review session drives: play a stretch of one recording, stop, and
// tell where playback is. The audio devices implement it; tests use a fake.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "core/base/result.h"

namespace core::review::player {

// Where playback is now: the recording (an index into the review's recording list) and a frame.
struct Position {
  std::size_t recording = 0;
  std::uint64_t frame = 0;
  bool operator==(const Position&) const = default;
};

// Owned by the session, which lives in state that several threads lock in turn, so an
// implementation must be safe to use from whichever thread holds that lock.
class Player {
 public:
  virtual ~Player() = default;

  // Plays frames [from, to) of a recording, replacing whatever was playing; returns once playback
  // has begun. Fails with the device's text.
  virtual Result<void, std::string> play(std::size_t recording, std::uint64_t from,
                                         std::uint64_t to) = 0;
  // Ends playback; `position` answers nothing afterwards.
  virtual void stop() = 0;
  // Nothing when nothing plays.
  virtual std::optional<Position> position() = 0;
  // How long until the player wants `idle` called again; nothing when it needs no call.
  virtual std::optional<std::chrono::nanoseconds> idle() { return std::nullopt; }
};

}  // namespace core::review::player

namespace core::review {
using player::Player;
}  // namespace core::review
