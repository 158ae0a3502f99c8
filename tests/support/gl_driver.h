#pragma once

#include <string>

namespace quellam::testing {

// Keeps Mesa's driver loaded for the rest of the process. Closing a GLX
// display unloads the driver, and a block it still holds is then reported by
// the leak checker with no module name, so no suppression of the library can
// name it. Call once a display is up, before the test makes a GLX context on
// it; the first call loads the driver through a context of its own and pins
// it, later calls do nothing.
void KeepGlDriverLoaded(const std::string& display_name);

}  // namespace quellam::testing
