#include "app/crash.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <execinfo.h>
#include <pthread.h>
#include <unistd.h>

namespace app {
namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS};
constexpr int kMaxFrames = 64;

// Everything the handler writes is made before any signal comes: it may only call functions
// that are safe in a signal handler.
struct Fatal {
  char line[160];
  std::size_t length;
  struct sigaction previous;
};
Fatal fatal[NSIG];

// Room to run the handler when the stack itself overflowed.
alignas(16) char alternate_stack[64 * 1024];

void write_all(const char* text, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(STDERR_FILENO, text, n);
    if (w <= 0) return;
    text += w;
    n -= static_cast<std::size_t>(w);
  }
}

void on_fatal(int signal, siginfo_t* info, void* context) {
  const Fatal& f = fatal[signal];
  write_all(f.line, f.length);
  void* frames[kMaxFrames];
  int n = ::backtrace(frames, kMaxFrames);
  ::backtrace_symbols_fd(frames, n, STDERR_FILENO);
  // The handler that was there before sees the signal as it came, with the fault's address and
  // the processor's state: a sanitizer reports from these and ends the process itself.
  const struct sigaction& before = f.previous;
  if (before.sa_flags & SA_SIGINFO) {
    if (before.sa_sigaction != nullptr && before.sa_sigaction != on_fatal) {
      before.sa_sigaction(signal, info, context);
    }
  } else if (before.sa_handler != SIG_DFL && before.sa_handler != SIG_IGN) {
    before.sa_handler(signal);
  }
  // Whatever it did, the program ends here. Returning is no way to end it: after a trap (int3)
  // or a seccomp SIGSYS the next instruction simply runs on. The signal, sent again with its
  // default action, is held while this handler runs and comes as soon as it is let through.
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  ::sigaction(signal, &fallback, nullptr);
  ::raise(signal);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::_exit(128 + signal);  // not reached: the default action of each of these signals ends
}

}  // namespace

void report_fatal_signals() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  // backtrace loads its unwinder on first use, which must not happen inside the handler
  void* warm[1];
  ::backtrace(warm, 1);

  stack_t stack{};
  stack.ss_sp = alternate_stack;
  stack.ss_size = sizeof alternate_stack;
  ::sigaltstack(&stack, nullptr);

  for (int signal : kSignals) {
    Fatal& f = fatal[signal];
    const char* name = ::sigabbrev_np(signal);
    int n = std::snprintf(f.line, sizeof f.line, "Platterhand ended on signal SIG%s (%s); backtrace:\n",
                          name ? name : "?", ::strsignal(signal));
    f.length = n < 0 ? 0 : std::min(static_cast<std::size_t>(n), sizeof f.line - 1);
    struct sigaction action {};
    action.sa_sigaction = on_fatal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, &f.previous);
  }
}

}  // namespace app
