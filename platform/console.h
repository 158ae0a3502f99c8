#pragma once

#include <cstdio>

namespace quellam {

// The end-of-run "pause": prompt and wait for a key, but only when standard
// input is a terminal, so scripted and CI runs never block.
void pause_console();

// As pause_console, on explicit streams; interactive says whether `in` is a
// terminal. Returns true when it waited.
bool pause_console(std::FILE* in, std::FILE* out, bool interactive);

}  // namespace quellam
