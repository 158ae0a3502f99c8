// The local affine maps that refinement stores, checked against the exact
// map of a real image under a known affine warp, on the features of each
// extraction route: the CPU route and the GPU SIFT engine (on the device
// stand-in in the host build), with matching and refinement as the run modes
// do them.

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <algorithm>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "core/candidate_pool.h"
#include "describe/asift_extraction.h"
#include "describe/sift_param_settings.h"
#include "tests/support/synthetic_tilt.h"

namespace quellam {
namespace {

using testing::affine_image;
using testing::TiltMap;

struct Described {
  cv::Mat grey;
  AsiftViewKeypoints keys;
  int count = 0;
};

Described describe(const cv::Mat& grey, int detect_mode) {
  Described d;
  d.grey = grey;
  cv::Mat image;
  grey.convertTo(image, CV_32F);
  std::vector<float> pixels(image.ptr<float>(), image.ptr<float>() + image.total());
  ::testing::internal::CaptureStdout();
  read_sift_settings(sift_param_settings, "", true);
  if (detect_mode != kDetectCpuRoute) init_gpu_sift();
  detect_asift_keypoints({pixels.data(), image.cols, image.rows}, detect_mode, &d.count, 7, d.keys);
  ::testing::internal::GetCapturedStdout();
  return d;
}

struct MapErrors {
  Eigen::Matrix2d entrywise_median = Eigen::Matrix2d::Zero();
  double median_relative_error = 0.0;
  int count = 0;
};

// The stored maps of the ratio-test survivors that the truth puts within a
// pixel and a half and that refinement kept: their entry-wise median and the
// median of their relative errors against `exact`.
MapErrors map_errors(const Described& query, const Described& candidate, const TiltMap& truth,
                     const Eigen::Matrix2d& exact) {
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
  std::vector<double> entries[4], relative;
  const AffineMatchRecord& record = pool.affine_records.at(0);
  for (Eigen::Index k = 0; k < record.strong_matches.size(); ++k) {
    const int32_t m = record.strong_matches(k);
    const Eigen::Vector2d q =
        pool.query_keypoints.block<2, 1>(0, pool.match_pairs[0](0, m)).cast<double>();
    const Eigen::Vector2d c =
        pool.candidate_keypoints[0].block<2, 1>(0, pool.match_pairs[0](1, m)).cast<double>();
    if ((truth.apply(q) - c).norm() > 1.5 || record.exclusion_flags(m) != 0) continue;
    const Eigen::Matrix2d map =
        Eigen::Map<const Eigen::Matrix2f>(record.local_affines.col(m).data()).cast<double>();
    for (int e = 0; e < 4; ++e) entries[e].push_back(map(e % 2, e / 2));
    relative.push_back((map - exact).norm() / exact.norm());
  }
  MapErrors out;
  out.count = static_cast<int>(relative.size());
  if (out.count == 0) return out;
  const auto median = [&](std::vector<double>& v) {
    std::nth_element(v.begin(), v.begin() + out.count / 2, v.end());
    return v[out.count / 2];
  };
  for (int e = 0; e < 4; ++e) out.entrywise_median(e % 2, e / 2) = median(entries[e]);
  out.median_relative_error = median(relative);
  return out;
}

class LocalAffineMaps : public ::testing::TestWithParam<int> {};

Eigen::Matrix2d rotation(double degrees) {
  return Eigen::Rotation2Dd(degrees * 3.141592653589793 / 180.0).toRotationMatrix();
}

Eigen::Matrix2d squeeze(double t, double phi_degrees) {
  return rotation(phi_degrees) * Eigen::Vector2d(1.0 / t, 1.0).asDiagonal() *
         rotation(-phi_degrees);
}

// Both orders of one pair: the map of a correct match is the inverse of the
// truth's Jacobian, from the candidate's pixels to the query's, whichever
// image holds the tilted keypoints, whichever way the tilt points, and
// whichever route described the images. A squeeze by 8 along an image axis
// is among them: its right maps must survive refinement. The squeezes are
// symmetric maps; the turned ones tell a map from its transpose.
TEST_P(LocalAffineMaps, AreTheInverseJacobianOfTheKnownWarp) {
  cv::Mat grey = cv::imread(std::string(QUELLAM_TEST_DATA) + "/graf1.png", cv::IMREAD_GRAYSCALE);
  ASSERT_FALSE(grey.empty());
  cv::resize(cv::Mat(grey), grey, cv::Size(320, 256), 0, 0, cv::INTER_AREA);
  const Described original = describe(grey, GetParam());
  struct Case {
    const char* name;
    Eigen::Matrix2d a;
  };
  const Case cases[] = {
      {"t 4 phi 30", squeeze(4.0, 30.0)},
      {"t 8 phi 0", squeeze(8.0, 0.0)},
      {"turn 30", rotation(30.0)},
      {"R(-25) diag(1, 0.4) R(60)",
       rotation(-25.0) * Eigen::Vector2d(1.0, 0.4).asDiagonal() * rotation(60.0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TiltMap map;
    const Described warped = describe(affine_image(grey, c.a, map), GetParam());
    for (bool warped_query : {false, true}) {
      SCOPED_TRACE(warped_query ? "warped query" : "original query");
      const TiltMap truth = warped_query ? map.inverse() : map;
      const Eigen::Matrix2d exact = truth.a.inverse();
      const MapErrors e = warped_query ? map_errors(warped, original, truth, exact)
                                       : map_errors(original, warped, truth, exact);
      ASSERT_GT(e.count, 30);
      EXPECT_LE(e.median_relative_error, 0.25) << e.count << " matches";
      // The orientation's sign reversed, a transposed or inverted map, or a
      // scale left in, are off by far more than this.
      EXPECT_LT((e.entrywise_median - exact).norm(), 0.15 * exact.norm())
          << e.entrywise_median << "\n\n"
          << exact;
    }
  }
}

// The engine on views made on the host (the pipelined variant of "Query")
// and on the device (the all-CUDA variant of the list modes).
INSTANTIATE_TEST_SUITE_P(Routes, LocalAffineMaps,
                         ::testing::Values(kDetectCpuRoute, kDetectPipelined, kDetectCudaAsift),
                         [](const ::testing::TestParamInfo<int>& info) {
                           if (info.param == kDetectCpuRoute) return std::string("CpuRoute");
                           return info.param == kDetectPipelined ? std::string("Engine")
                                                                 : std::string("EngineAllCuda");
                         });

}  // namespace
}  // namespace quellam
