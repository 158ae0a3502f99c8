#pragma once

namespace quellam {

// Whether an X display of that name can be opened.
bool XDisplayExists(const char* name);

}  // namespace quellam
