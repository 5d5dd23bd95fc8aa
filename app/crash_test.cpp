#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstddef>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "app/crash.h"

namespace app {
namespace {

// A seccomp filter that answers getppid with SIGSYS (code SYS_SECCOMP) and lets all else through.
void trap_getppid() {
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_getppid, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
    ::_exit(3);
  }
}

struct Ending {
  const char* name;
  int signal;
  const char* line;
  std::function<void()> act;
};

// In a child with the report installed: `act`, then "ran on" and exit 0 if the program survived.
// Returns the child's wait status and what it wrote on standard error.
std::pair<int, std::string> in_child(const std::function<void()>& act) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return {-1, "pipe failed"};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipe_fds[1], STDERR_FILENO);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    report_fatal_signals();
    act();
    static const char kRanOn[] = "ran on\n";
    (void)!::write(STDERR_FILENO, kRanOn, sizeof kRanOn - 1);
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string err;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(pipe_fds[0], buf, sizeof buf)) > 0) err.append(buf, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {status, err};
}

TEST(FatalSignals, TheReportAlwaysEndsTheProgramByTheSignal) {
  const Ending endings[] = {
      {"sent SIGTRAP", SIGTRAP, "Platterhand ended on signal SIGTRAP (Trace/breakpoint trap); backtrace:\n",
       [] { ::kill(::getpid(), SIGTRAP); }},
#if defined(__x86_64__) || defined(__i386__)
      // The breakpoint instruction, as a debug trap in a library raises it: the code is
      // SI_KERNEL and a return goes on after the instruction.
      {"int3", SIGTRAP, "Platterhand ended on signal SIGTRAP (Trace/breakpoint trap); backtrace:\n",
       [] { asm volatile("int3"); }},
#endif
      // A system call a seccomp filter refuses: the code is SYS_SECCOMP and a return goes on
      // as if the call had failed.
      {"seccomp", SIGSYS, "Platterhand ended on signal SIGSYS (Bad system call); backtrace:\n",
       [] {
         trap_getppid();
         ::syscall(__NR_getppid);
       }},
  };
  for (const auto& e : endings) {
    SCOPED_TRACE(e.name);
    auto [status, err] = in_child(e.act);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == e.signal)
        << "wait status " << status << ", stderr: " << err;
    EXPECT_EQ(err.find("ran on"), std::string::npos) << err;
    EXPECT_NE(err.find(e.line), std::string::npos) << err;
  }
}

}  // namespace
}  // namespace app
