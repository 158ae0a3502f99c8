#pragma once

#include <string>
#include <vector>

namespace quellam::testing {

struct ProgramResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs `program` with `args` in `folder`, standard input from /dev/null, and
// collects its exit code and both output streams.
ProgramResult run_program(const std::string& program, const std::vector<std::string>& args,
                          const std::string& folder);

}  // namespace quellam::testing
