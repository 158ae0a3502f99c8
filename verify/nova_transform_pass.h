#pragma once

#include <Eigen/Dense>

#include "core/candidate_pool.h"

namespace quellam {

// w = the entries s_j whose query point ps_j, warped by the fitted warp
// (centres c, vectors vs of s), lies closer than `threshold` (squared
// distance, strict) to its candidate point qs_j; in s's order.
void nova_select_inliers(const Eigen::MatrixXf& c, const Eigen::MatrixXf& vs,
                         const Eigen::Matrix2Xf& ps, const Eigen::Matrix2Xf& qs,
                         const Eigen::VectorXf& wx, const Eigen::VectorXf& wy,
                         const Eigen::Vector3f& ax, const Eigen::Vector3f& ay, float threshold,
                         InlierList& w, const InlierList& s);

}  // namespace quellam
