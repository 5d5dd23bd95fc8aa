/*
 * Runs each spawned work on a thread of its own, kept in a list of workers, and holds UI posts in
 * a queue that the owner drains. One mutex guards the queue, the worker list and the running
 * count. Ended workers are joined at the next spawn or at destruction.
 */
#include "app/queue_runtime.h"

#include <utility>

namespace app {

QueueRuntime::~QueueRuntime() {
  // The list is swapped out so the joins happen outside the lock, letting workers still finishing
  // take the mutex to mark themselves ended.
  std::list<Worker> workers;
  {
    std::lock_guard lock(mutex_);
    workers.swap(workers_);
  }
  for (auto& w : workers) w.thread.join();
}

void QueueRuntime::join_ended() {
  std::list<Worker> ended;
  {
    std::lock_guard lock(mutex_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      auto next = std::next(it);
      if (it->ended) ended.splice(ended.end(), workers_, it);
      it = next;
    }
  }
  // Each has only its return left to do.
  for (auto& w : ended) w.thread.join();
}

void QueueRuntime::spawn(std::function<void()> work) {
  join_ended();
  std::lock_guard lock(mutex_);
  workers_.emplace_back();
  // std::list keeps this address stable while other workers are added or spliced away, which the
  // thread's `self` pointer relies on.
  Worker* self = &workers_.back();
  ++running_;
  try {
    self->thread = std::thread([this, self, work = std::move(work)] {
      work();
      {
        std::lock_guard done(mutex_);
        self->ended = true;
        --running_;
      }
      ended_.notify_all();
    });
  } catch (...) {
    workers_.pop_back();
    --running_;
    throw;
  }
}

void QueueRuntime::post_to_ui(std::function<void()> fn) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(fn));
  }
  ready_.notify_all();
}

std::size_t QueueRuntime::run_pending() {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(mutex_);
    batch.swap(queue_);
  }
  // The batch runs outside the lock, so posts made by these functions land in the next batch.
  for (auto& fn : batch) fn();
  return batch.size();
}

bool QueueRuntime::run_next(std::chrono::milliseconds timeout) {
  {
    std::unique_lock lock(mutex_);
    if (!ready_.wait_for(lock, timeout, [this] { return !queue_.empty(); })) return false;
  }
  run_pending();
  return true;
}

bool QueueRuntime::wait_idle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return ended_.wait_for(lock, timeout, [this] { return running_ == 0; });
}

std::size_t QueueRuntime::threads() {
  std::lock_guard lock(mutex_);
  return workers_.size();
}

}  // namespace app
