#include "describe/sift_param_settings.h"

namespace quellam {

SiftParamSettings sift_param_settings;

}  // namespace quellam
