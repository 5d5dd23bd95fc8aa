// A runtime without a window: each spawned work gets a thread of its own, and what is posted to
// the UI side waits in a queue until its owner drains it. The command tests and platterhand-ipc
// use it.
#pragma once

#include <condition_variable>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "app/runtime.h"

namespace app {

class QueueRuntime final : public Runtime {
 public:
  QueueRuntime() = default;
  QueueRuntime(const QueueRuntime&) = delete;
  QueueRuntime& operator=(const QueueRuntime&) = delete;
  // Joins every worker; posts made meanwhile are dropped.
  ~QueueRuntime() override;

  void spawn(std::function<void()> work) override;
  void post_to_ui(std::function<void()> fn) override;

  // Runs what is queued now, in order; answers how many ran.
  std::size_t run_pending();
  // Waits until something is queued (or the timeout passes), then runs it all. False on timeout.
  bool run_next(std::chrono::milliseconds timeout);

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> workers_;
};

}  // namespace app
