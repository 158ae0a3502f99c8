/*
 * Tests Hartley normalisation and match-vector building with hand-worked numbers. The
 * normalisation tests use a square with a known transform, random points at two scales,
 * homogeneous weights that include a point at infinity, and degenerate sets that must be refused.
 * The build tests check one worked column in both table layouts, and check that reusing the
 * transforms from the normalising forms reproduces their output exactly.
 */
#include "verify/match_vectors.h"

#include <gtest/gtest.h>

#include <cmath>

namespace quellam {
namespace {

Eigen::Matrix3Xf homogeneous(const Eigen::Matrix2Xf& p) {
  Eigen::Matrix3Xf h(3, p.cols());
  // Appends a row of ones, so every point is finite with weight 1.
  h << p, Eigen::RowVectorXf::Ones(p.cols());
  return h;
}

Eigen::Matrix2Xf square() {
  Eigen::Matrix2Xf p(2, 4);
  // Comma initialisation fills row by row: x = 0, 2, 0, 2 and y = 0, 0, 2, 2, which are the
  // corners of a 2 x 2 square.
  p << 0, 2, 0, 2, 0, 0, 2, 2;
  return p;
}

TEST(NormalisePoints, SquareAroundItsCentre) {
  Eigen::Matrix3Xf p = homogeneous(square());
  Eigen::Matrix3f t;
  ASSERT_TRUE(normalise_points(p, t));
  Eigen::Matrix3f expected_t;
  // The centroid is (1, 1) and every corner is sqrt(2) from it, so s = 1 and only the shift of -1
  // remains.
  expected_t << 1, 0, -1, 0, 1, -1, 0, 0, 1;
  EXPECT_TRUE(t.isApprox(expected_t, 1e-6f)) << t;
  Eigen::Matrix3Xf expected(3, 4);
  expected << -1, 1, -1, 1, -1, -1, 1, 1, 1, 1, 1, 1;
  EXPECT_TRUE(p.isApprox(expected, 1e-6f)) << p;
}

TEST(NormalisePoints, ScaleOfTheInputDividesTheScale) {
  const Eigen::Matrix2Xf points = Eigen::Matrix2Xf::Random(2, 9) * 50.0f;
  Eigen::Matrix3Xf p = homogeneous(points), p10 = homogeneous(points * 10.0f);
  Eigen::Matrix3f t, t10;
  ASSERT_TRUE(normalise_points(p, t));
  ASSERT_TRUE(normalise_points(p10, t10));
  // Multiplying every point by 10 multiplies the mean distance by 10, so the normalised points
  // agree and s is divided by 10.
  EXPECT_TRUE(p.isApprox(p10, 1e-5f));
  EXPECT_NEAR(t10(0, 0), t(0, 0) / 10.0f, 1e-6f * t(0, 0));
  // Centroid at the origin, mean distance sqrt(2).
  EXPECT_NEAR(p.topRows<2>().rowwise().mean().norm(), 0.0f, 1e-5f);
  EXPECT_NEAR(p.topRows<2>().colwise().norm().mean(), std::sqrt(2.0f), 1e-5f);
}

TEST(NormalisePoints, HomogeneousWeightsAndPointsAtInfinity) {
  // (4, 6, 2) is the point (2, 3); with (0, 0) the centroid is (1, 1.5).
  Eigen::Matrix3Xf p(3, 3);
  // Filled by rows, the columns are (4, 6, 2), (0, 0, 1) and (5, 7, 0), the last one at infinity.
  p << 4, 0, 5, 6, 0, 7, 2, 1, 0;
  Eigen::Matrix3f t;
  testing::internal::CaptureStdout();
  ASSERT_TRUE(normalise_points(p, t));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Warning: Some points are at infinity\n");
  // Both finite points lie sqrt(1 + 2.25) from the centroid, which is therefore their mean
  // distance.
  const float s = static_cast<float>(std::sqrt(2.0) / std::sqrt(1.0 + 2.25));
  EXPECT_NEAR(t(0, 0), s, 1e-6f);
  EXPECT_NEAR(t(0, 2), -s * 1.0f, 1e-6f);
  EXPECT_NEAR(t(1, 2), -s * 1.5f, 1e-6f);
  // (2, 3) minus the centroid (1, 1.5) is (1, 1.5), then scaled by s.
  EXPECT_NEAR(p(0, 0), s * 1.0f, 1e-6f);
  EXPECT_NEAR(p(1, 0), s * 1.5f, 1e-6f);
  // The direction at infinity is scaled, not shifted.
  EXPECT_NEAR(p(0, 2), s * 5.0f, 1e-5f);
  EXPECT_NEAR(p(1, 2), s * 7.0f, 1e-5f);
  EXPECT_EQ(p(2, 2), 0.0f);
}

TEST(NormalisePoints, CoincidentOrNoFinitePointsAreRefused) {
  Eigen::Matrix3f t;
  Eigen::Matrix3Xf single = homogeneous(Eigen::Matrix2Xf::Constant(2, 1, 3.0f));
  // A single point has mean distance 0, so its scale is infinite.
  EXPECT_FALSE(normalise_points(single, t));
  Eigen::Matrix3Xf same = homogeneous(Eigen::Matrix2Xf::Constant(2, 5, 3.0f));
  EXPECT_FALSE(normalise_points(same, t));
  Eigen::Matrix3Xf empty(3, 0);
  // With no columns there is no finite point at all.
  EXPECT_FALSE(normalise_points(empty, t));
}

TEST(BuildMatchVectors, WorkedExampleInBothForms) {
  Eigen::Matrix2Xf a(2, 1), b(2, 1);
  a << 0.2f, -0.4f;
  b << 1.0f, 0.6f;
  Matrix4Xf e(4, 1);
  e << 1, 0, 0, 1;
  const Eigen::Matrix3f identity = Eigen::Matrix3f::Identity();
  Eigen::MatrixXf v10, v6;
  build_match_vectors(a, b, e, identity, identity, v10);
  build_match_vectors(a, b, identity, identity, v6);
  Eigen::VectorXf expected10(10), expected6(6);
  expected10 << 0.1f, -0.2f, 0.8f, 1.0f, 1, 0, 0, 1, 0.5f, 0.3f;
  // d = (0.8, 1.0), so |(d, 1)|² = 0.64 + 1 + 1 = 2.64.
  const float norm = std::sqrt(2.64f);
  expected6 << 0.1f, -0.2f, 0.8f / norm, 1.0f / norm, 0.5f, 0.3f;
  EXPECT_TRUE(v10.col(0).isApprox(expected10, 1e-6f)) << v10.transpose();
  EXPECT_TRUE(v6.col(0).isApprox(expected6, 1e-6f)) << v6.transpose();
}

TEST(BuildMatchVectors, GivenTransformsReproduceTheNormalisingForm) {
  const Eigen::Matrix2Xf a = Eigen::Matrix2Xf::Random(2, 12) * 300.0f;
  const Eigen::Matrix2Xf b = Eigen::Matrix2Xf::Random(2, 12) * 200.0f;
  const Matrix4Xf e = Matrix4Xf::Random(4, 12);
  Eigen::MatrixXf v, again;
  Eigen::Matrix3f t1, t2;
  ASSERT_TRUE(build_match_vectors(a, b, e, v, t1, t2));
  build_match_vectors(a, b, e, t1, t2, again);
  // Both paths compute the transformed points with apply and w = 1, so exact equality is expected.
  EXPECT_EQ(v, again);
  ASSERT_TRUE(build_match_vectors(a, b, v, t1, t2));
  build_match_vectors(a, b, t1, t2, again);
  EXPECT_EQ(v, again);

  // The transformed points are the vectors' positions, doubled.
  Eigen::Matrix2Xf ta = a, tb = b;
  transform_point_sets(ta, tb, t1, t2);
  // On the 6-row v, rows 0 and 1 are a'/2 and rows 4 and 5 are b'/2.
  EXPECT_TRUE((2.0f * v.topRows<2>()).isApprox(ta, 1e-6f));
  EXPECT_TRUE((2.0f * v.bottomRows<2>()).isApprox(tb, 1e-6f));
}

TEST(BuildMatchVectors, CoincidentPointsFailTheNormalisingForms) {
  const Eigen::Matrix2Xf a = Eigen::Matrix2Xf::Constant(2, 6, 10.0f);
  const Eigen::Matrix2Xf b = Eigen::Matrix2Xf::Random(2, 6);
  Eigen::MatrixXf v;
  Eigen::Matrix3f t1, t2;
  // a is six copies of (10, 10), so its normalisation fails; in the second call the constant set
  // is passed as b and fails there instead.
  EXPECT_FALSE(build_match_vectors(a, b, Matrix4Xf::Zero(4, 6), v, t1, t2));
  EXPECT_FALSE(build_match_vectors(b, a, v, t1, t2));
}

}  // namespace
}  // namespace quellam
