#pragma once

#include <string_view>

namespace quellam {

// Prints `message` to standard output exactly as given (callers add a line
// end only where the message has one), flushes it and ends the process with
// exit code -1. For input the run cannot go on without.
[[noreturn]] void end_run(std::string_view message);

}  // namespace quellam
