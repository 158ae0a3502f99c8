/*
 * Checks lusolve against Eigen's partial-pivot LU on random systems, on a matrix whose first pivot
 * is zero, on the identity, and on a matrix with a zero row, which it refuses.
 */
#include "describe/lusolve.h"

#include <gtest/gtest.h>

#include <Eigen/Dense>

namespace quellam {
namespace {

bool solve(const Eigen::MatrixXf& a, const Eigen::VectorXf& b, Eigen::VectorXf& x) {
  const int n = static_cast<int>(a.rows());
  float** m = alloc_float_matrix(n, n);
  // Copied entry by entry because Eigen stores columns first while lusolve wants row pointers.
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) m[i][j] = a(i, j);
  }
  x.resize(n);
  const bool ok = lusolve(m, x.data(), b.data(), n);
  free_float_matrix(m, n);
  return ok;
}

TEST(Lusolve, AgreesWithEigen) {
  // Eigen's Random draws from std::rand, so this seed makes the matrices repeatable.
  std::srand(7);
  for (int n : {1, 3, 6}) {
    for (int trial = 0; trial < 5; ++trial) {
      const Eigen::MatrixXf a = Eigen::MatrixXf::Random(n, n) * 10;
      const Eigen::VectorXf b = Eigen::VectorXf::Random(n);
      Eigen::VectorXf x;
      ASSERT_TRUE(solve(a, b, x));
      const Eigen::VectorXf expected = a.partialPivLu().solve(b);
      // The tolerance grows with the size of the solution.
      EXPECT_LT((x - expected).norm(), 1e-3f * (1 + expected.norm())) << a;
    }
  }
}

TEST(Lusolve, NeedsRowExchangesAndKeepsLeadingZeros) {
  // Zero leading pivot and a right side with leading zeros.
  Eigen::Matrix3f a;
  a << 0, 2, 1, 1, 1, 0, 3, 0, 1;
  const Eigen::Vector3f b(0, 0, 4);
  Eigen::VectorXf x;
  ASSERT_TRUE(solve(a, b, x));
  EXPECT_LT((a * x - b).norm(), 1e-5f);
  ASSERT_TRUE(solve(Eigen::Matrix3f::Identity(), Eigen::Vector3f(1, 2, 3), x));
  // The identity needs no swaps and divides only by 1, so the answer is exact.
  EXPECT_EQ(x, Eigen::Vector3f(1, 2, 3));
}

TEST(Lusolve, RefusesAMatrixWithAZeroRow) {
  Eigen::Matrix3f a;
  a << 1, 2, 3, 0, 0, 0, 4, 5, 6;
  Eigen::VectorXf x;
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(solve(a, Eigen::Vector3f(1, 1, 1), x));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "lusolve::lu decomposition failed\n");
}

}  // namespace
}  // namespace quellam
