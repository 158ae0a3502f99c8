#include "core/keypoint_affine.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quellam {

namespace {

Eigen::Matrix2f rotation(float radians) {
  const float c = std::cos(radians), s = std::sin(radians);
  Eigen::Matrix2f r;
  r << c, -s, s, c;
  return r;
}

// Rounding of frames built in float: a map at the ratio limit may come out a
// little beyond it.
constexpr double kRatioTolerance = 1.01;

}  // namespace

Eigen::Matrix2f keypoint_frame(const Eigen::Vector4f& p) {
  const float t = p(2);
  // The pool's scale row carries t.
  return (p(0) / t) * rotation(p(3)) * Eigen::Vector2f(1.0f, t).asDiagonal() * rotation(p(1));
}

Eigen::Matrix2f match_local_affine(const Eigen::Vector4f& query, const Eigen::Vector4f& candidate) {
  return keypoint_frame(candidate) * keypoint_frame(query).inverse();
}

bool is_degenerate_local_affine(const Eigen::Matrix2f& map, float largest_ratio) {
  if (!map.allFinite()) return true;
  const Eigen::Matrix2d m = map.cast<double>();
  if (!(m.determinant() > std::numeric_limits<double>::min())) return true;
  // Singular values of a 2 x 2 matrix in closed form: their squares are the
  // eigenvalues of m^T m.
  const double frobenius2 = m.squaredNorm();
  const double det = m.determinant();
  const double root = std::sqrt(std::max(0.0, frobenius2 * frobenius2 - 4.0 * det * det));
  const double largest = std::sqrt((frobenius2 + root) / 2.0);
  const double smallest = det / largest;
  if (!(smallest > 0.0)) return true;
  return !(largest / smallest <= static_cast<double>(largest_ratio) * kRatioTolerance);
}

}  // namespace quellam
