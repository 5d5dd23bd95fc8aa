// What a start tells the user when the running Platterhand holds the lock but does not answer: a
// start from a desktop menu has no terminal anyone reads, so it says so in a dialog.
#pragma once

namespace app::shell {

inline constexpr const char* kNotRespondingTitle = "The running Platterhand is not responding";

// Shows the dialog and returns once it is closed. GTK must be initialised.
void not_responding_dialog();

}  // namespace app::shell
