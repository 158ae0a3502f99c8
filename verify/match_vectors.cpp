/*
 * Builds match-vector columns from paired keypoint positions after a Hartley normalisation of each
 * point set. normalise_points finds one transform per set. The normalising build forms wrap each 2
 * x n set into homogeneous points, normalise it and return both transforms. The given-transform
 * forms apply earlier transforms through the same apply helper. stack_vectors then lays out each
 * match's column in the 10-row or 6-row table.
 */
#include "verify/match_vectors.h"

#include <cmath>
#include <iostream>
#include <limits>

namespace quellam {
namespace {

// First two rows of t [x; y; w].
Eigen::Vector2f apply(const Eigen::Matrix3f& t, float x, float y, float w) {
  // With w = 0 the translation column drops out, so directions at infinity are only scaled.
  return {t(0, 0) * x + t(0, 1) * y + t(0, 2) * w, t(1, 0) * x + t(1, 1) * y + t(1, 2) * w};
}

Eigen::Matrix2Xf transformed(const Eigen::Matrix2Xf& p, const Eigen::Matrix3f& t) {
  Eigen::Matrix2Xf out(2, p.cols());
  // Every column is treated as a finite point with weight 1.
  for (Eigen::Index k = 0; k < p.cols(); ++k) out.col(k) = apply(t, p(0, k), p(1, k), 1.0f);
  return out;
}

bool normalised(const Eigen::Matrix2Xf& p, Eigen::Matrix2Xf& out, Eigen::Matrix3f& t) {
  Eigen::Matrix3Xf h(3, p.cols());
  h.topRows<2>() = p;
  h.row(2).setOnes();
  // normalise_points sets t even when it fails; out is not written in that case.
  if (!normalise_points(h, t)) return false;
  out = h.topRows<2>();
  return true;
}

// Rows in the order of the 10-row or 6-row table; affines null for 6 rows.
void stack_vectors(const Eigen::Matrix2Xf& a, const Eigen::Matrix2Xf& b, const Matrix4Xf* affines,
                   Eigen::MatrixXf& v) {
  const Eigen::Index n = a.cols();
  v.resize(affines ? 10 : 6, n);
  for (Eigen::Index k = 0; k < n; ++k) {
    const Eigen::Vector2f d = b.col(k) - a.col(k);
    v.block<2, 1>(0, k) = a.col(k) / 2.0f;
    if (affines) {
      v.block<2, 1>(2, k) = d;
      v.block<4, 1>(4, k) = affines->col(k);
      v.block<2, 1>(8, k) = b.col(k) / 2.0f;
    } else {
      // Adding 1 under the root keeps the divisor at least 1, so a zero displacement gives (0, 0)
      // without a division by zero; for example, d = (3, 4) becomes (3, 4) / sqrt(26).
      v.block<2, 1>(2, k) = d / std::sqrt(d.squaredNorm() + 1.0f);
      v.block<2, 1>(4, k) = b.col(k) / 2.0f;
    }
  }
}

}  // namespace

bool normalise_points(Eigen::Matrix3Xf& p, Eigen::Matrix3f& t) {
  t.setIdentity();
  const Eigen::Index n = p.cols();
  const auto finite = [&p](Eigen::Index k) {
    // A weight whose magnitude is no larger than the smallest denormal, zero included, marks a
    // point at infinity.
    return std::abs(p(2, k)) > std::numeric_limits<float>::denorm_min();
  };
  bool all_finite = true;
  for (Eigen::Index k = 0; k < n; ++k) all_finite = all_finite && finite(k);
  // The warning is printed once per call, however many points are at infinity.
  if (!all_finite) std::cout << "Warning: Some points are at infinity" << std::endl;

  int64_t count = 0;
  float sx = 0.0f, sy = 0.0f;
  for (Eigen::Index k = 0; k < n; ++k) {
    if (!finite(k)) continue;
    // Finite points are dehomogenised first, so the centroid and the distances are measured in the
    // points' own coordinates.
    p(0, k) /= p(2, k);
    p(1, k) /= p(2, k);
    p(2, k) = 1.0f;
    sx += p(0, k);
    sy += p(1, k);
    ++count;
  }
  // Empty input, or input with only points at infinity, leaves t at identity and returns false.
  if (count == 0) return false;
  const float cx = sx / static_cast<float>(count), cy = sy / static_cast<float>(count);
  float distance_sum = 0.0f;
  for (Eigen::Index k = 0; k < n; ++k) {
    if (!finite(k)) continue;
    const float dx = p(0, k) - cx, dy = p(1, k) - cy;
    distance_sum += std::sqrt(dx * dx + dy * dy);
  }
  const float meandist = distance_sum / static_cast<float>(count);
  // Example: (0, 0) and (4, 0) have centroid (2, 0) and mean distance 2, so s = sqrt(2) / 2 ≈
  // 0.707.
  const auto s = static_cast<float>(std::sqrt(2.0) / meandist);
  // Coincident points give meandist 0 and therefore an infinite s.
  if (!std::isfinite(s)) return false;
  t << s, 0.0f, -s * cx, 0.0f, s, -s * cy, 0.0f, 0.0f, 1.0f;
  // Finite points now have w = 1 and are shifted and scaled; points at infinity keep w = 0 and are
  // only scaled. Row 2 is not rewritten.
  for (Eigen::Index k = 0; k < n; ++k) p.block<2, 1>(0, k) = apply(t, p(0, k), p(1, k), p(2, k));
  return true;
}

void transform_point_sets(Eigen::Matrix2Xf& a, Eigen::Matrix2Xf& b, const Eigen::Matrix3f& t1,
                          const Eigen::Matrix3f& t2) {
  a = transformed(a, t1);
  b = transformed(b, t2);
}

bool build_match_vectors(const Eigen::Matrix2Xf& a, const Eigen::Matrix2Xf& b,
                         const Matrix4Xf& affines, Eigen::MatrixXf& v, Eigen::Matrix3f& t1,
                         Eigen::Matrix3f& t2) {
  Eigen::Matrix2Xf na, nb;
  // Short-circuit: when a fails, b is not normalised and t2 keeps whatever it held.
  if (!normalised(a, na, t1) || !normalised(b, nb, t2)) return false;
  stack_vectors(na, nb, &affines, v);
  return true;
}

void build_match_vectors(const Eigen::Matrix2Xf& a, const Eigen::Matrix2Xf& b,
                         const Matrix4Xf& affines, const Eigen::Matrix3f& t1,
                         const Eigen::Matrix3f& t2, Eigen::MatrixXf& v) {
  stack_vectors(transformed(a, t1), transformed(b, t2), &affines, v);
}

bool build_match_vectors(const Eigen::Matrix2Xf& a, const Eigen::Matrix2Xf& b, Eigen::MatrixXf& v,
                         Eigen::Matrix3f& t1, Eigen::Matrix3f& t2) {
  Eigen::Matrix2Xf na, nb;
  if (!normalised(a, na, t1) || !normalised(b, nb, t2)) return false;
  stack_vectors(na, nb, nullptr, v);
  return true;
}

void build_match_vectors(const Eigen::Matrix2Xf& a, const Eigen::Matrix2Xf& b,
                         const Eigen::Matrix3f& t1, const Eigen::Matrix3f& t2, Eigen::MatrixXf& v) {
  stack_vectors(transformed(a, t1), transformed(b, t2), nullptr, v);
}

}  // namespace quellam
