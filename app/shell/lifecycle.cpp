/*
 * Runs the shared app's autosave on its own thread and ends a run in an order that lets every
 * worker and autosave pass finish before the last save.
 */
#include "app/shell/lifecycle.h"

#include <utility>

namespace app::shell {

std::unique_ptr<Autosave> start_autosave(std::shared_ptr<SharedApp> shared,
                                         core::base::Clock& clock, std::string* error) {
  return Autosave::start(
      [shared = std::move(shared)](std::chrono::steady_clock::time_point now) {
        shared->autosave(now);
      },
      clock, error);
}

void end_run(SharedApp& shared, GlibRuntime& runtime, std::unique_ptr<Autosave> autosave,
             std::chrono::milliseconds grace) {
  runtime.attach(nullptr);
  {
    // The brace scope releases the app's lock before waiting, so workers are not kept waiting on
    // it.
    auto app = shared.lock();
    if (app->cancel) app->cancel->store(true);
  }
  runtime.wait_idle(grace);
  // Stopping the thread before shutdown means no pass can run during or after the final save.
  autosave.reset();
  shared.shutdown();
}

}  // namespace app::shell
