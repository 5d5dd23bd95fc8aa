// platterhand-ipc: the command layer without a window, for scripts. Reads one command a line on
// standard input ({"cmd": "...", "args": {...}}), runs it through the dispatcher, waits for its
// answer, and prints one JSON line per progress message and per answer.
//
// It keeps the user's work as the window does: an open review saves itself once its edits have
// rested, and SIGINT, SIGTERM or SIGHUP end the program the way closing the window does (the
// running command is cancelled and waited for, the review's last edits are saved, a take in
// progress is finished) with the exit status 128 + the signal's number. When whatever reads the
// answers has gone (a closed pipe), the tool ends the same way, as at the end of its input, with
// the status 0: an answer that cannot be written ends the program, never the work. Any other
// answer that cannot be written (a full disk, an I/O error) ends it the same way, but is said on
// standard error and ends it with the status 1; with standard output closed at the start, the
// tool says so and runs nothing. Output never blocks where an ending signal cannot be seen: a
// reader that stays connected but stops reading (a pipe, a terminal) holds the tool only until
// a signal comes, which then ends it as above. A line longer than 16 MiB is refused with an
// answer, unread, and the tool goes on at its line end. A fatal signal leaves the window's
// report (the signal and a backtrace) on standard error.
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "app/commands.h"
#include "app/crash.h"
#include "app/queue_runtime.h"
#include "app/shell/autosave.h"
#include "app/state.h"
#include "app/tools/ipc_line.h"
#include "app/tools/sha256.h"
#include "core/base/clock.h"

namespace {

using nlohmann::ordered_json;

// As long as the window gives a long command to stop once it closes.
constexpr std::chrono::seconds kWorkerGrace{10};

// Set once a line could not be written: the reader of the answers has gone (EPIPE with SIGPIPE
// ignored), standard output fails otherwise, or an ending signal came while the reader took
// nothing. Nothing more is printed after that.
std::atomic<bool> output_failed{false};
// Why standard output failed, when it was neither a reader that has gone nor a signal: the
// program then says so and ends with kWriteFailed. Empty while it has not failed.
std::string write_failure;
constexpr int kWriteFailed = 1;
// The ending signals' descriptor, watched while a line waits for room; -1 before they exist.
std::atomic<int> ending_fd{-1};

// Only the main thread prints: progress lines come through the runtime's queue.
void print(const ordered_json& line) {
  if (output_failed.load()) return;
  std::string text = line.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
  text += '\n';
  switch (app::tools::write_all(STDOUT_FILENO, text, ending_fd.load())) {
    case app::tools::Written::All:
      return;
    case app::tools::Written::Failed:
      write_failure = std::strerror(errno);
      break;
    case app::tools::Written::Woken:
    case app::tools::Written::Gone:
      break;
  }
  output_failed.store(true);
}

void answer_error(const std::string& cmd, const std::string& error) {
  ordered_json out = ordered_json::object();
  out["cmd"] = cmd;
  out["ok"] = false;
  out["error"] = error;
  print(out);
}

// The ending signals, blocked in every thread and read from a descriptor instead, so they are
// noticed between commands and while one runs, never inside a step.
class EndingSignals {
 public:
  EndingSignals() {
    sigemptyset(&set_);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set_, s);
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
    fd_ = signalfd(-1, &set_, SFD_CLOEXEC | SFD_NONBLOCK);
  }
  ~EndingSignals() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }
  // The signal that arrived, if any; does not wait.
  std::optional<int> take() {
    signalfd_siginfo info{};
    if (fd_ >= 0 && ::read(fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      return static_cast<int>(info.ssi_signo);
    }
    return std::nullopt;
  }

 private:
  sigset_t set_{};
  int fd_ = -1;
};

void print_reply(const std::string& cmd, app::Reply& reply) {
  ordered_json out = ordered_json::object();
  out["cmd"] = cmd;
  switch (reply.kind) {
    case app::Reply::Kind::Json:
      out["ok"] = true;
      out["value"] = std::move(reply.value);
      break;
    case app::Reply::Kind::Bytes:
      out["ok"] = true;
      out["bytes"] = reply.bytes.size();
      out["sha256"] = app::tools::sha256_hex(reply.bytes);
      break;
    case app::Reply::Kind::Error:
      out["ok"] = false;
      out["error"] = reply.error;
      break;
  }
  print(out);
}

void cancel_running(app::SharedApp& shared) {
  auto app = shared.lock();
  if (app->cancel) app->cancel->store(true);
}

}  // namespace

