/*
 * Supplies the real Clock: both time points come straight from std::chrono, and sleeps block the
 * calling thread.
 */
#include "core/base/clock.h"

#include <thread>

namespace core::base {

namespace {

class SystemClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point system_now() override {
    return std::chrono::system_clock::now();
  }
  void sleep_for(std::chrono::nanoseconds d) override { std::this_thread::sleep_for(d); }
};

}  // namespace

Clock& system_clock() {
  // A function-local static, built once on the first call; every caller shares it.
  static SystemClock clock;
  return clock;
}

}  // namespace core::base
