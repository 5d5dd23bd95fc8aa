/*
 * Runs the pass on its own thread every kPeriod, timed by the given clock, until the destructor
 * sets stop_ and joins.
 */
#include "app/shell/autosave.h"

#include <system_error>

namespace app::shell {

std::unique_ptr<Autosave> Autosave::start(Pass pass, core::base::Clock& clock,
                                          std::string* error) {
  std::unique_ptr<Autosave> autosave(new Autosave());
  Autosave* self = autosave.get();
  try {
    autosave->thread_ = std::thread([self, pass = std::move(pass), &clock] {
      while (!self->stop_.load(std::memory_order_relaxed)) {
        clock.sleep_for(kPeriod);
        // Checked again after the sleep so no new pass starts once destruction has begun.
        if (self->stop_.load(std::memory_order_relaxed)) break;
        try {
          pass(clock.now());
        } catch (...) {
          // A save that fails keeps its failure in the session; nothing may end this thread.
        }
      }
    });
  } catch (const std::system_error& e) {
    if (error) *error = e.what();
    return nullptr;
  }
  return autosave;
}

Autosave::~Autosave() {
  stop_.store(true, std::memory_order_relaxed);
  if (thread_.joinable()) thread_.join();
}

}  // namespace app::shell
