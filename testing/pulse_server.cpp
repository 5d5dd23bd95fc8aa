/*
 * Runs processes for tests through posix_spawnp. Child starts one with stdout and stderr sent to
 * /dev/null and stops it on demand. PulseServer starts a pulseaudio daemon kept inside its own
 * TempDir by pointing XDG_RUNTIME_DIR, HOME, PULSE_SERVER and PULSE_RUNTIME_PATH there. Its
 * constructor saves those four variables before overwriting them, and its destructor restores them
 * after ending the daemon, so the changed environment lasts as long as the object.
 */
#include "testing/pulse_server.h"

#include "testing/command.h"

#include <csignal>
#include <filesystem>
#include <fcntl.h>
#include <cstdlib>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace testing_support {

namespace {

// Gives -1 when spawning fails; argv's strings must outlive the call, because args points into
// them.
pid_t spawn(const std::vector<std::string>& argv, bool quiet) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (quiet) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = -1;
  const int err = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return err == 0 ? pid : -1;
}

// Retries waitpid on EINTR; gives the exit code, or -1 for a death by signal or a failed wait.
int wait_for(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

Child::Child(const std::vector<std::string>& argv) : pid_(spawn(argv, true)) {}

Child::~Child() { stop(); }

// pid_ is cleared first, so a second stop, or the destructor after a stop, returns -1 without
// signalling again.
int Child::stop() {
  if (pid_ <= 0) return -1;
  const pid_t pid = pid_;
  pid_ = -1;
  kill(pid, SIGINT);
  // 500 polls of 10 ms give the child about 5 s to exit after SIGINT before SIGKILL.
  for (int i = 0; i < 500; ++i) {
    int status = 0;
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  return wait_for(pid);
}

PulseServer::PulseServer(unsigned rate) {
  for (const char* name : {"XDG_RUNTIME_DIR", "HOME", "PULSE_SERVER", "PULSE_RUNTIME_PATH"}) {
    const char* v = std::getenv(name);
    // "\x01" marks a variable that was unset, so the destructor unsets it rather than setting it
    // to an empty value.
    saved_env_.emplace_back(name, v ? std::string(v) : std::string("\x01"));
  }
  setenv("XDG_RUNTIME_DIR", dir_.path().c_str(), 1);
  setenv("HOME", dir_.path().c_str(), 1);
  setenv("PULSE_SERVER", ("unix:" + dir_.path() + "/pulse/native").c_str(), 1);
  // the server's and its clients' runtime folder, inside ours (else they make /tmp/pulse-*)
  setenv("PULSE_RUNTIME_PATH", (dir_.path() + "/pulse").c_str(), 1);
  // The script gives a null sink at the test's rate and makes it, and its monitor, the defaults.
  const std::string script = dir_.write(
      "default.pa",
      "load-module module-native-protocol-unix\n"
      "load-module module-null-sink sink_name=fake rate=" + std::to_string(rate) + " channels=2\n"
      "set-default-sink fake\n"
      "set-default-source fake.monitor\n");
  // -n skips the default script, and --daemonize=no keeps pid_ the server's own pid, so kill and
  // waitpid reach it.
  pid_ = spawn({"pulseaudio", "-n", "-F", script, "--exit-idle-time=-1", "--daemonize=no",
                "--disallow-exit", "--log-target=stderr"},
               true);
  if (pid_ <= 0) {
    error_ = "couldn't start pulseaudio (is it installed? scripts/install-deps installs it)";
    return;
  }
  // A loaded machine may take many seconds to start the server.
  for (int i = 0; i < 300; ++i) {
    // 300 polls of 100 ms make the 30 s limit; a successful `pactl info` means the server answers
    // at PULSE_SERVER.
    if (run_command({"pactl", "info"}).status == 0) return;
    int status = 0;
    // A server that already exited is reaped here, and pid_ is cleared, so no stale pid is
    // signalled later.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      error_ = "pulseaudio exited right after starting";
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // The server may still be running; the destructor stops it.
  error_ = "pulseaudio did not answer within 30 s";
}

void PulseServer::kill_now() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  wait_for(pid_);
  pid_ = -1;
}

void PulseServer::hang() {
  if (pid_ > 0) kill(pid_, SIGSTOP);
}

void PulseServer::resume() {
  if (pid_ > 0) kill(pid_, SIGCONT);
}

PulseServer::~PulseServer() {
  if (pid_ > 0) {
    // SIGCONT comes first so that a server stopped by hang() can act on SIGTERM.
    kill(pid_, SIGCONT);
    kill(pid_, SIGTERM);
    wait_for(pid_);
  }
  // A runtime folder that pulse made elsewhere all the same is linked from our HOME: remove it.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path() + "/.config/pulse", ec)) {
    if (!entry.is_symlink(ec)) continue;
    const auto target = std::filesystem::read_symlink(entry.path(), ec);
    if (!ec && target.string().rfind("/tmp/pulse-", 0) == 0) std::filesystem::remove_all(target, ec);
  }
  for (const auto& [name, value] : saved_env_) {
    if (value == "\x01") unsetenv(name.c_str());
    else setenv(name.c_str(), value.c_str(), 1);
  }
}

}  // namespace testing_support
