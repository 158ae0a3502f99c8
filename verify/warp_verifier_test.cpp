#include "verify/warp_verifier.h"

#include <gtest/gtest.h>

namespace quellam {
namespace {

AffineMap block(float a, float b, float c, float d) {
  AffineMap m;
  m << a, b, 0, c, d, 0;
  return m;
}

TEST(WarpVerifier, CopiesItsSettingsAndResizesSlots) {
  MatchingSettings s;
  s.warp_minimum_matching_num = 11;
  s.warp_dis_disN_threshold = 1.5f;
  WarpVerifier v(s);
  EXPECT_EQ(v.warp_minimum_matching_num, 11);
  EXPECT_EQ(v.warp_minimum_strong_ind_num, 50);
  EXPECT_EQ(v.warp_dis_disN_threshold, 1.5f);
  EXPECT_EQ(v.image_count, 0);
  v.resize_images(2);
  v.images[0].set(3, 4, cv::Mat(4, 3, CV_8U));
  v.image_flags[1] = true;
  v.resize_images(3);
  EXPECT_EQ(v.image_count, 3);
  EXPECT_EQ(v.images[0].width, 3);  // kept
  EXPECT_TRUE(v.images[2].image.empty());
  EXPECT_EQ(v.image_flags, std::vector<bool>(3, false));
}

TEST(WarpImageAffine, SizesFollowTheMap) {
  cv::Mat out;
  // Identity on a 5000-wide image: s = 0.5 doubles it.
  const cv::Mat wide(2000, 5000, CV_8U, cv::Scalar(7));
  ASSERT_TRUE(warp_image_affine(wide, block(1, 0, 0, 1), out));
  EXPECT_EQ(out.size(), cv::Size(10000, 4000));
  EXPECT_EQ(out.at<uint8_t>(3000, 5000), 7);

  // A quarter turn swaps the sides, scaled by 1 / s. The map carries
  // candidate pixels onto query pixels (x_q = -y_c), so the query's right
  // half lands at the top of the candidate's view: its inverse is applied,
  // not its transpose.
  cv::Mat halves(2000, 5000, CV_8U, cv::Scalar(0));
  halves.colRange(2500, 5000).setTo(255);
  ASSERT_TRUE(warp_image_affine(halves, block(0, -1, 1, 0), out));
  EXPECT_EQ(out.size(), cv::Size(4000, 10000));
  EXPECT_EQ(out.at<uint8_t>(2000, 2000), 255);
  EXPECT_EQ(out.at<uint8_t>(8000, 2000), 0);

  // The map's inverse: a candidate squeezed by 4 across (its pixels map onto
  // four times as many query pixels) makes a 10000-wide query (s = 1) a
  // quarter as wide.
  const cv::Mat full(100, 10000, CV_8U, cv::Scalar(3));
  ASSERT_TRUE(warp_image_affine(full, block(4, 0, 0, 1), out));
  EXPECT_EQ(out.size(), cv::Size(2500, 100));

  // A shear: its inverse [[1, 0], [-0.01, 1]] spreads the rows over 200,
  // the transposed inverse would spread the columns instead.
  ASSERT_TRUE(warp_image_affine(full, block(1, 0, 0.01f, 1), out));
  EXPECT_EQ(out.size(), cv::Size(10000, 200));

  // A strip too thin to keep a row at 10000 pixels wide keeps one.
  const cv::Mat strip(1, 20001, CV_8U, cv::Scalar(5));
  ASSERT_TRUE(warp_image_affine(strip, block(1, 0, 0, 1), out));
  EXPECT_EQ(out.size(), cv::Size(10000, 1));
}

TEST(WarpImageAffine, RefusesMapsItCannotInvertOrAllocate) {
  cv::Mat out;
  const cv::Mat image(10, 10, CV_8U, cv::Scalar(1));
  EXPECT_FALSE(warp_image_affine(image, block(1, 2, 2, 4), out));  // singular
  EXPECT_FALSE(warp_image_affine(image, block(NAN, 0, 0, 1), out));
  EXPECT_FALSE(warp_image_affine(image, block(1e-3f, 0, 0, 1e-3f), out));  // huge output
  EXPECT_TRUE(out.empty());
}

// The mean of the matches' local maps: equal shapes give the identity, a
// candidate keypoint twice as large half the identity.
TEST(MeanMatchAffine, AveragesTheLocalMapsOfTheNamedMatches) {
  CandidatePool pool{MatchingSettings{}};
  pool.query_keypoints = KeypointMatrix::Zero(6, 2);
  pool.query_keypoints.col(0) << 1, 2, 3.0f, -0.4f, 1.5f, 0.7f;
  pool.query_keypoints.col(1) << 5, 6, 2.0f, 1.1f, 2.0f, 0.2f;
  pool.candidate_keypoints.push_back(pool.query_keypoints);
  pool.candidate_keypoints[0](2, 1) = 4.0f;
  MatchPairs pairs(2, 2);
  pairs << 0, 1, 0, 1;
  pool.match_pairs.push_back(pairs);
  pool.candidate_count = 1;
  Eigen::Matrix<float, 2, 3> m;
  pool.mean_match_affine((InlierList(1) << 0).finished(), 0, m);
  EXPECT_TRUE(m.leftCols<2>().isApprox(Eigen::Matrix2f::Identity(), 1e-5f));
  EXPECT_TRUE(m.col(2).isZero());
  pool.mean_match_affine((InlierList(2) << 0, 1).finished(), 0, m);
  EXPECT_TRUE(m.leftCols<2>().isApprox(0.75f * Eigen::Matrix2f::Identity(), 1e-5f))
      << m.leftCols<2>();
}

}  // namespace
}  // namespace quellam
