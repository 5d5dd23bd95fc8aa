// The end of a run: once the window's loop has ended, what the user did must reach the disk.
#pragma once

#include <chrono>
#include <memory>

#include "app/shell/autosave.h"
#include "app/shell/glib_runtime.h"
#include "app/state.h"

namespace app::shell {

// Starts the autosave thread on `shared` (every pass lets the open review save itself once its
// edits have rested). Nothing when no thread can be made; `error` then holds why.
std::unique_ptr<Autosave> start_autosave(std::shared_ptr<SharedApp> shared,
                                         core::base::Clock& clock, std::string* error);

// After the loop: stops delivering to the page, asks the running long command to stop and waits
// up to `grace` for the workers, stops the autosave thread (a pass under way ends first), then
// saves the review's pending edits and finishes a take in progress.
void end_run(SharedApp& shared, GlibRuntime& runtime, std::unique_ptr<Autosave> autosave,
             std::chrono::milliseconds grace);

}  // namespace app::shell
