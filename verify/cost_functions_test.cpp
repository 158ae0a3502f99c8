/*
 * Checks the two cost functions through their Evaluate entry point: analytic Jacobians against
 * central differences, the robust transform at and around delta, the unregularised affine tail,
 * and both ways of asking for residuals only. evaluate requests the Jacobian into a row-major
 * matrix laid out as Ceres expects for one block; residuals_only passes no Jacobian. data_block
 * builds inputs whose residuals at x0 are fixed multiples of delta, keeping finite differences
 * away from the kink.
 */
#include "verify/cost_functions.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

namespace quellam {
namespace {

using RowMajor = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

struct Evaluation {
  Eigen::VectorXd residuals;
  RowMajor jacobian;
};

// Only one parameter block is passed, matching the single block both cost functions register.
Evaluation evaluate(const ceres::CostFunction& cost, const Eigen::VectorXd& x) {
  Evaluation e;
  e.residuals.resize(cost.num_residuals());
  e.jacobian.resize(cost.num_residuals(), x.size());
  const double* parameters[] = {x.data()};
  double* jacobians[] = {e.jacobian.data()};
  EXPECT_TRUE(cost.Evaluate(parameters, e.residuals.data(), jacobians));
  return e;
}

Eigen::VectorXd residuals_only(const ceres::CostFunction& cost, const Eigen::VectorXd& x) {
  Eigen::VectorXd r(cost.num_residuals());
  const double* parameters[] = {x.data()};
  EXPECT_TRUE(cost.Evaluate(parameters, r.data(), nullptr));
  return r;
}

// Central differences; the evaluation is single precision, so the step is
// large and the residuals of the test data stay clear of the robust kink.
void expect_jacobian_matches_differences(const ceres::CostFunction& cost,
                                         const Eigen::VectorXd& x) {
  const Evaluation e = evaluate(cost, x);
  // With h = 1e-2 and design entries in [-1, 1], a step moves each residual by at most about 0.01
  // per column, far less than the gap between the data_block offsets and delta.
  const double h = 1e-2;
  for (Eigen::Index c = 0; c < x.size(); ++c) {
    Eigen::VectorXd up = x, down = x;
    up[c] += h;
    down[c] -= h;
    const Eigen::VectorXd numeric =
        (residuals_only(cost, up) - residuals_only(cost, down)) / (2 * h);
    for (Eigen::Index r = 0; r < numeric.size(); ++r) {
      // The tolerance grows with the derivative: a slope of 4 allows an error of 2e-3 * 5 = 0.01.
      EXPECT_NEAR(e.jacobian(r, c), numeric[r], 2e-3 * (1.0 + std::abs(numeric[r])))
          << "residual " << r << ", parameter " << c;
    }
  }
}

// Design and target whose residuals at x0 are far below or far above delta.
struct DataBlock {
  Eigen::MatrixXf design;
  Eigen::VectorXf target;
  Eigen::VectorXd x0;
};

DataBlock data_block(Eigen::Index n, Eigen::Index p, float delta) {
  DataBlock d;
  d.design = Eigen::MatrixXf::Random(n, p);
  d.x0 = Eigen::VectorXd::Random(p);
  const Eigen::VectorXf fit = d.design * d.x0.cast<float>();
  d.target = fit;
  // Since target = fit - offset, residual D x0 - t equals the offset: with delta 0.5, rows 0, 1, 2
  // give 0.1 (plain), 4 and -3 (both robust).
  for (Eigen::Index i = 0; i < n; ++i) {
    const float offset = i % 3 == 0 ? 0.2f * delta : (i % 3 == 1 ? 8.0f * delta : -6.0f * delta);
    d.target[i] -= offset;
  }
  return d;
}

TEST(QuadraticCostFunction, AnalyticJacobianMatchesNumericDifferences) {
  const DataBlock d = data_block(9, 4, 0.5f);
  const Eigen::MatrixXf regulariser = Eigen::MatrixXf::Random(4, 4);
  // 13 residuals: 9 data rows plus 4 regulariser rows.
  const QuadraticCostFunction cost(0.5f, 2.0f, d.target, regulariser, d.design, 13, 4);
  expect_jacobian_matches_differences(cost, d.x0);
}

TEST(myfunT_2CostFunction, AnalyticJacobianMatchesNumericDifferences) {
  const int32_t k = 2, p = 3 * k + 3;
  const DataBlock d = data_block(11, p, 0.3f);
  const Eigen::MatrixXf root = Eigen::MatrixXf::Random(k, k);
  const float lambda = 1.7f;
  Eigen::MatrixXf h = Eigen::MatrixXf::Zero(3 * k, p);
  // Each diagonal block holds sqrt(lambda) * root and the three affine columns stay zero, which is
  // the true Jacobian of the regulariser residuals, so the differences can agree.
  for (int b = 0; b < 3; ++b) h.block(b * k, b * k, k, k) = std::sqrt(lambda) * root;
  const myfunT_2CostFunction cost(k, 0.3f, lambda, d.target, d.design, root, h, 11 + 3 * k, p);
  expect_jacobian_matches_differences(cost, d.x0);
}

TEST(myfunT_2CostFunction, GlobalAffinePartIsNotRegularised) {
  const int32_t k = 2, p = 3 * k + 3;
  const DataBlock d = data_block(5, p, 0.3f);
  // A zero regulariser Jacobian is harmless here, since only residuals are compared.
  const myfunT_2CostFunction cost(k, 0.3f, 1.0f, d.target, d.design, Eigen::MatrixXf::Random(k, k),
                                  Eigen::MatrixXf::Zero(3 * k, p), 5 + 3 * k, p);
  Eigen::VectorXd moved = d.x0;
  moved.tail(3) += Eigen::Vector3d(0.5, -1.0, 2.0);
  const Eigen::VectorXd a = residuals_only(cost, d.x0), b = residuals_only(cost, moved);
  EXPECT_EQ(a.tail(3 * k), b.tail(3 * k));
  // Data residuals move because the random design gives the affine columns non-zero weights.
  EXPECT_NE(a.head(5), b.head(5));
}

// One data residual r = x - target (design 1, no regulariser rows), delta 1.
TEST(QuadraticCostFunction, RobustTransformAtAndAroundTheThreshold) {
  struct Case {
    float plain;      // x - target
    double residual;  // after the robust transform
    double slope;     // Jacobian entry
  };
  const Case cases[] = {
      {0.5f, 0.5, 1.0},
      {1.0f, 1.0, 1.0},  // exactly delta: unchanged
      {-1.0f, -1.0, 1.0},
      {1.0001f, std::sqrt(2.0 * 1.0001f - 1.0), 1.0 / std::sqrt(2.0 * 1.0001f - 1.0)},
      {3.0f, std::sqrt(5.0), 1.0 / std::sqrt(5.0)},
      {-3.0f, -std::sqrt(5.0), 1.0 / std::sqrt(5.0)},
  };
  for (const Case& c : cases) {
    // Target -plain, design 1 and x = 0 give r = plain; no regulariser rows, one residual. For 3:
    // residual sqrt(2*3 - 1) = sqrt(5), slope 1/sqrt(5); for -3 the residual takes the sign but
    // the slope stays positive.
    const QuadraticCostFunction cost(1.0f, 2.0f, Eigen::VectorXf::Constant(1, -c.plain),
                                     Eigen::MatrixXf(0, 1), Eigen::MatrixXf::Ones(1, 1), 1, 1);
    const Evaluation e = evaluate(cost, Eigen::VectorXd::Zero(1));
    EXPECT_NEAR(e.residuals[0], c.residual, 1e-6) << c.plain;
    EXPECT_NEAR(e.jacobian(0, 0), c.slope, 1e-6) << c.plain;
  }
}

TEST(QuadraticCostFunction, NullJacobianPointersWriteResidualsOnly) {
  const DataBlock d = data_block(6, 3, 0.5f);
  const Eigen::MatrixXf regulariser = Eigen::MatrixXf::Identity(3, 3);
  const QuadraticCostFunction cost(0.5f, 4.0f, d.target, regulariser, d.design, 9, 3);
  const Eigen::VectorXd expected = evaluate(cost, d.x0).residuals;
  const double* parameters[] = {d.x0.data()};
  Eigen::VectorXd r(9);
  EXPECT_TRUE(cost.Evaluate(parameters, r.data(), nullptr));
  EXPECT_EQ(r, expected);
  double* no_block[] = {nullptr};
  r.setZero();
  EXPECT_TRUE(cost.Evaluate(parameters, r.data(), no_block));
  EXPECT_EQ(r, expected);
  // Regulariser rows are sqrt(lambda) R x.
  EXPECT_NEAR(r[6], 2.0 * d.x0[0], 1e-6);
}

}  // namespace
}  // namespace quellam
