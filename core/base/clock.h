// Injected time: code that sleeps or reads a clock takes a Clock, so tests run in virtual time.
#pragma once

#include <chrono>

namespace core::base {

class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic time, for pacing, retries and timers.
  virtual std::chrono::steady_clock::time_point now() = 0;
  // Wall-clock time, for file ages.
  virtual std::chrono::system_clock::time_point system_now() = 0;
  virtual void sleep_for(std::chrono::nanoseconds d) = 0;
};

// The real clocks of the machine.
Clock& system_clock();

}  // namespace core::base
