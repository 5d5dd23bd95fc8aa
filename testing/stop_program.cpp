/*
 * Freezes the whole process with SIGSTOP; a forked child sleeps the given time and then sends its
 * parent SIGCONT.
 */
#include "testing/stop_program.h"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <sys/wait.h>
#include <unistd.h>

namespace testing_support {

bool stop_the_program_for(unsigned ms) {
  const pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    struct timespec t = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    // The remaining time is fed back in, so a signal doesn't shorten the wait.
    while (nanosleep(&t, &t) != 0) {
    }
    kill(getppid(), SIGCONT);
    _exit(0);
  }
  raise(SIGSTOP);
  int status = 0;
  // Reaps the child so it isn't left a zombie.
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return true;
}

}  // namespace testing_support
