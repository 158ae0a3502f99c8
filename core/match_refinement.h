#pragma once

#include "core/array_utils.h"

namespace quellam {

// The ratio test on stored distance measures: second^2 > best^2 * threshold,
// strictly and in float (a NaN fails). The CPU method stores squared
// distances, so there it compares fourth powers.
bool passes_ratio_test(float best, float second, float threshold);

// The 2 x 2 map R(p3) * diag(p2, 1) * R(p1) of every column p of keypoint
// parameters (scale * t, -orientation, t, rotation), column-major in out.
void build_keypoint_affines(const Matrix4Xf& parameters, Matrix4Xf& out);

}  // namespace quellam
