// How platterhand-ipc reads its input: lines of a descriptor, each taken as one request or
// refused with the answer to print. The command fuzz target feeds its input through the same
// two pieces, so what it runs is what the tool runs.
#pragma once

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
  explicit LineReader(int fd) : fd_(fd) {}

  struct Next {
    std::optional<std::string> line;  // without its line end
    bool woken = false;               // `wake_fd` became readable first
  };
  // The next line; the last one may lack its line end. Nothing at the end of input (or when the
  // descriptor fails). When `wake_fd` is not -1 and becomes readable while a line is waited
  // for, answers `woken` at once; the caller reads `wake_fd` and asks again.
  Next next(int wake_fd = -1);

 private:
  int fd_;
  std::string buffer_;
  std::size_t scanned_ = 0;
  bool ended_ = false;
};

// How write_all ended.
enum class Written {
  All,     // every byte went out
  Woken,   // `wake_fd` became readable while `fd` could take nothing more; the rest is dropped
  Failed,  // the descriptor failed (a reader that has gone: EPIPE)
};
// Writes `bytes` to `fd` without ever blocking where `wake_fd` (when not -1) could not be seen:
// it waits for room with poll and writes at most PIPE_BUF bytes at a time, which a pipe with
// room takes whole. A reader that stops reading therefore holds the writer only until `wake_fd`
// (the tool's ending signals) has something to say. `wake_fd` is not read here.
Written write_all(int fd, std::string_view bytes, int wake_fd = -1);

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
