// A saver for tests: records the sides of every save and fails while told to.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/review/session.h"

namespace testing_support {

class FakeSaver {
 public:
  struct State {
    std::mutex mu;
    std::vector<std::vector<core::review::SideState>> saves;  // successful saves, in order
    int calls = 0;                                            // every call, failed ones too
    std::optional<std::string> fail;  // the saver answers this text while set
  };

  FakeSaver();
  // The function object for the session; it shares this saver's state.
  core::review::session::Saver saver() const;
  // The state the test reads through.
  State& state() const { return *state_; }
  int calls() const;
  std::size_t saves() const;
  void fail_with(std::optional<std::string> text);

 private:
  std::shared_ptr<State> state_;
};

}  // namespace testing_support
