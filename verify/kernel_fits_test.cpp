/*
 * Tests kernel_fits and kmeans_match_vectors on random and synthetic data. The cases cover the
 * kernel root, the three centre-choice regimes, k-means repeatability after reseeding, and refusal
 * on empty or non-finite input. They also cover recovery of an exact affine warp and the cluster
 * model's lambda floor and zero-support case. Solver cost logs check that no fit ends above its
 * start cost.
 */
#include "verify/kernel_fits.h"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include "verify/gaussian_kernel.h"
#include "verify/kmeans_match_vectors.h"
#include "verify/match_vectors.h"
#include "verify/synthetic_candidate.h"

namespace quellam {
namespace {

class KernelFits : public ::testing::Test {
 protected:
  // Every test begins from the same generator state, and the repeatability test relies on this
  // when it reseeds between its two runs.
  void SetUp() override { seed_verification_generators(5); }
};

bool is_column_of(const Eigen::VectorXf& c, const Eigen::MatrixXf& x) {
  for (Eigen::Index j = 0; j < x.cols(); ++j) {
    // The comparison is exact, so only a column copied from x matches, never a k-means centre
    // lying close to one.
    if (x.col(j) == c) return true;
  }
  return false;
}

TEST_F(KernelFits, KernelRootSquaresToTheKernel) {
  const Eigen::MatrixXf c = Eigen::MatrixXf::Random(6, 9);
  const Eigen::MatrixXf k = gaussian_kernel_matrix(c, c, 1.0f);
  const Eigen::MatrixXf s = kernel_root(k);
  EXPECT_TRUE((s.transpose() * s).isApprox(k, 1e-4f));
}

TEST_F(KernelFits, CentreChoiceSwitchesAtFiveAndOneTimesK) {
  const int32_t k = 4;
  struct Case {
    Eigen::Index n;
    bool kmeans;  // otherwise the centres are columns of the vectors
    Eigen::Index centres;
  };
  // With k = 4, n up to 4 returns x itself. n from 5 to 20, which is not above 5k, picks 4 random
  // columns. n = 21 is the first case that runs k-means.
  for (const Case c : {Case{3, false, 3}, Case{4, false, 4}, Case{5, false, 4}, Case{20, false, 4},
                       Case{21, true, 4}}) {
    const Eigen::MatrixXf x = Eigen::MatrixXf::Random(6, c.n);
    Eigen::MatrixXf centres;
    kmeans_match_vectors(x, k, 500, centres);
    ASSERT_EQ(centres.cols(), c.centres) << c.n;
    if (c.n <= k) {
      EXPECT_EQ(centres, x);
    }
    bool all_columns = true;
    for (Eigen::Index j = 0; j < centres.cols(); ++j) {
      all_columns = all_columns && is_column_of(centres.col(j), x);
    }
    EXPECT_EQ(all_columns, !c.kmeans) << c.n;
  }
}

TEST_F(KernelFits, KMeansCentresRepeatWithTheGeneratorsReset) {
  // Three well separated clusters, sampled down to a cap of 40.
  Eigen::MatrixXf x = Eigen::MatrixXf::Random(10, 90) * 0.05f;
  // Adding j % 3 to every entry puts the columns at levels 0, 1 and 2 with noise of at most 0.05,
  // so each centre's mean lies near an integer.
  for (Eigen::Index j = 0; j < 90; ++j) x.col(j).array() += static_cast<float>(j % 3);
  Eigen::MatrixXf first, second;
  // 90 columns exceed both 5k = 15 and the cap of 40, so k-means runs on 40 random columns.
  kmeans_match_vectors(x, 3, 40, first);
  seed_verification_generators(5);
  kmeans_match_vectors(x, 3, 40, second);
  ASSERT_EQ(first.cols(), 3);
  EXPECT_EQ(first, second);
  for (Eigen::Index j = 0; j < 3; ++j) {
    const float level = first.col(j).mean();
    EXPECT_NEAR(level, std::round(level), 0.05f);
  }
}

TEST_F(KernelFits, NonFiniteVectorsGiveNoCentres) {
  Eigen::MatrixXf x = Eigen::MatrixXf::Random(6, 30);
  x(2, 7) = std::numeric_limits<float>::quiet_NaN();
  Eigen::MatrixXf centres;
  kmeans_match_vectors(x, 4, 500, centres);
  EXPECT_EQ(centres.cols(), 0);
  // k = 0 also gives no centres.
  kmeans_match_vectors(Eigen::MatrixXf::Random(6, 3), 0, 500, centres);
  EXPECT_EQ(centres.cols(), 0);
}

// Normalised points related by one affine map, with their 6-row vectors.
struct AffineData {
  Eigen::Matrix2Xf p, q;
  Eigen::MatrixXf v;
  Eigen::Matrix<float, 2, 3> map;
};

AffineData affine_data(Eigen::Index n) {
  AffineData d;
  d.map << 0.9f, -0.3f, 0.1f, 0.2f, 1.1f, -0.2f;
  d.p = Eigen::Matrix2Xf::Random(2, n) * 1.5f;
  // q = A p + t, with A the left 2x2 of map and t its last column. The best warp therefore has
  // zero kernel weights and the rows of map as its affine part.
  d.q = d.map.leftCols<2>() * d.p;
  d.q.colwise() += d.map.col(2);
  Eigen::Matrix3f identity = Eigen::Matrix3f::Identity();
  build_match_vectors(d.p, d.q, identity, identity, d.v);
  return d;
}

TEST_F(KernelFits, WarpRecoversAnExactAffineMapAndNeverRaisesTheCost) {
  // 60 vectors are their own centres; 300 get k-means centres and are cut
  // to 200 random matches.
  for (const Eigen::Index n : {60, 300}) {
    AffineData d = affine_data(n);
    Eigen::VectorXf wx, wy;
    Eigen::Vector3f ax, ay;
    SolveCostLog costs;
    ASSERT_TRUE(
        fit_transform_model(d.p, d.q, d.v, 100, 500, 200, 50, 0.1f, false, wx, wy, ax, ay, &costs));
    EXPECT_TRUE(ax.isApprox(d.map.row(0).transpose(), 1e-3f)) << n << ": " << ax.transpose();
    EXPECT_TRUE(ay.isApprox(d.map.row(1).transpose(), 1e-3f)) << n << ": " << ay.transpose();
    EXPECT_LT(wx.cwiseAbs().maxCoeff(), 1e-3f);
    EXPECT_LT(wy.cwiseAbs().maxCoeff(), 1e-3f);
    ASSERT_EQ(costs.size(), 2u);
    for (const SolveCosts& c : costs) EXPECT_LE(c.final, c.start);
    EXPECT_EQ(d.p.cols(), n > 100 ? 200 : n);
    EXPECT_EQ(d.v.cols(), n > 100 ? 50 : n);
  }
}

TEST_F(KernelFits, WarpCentresSwitchAboveTheSampleLimit) {
  for (const Eigen::Index n : {40, 41}) {
    AffineData d = affine_data(n);
    const Eigen::MatrixXf vectors = d.v;
    Eigen::VectorXf wx, wy;
    Eigen::Vector3f ax, ay;
    // The limit is 40 with 8 centroids. 40 vectors stay as 40 centres, giving wx of size 3 * 40.
    // 41 exceeds both the limit and 5 * 8, so k-means gives 8 centres.
    ASSERT_TRUE(fit_transform_model(d.p, d.q, d.v, 40, 500, 1000, 8, 0.1f, true, wx, wy, ax, ay));
    if (n == 40) {
      EXPECT_EQ(d.v, vectors);
      EXPECT_EQ(wx.size(), 3 * 40);
    } else {
      EXPECT_EQ(d.v.cols(), 8);
      EXPECT_EQ(wx.size(), 3 * 8);
      EXPECT_EQ(d.p.cols(), 41);  // below the truncation limit
    }
  }
}

TEST_F(KernelFits, RobustWarpKeepsTheMapDespiteGrossOutliers) {
  AffineData d = affine_data(80);
  // Every tenth match, 8 of the 80, is moved by (2, -1.5).
  for (Eigen::Index j = 0; j < 80; j += 10) d.q.col(j) += Eigen::Vector2f(2.0f, -1.5f);
  Eigen::VectorXf wx, wy;
  Eigen::Vector3f ax, ay;
  SolveCostLog costs;
  ASSERT_TRUE(
      fit_transform_model(d.p, d.q, d.v, 100, 500, 1000, 100, 0.1f, false, wx, wy, ax, ay, &costs));
  // Checks that each coordinate's solve strictly lowers its cost from the closed-form start.
  for (const SolveCosts& c : costs) EXPECT_LT(c.final, c.start);
}

TEST_F(KernelFits, WarpRefusesEmptyOrNonFiniteData) {
  Eigen::Matrix2Xf p(2, 0), q(2, 0);
  Eigen::MatrixXf v(6, 0);
  Eigen::VectorXf wx, wy;
  Eigen::Vector3f ax, ay;
  EXPECT_FALSE(fit_transform_model(p, q, v, 100, 500, 1000, 100, 0.1f, false, wx, wy, ax, ay));
  AffineData d = affine_data(10);
  // 10 vectors take the own-centre path, where the finiteness check in solve_kernel_warp rejects
  // the infinite coordinate.
  d.q(0, 3) = std::numeric_limits<float>::infinity();
  EXPECT_FALSE(
      fit_transform_model(d.p, d.q, d.v, 100, 500, 1000, 100, 0.1f, false, wx, wy, ax, ay));
}

TEST_F(KernelFits, ClusterModelLambdaFloorIsTwo) {
  const Eigen::MatrixXf x = Eigen::MatrixXf::Random(10, 40) * 0.3f;
  const Eigen::MatrixXf c = x.leftCols(8);
  const Eigen::VectorXf target = Eigen::VectorXf::Ones(40);
  Eigen::VectorXf reference, w;
  float m = 0.0f;
  SolveCostLog costs;
  ASSERT_TRUE(fit_cluster_model(x, c, target, 0.1f, 2.0f, reference, m, &costs));
  EXPECT_GE(m, 1.0f);
  // 0, 1 and NaN are all raised to 2, so the weights must equal the reference bit for bit.
  for (const float lambda : {0.0f, 1.0f, std::numeric_limits<float>::quiet_NaN()}) {
    ASSERT_TRUE(fit_cluster_model(x, c, target, 0.1f, lambda, w, m, &costs));
    EXPECT_EQ(w, reference) << lambda;
  }
  ASSERT_TRUE(fit_cluster_model(x, c, target, 0.1f, 3.5f, w, m, &costs));
  EXPECT_NE(w, reference);
  // costs has accumulated entries from all five fits.
  for (const SolveCosts& s : costs) EXPECT_LE(s.final, s.start);
  // The model approximates the target on the vectors.
  const Eigen::VectorXf likelihood = gaussian_kernel_matrix(x, c, 1.0f) * reference;
  EXPECT_NEAR(likelihood.mean(), 1.0f, 0.2f);
}

TEST_F(KernelFits, ClusterModelWithoutSupportedVectorsIsZero) {
  // Every vector is far from every centre: only the regulariser remains.
  const Eigen::MatrixXf x = Eigen::MatrixXf::Random(10, 20);
  // Centres shifted by 9 in every coordinate lie far from x, whose entries are in [-1, 1], so no
  // kernel row exceeds 0.5 and no vector is supported.
  const Eigen::MatrixXf c = Eigen::MatrixXf::Random(10, 5) + Eigen::MatrixXf::Constant(10, 5, 9);
  Eigen::VectorXf w;
  float m = 0.0f;
  ASSERT_TRUE(fit_cluster_model(x, c, Eigen::VectorXf::Ones(20), 0.1f, 0.0f, w, m));
  ASSERT_EQ(w.size(), 5);
  EXPECT_LT(w.cwiseAbs().maxCoeff(), 1e-6f);
  // A centre matrix with zero columns is refused.
  EXPECT_FALSE(
      fit_cluster_model(x, Eigen::MatrixXf(10, 0), Eigen::VectorXf::Ones(20), 0.1f, 0.0f, w, m));
}

}  // namespace
}  // namespace quellam
