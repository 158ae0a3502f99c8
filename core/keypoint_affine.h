#pragma once

#include "core/array_utils.h"

namespace quellam {

// The 2 x 2 map R(p3) * diag(p2, 1) * R(p1) of every column p of keypoint
// parameters (scale * t, -orientation, t, rotation), column-major in out.
void build_keypoint_affines(const Matrix4Xf& parameters, Matrix4Xf& out);

}  // namespace quellam