int main() {
  // Before anything is opened: a descriptor opened in the place of a closed standard one would
  // be read as the commands or written to as the answers (the ending signals' descriptor, for
  // one, would be waited on for room for ever).
  const auto closed = app::tools::occupy_standard_descriptors();
  if (closed.output) {
    // Nothing can be answered, so nothing is run: a script must not take the silence for work
    // done.
    std::fprintf(stderr, "Platterhand can't write its answers: standard output is closed\n");
    return kWriteFailed;
  }
  app::report_fatal_signals();
  // A reader that has gone makes a write fail with EPIPE instead of ending the process, so the
  // work of the moment is still saved.
  ::signal(SIGPIPE, SIG_IGN);
  // Opening the state starts no thread and has nothing to save, so the ending signals keep
  // their default action until it is done: a start held by a slow or odd file is ended by
  // Ctrl+C or SIGTERM.
  auto opened = app::SharedApp::open();
  if (!opened) {
    std::fprintf(stderr, "Platterhand can't start: %s\n", opened.error().c_str());
    return 1;
  }
  std::shared_ptr<app::SharedApp> shared = std::move(*opened);
  // Before any thread exists, so that every thread inherits the blocked set.
  EndingSignals signals;
  ending_fd.store(signals.fd());
  std::string thread_error;
  auto autosave = app::shell::Autosave::start(
      [shared](std::chrono::steady_clock::time_point now) { shared->autosave(now); },
      core::base::system_clock(), &thread_error);
  if (!autosave) {
    std::fprintf(stderr, "failed to spawn thread: %s\n", thread_error.c_str());
    return 101;
  }

  app::QueueRuntime runtime;
  app::Dispatcher dispatcher(shared, runtime);
  app::MakeChannel channels = [](std::uint64_t id) -> app::ChannelSink {
    return [id](const ordered_json& message) {
      ordered_json out = ordered_json::object();
      out["channel"] = id;
      out["message"] = message;
      print(out);
    };
  };

  app::tools::LineReader input(STDIN_FILENO);
  std::optional<int> ended_by;
  bool abandoned = false;  // a worker still ran when the program had to end
  for (;;) {
    if (output_failed.load()) break;
    auto next = input.next(signals.fd());
    if (next.woken) {
      if ((ended_by = signals.take())) break;
      continue;
    }
    if (next.too_long) {
      answer_error("", "each line must be at most " +
                           std::to_string(app::tools::LineReader::kMaxLineBytes >> 20) + " MiB");
      continue;
    }
    if (!next.line) break;
    auto read = app::tools::read_request(*next.line);
    if (!read) continue;
    if (auto* refusal = std::get_if<app::tools::LineRefusal>(&*read)) {
      answer_error(refusal->cmd, refusal->error);
      continue;
    }
    auto& [cmd, args] = std::get<app::tools::LineRequest>(*read);
    bool done = false;
    app::Reply reply;
    dispatcher.dispatch(cmd, args, channels, [&](app::Reply r) {
      reply = std::move(r);
      done = true;
    });
    std::optional<std::chrono::steady_clock::time_point> give_up;
    while (!done) {
      runtime.run_next(std::chrono::milliseconds(100));
      if (!give_up) {
        if (!ended_by) ended_by = signals.take();
        // A progress line that could not be written ends the program as a signal does.
        if (ended_by || output_failed.load()) {
          cancel_running(*shared);
          give_up = std::chrono::steady_clock::now() + kWorkerGrace;
        }
      } else if (std::chrono::steady_clock::now() >= *give_up) {
        abandoned = true;
        break;
      }
    }
    runtime.run_pending();
    if (done) print_reply(cmd, reply);
    if (ended_by || output_failed.load()) break;
  }

  // As the window ends: what runs is asked to stop and given its time, then the autosave thread
  // stops, the review's last edits are saved and a take in progress is finished.
  cancel_running(*shared);
  if (!abandoned) abandoned = !runtime.wait_idle(kWorkerGrace);
  autosave.reset();
  shared->shutdown();
  // A signal that came while output failed, or while the program ended, still says how it
  // ended: a SIGTERM is never answered 0.
  if (!ended_by) ended_by = signals.take();
  if (!write_failure.empty()) {
    std::fprintf(stderr, "Platterhand can't write its answers: %s\n", write_failure.c_str());
  }
  const int status = ended_by ? 128 + *ended_by : !write_failure.empty() ? kWriteFailed : 0;
  // A worker that would not stop is left to the end of the process rather than waited for.
  if (abandoned) std::_Exit(status);
  return status;
}
