/*
 * Compares gaussian_kernel_matrix with a direct per-pair exp(-beta |x_i - y_j|^2), checking
 * symmetry and unit diagonal of a self-kernel, row and column placement for non-square shapes, and
 * the shapes and values produced by empty inputs.
 */
#include "verify/gaussian_kernel.h"

#include <gtest/gtest.h>

#include <cmath>

namespace quellam {
namespace {

float direct_kernel(const Eigen::MatrixXf& x, Eigen::Index i, const Eigen::MatrixXf& y,
                    Eigen::Index j, float beta) {
  return std::exp(-beta * (x.col(i) - y.col(j)).squaredNorm());
}

TEST(GaussianKernelMatrix, SelfKernelIsSymmetricWithUnitDiagonal) {
  const Eigen::MatrixXf x = Eigen::MatrixXf::Random(10, 7);
  const Eigen::MatrixXf g = gaussian_kernel_matrix(x, x, 0.7f);
  ASSERT_EQ(g.rows(), 7);
  ASSERT_EQ(g.cols(), 7);
  for (Eigen::Index i = 0; i < 7; ++i) {
    EXPECT_FLOAT_EQ(g(i, i), 1.0f);
    for (Eigen::Index j = 0; j < 7; ++j) {
      EXPECT_FLOAT_EQ(g(i, j), g(j, i));
      EXPECT_NEAR(g(i, j), direct_kernel(x, i, x, j, 0.7f), 1e-6f);
    }
  }
  // With beta 0 every entry is exp(0) = 1, whatever the distances.
  EXPECT_TRUE((gaussian_kernel_matrix(x, x, 0.0f).array() == 1.0f).all());
}

TEST(GaussianKernelMatrix, NonSquareResultsPutPairIJAtRowIColumnJ) {
  struct Case {
    Eigen::Index m, k;
  };
  // Shapes 4x2, 1x5 and 6x1 would expose a transposed or wrongly strided layout that a square case
  // could hide.
  for (const Case c : {Case{4, 2}, Case{1, 5}, Case{6, 1}}) {
    const Eigen::MatrixXf x = Eigen::MatrixXf::Random(3, c.m);
    const Eigen::MatrixXf y = Eigen::MatrixXf::Random(3, c.k);
    const Eigen::MatrixXf g = gaussian_kernel_matrix(x, y, 1.5f);
    ASSERT_EQ(g.rows(), c.m);
    ASSERT_EQ(g.cols(), c.k);
    for (Eigen::Index i = 0; i < c.m; ++i) {
      for (Eigen::Index j = 0; j < c.k; ++j) {
        EXPECT_NEAR(g(i, j), direct_kernel(x, i, y, j, 1.5f), 1e-6f) << c.m << "x" << c.k;
      }
    }
  }
}

TEST(GaussianKernelMatrix, EmptySidesGiveEmptyResult) {
  const Eigen::MatrixXf x = Eigen::MatrixXf::Random(3, 4);
  // A 3x0 second side gives a 4x0 result, so size 0; an empty first side still gives four columns.
  EXPECT_EQ(gaussian_kernel_matrix(x, Eigen::MatrixXf(3, 0), 1.0f).size(), 0);
  EXPECT_EQ(gaussian_kernel_matrix(Eigen::MatrixXf(3, 0), x, 1.0f).cols(), 4);
  // Zero-length vectors are all at distance 0.
  EXPECT_TRUE(
      (gaussian_kernel_matrix(Eigen::MatrixXf(0, 2), Eigen::MatrixXf(0, 3), 1.0f).array() == 1.0f)
          .all());
}

}  // namespace
}  // namespace quellam
