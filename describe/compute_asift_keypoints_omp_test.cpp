/*
 * Tests the OpenMP ASIFT driver through extract, which clears any earlier stage failure, captures
 * stdout and checks that only the count line was printed before the test inspects the keypoint
 * lattice. The cases check that one tilt reproduces plain CPU SIFT on the input, and that every
 * view's keypoints carry their tilt and angle and lie inside the image. They check that one thread
 * and all threads give byte-identical keypoints, that num_tilt below 1 and a doubling config are
 * refused, and that ASIFT finds far more correct matches than plain SIFT across a viewpoint
 * change.
 */
#include "describe/compute_asift_keypoints_omp.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <cstring>
#include <opencv2/core.hpp>
#include <opencv2/core/persistence.hpp>
#include <opencv2/features2d.hpp>
#include <vector>

#include "describe/asift_view_sampling.h"
#include "describe/test_images.h"
#include "engine/stage_failure.h"

namespace quellam {
namespace {

using testing::load_grey_test_image;
using testing::to_vector;

struct Extraction {
  AsiftViewKeypoints keys;
  int count = 0;
};

Extraction extract(const cv::Mat& image, int num_tilt) {
  SiftConfig config;
  init_sift_config(config);
  Extraction e;
  // The count line is left out after a stage failure; the driver clears it
  // before each image.
  clear_stage_failure();
  ::testing::internal::CaptureStdout();
  // verbose is 0, so the captured output must be exactly the count line, which the driver prints
  // only when no stage failure was noted.
  e.count = compute_asift_keypoints_omp(to_vector(image), image.cols, image.rows, num_tilt, 0,
                                        e.keys, config);
  const std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(printed, std::to_string(e.count) + " ASIFT keypoints are detected. \n");
  return e;
}

// Concatenates views in lattice order (tilt, then rotation), so the result does not depend on
// which thread described which view.
std::vector<AsiftKeypoint> flatten(const AsiftViewKeypoints& keys) {
  std::vector<AsiftKeypoint> all;
  for (const auto& tilt : keys) {
    for (const auto& view : tilt) all.insert(all.end(), view.begin(), view.end());
  }
  return all;
}

// Only x, t and theta are compared: the driver also passes its list through to_engine_convention,
// which negates orientations and reorders descriptor bins.
TEST(ComputeAsiftKeypointsOmp, OneTiltIsPlainSiftOnTheImage) {
  const cv::Mat image = load_grey_test_image("box.png", 120);
  const Extraction e = extract(image, 1);
  ASSERT_EQ(e.keys.size(), 1u);
  ASSERT_EQ(e.keys[0].size(), 1u);
  SiftConfig config;
  init_sift_config(config);
  std::vector<AsiftKeypoint> plain;
  const std::vector<float> pixels = to_vector(image);
  detect_cpu_sift_keypoints(pixels.data(), plain, image.cols, image.rows, config);
  ASSERT_EQ(e.keys[0][0].size(), plain.size());
  EXPECT_EQ(e.count, static_cast<int>(plain.size()));
  for (size_t k = 0; k < plain.size(); ++k) {
    EXPECT_EQ(e.keys[0][0][k].x, plain[k].x);
    EXPECT_EQ(e.keys[0][0][k].t, 1.0f);
    EXPECT_EQ(e.keys[0][0][k].theta, 0.0f);
  }
}

TEST(ComputeAsiftKeypointsOmp, FillsTheLatticeWithLabelledKeypointsInsideTheImage) {
  const cv::Mat image = load_grey_test_image("box.png", 120);
  const Extraction e = extract(image, 3);
  ASSERT_EQ(e.keys.size(), 3u);
  int total = 0;
  for (int i = 0; i < 3; ++i) {
    const float t = asift_tilt(i);
    const int n = asift_rotation_count(t);
    ASSERT_EQ(static_cast<int>(e.keys[i].size()), n);
    for (int j = 0; j < n; ++j) {
      for (const AsiftKeypoint& key : e.keys[i][j]) {
        EXPECT_EQ(key.t, t);
        // Tilt index 0 is the untilted view with theta 0; the others carry the angle of their
        // rotation index.
        EXPECT_EQ(key.theta, i == 0 ? 0.0f : asift_rotation_theta(j, n, kAsiftCpuPi));
        // The border check keeps only keypoints mapped back inside the input, so the bounds hold
        // inclusively at cols and rows.
        EXPECT_GE(key.x, 0.0f);
        EXPECT_LE(key.x, image.cols);
        EXPECT_GE(key.y, 0.0f);
        EXPECT_LE(key.y, image.rows);
      }
      total += static_cast<int>(e.keys[i][j].size());
    }
    // The last rotation of every tilt must keep at least one keypoint; the tilt index is printed
    // on failure.
    EXPECT_GT(e.keys[i].back().size(), 0u) << i;
  }
  EXPECT_EQ(e.count, total);
}

TEST(ComputeAsiftKeypointsOmp, GivesTheSameKeypointsOnOneThreadAsOnAll) {
  const cv::Mat image = load_grey_test_image("box.png", 100);
  const int threads = omp_get_max_threads();
  // The thread count is restored before the second run so later tests see the original setting.
  omp_set_num_threads(1);
  const std::vector<AsiftKeypoint> one = flatten(extract(image, 4).keys);
  omp_set_num_threads(threads);
  const std::vector<AsiftKeypoint> all = flatten(extract(image, 4).keys);
  ASSERT_EQ(one.size(), all.size());
  ASSERT_FALSE(one.empty());
  // Byte equality requires the same order within each view and identical floats, not merely equal
  // counts.
  EXPECT_EQ(std::memcmp(one.data(), all.data(), one.size() * sizeof(AsiftKeypoint)), 0);
}

// The run ends on these; the driver says why and leaves it to the caller.
TEST(ComputeAsiftKeypointsOmp, RefusesFewerThanOneTiltAndADoubledImage) {
  SiftConfig config;
  init_sift_config(config);
  SiftConfig doubling = config;
  doubling.double_image = 1;
  struct Case {
    int tilts;
    const SiftConfig* config;
    const char* message;
  };
  const Case cases[] = {
      {0, &config, "Number of tilts num_tilt should be equal or larger than 1. \n"},
      {2, &doubling, "The CPU SIFT does not double the image: double_image must be 0.\n"}};
  const std::vector<float> pixels(16 * 16, 1.0f);
  for (const Case& c : cases) {
    AsiftViewKeypoints keys;
    ::testing::internal::CaptureStdout();
    const int count = compute_asift_keypoints_omp(pixels, 16, 16, c.tilts, 0, keys, *c.config);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(count, -1) << c.message;
    EXPECT_EQ(out, c.message);
  }
  // A refused config must leave the caller's list untouched: its one element stays, and the
  // refusal message is discarded.
  std::vector<AsiftKeypoint> list(1);
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(detect_cpu_sift_keypoints(pixels.data(), list, 16, 16, doubling));
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(list.size(), 1u);
}

// Number of ratio-test matches from a to b that H maps within 3 pixels.
int correct_matches(const std::vector<AsiftKeypoint>& a, const std::vector<AsiftKeypoint>& b,
                    const cv::Matx33d& H) {
  auto descriptors = [](const std::vector<AsiftKeypoint>& keys) {
    cv::Mat d(static_cast<int>(keys.size()), 128, CV_32F);
    // Each descriptor is 128 floats, 512 bytes, copied into one row.
    for (int i = 0; i < d.rows; ++i) std::memcpy(d.ptr<float>(i), keys[i].descriptor, 512);
    return d;
  };
  std::vector<std::vector<cv::DMatch>> knn;
  cv::BFMatcher(cv::NORM_L2).knnMatch(descriptors(a), descriptors(b), knn, 2);
  int correct = 0;
  for (const auto& m : knn) {
    // Lowe's ratio test: the best match must be under 0.8 of the second, and queries with fewer
    // than two neighbours are skipped.
    if (m.size() < 2 || m[0].distance > 0.8f * m[1].distance) continue;
    const AsiftKeypoint& p = a[m[0].queryIdx];
    const AsiftKeypoint& q = b[m[0].trainIdx];
    // Projects p in homogeneous coordinates and divides by h[2] before measuring the distance to
    // q.
    const cv::Vec3d h = H * cv::Vec3d(p.x, p.y, 1);
    if (std::hypot(h[0] / h[2] - q.x, h[1] / h[2] - q.y) < 3) ++correct;
  }
  return correct;
}

TEST(ComputeAsiftKeypointsOmp, MatchesFarMoreAcrossAViewpointChangeThanPlainSift) {
  // graf1 and graf3 at a quarter of their size; the ground-truth homography
  // scaled with them.
  const double scale = 0.25;
  const int w = 200, h = 160;
  const cv::Mat a = load_grey_test_image("graf1.png", w, h);
  const cv::Mat b = load_grey_test_image("graf3.png", w, h);
  cv::FileStorage file(std::string(QUELLAM_TEST_DATA) + "/H1to3p.xml", cv::FileStorage::READ);
  cv::Mat H;
  file["H13"] >> H;
  ASSERT_FALSE(H.empty());
  const cv::Matx33d S(scale, 0, 0, 0, scale, 0, 0, 0, 1);
  // Conjugating by S moves H to quarter-size coordinates: a scaled point is first scaled up by
  // S.inv(), mapped by H, then scaled back down by S.
  const cv::Matx33d Hs = S * cv::Matx33d(H) * S.inv();

  const int plain = correct_matches(flatten(extract(a, 1).keys), flatten(extract(b, 1).keys), Hs);
  const int asift = correct_matches(flatten(extract(a, 7).keys), flatten(extract(b, 7).keys), Hs);
  // For example, 10 plain matches require more than 50 ASIFT matches.
  EXPECT_GT(asift, 3 * plain + 20);
}

}  // namespace
}  // namespace quellam
