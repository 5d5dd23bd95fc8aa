/*
 * Hands the session a function object that captures a copy of the shared state pointer, so the
 * state stays alive as long as either one holds it. `calls` counts every attempt, while `saves`
 * holds the sides of successful ones only.
 */
#include "testing/fake_saver.h"

namespace testing_support {

FakeSaver::FakeSaver() : state_(std::make_shared<State>()) {}

core::review::session::Saver FakeSaver::saver() const {
  return [state = state_](const core::review::Review& review) -> core::Result<void, std::string> {
    std::lock_guard lock(state->mu);
    // The call is counted before the failure check, so failed attempts raise `calls` but not
    // `saves`.
    ++state->calls;
    if (state->fail) return core::fail(*state->fail);
    state->saves.push_back(review.sides);
    return {};
  };
}

int FakeSaver::calls() const {
  std::lock_guard lock(state_->mu);
  return state_->calls;
}

std::size_t FakeSaver::saves() const {
  std::lock_guard lock(state_->mu);
  return state_->saves.size();
}

void FakeSaver::fail_with(std::optional<std::string> text) {
  std::lock_guard lock(state_->mu);
  state_->fail = std::move(text);
}

}  // namespace testing_support
