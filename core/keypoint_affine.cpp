#include "core/keypoint_affine.h"

#include <cmath>

namespace quellam {

namespace {

Eigen::Matrix2f rotation(float radians) {
  const float c = std::cos(radians), s = std::sin(radians);
  Eigen::Matrix2f r;
  r << c, -s, s, c;
  return r;
}

}  // namespace

Eigen::Matrix2f keypoint_frame(const Eigen::Vector4f& p) {
  const float t = p(2);
  // The orientation is stored negated; the pool's scale row carries t.
  return (p(0) / t) * rotation(p(3)) * Eigen::Vector2f(1.0f, t).asDiagonal() * rotation(-p(1));
}

Eigen::Matrix2f match_local_affine(const Eigen::Vector4f& query, const Eigen::Vector4f& candidate) {
  return keypoint_frame(candidate) * keypoint_frame(query).inverse();
}

}  // namespace quellam
