/*
 * Prints the message unchanged, flushes standard output, then exits with code -1.
 */
#include "core/end_run.h"

#include <cstdlib>
#include <iostream>

namespace quellam {

void end_run(std::string_view message) {
  std::cout << message << std::flush;
  std::exit(-1);
}

}  // namespace quellam
