// A clock for tests: time moves only when the code under test sleeps or the test advances it.
#pragma once

#include <chrono>
#include <mutex>
#include <vector>

#include "core/base/clock.h"

namespace testing_support {

class FakeClock final : public core::base::Clock {
 public:
  FakeClock();
  std::chrono::steady_clock::time_point now() override;
  std::chrono::system_clock::time_point system_now() override;
  // Advances both clocks by `d` and records the sleep.
  void sleep_for(std::chrono::nanoseconds d) override;

  void advance(std::chrono::nanoseconds d);
  void set_system_now(std::chrono::system_clock::time_point t);
  std::vector<std::chrono::nanoseconds> sleeps() const;

 private:
  mutable std::mutex mu_;
  std::chrono::steady_clock::time_point steady_;
  std::chrono::system_clock::time_point system_;
  std::vector<std::chrono::nanoseconds> sleeps_;
};

}  // namespace testing_support
