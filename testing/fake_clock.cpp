/*
 * Keeps a steady time and a system time under one mutex. They move only through `sleep_for` and
 * `advance`, which shift both, or through `set_system_now`, which moves the system time alone. The
 * steady time starts 1000 hours past its epoch; the system time starts at the real current time.
 */
#include "testing/fake_clock.h"

namespace testing_support {

FakeClock::FakeClock()
    : steady_(std::chrono::steady_clock::time_point{} + std::chrono::hours(1000)),
      system_(std::chrono::system_clock::now()) {}

std::chrono::steady_clock::time_point FakeClock::now() {
  std::lock_guard lock(mu_);
  return steady_;
}

std::chrono::system_clock::time_point FakeClock::system_now() {
  std::lock_guard lock(mu_);
  return system_;
}

void FakeClock::sleep_for(std::chrono::nanoseconds d) {
  std::lock_guard lock(mu_);
  sleeps_.push_back(d);
  // Every sleep is recorded, zero and negative ones included, but only a positive duration moves
  // the clocks.
  if (d.count() > 0) {
    steady_ += d;
    system_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  }
}

// Unlike `sleep_for`, this records nothing and applies any `d`, so a negative value moves both
// clocks back.
void FakeClock::advance(std::chrono::nanoseconds d) {
  std::lock_guard lock(mu_);
  steady_ += d;
  system_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
}

void FakeClock::set_system_now(std::chrono::system_clock::time_point t) {
  std::lock_guard lock(mu_);
  // The steady time is left alone, so durations measured on it are unaffected.
  system_ = t;
}

std::vector<std::chrono::nanoseconds> FakeClock::sleeps() const {
  std::lock_guard lock(mu_);
  return sleeps_;
}

}  // namespace testing_support
