// Where the command layer runs its work and how it reaches the user-interface thread. The window
// plugs GLib's main loop in; tests use a plain thread and a queue they drain themselves.
#pragma once

#include <functional>

namespace app {

class Runtime {
 public:
  virtual ~Runtime() = default;
  // Runs `work` on a worker thread of its own (one per long command), never on the UI thread.
  virtual void spawn(std::function<void()> work) = 0;
  // Runs `fn` on the UI thread, after everything posted before it, in posting order. Safe from
  // any thread. Progress messages and answers both travel this way, so a command's progress is
  // always delivered before its answer.
  virtual void post_to_ui(std::function<void()> fn) = 0;
};

}  // namespace app
