// One window per user. The first start holds a lock in the user's runtime folder and listens on a
// socket beside it; a later start hands the files of its command line to the running program,
// which brings its window to the front and opens them, and ends.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

typedef struct _GSocketService GSocketService;

namespace app::shell {

// "<runtime folder>/platterhand": XDG_RUNTIME_DIR, or GLib's fallback when it is unset.
std::string instance_dir();

class Instance {
 public:
  // Paths (raw bytes, absolute) that a later start asked to open; empty when it gave none.
  using Open = std::function<void(std::vector<std::string> paths)>;

  // What claiming `dir` found.
  struct Claim {
    std::unique_ptr<Instance> first;  // set: this process is the one; it keeps the lock
    bool running = false;             // another process holds the lock
    std::string error;                // neither: no lock or no socket could be made here
  };
  // Creates `dir` (owner only) when missing, takes its lock and listens on its socket. A socket
  // left by a program that ended abnormally is replaced.
  static Claim claim(const std::string& dir);

  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  // Starts answering later starts on the thread default main context (the UI thread's loop);
  // `open` runs there once per later start, after which that start is told its files were taken.
  // Only connections of the same user are served.
  void serve(Open open);
  // Stops answering later starts (they find nothing listening, and wait for the lock), but keeps
  // the lock until this object goes.
  void stop_serving();

  // The largest request taken; a longer one is dropped unanswered.
  static constexpr std::size_t kMaxRequest = 4 << 20;

 private:
  Instance(std::string dir, int lock_fd, int listen_fd);
  std::string dir_;
  int lock_fd_;
  int listen_fd_;  // -1 once closed
  GSocketService* service_ = nullptr;
  std::shared_ptr<Open> open_;
};

// How handing files over went.
struct HandOver {
  enum class Kind {
    Taken,        // the running program took them
    Unreachable,  // nothing answers on the socket (the program may be starting or ending)
    Unanswered,   // they were sent but not taken in time, or the answer was not understood
  } kind = Kind::Taken;
  std::string error;  // what went wrong, unless taken
};

// Hands `paths` to the program listening in `dir`: connects (trying again while nothing answers,
// up to `reach`), sends them and waits up to `answer` for the program to take them.
HandOver hand_over(const std::string& dir, const std::vector<std::string>& paths,
                   std::chrono::milliseconds reach, std::chrono::milliseconds answer);

}  // namespace app::shell
