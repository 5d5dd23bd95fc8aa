// The autosave thread: every 100 ms it lets the open review save itself once its edits have
// rested. Unlike a detached thread, it is stopped and joined before the final save at the end.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "core/base/clock.h"

namespace app::shell {

class Autosave {
 public:
  using Pass = std::function<void(std::chrono::steady_clock::time_point now)>;
  static constexpr std::chrono::milliseconds kPeriod{100};

  // Starts the thread; `pass` runs after each sleep of kPeriod with the clock's time. `clock`
  // must outlive the thread. Fails with the system's text when no thread can be made.
  static std::unique_ptr<Autosave> start(Pass pass, core::base::Clock& clock, std::string* error);
  // Stops the thread and waits for a pass under way to end.
  ~Autosave();
  Autosave(const Autosave&) = delete;
  Autosave& operator=(const Autosave&) = delete;

 private:
  Autosave() = default;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace app::shell
