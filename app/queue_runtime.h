// A runtime without a window: each spawned work gets a thread of its own, and what is posted to
// the UI side waits in a queue until its owner drains it. The command tests and platterhand-ipc
// use it.
#pragma once

#include <condition_variable>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

#include "app/runtime.h"

namespace app {

class QueueRuntime final : public Runtime {
 public:
  QueueRuntime() = default;
  QueueRuntime(const QueueRuntime&) = delete;
  QueueRuntime& operator=(const QueueRuntime&) = delete;
  // Joins every worker; posts made meanwhile are dropped.
  ~QueueRuntime() override;

  // Threads of work that has ended are joined here, so a long-lived runtime keeps only the
  // threads of work still running.
  void spawn(std::function<void()> work) override;
  void post_to_ui(std::function<void()> fn) override;

  // Runs what is queued now, in order; answers how many ran.
  std::size_t run_pending();
  // Waits until something is queued (or the timeout passes), then runs it all. False on timeout.
  bool run_next(std::chrono::milliseconds timeout);
  // Waits until every spawned work has returned (or the timeout passes); true when none runs.
  bool wait_idle(std::chrono::milliseconds timeout);
  // Threads not yet joined: those of running work and of work that ended since the last spawn.
  std::size_t threads();

 private:
  struct Worker {
    std::thread thread;
    bool ended = false;  // under mutex_
  };
  void join_ended();

  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable ended_;
  std::deque<std::function<void()>> queue_;
  std::list<Worker> workers_;
  std::size_t running_ = 0;
};

}  // namespace app
