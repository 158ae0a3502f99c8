/*
 * Resets every setting by assigning a freshly value-initialised GlobalSettings record.
 */
#include "engine/global_param.h"

namespace quellam {

void GlobalParam::RestoreDefaults() { settings = GlobalSettings{}; }

}  // namespace quellam
