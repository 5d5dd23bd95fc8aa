// Runs an outside program (an independent decoder or inspector) without a shell and collects
// what it prints.
#pragma once

#include <string>
#include <vector>

namespace testing_support {

struct CommandOutput {
  bool started = false;  // false: the program could not be run; `err` says why
  int status = -1;       // exit status, or -1 when it did not exit normally
  std::string out;
  std::string err;
};

// Runs argv[0] (looked up on PATH) with the arguments and waits for it.
CommandOutput run_command(const std::vector<std::string>& argv);

}  // namespace testing_support
