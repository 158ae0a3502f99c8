// The local affine maps that refinement stores, checked against the exact
// map of a real image squeezed by a known tilt: CPU ASIFT on both images,
// matching and refinement as the run modes do them.

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <algorithm>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "core/candidate_pool.h"
#include "describe/compute_asift_keypoints_omp.h"
#include "tests/support/synthetic_tilt.h"

namespace quellam {
namespace {

using testing::squeeze_image;
using testing::TiltMap;

struct Described {
  cv::Mat grey;
  AsiftViewKeypoints keys;
  int count = 0;
};

Described describe(const cv::Mat& grey) {
  Described d;
  d.grey = grey;
  cv::Mat image;
  grey.convertTo(image, CV_32F);
  const std::vector<float> pixels(image.ptr<float>(), image.ptr<float>() + image.total());
  SiftConfig config;
  init_sift_config(config);
  ::testing::internal::CaptureStdout();
  d.count = compute_asift_keypoints_omp(pixels, image.cols, image.rows, 7, 0, d.keys, config);
  ::testing::internal::GetCapturedStdout();
  return d;
}

// Entry-wise median of the stored maps of the ratio-test survivors that the
// truth puts within a pixel and a half; their number goes to `count`.
Eigen::Matrix2d median_map_of_correct_matches(const Described& query, const Described& candidate,
                                              const TiltMap& truth, int& count) {
  MatchingSettings settings;
  settings.minimum_matching_num = 0;
  settings.minimum_strong_ind_num = 0;
  CandidatePool pool(settings);
  ::testing::internal::CaptureStdout();
  pool.set_query_keypoints(query.count, query.grey.cols, query.grey.rows, "q", query.keys);
  pool.set_database_candidates(1, {0}, {candidate.grey.cols}, {candidate.grey.rows},
                               {candidate.count}, {"c"}, {candidate.keys});
  pool.match_candidates(false);
  pool.refine_matches();
  ::testing::internal::GetCapturedStdout();
  std::vector<double> entries[4];
  const AffineMatchRecord& record = pool.affine_records.at(0);
  for (Eigen::Index k = 0; k < record.strong_matches.size(); ++k) {
    const int32_t m = record.strong_matches(k);
    const Eigen::Vector2d q =
        pool.query_keypoints.block<2, 1>(0, pool.match_pairs[0](0, m)).cast<double>();
    const Eigen::Vector2d c =
        pool.candidate_keypoints[0].block<2, 1>(0, pool.match_pairs[0](1, m)).cast<double>();
    if ((truth.apply(q) - c).norm() > 1.5) continue;
    for (int e = 0; e < 4; ++e) entries[e].push_back(record.local_affines(e, m));
  }
  count = static_cast<int>(entries[0].size());
  Eigen::Matrix2d median = Eigen::Matrix2d::Zero();
  for (int e = 0; e < 4 && count > 0; ++e) {
    std::nth_element(entries[e].begin(), entries[e].begin() + count / 2, entries[e].end());
    median(e % 2, e / 2) = entries[e][count / 2];
  }
  return median;
}

// Both orders of one pair: the map of a correct match is the truth's
// Jacobian, from the query's pixels to the candidate's, whichever image holds
// the tilted keypoints and whichever way the tilt points.
TEST(LocalAffineMaps, AreTheJacobianOfTheKnownTilt) {
  cv::Mat grey = cv::imread(std::string(QUELLAM_TEST_DATA) + "/graf1.png", cv::IMREAD_GRAYSCALE);
  ASSERT_FALSE(grey.empty());
  cv::resize(cv::Mat(grey), grey, cv::Size(320, 256), 0, 0, cv::INTER_AREA);
  const Described original = describe(grey);
  struct Case {
    double t, phi;
  };
  for (const Case& c : {Case{2.5, 30.0}, Case{4.0, 110.0}}) {
    SCOPED_TRACE(::testing::Message() << "t " << c.t << " phi " << c.phi);
    TiltMap map;
    const Described squeezed = describe(squeeze_image(grey, c.t, c.phi, map));
    for (bool tilted_query : {false, true}) {
      SCOPED_TRACE(tilted_query ? "tilted query" : "original query");
      const TiltMap truth = tilted_query ? map.inverse() : map;
      int count = 0;
      const Eigen::Matrix2d median =
          tilted_query ? median_map_of_correct_matches(squeezed, original, truth, count)
                       : median_map_of_correct_matches(original, squeezed, truth, count);
      ASSERT_GT(count, 50);
      // Within a tenth of the map's size: the orientation's sign reversed, a
      // transposed or inverted map, or a scale left in, are off by far more.
      EXPECT_LT((median - truth.a).norm(), 0.1 * truth.a.norm()) << median << "\n\n" << truth.a;
    }
  }
}

}  // namespace
}  // namespace quellam
