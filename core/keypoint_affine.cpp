/*
 * Builds 2 x 2 keypoint maps and the local affine map between two matched keypoints, and tests
 * such a map for degeneracy. build_keypoint_affines fills a column-major 2 x 2 per parameter
 * column from the angle and tilt rows, leaving out the scale row. match_local_affine feeds two
 * columns through it and passes the scale ratio separately to local_affine_from_keypoint_maps.
 * is_degenerate_local_affine then judges the result through its singular values.
 */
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

void build_keypoint_affines(const Matrix4Xf& parameters, Matrix4Xf& out) {
  out.resize(4, parameters.cols());
  for (Eigen::Index j = 0; j < parameters.cols(); ++j) {
    // Negating both angles makes the products below R(p3) * diag(t, 1) * R(p1); the scale row p0
    // is not read.
    const float a = -parameters(1, j);
    const float b = -parameters(3, j);
    const float ca = std::cos(a), sa = std::sin(a);
    const float cb = std::cos(b), sb = std::sin(b);
    const float t = parameters(2, j);
    // Entries in column-major order: out(1, j) is row 1, column 0 of the map.
    out(0, j) = t * cb * ca - sa * sb;
    out(1, j) = -sb * t * ca - sa * cb;
    out(2, j) = t * cb * sa + ca * sb;
    out(3, j) = -sb * t * sa + ca * cb;
  }
}

Eigen::Matrix2f keypoint_frame(const Eigen::Vector4f& p) {
  const float t = p(2);
  // The pool's scale row carries t.
  return (p(0) / t) * rotation(p(3)) * Eigen::Vector2f(1.0f, t).asDiagonal() * rotation(p(1));
}

Eigen::Matrix2f local_affine_from_keypoint_maps(const Eigen::Matrix2f& query_map,
                                                const Eigen::Matrix2f& candidate_map, float s) {
  const float a = query_map(0, 0), b = query_map(0, 1), c = query_map(1, 0), d = query_map(1, 1);
  Eigen::Matrix2f query_inverse;
  query_inverse << d, -b, -c, a;
  // Inverse by adjugate over determinant; a singular query map gives non-finite entries, which
  // is_degenerate_local_affine rejects.
  query_inverse /= a * d - b * c;
  // Equal keypoint parameters give equal maps and s = 1, hence the identity.
  return (candidate_map * query_inverse).transpose() / s;
}

Eigen::Matrix2f match_local_affine(const Eigen::Vector4f& query, const Eigen::Vector4f& candidate) {
  Matrix4Xf parameters(4, 2), maps;
  parameters << query, candidate;
  build_keypoint_affines(parameters, maps);
  // Each output column is reinterpreted as a column-major 2 x 2, matching how
  // build_keypoint_affines wrote it.
  return local_affine_from_keypoint_maps(Eigen::Map<const Eigen::Matrix2f>(maps.col(0).data()),
                                         Eigen::Map<const Eigen::Matrix2f>(maps.col(1).data()),
                                         candidate(0) / query(0));
}

bool is_degenerate_local_affine(const Eigen::Matrix2f& map, float largest_ratio) {
  if (!map.allFinite()) return true;
  const Eigen::Matrix2d m = map.cast<double>();
  // The negated comparison also rejects a NaN determinant, as well as zero and negative ones.
  if (!(m.determinant() > std::numeric_limits<double>::min())) return true;
  // Singular values of a 2 x 2 matrix in closed form: their squares are the
  // eigenvalues of m^T m.
  const double frobenius2 = m.squaredNorm();
  const double det = m.determinant();
  // Squared singular values sum to the squared Frobenius norm and multiply to det^2; max with 0
  // absorbs rounding below zero.
  const double root = std::sqrt(std::max(0.0, frobenius2 * frobenius2 - 4.0 * det * det));
  const double largest = std::sqrt((frobenius2 + root) / 2.0);
  const double smallest = det / largest;
  if (!(smallest > 0.0)) return true;
  // Example: diag(1, 0.25) gives norm 1.0625, root 0.9375, largest 1, smallest 0.25 and ratio 4,
  // which passes a limit of 4 at 4.04.
  return !(largest / smallest <= static_cast<double>(largest_ratio) * kRatioTolerance);
}

}  // namespace quellam
