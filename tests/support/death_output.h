#pragma once

#include <unistd.h>

#include <cstdio>
#include <iostream>

namespace quellam::testing {

// Death tests match what the dying process wrote to standard error; messages
// that the program prints on standard output are sent there too. Call first
// inside the death-test statement.
inline void send_stdout_to_stderr() {
  std::cout.flush();
  std::fflush(stdout);
  dup2(STDERR_FILENO, STDOUT_FILENO);
}

}  // namespace quellam::testing
