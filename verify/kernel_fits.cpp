/*
 * Fits Gaussian-kernel models by regularised least squares. Each fit stacks its data rows over a
 * kernel root S scaled by sqrt(lambda), solves that system in closed form for start values, then
 * refines them in one Ceres problem whose result is returned. fit_cluster_model fits weights over
 * centres to a target on the vectors that lie near a centre. solve_kernel_warp builds one design
 * matrix that the x and y coordinates share, factors it once, and solves both coordinates in
 * parallel. fit_transform_model chooses the centres, may sample the matches, and then calls
 * solve_kernel_warp.
 */
#include "verify/kernel_fits.h"

#include <ceres/ceres.h>

#include <cmath>
#include <vector>

#include "verify/cost_functions.h"
#include "verify/gaussian_kernel.h"
#include "verify/index_lists.h"
#include "verify/kmeans_match_vectors.h"
#include "verify/side_by_side.h"

namespace quellam {
namespace {

// One problem with one residual block owned by the problem; the parameters
// are left as the solver leaves them, whatever made it stop.
void solve_problem(ceres::CostFunction* cost, Eigen::VectorXd& parameters, SolveCostLog* costs) {
  ceres::Problem problem;
  // No loss function is given. The problem owns the cost function under Ceres's default ownership,
  // so each caller passes a new object, and parameters are optimised in place.
  problem.AddResidualBlock(cost, nullptr, parameters.data());
  ceres::Solver::Options options;
  options.linear_solver_type = ceres::DENSE_NORMAL_CHOLESKY;
  options.minimizer_progress_to_stdout = false;
  ceres::Solver::Summary summary;
  ceres::Solve(options, &problem, &summary);
  if (costs) costs->push_back({summary.initial_cost, summary.final_cost});
}

// The closed-form start; a NaN in it gives the zero vector instead.
Eigen::VectorXd start_values(const Eigen::VectorXf& solution) {
  if (solution.hasNaN()) return Eigen::VectorXd::Zero(solution.size());
  return solution.cast<double>();
}

}  // namespace

Eigen::MatrixXf kernel_root(const Eigen::MatrixXf& kernel) {
  const Eigen::JacobiSVD<Eigen::MatrixXf> svd(kernel, Eigen::ComputeFullV);
  // For symmetric positive semi-definite K = V diag(sigma) V^T, S^T S = V diag(sigma) V^T = K; for
  // example, K = [4] gives S = [2].
  return svd.singularValues().cwiseSqrt().asDiagonal() * svd.matrixV().transpose();
}

bool fit_cluster_model(const Eigen::MatrixXf& x, const Eigen::MatrixXf& c,
                       const Eigen::VectorXf& target, float delta, float lambda, Eigen::VectorXf& w,
                       float& m, SolveCostLog* costs) {
  const Eigen::Index k = c.cols(), n = x.cols();
  // On refusal, w and m are left untouched.
  if (k == 0 || target.size() != n || !x.allFinite() || !c.allFinite() || !target.allFinite()) {
    return false;
  }
  const Eigen::MatrixXf kcc = gaussian_kernel_matrix(c, c, 1.0f);
  // The sum of all entries divided by K is the mean column sum of the centre kernel.
  m = kcc.sum() / static_cast<float>(k);
  // Written as !(lambda > 2) so that NaN, which fails every comparison, is also raised to 2.
  // Lambda 0, 1 and NaN all fit exactly as 2 does.
  if (!(lambda > 2.0f)) lambda = 2.0f;
  const Eigen::MatrixXf kxc = gaussian_kernel_matrix(x, c, 1.0f);
  const Eigen::MatrixXf s = kernel_root(kcc);

  // Only vectors near some centre carry information about the model.
  std::vector<Eigen::Index> supported;
  for (Eigen::Index i = 0; i < n; ++i) {
    // A vector whose largest kernel value is at most 0.5 is far from every centre, so it is
    // dropped from the data rows.
    if (kxc.row(i).maxCoeff() > 0.5f) supported.push_back(i);
  }
  Eigen::MatrixXf a;
  Eigen::VectorXf b;
  // If every vector is dropped, a has zero rows and only the regulariser rows remain. Their zero
  // right-hand side then gives w = 0.
  if (static_cast<Eigen::Index>(supported.size()) < n) {
    a = kxc(supported, Eigen::all);
    b = target(supported);
  } else {
    a = kxc;
    b = target;
  }

  Eigen::MatrixXf stacked(a.rows() + k, k);
  // Minimising ||stacked w - rhs||^2 equals ||a w - b||^2 + lambda w^T K w, because (sqrt(lambda)
  // S)^T (sqrt(lambda) S) = lambda K.
  stacked << a, std::sqrt(lambda) * s;
  Eigen::VectorXf rhs = Eigen::VectorXf::Zero(a.rows() + k);
  rhs.head(b.size()) = b;
  const Eigen::JacobiSVD<Eigen::MatrixXf> svd(stacked, Eigen::ComputeThinU | Eigen::ComputeThinV);
  Eigen::VectorXd parameters = start_values(svd.solve(rhs));

  // There is one residual per data row and one per regulariser row; for example, 30 supported
  // vectors and 8 centres give 38.
  const auto residuals = static_cast<int32_t>(b.size() + k);
  solve_problem(
      new QuadraticCostFunction(delta, lambda, b, s, a, residuals, static_cast<int32_t>(k)),
      parameters, costs);
  w = parameters.cast<float>();
  return true;
}

bool solve_kernel_warp(const Eigen::Matrix2Xf& p, const Eigen::Matrix2Xf& q, Eigen::MatrixXf& kcc,
                       const Eigen::MatrixXf& kxc, float delta, bool use_svd, Eigen::VectorXf& wx,
                       Eigen::VectorXf& wy, Eigen::Vector3f& ax, Eigen::Vector3f& ay,
                       SolveCostLog* costs) {
  // Per coordinate the parameters are K weights on u, K on v, K constants, then 3 affine terms, so
  // K = 4 gives 15.
  const Eigen::Index n = p.cols(), k = kcc.cols(), params = 3 * k + 3;
  if (n == 0 || k == 0 || q.cols() != n || kxc.rows() != n || kxc.cols() != k || !p.allFinite() ||
      !q.allFinite() || !kcc.allFinite() || !kxc.allFinite()) {
    return false;
  }
  Eigen::MatrixXf design(n, params);
  // Row i of each kernel column is scaled by that match's u, so entry (i, j) of this block is
  // k_j(x_i) u_i.
  design.leftCols(k) = (kxc.array().colwise() * p.row(0).transpose().array()).matrix();
  design.middleCols(k, k) = (kxc.array().colwise() * p.row(1).transpose().array()).matrix();
  design.middleCols(2 * k, k) = kxc;
  design.col(3 * k) = p.row(0).transpose();
  design.col(3 * k + 1) = p.row(1).transpose();
  design.col(3 * k + 2).setOnes();

  const Eigen::MatrixXf s = kernel_root(kcc);
  // kcc is emptied once S exists, so callers must not reuse it after the call.
  kcc.resize(0, 0);
  // The regulariser weight of the warp is 1: sqrt(1) S on the kernel blocks,
  // nothing on the global affine part.
  Eigen::MatrixXf regulariser = Eigen::MatrixXf::Zero(3 * k, params);
  // S sits on the diagonal of the three kernel blocks, while the last three columns stay zero, so
  // the affine part is unregularised.
  for (Eigen::Index b = 0; b < 3; ++b) regulariser.block(b * k, b * k, k, k) = s;
  Eigen::MatrixXf stacked(n + 3 * k, params);
  stacked << design, regulariser;

  // Both coordinates share the system; factor it once.
  Eigen::JacobiSVD<Eigen::MatrixXf> svd;
  Eigen::LDLT<Eigen::MatrixXf> ldlt;
  if (use_svd) {
    svd.compute(stacked, Eigen::ComputeThinU | Eigen::ComputeThinV);
  } else {
    Eigen::MatrixXf normal = Eigen::MatrixXf::Zero(params, params);
    // rankUpdate adds stacked^T stacked into the lower triangle only.
    normal.selfadjointView<Eigen::Lower>().rankUpdate(stacked.transpose());
    ldlt.compute(normal);  // reads the lower triangle
  }

  // The x and y problems share only read-only data: solved side by side.
  Eigen::VectorXd solved[2];
  SolveCostLog coordinate_costs[2];
  // Each task writes only its own slot of solved and coordinate_costs, and svd, ldlt, stacked and
  // design are only read, so no locking is needed.
  run_side_by_side(2, [&](int coordinate) {
    const Eigen::VectorXf target = q.row(coordinate).transpose();
    Eigen::VectorXf rhs = Eigen::VectorXf::Zero(n + 3 * k);
    rhs.head(n) = target;
    solved[coordinate] =
        start_values(use_svd ? Eigen::VectorXf(svd.solve(rhs))
                             : Eigen::VectorXf(ldlt.solve(stacked.transpose() * rhs)));
    solve_problem(new myfunT_2CostFunction(static_cast<int32_t>(k), delta, 1.0f, target, design, s,
                                           regulariser, static_cast<int32_t>(n + 3 * k),
                                           static_cast<int32_t>(params)),
                  solved[coordinate], costs ? &coordinate_costs[coordinate] : nullptr);
  });
  // head(3K) holds the kernel weights in the order u, v, constant; tail(3) is the affine row for
  // (u, v, 1).
  wx = solved[0].head(3 * k).cast<float>();
  ax = solved[0].tail(3).cast<float>();
  wy = solved[1].head(3 * k).cast<float>();
  ay = solved[1].tail(3).cast<float>();
  if (costs) {
    // Costs are appended only after both tasks finish, x before y, so the log order does not
    // depend on scheduling.
    for (const SolveCostLog& c : coordinate_costs) costs->insert(costs->end(), c.begin(), c.end());
  }
  return true;
}

bool fit_transform_model(Eigen::Matrix2Xf& p, Eigen::Matrix2Xf& q, Eigen::MatrixXf& v,
                         int32_t minimum_required_samples_verify, int32_t minimum_required_samples,
                         int32_t minimum_truncate_verify, int32_t num_of_centroids, float delta,
                         bool use_svd, Eigen::VectorXf& wx, Eigen::VectorXf& wy,
                         Eigen::Vector3f& ax, Eigen::Vector3f& ay, SolveCostLog* costs) {
  const Eigen::Index n = v.cols();
  if (n == 0 || p.cols() != n || q.cols() != n) return false;
  if (n <= minimum_required_samples_verify) {
    // Few vectors: each is its own centre.
    const Eigen::MatrixXf kxx = gaussian_kernel_matrix(v, v, 1.0f);
    // This is a copy, because solve_kernel_warp empties the kcc it is given while kxx must stay
    // intact as kxc.
    Eigen::MatrixXf kcc = kxx;
    return solve_kernel_warp(p, q, kcc, kxx, delta, use_svd, wx, wy, ax, ay, costs);
  }
  Eigen::MatrixXf centres;
  kmeans_match_vectors(v, num_of_centroids, minimum_required_samples, centres);
  // When no centres are found, p, q and v are returned unchanged.
  if (centres.cols() == 0) return false;
  Eigen::MatrixXf kcc = gaussian_kernel_matrix(centres, centres, 1.0f);
  if (p.cols() > minimum_truncate_verify) {
    // The same kept indices are applied to p, q and v, so their columns stay paired; for example,
    // 300 matches with a limit of 200 keep 200 random ones.
    const IndexRow kept = random_indices(static_cast<int32_t>(p.cols()), minimum_truncate_verify);
    p = Eigen::Matrix2Xf(p(Eigen::all, kept));
    q = Eigen::Matrix2Xf(q(Eigen::all, kept));
    v = Eigen::MatrixXf(v(Eigen::all, kept));
  }
  // kxc is computed after truncation so that its rows match the kept matches.
  const Eigen::MatrixXf kxc = gaussian_kernel_matrix(v, centres, 1.0f);
  const bool solved = solve_kernel_warp(p, q, kcc, kxc, delta, use_svd, wx, wy, ax, ay, costs);
  // v holds the centres on return even when the solve refuses.
  v = centres;
  return solved;
}

}  // namespace quellam
