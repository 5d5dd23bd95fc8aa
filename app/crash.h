// An abnormal end leaves a line on standard error: the fatal signal's name and a backtrace. The
// window and the command tool both install it (nothing here needs GTK).
#pragma once

namespace app {

// Installs handlers for the signals that end a program abnormally (SIGSEGV, SIGBUS, SIGFPE,
// SIGILL, SIGABRT, SIGTRAP, SIGSYS). Each writes "Platterhand ended on signal SIGSEGV
// (Segmentation fault); backtrace:" and the frames with backtrace_symbols_fd, then hands the
// signal to the handler that was there before (a sanitizer's report), and then ends the process
// by the signal's default action, whatever the signal's code: a trap (int3) or a seccomp SIGSYS
// would otherwise return into the program. Call it once, early in main, before any thread.
void report_fatal_signals();

}  // namespace app
