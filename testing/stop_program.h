// Holds up this whole test program as a machine that swaps holds up a program: every thread
// stops at once and goes on together.
#pragma once

namespace testing_support {

// Stops this process (SIGSTOP) for `ms` milliseconds; a child process started for it sends the
// SIGCONT. Answers false, without stopping, when the child can't be started.
bool stop_the_program_for(unsigned ms);

}  // namespace testing_support
