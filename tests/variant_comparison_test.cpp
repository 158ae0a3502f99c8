// The CPU SIFT variant and the GPU SIFT variants describe the graf pair with
// different detectors, so their keypoints are compared through what they are
// for: the matches that survive verification, checked against the pair's
// ground-truth homography.

#include <gtest/gtest.h>

#include <algorithm>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "core/candidate_pool.h"
#include "core/settings.h"
#include "describe/asift_extraction.h"
#include "tests/support/graf_pair.h"
#include "verify/warp_verifier.h"

namespace quellam {
namespace {

const std::string kFeatures = std::string(QUELLAM_TEST_DATA) + "/features/";

struct Verified {
  double matches = 0;
  double precision = 0.0;
};

struct Image {
  AsiftViewKeypoints keys;
  int count = 0, width = 0, height = 0;
};

Image describe(const std::string& name, int mode) {
  Image image;
  ::testing::internal::CaptureStdout();
  image.count =
      detect_image_file_keypoints(kFeatures + name, mode, 7, image.keys, image.width, image.height);
  ::testing::internal::GetCapturedStdout();
  return image;
}

// graf1 as the query against graf3 as the only candidate: matching,
// refinement and verification as the "Query" mode runs them.
Verified verify_pair(int mode) {
  const Image query = describe("graf1.png", mode), candidate = describe("graf3.png", mode);
  MatchingSettings settings;
  CandidatePool pool(settings);
  WarpVerifier verifier(settings);
  InlierLists inlier_lists;
  ::testing::internal::CaptureStdout();
  pool.set_database_candidates(1, {0}, {candidate.width}, {candidate.height}, {candidate.count},
                               {kFeatures + "graf3.png"}, {candidate.keys});
  pool.set_query_keypoints(query.count, query.width, query.height, kFeatures + "graf1.png",
                           query.keys);
  pool.match_candidates(true);
  if (pool.candidate_count > 0) pool.refine_matches();
  if (pool.candidate_count > 0)
    pool.nova_validation(verifier, cv::Mat(), inlier_lists, false, false);
  ::testing::internal::GetCapturedStdout();
  Verified v;
  if (pool.candidate_count == 0 || inlier_lists.empty()) return v;
  const Eigen::Matrix3d h = testing::fixture_homography();
  size_t correct = 0;
  for (Eigen::Index k = 0; k < inlier_lists[0].size(); ++k) {
    const Eigen::Index m = inlier_lists[0](k);
    const Eigen::Index q = pool.match_pairs[0](0, m), c = pool.match_pairs[0](1, m);
    const Eigen::Vector3d p(pool.query_keypoints(0, q), pool.query_keypoints(1, q), 1.0);
    const Eigen::Vector2d seen(pool.candidate_keypoints[0](0, c),
                               pool.candidate_keypoints[0](1, c));
    correct += ((h * p).hnormalized() - seen).norm() < 3.0;
  }
  v.matches = static_cast<double>(inlier_lists[0].size());
  v.precision = static_cast<double>(correct) / v.matches;
  return v;
}

TEST(VariantComparison, GpuVariantsVerifyMoreCorrectMatchesAtAlmostTheSamePrecision) {
  ::testing::internal::CaptureStdout();
  read_sift_settings(sift_param_settings, "./no_settings_here.txt", true);
  init_gpu_sift();
  ::testing::internal::GetCapturedStdout();
  const Verified cpu = verify_pair(kDetectOmpCpuSift);
  ASSERT_GT(cpu.matches, 50);
  EXPECT_GE(cpu.precision, 0.9);
  for (int mode : {kDetectGpuSift, kDetectPipelined, kDetectCudaAsift}) {
    SCOPED_TRACE(mode);
    const Verified gpu = verify_pair(mode);
    // The engine finds several times more keypoints on the doubled first
    // octave; among many more verified matches a few more are off by 3 px.
    EXPECT_GE(gpu.matches * gpu.precision, cpu.matches * cpu.precision) << gpu.matches;
    EXPECT_GE(gpu.precision, std::min(cpu.precision, 0.99)) << gpu.matches << " vs " << cpu.matches;
  }
}

}  // namespace
}  // namespace quellam
