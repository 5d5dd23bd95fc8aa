// A player for tests: logs every call and answers what the test tells it to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/review/player.h"

namespace testing_support {

class FakePlayer final : public core::review::Player {
 public:
  struct Play {
    std::size_t recording = 0;
    std::uint64_t from = 0;
    std::uint64_t to = 0;
    bool operator==(const Play&) const = default;
  };
  // Shared with the test, which keeps it after the session has taken the player.
  struct State {
    std::mutex mu;
    std::vector<std::string> log;  // "play(0, 0, 176400)", "stop()", "position()"
    std::vector<Play> plays;
    std::optional<std::string> fail;  // `play` answers this text while set
    std::optional<core::review::player::Position> position;
  };

  // A player and the state the test reads through.
  static std::pair<std::unique_ptr<FakePlayer>, std::shared_ptr<State>> make();
  explicit FakePlayer(std::shared_ptr<State> state);

  core::Result<void, std::string> play(std::size_t recording, std::uint64_t from,
                                       std::uint64_t to) override;
  void stop() override;
  std::optional<core::review::player::Position> position() override;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace testing_support
