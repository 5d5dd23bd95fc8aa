// What platterhand-ipc answers to a line that is not UTF-8 text. JSON cannot carry such bytes,
// but a script that pastes a file name from an old archive sends them all the same; the answer
// names the file the way the window's open dialog refuses it.
#pragma once

#include <string>
#include <string_view>

namespace app::tools {

struct LineRefusal {
  std::string cmd;    // the line's "cmd" when it can be read, else ""
  std::string error;  // the text of the answer
};

// For a line that is not valid UTF-8: with "cmd" set_files, the refusal of the first string
// whose bytes are not UTF-8 as a file name (app::name_refusal); otherwise "each line must be
// UTF-8 text".
LineRefusal refuse_raw_line(std::string_view line);

}  // namespace app::tools
