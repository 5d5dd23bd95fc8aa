// The window's Runtime: long commands on threads of their own, and the UI side on GLib's main
// loop through the bridge's outbox, so answers queue behind their progress.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

#include "app/runtime.h"

namespace app::shell {

class Outbox;

class GlibRuntime final : public Runtime {
 public:
  GlibRuntime() = default;
  GlibRuntime(const GlibRuntime&) = delete;
  GlibRuntime& operator=(const GlibRuntime&) = delete;

  // Posts go to `outbox` from now on; before and after (nullptr), they are dropped.
  void attach(std::shared_ptr<Outbox> outbox);

  void spawn(std::function<void()> work) override;
  void post_to_ui(std::function<void()> fn) override;

  // Waits until no spawned work runs, or `timeout` has passed; true when none runs.
  bool wait_idle(std::chrono::milliseconds timeout);

 private:
  // Shared with the workers, which may outlive the runtime when they do not finish in time.
  struct Workers {
    std::mutex mu;
    std::condition_variable idle;
    std::size_t running = 0;
    void done();
  };
  std::shared_ptr<Workers> workers_ = std::make_shared<Workers>();
  std::mutex mu_;
  std::shared_ptr<Outbox> outbox_;
};

}  // namespace app::shell
