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

// The folder of the lock and the socket: one per user, whatever the environment of a start (a
// launcher or an `env -i` shell beside a desktop session may lack XDG_RUNTIME_DIR).
std::string instance_dir();
// instance_dir() for a given runtime folder variable (null or empty: unset), user, root of the
// system's per-user runtime folders and temporary folder: "<runtime_dir>/platterhand" when set;
// else "<run_user>/<uid>/platterhand" when that folder is the user's own and private (where the
// session's XDG_RUNTIME_DIR points); else "<tmp>/platterhand-<uid>".
std::string instance_dir_of(const char* runtime_dir, unsigned uid, const std::string& run_user,
                            const std::string& tmp);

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
  // left by a program that ended abnormally is replaced. A `dir` that is not a folder of this
  // user's, closed to others, is not used (an error).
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
    Unanswered,   // they were sent but not taken within `answer`; the program may still take them
    Gone,         // the program closed the connection without an answer: it ended, or is ending
    Refused,      // the program refused the request, or answered what is not understood
  } kind = Kind::Taken;
  std::string error;  // what went wrong, unless taken
};

// Hands `paths` to the program listening in `dir`: connects (trying again while nothing answers,
// up to `reach`), sends them and waits up to `answer` for the program to take them. `waiting`,
// when given, runs about every 100 ms of either wait.
HandOver hand_over(const std::string& dir, const std::vector<std::string>& paths,
                   std::chrono::milliseconds reach, std::chrono::milliseconds answer,
                   const std::function<void()>& waiting = {});

// How a start of the program went.
struct Start {
  std::unique_ptr<Instance> first;  // set: this process shows the window and keeps the lock
  bool handed = false;              // the running program took the files
  bool refused = false;             // the running program refused them
  bool unresponsive = false;        // the program holding the lock did not answer in time
  std::string error;                // unless first or handed: why (refused, or no lock here)
};

// One window per user: claims `dir`, or hands `paths` to the program that holds its lock. While
// the lock is held, waits for its owner either to take the files (a first start still coming up
// answers late) or to let go of the lock (a program that is closing), and then takes over. So no
// file is opened by a program the start gave up on, and no start ends while the window it would
// hand to is going away. `still_waiting` runs once, `notice` after the start, while it waits.
// A holder that has done neither after `give_up` is taken for hung: the start ends unresponsive
// (the files may still be taken should it wake).
Start start_or_hand_over(const std::string& dir, const std::vector<std::string>& paths,
                         std::chrono::milliseconds notice, const std::function<void()>& still_waiting,
                         std::chrono::milliseconds give_up);

}  // namespace app::shell
