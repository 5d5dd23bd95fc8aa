/*
 * Implements the player on a `State` shared with the test. Each call appends a text entry to the
 * log under the state's mutex, and `play` also records its arguments. The reported position
 * changes only when `play` succeeds or `stop` runs.
 */
#include "testing/fake_player.h"

#include <fmt/format.h>

namespace testing_support {

std::pair<std::unique_ptr<FakePlayer>, std::shared_ptr<FakePlayer::State>> FakePlayer::make() {
  auto state = std::make_shared<State>();
  // The session can own the player through the unique_ptr while the test holds the same state
  // through the shared_ptr.
  return {std::make_unique<FakePlayer>(state), state};
}

FakePlayer::FakePlayer(std::shared_ptr<State> state) : state_(std::move(state)) {}

core::Result<void, std::string> FakePlayer::play(std::size_t recording, std::uint64_t from,
                                                 std::uint64_t to) {
  std::lock_guard lock(state_->mu);
  state_->log.push_back(fmt::format("play({}, {}, {})", recording, from, to));
  // The call is logged and recorded before the failure check, so failed plays still show up in
  // `plays`.
  state_->plays.push_back(Play{recording, from, to});
  if (state_->fail) return core::fail(*state_->fail);
  // A successful play reports its recording at the start frame `from`; a failed play leaves the
  // earlier position in place.
  state_->position = core::review::player::Position{recording, from};
  return {};
}

void FakePlayer::stop() {
  std::lock_guard lock(state_->mu);
  state_->log.push_back("stop()");
  state_->position.reset();
}

std::optional<core::review::player::Position> FakePlayer::position() {
  std::lock_guard lock(state_->mu);
  state_->log.push_back("position()");
  return state_->position;
}

}  // namespace testing_support
