// The playback engine behind a review's `Player`: a device player on a thread of its own, driven
// by messages. `play` waits until the stretch is read, converted and started; `stop` and
// `position` never wait.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/review/player.h"

namespace player::thread {

using core::Result;

using core::review::player::Position;

class PlayerThread final : public core::review::Player {
 public:
  using Factory = std::function<std::unique_ptr<core::review::Player>()>;

  // A device player over the recordings `files`, made on the new thread.
  explicit PlayerThread(std::vector<std::string> files);
  // The player `factory` makes, on the new thread.
  explicit PlayerThread(Factory factory);
  // Stops the thread (closing the output stream there) and waits for it.
  ~PlayerThread() override;
  PlayerThread(const PlayerThread&) = delete;
  PlayerThread& operator=(const PlayerThread&) = delete;

  // Fails with the player's text, or "the player has stopped" once the thread has ended.
  Result<void, std::string> play(std::size_t recording, std::uint64_t from,
                                 std::uint64_t to) override;
  void stop() override;
  std::optional<Position> position() override;

  // For tests: ends the thread as dropping would, keeping the handle.
  void quit();

 private:
  struct Channel;
  struct Shared {
    std::atomic<std::size_t> recording{0};
    std::atomic<std::uint64_t> frame{0};
    std::atomic<bool> playing{false};
  };
  static void run(Factory factory, std::shared_ptr<Channel> channel, std::shared_ptr<Shared> shared);

  std::shared_ptr<Channel> channel_;
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

}  // namespace player::thread
