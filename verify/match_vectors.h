#pragma once

// Match vectors: every match described by a short column built from its two
// keypoint positions, each brought into a normalised frame of its image.
//
// 10 rows: a'/2, b' - a', the four local affine entries as stored, b'/2.
// 6 rows:  a'/2, the x and y of (b' - a', 1) / |(b' - a', 1)|, b'/2.
// a' = T1 [a; 1] and b' = T2 [b; 1] (first two rows), a the query point and
// b the candidate point of the match.

#include <Eigen/Dense>

#include "core/array_utils.h"

namespace quellam {

// Hartley normalisation of homogeneous points (3 x n), in place: the finite
// points get their centroid at the origin and mean distance sqrt(2) from
// it. False when no finite point exists or the scale is not finite (all
// points coincide); the points and t are then unusable.
bool normalise_points(Eigen::Matrix3Xf& p, Eigen::Matrix3f& t);

// a = T1 [a; 1] and b = T2 [b; 1], first two rows.
void transform_point_sets(Eigen::Matrix2Xf& a, Eigen::Matrix2Xf& b, const Eigen::Matrix3f& t1,
                          const Eigen::Matrix3f& t2);

// Normalising forms compute T1 from a and T2 from b and return false when
// either normalisation fails; the given-transform forms reuse earlier ones.
bool build_match_vectors(const Eigen::Matrix2Xf& a, const Eigen::Matrix2Xf& b,
                         const Matrix4Xf& affines, Eigen::MatrixXf& v, Eigen::Matrix3f& t1,
                         Eigen::Matrix3f& t2);
void build_match_vectors(const Eigen::Matrix2Xf& a, const Eigen::Matrix2Xf& b,
                         const Matrix4Xf& affines, const Eigen::Matrix3f& t1,
                         const Eigen::Matrix3f& t2, Eigen::MatrixXf& v);
bool build_match_vectors(const Eigen::Matrix2Xf& a, const Eigen::Matrix2Xf& b, Eigen::MatrixXf& v,
                         Eigen::Matrix3f& t1, Eigen::Matrix3f& t2);
void build_match_vectors(const Eigen::Matrix2Xf& a, const Eigen::Matrix2Xf& b,
                         const Eigen::Matrix3f& t1, const Eigen::Matrix3f& t2, Eigen::MatrixXf& v);

}  // namespace quellam
