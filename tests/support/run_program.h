#pragma once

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
// its exit code and both output streams.
ProgramResult run_program(const std::string& program, const std::vector<std::string>& args,
                          const std::string& folder,
                          const std::vector<std::string>& environment = {});

}  // namespace quellam::testing
