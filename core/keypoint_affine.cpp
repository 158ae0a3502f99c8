#include "core/keypoint_affine.h"

#include <cmath>

namespace quellam {

void build_keypoint_affines(const Matrix4Xf& parameters, Matrix4Xf& out) {
  out.resize(4, parameters.cols());
  for (Eigen::Index j = 0; j < parameters.cols(); ++j) {
    const float a = -parameters(1, j);
    const float b = -parameters(3, j);
    const float ca = std::cos(a), sa = std::sin(a);
    const float cb = std::cos(b), sb = std::sin(b);
    const float t = parameters(2, j);
    out(0, j) = t * cb * ca - sa * sb;
    out(1, j) = -sb * t * ca - sa * cb;
    out(2, j) = t * cb * sa + ca * sb;
    out(3, j) = -sb * t * sa + ca * cb;
  }
}

}  // namespace quellam
