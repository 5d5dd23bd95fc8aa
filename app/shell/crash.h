// An abnormal end leaves a line on standard error: the fatal signal's name and a backtrace.
#pragma once

namespace app::shell {

// Installs handlers for the signals that end a program abnormally (SIGSEGV, SIGBUS, SIGFPE,
// SIGILL, SIGABRT, SIGTRAP, SIGSYS). Each writes "Platterhand ended on signal SIGSEGV
// (Segmentation fault); backtrace:" and the frames with backtrace_symbols_fd, then hands the
// signal to the handler that was there before (a sanitizer's, or the default, which ends the
// process). Call it once, early in main.
void report_fatal_signals();

}  // namespace app::shell
