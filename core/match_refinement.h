#pragma once

#include "core/array_utils.h"
#include "core/keypoint_affine.h"

namespace quellam {

// The ratio test on stored distance measures: second^2 > best^2 * threshold,
// strictly and in float (a NaN fails). The CPU method stores squared
// distances, so there it compares fourth powers.
bool passes_ratio_test(float best, float second, float threshold);


}  // namespace quellam
