#pragma once

// Robust Gaussian-kernel fits of the two verification passes. Each solve is
// one Ceres problem started from the closed-form least-squares solution of
// the same problem without the robust transform. Every kernel here has
// width 1.
//
// The fits refuse (return false, outputs unusable) when they would hand the
// solver no parameters (no centres, no vectors) or non-finite data.

#include <Eigen/Dense>
#include <cstdint>
#include <vector>

namespace quellam {

// The solver's cost at the start values and at the parameters it returns,
// one entry per problem, for callers that want to check a fit.
struct SolveCosts {
  double start = 0.0;
  double final = 0.0;
};
using SolveCostLog = std::vector<SolveCosts>;

// S with S^T S = K (K symmetric positive semi-definite), from the SVD
// K = U diag(sigma) V^T: S = diag(sqrt(sigma)) V^T.
Eigen::MatrixXf kernel_root(const Eigen::MatrixXf& kernel);

// Kernel coefficients w over the centres c (10 x K) such that gk(x, c) w
// approximates target on the vectors x (10 x N); m = mean column sum of
// gk(c, c). lambda is raised to at least 2.
bool fit_cluster_model(const Eigen::MatrixXf& x, const Eigen::MatrixXf& c,
                       const Eigen::VectorXf& target, float delta, float lambda, Eigen::VectorXf& w,
                       float& m, SolveCostLog* costs = nullptr);

// The smooth warp from p to q (2 x n each) over the 6-row vectors v. Above
// minimum_required_samples_verify vectors the centres are k-means centres and
// the data is cut to minimum_truncate_verify random matches (p, q and v are
// replaced by those columns); v then holds the centres on return.
bool fit_transform_model(Eigen::Matrix2Xf& p, Eigen::Matrix2Xf& q, Eigen::MatrixXf& v,
                         int32_t minimum_required_samples_verify, int32_t minimum_required_samples,
                         int32_t minimum_truncate_verify, int32_t num_of_centroids, float delta,
                         bool use_svd, Eigen::VectorXf& wx, Eigen::VectorXf& wy,
                         Eigen::Vector3f& ax, Eigen::Vector3f& ay, SolveCostLog* costs = nullptr);

// x' = sum_j k_j (wx[j] u + wx[K+j] v + wx[2K+j]) + ax . (u, v, 1), y' alike,
// k_j the kernel values of the match against the K centres (kxc row, n x K);
// kcc the K x K centre kernel (consumed).
bool solve_kernel_warp(const Eigen::Matrix2Xf& p, const Eigen::Matrix2Xf& q, Eigen::MatrixXf& kcc,
                       const Eigen::MatrixXf& kxc, float delta, bool use_svd, Eigen::VectorXf& wx,
                       Eigen::VectorXf& wy, Eigen::Vector3f& ax, Eigen::Vector3f& ay,
                       SolveCostLog* costs = nullptr);

}  // namespace quellam
