// How platterhand-ipc reads its input: lines of a descriptor, each taken as one request or
// refused with the answer to print. The command fuzz target feeds its input through the same
// two pieces, so what it runs is what the tool runs.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

namespace app::tools {

// Lines of a descriptor, read with ::read so that waiting for one can also wait on another
// descriptor (the tool's ending signals).
class LineReader {
 public:
  // Far more than any command needs (a set_files of thousands of long paths is a few MiB), yet a
  // bound: input with no line end (a device of zeros, a binary piped by mistake) is refused, not
  // held in memory.
  static constexpr std::size_t kMaxLineBytes = std::size_t{16} << 20;

  explicit LineReader(int fd, std::size_t max_line_bytes = kMaxLineBytes)
      : fd_(fd), max_line_bytes_(max_line_bytes) {}

  struct Next {
    std::optional<std::string> line;  // without its line end
    bool woken = false;               // `wake_fd` became readable first
    bool too_long = false;            // a line passed the cap: refuse it; no `line`
  };
  // The next line; the last one may lack its line end. Nothing at the end of input (or when the
  // descriptor fails). When `wake_fd` is not -1 and becomes readable while a line is waited
  // for, answers `woken` at once; the caller reads `wake_fd` and asks again. A line longer than
  // the cap is answered `too_long` as soon as it passes the cap; the rest of it up to its line
  // end is read and dropped, and the line after it comes next.
  Next next(int wake_fd = -1);

 private:
  int fd_;
  std::size_t max_line_bytes_;
  std::string buffer_;
  std::size_t scanned_ = 0;
  bool ended_ = false;
  bool skipping_ = false;  // inside a line already refused as too long
};

// How write_all ended.
enum class Written {
  All,     // every byte went out
  Woken,   // `wake_fd` became readable while `fd` took nothing more; the rest is dropped
  Gone,    // the reader has gone (EPIPE)
  Failed,  // the descriptor failed otherwise (a full disk, an I/O error); errno says why
};
// Writes `bytes` to `fd` without ever blocking where `wake_fd` (when not -1) could not be seen.
// It waits for room with poll; a write that then sleeps all the same (a terminal that takes
// less than poll promised, a pipe another writer filled first) is interrupted by a timer of the
// calling thread's own within a tick, and the other descriptor is looked at again. A reader
// that stops reading therefore holds the writer only until `wake_fd` (the tool's ending
// signals) has something to say. The flags of `fd`, which other processes may share, are left
// as they are. `wake_fd` is not read here.
Written write_all(int fd, std::string_view bytes, int wake_fd = -1);

// Which of the standard descriptors 0, 1 and 2 were closed at the start: each is now open on
// /dev/null, so that no descriptor the program opens later takes its number and is read or
// written as standard input or output.
struct ClosedAtStart {
  bool input = false;
  bool output = false;
  bool error = false;
};
ClosedAtStart occupy_standard_descriptors();

struct LineRefusal {
  std::string cmd;    // the line's "cmd" when it can be read, else ""
  std::string error;  // the text of the answer
};

// For a line that is not valid UTF-8: with "cmd" set_files, the refusal of the first string
// whose bytes are not UTF-8 as a file name (app::name_refusal); otherwise "each line must be
// UTF-8 text". JSON cannot carry such bytes, but a script that pastes a file name from an old
// archive sends them all the same; the answer names the file the way the window's open dialog
// refuses it.
LineRefusal refuse_raw_line(std::string_view line);

// One line as a request to run.
struct LineRequest {
  std::string cmd;
  nlohmann::json args;  // an object when the line had no "args"
};
// Nothing for a blank line (spaces, tabs, a carriage return). Otherwise the request, or the
// refusal to print: a line that is not UTF-8 (refuse_raw_line), not a JSON object with a string
// "cmd", or that repeats a key (the command's argument error for a key inside "args").
std::optional<std::variant<LineRequest, LineRefusal>> read_request(std::string_view line);

}  // namespace app::tools
