/*
 * Runs spawned work on detached threads and counts them in a Workers block that each thread
 * shares, so wait_idle can tell when all have finished and late threads never touch a destroyed
 * runtime. UI work goes to whichever outbox attach set last, read under mu_.
 */
#include "app/shell/glib_runtime.h"

#include <cstdio>
#include <system_error>
#include <thread>
#include <utility>

#include "app/shell/bridge.h"

namespace app::shell {

void GlibRuntime::attach(std::shared_ptr<Outbox> outbox) {
  std::lock_guard lock(mu_);
  outbox_ = std::move(outbox);
}

void GlibRuntime::Workers::done() {
  std::lock_guard lock(mu);
  if (--running == 0) idle.notify_all();
}

void GlibRuntime::spawn(std::function<void()> work) {
  {
    std::lock_guard lock(workers_->mu);
    ++workers_->running;
  }
  auto body = [workers = workers_, work = std::move(work)]() mutable {
    try {
      work();
    } catch (...) {
      // The command layer catches its workers' failures; nothing may end the process here.
    }
    work = nullptr;  // what the work held goes before it counts as finished
    workers->done();
  };
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "Platterhand could not start a worker thread: %s\n", e.what());
    // No thread started, so the count taken above is given back here, or wait_idle would wait out
    // its whole timeout.
    workers_->done();
  }
}

void GlibRuntime::post_to_ui(std::function<void()> fn) {
  std::shared_ptr<Outbox> outbox;
  {
    std::lock_guard lock(mu_);
    outbox = outbox_;
  }
  if (outbox) outbox->post(std::move(fn));
}

bool GlibRuntime::wait_idle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(workers_->mu);
  // The predicate is checked under the lock and guards against spurious wakeups. It gives false
  // when the timeout passes with workers still running.
  return workers_->idle.wait_for(lock, timeout, [this] { return workers_->running == 0; });
}

}  // namespace app::shell
