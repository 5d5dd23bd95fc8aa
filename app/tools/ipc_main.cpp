// platterhand-ipc: the command layer without a window, for scripts. Reads one command a line on
// standard input ({"cmd": "...", "args": {...}}), runs it through the dispatcher, waits for its
// answer, and prints one JSON line per progress message and per answer.
//
// It keeps the user's work as the window does: an open review saves itself once its edits have
// rested, and SIGINT, SIGTERM or SIGHUP end the program the way closing the window does (the
// running command is cancelled and waited for, the review's last edits are saved, a take in
// progress is finished) with the exit status 128 + the signal's number. When whatever reads the
// answers has gone (a closed pipe), the tool ends the same way, as at the end of its input, with
// the status 0: an answer that cannot be written ends the program, never the work. A fatal signal
// leaves the window's report (the signal and a backtrace) on standard error.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/args.h"
#include "app/commands.h"
#include "app/crash.h"
#include "app/names.h"
#include "app/queue_runtime.h"
#include "app/shell/autosave.h"
#include "app/state.h"
#include "app/tools/ipc_line.h"
#include "app/tools/sha256.h"
#include "core/base/clock.h"
#include "core/base/text.h"

namespace {

using nlohmann::ordered_json;

// As long as the window gives a long command to stop once it closes.
constexpr std::chrono::seconds kWorkerGrace{10};

// Set once a line could not be written: the reader of the answers has gone (EPIPE with SIGPIPE
// ignored) or standard output fails otherwise. Nothing more is printed after that.
std::atomic<bool> output_failed{false};

void print(const ordered_json& line) {
  if (output_failed.load()) return;
  std::string text = line.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
  text += '\n';
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
    output_failed.store(true);
  }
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

// Lines of standard input, read with ::read so that waiting for one can also wait for a signal.
class LineReader {
 public:
  // The next line (without its line end), nothing at the end of input, or the signal that came
  // first.
  struct Next {
    std::optional<std::string> line;
    std::optional<int> signal;
  };
  Next next(EndingSignals& signals) {
    for (;;) {
      if (auto end = buffer_.find('\n', scanned_); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        scanned_ = 0;
        return {std::move(line), std::nullopt};
      }
      scanned_ = buffer_.size();
      if (ended_) {
        if (buffer_.empty()) return {};
        std::string line = std::move(buffer_);
        buffer_.clear();
        scanned_ = 0;
        return {std::move(line), std::nullopt};
      }
      pollfd fds[2] = {{0, POLLIN, 0}, {signals.fd(), POLLIN, 0}};
      if (::poll(fds, signals.fd() >= 0 ? 2 : 1, -1) < 0) {
        if (errno == EINTR) continue;
        ended_ = true;
        continue;
      }
      if (auto s = signals.take()) return {std::nullopt, s};
      if (fds[0].revents == 0) continue;
      char chunk[65536];
      ssize_t n = ::read(0, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ended_ = true;
        continue;
      }
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  std::string buffer_;
  std::size_t scanned_ = 0;
  bool ended_ = false;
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

  LineReader input;
  std::optional<int> ended_by;
  bool abandoned = false;  // a worker still ran when the program had to end
  for (;;) {
    if (output_failed.load()) break;
    auto next = input.next(signals);
    if (next.signal) {
      ended_by = next.signal;
      break;
    }
    if (!next.line) break;
    const std::string& line = *next.line;
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;

    if (!core::base::is_valid_utf8(line)) {
      // JSON text is UTF-8; a file name that is not can only arrive as raw bytes in the line.
      auto refused = app::tools::refuse_raw_line(line);
      answer_error(refused.cmd, refused.error);
      continue;
    }
    nlohmann::json request = nlohmann::json::parse(line, nullptr, false);
    if (request.is_discarded() || !request.is_object() || !request.contains("cmd") ||
        !request["cmd"].is_string()) {
      answer_error("", "each line must be a JSON object with a string \"cmd\"");
      continue;
    }
    std::string cmd = request["cmd"].get<std::string>();
    // The page's objects cannot repeat a key, but a script's text can: refuse it as the command's
    // argument error instead of running on whichever value the reader kept.
    if (auto repeated = app::args::repeated_key(line)) {
      const auto& path = *repeated;
      if (path.size() >= 2 && path[0] == "args") {
        const std::string what = "duplicate field `" + path.back() + "`";
        answer_error(cmd, app::args::Args(cmd, request["args"]).error(path[1], what));
      } else {
        answer_error(cmd, "duplicate field `" + path.back() + "` in the request");
      }
      continue;
    }
    // Moved, never copied: a copy would walk the arguments recursively, however deep they nest.
    nlohmann::json args = nlohmann::json::object();
    if (auto it = request.find("args"); it != request.end()) args = std::move(*it);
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
  std::fflush(stdout);
  const int status = ended_by ? 128 + *ended_by : 0;
  // A worker that would not stop is left to the end of the process rather than waited for.
  if (abandoned) std::_Exit(status);
  return status;
}
