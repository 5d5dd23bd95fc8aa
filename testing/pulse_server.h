// A PulseAudio server with a null sink "fake" for one test: its own runtime folder and HOME,
// started with `pulseaudio -n` and stopped by its process id; its runtime folder goes with it. While it runs, ALSA's "default" and
// "pulse" PCMs of this process reach it, and its monitor source "fake.monitor" is the default
// source, so what is played can be recorded back.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

#include "testing/temp_dir.h"

namespace testing_support {

class PulseServer {
 public:
  // Starts the server and waits up to 30 s until it answers; `error()` says why it didn't.
  explicit PulseServer(unsigned rate = 48000);
  ~PulseServer();
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  bool running() const { return error_.empty(); }
  // Kills the server at once (SIGKILL) and waits for it: its clients lose it mid-stream.
  void kill_now();
  // Stops the server (SIGSTOP) as a hung server would stop: its clients wait on it. `resume`
  // (SIGCONT) lets it go on; stopping the server resumes it first.
  void hang();
  void resume();
  const std::string& error() const { return error_; }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  std::string error_;
  std::vector<std::pair<std::string, std::string>> saved_env_;
};

// A child process started with the current environment; `stop` ends it (SIGINT, then SIGKILL
// after 5 s) and waits for it. Destruction stops it too.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  bool started() const { return pid_ > 0; }
  // The exit status, or -1 when it was killed by a signal.
  int stop();

 private:
  pid_t pid_ = -1;
};

}  // namespace testing_support
