#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace quellam::testing {

struct ProgramResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs `program` with `args` in `folder`, standard input from /dev/null and
// `environment` ("NAME=value" entries) added to the test's own, and collects
// its exit code and both output streams. `while_running`, when given, is
// called with the program's process id once it has started (to watch its
// files or signal it); the program is waited for after it returns. A program
// ended by a signal gets 128 + the signal's number.
ProgramResult run_program(const std::string& program, const std::vector<std::string>& args,
                          const std::string& folder,
                          const std::vector<std::string>& environment = {},
                          const std::function<void(pid_t)>& while_running = {});

}  // namespace quellam::testing
