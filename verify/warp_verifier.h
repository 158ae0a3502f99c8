#pragma once

// The selectable fundamental-matrix validation keeps, per verified
// candidate, the query image warped by the mean local affine map of the
// candidate's verified matches.

#include <Eigen/Dense>
#include <opencv2/core.hpp>
#include <vector>

#include "core/candidate_pool.h"
#include "core/settings.h"

namespace quellam {

struct WarpedImageRecord {
  int32_t reserved0 = 0;
  int32_t reserved1 = 0;
  int32_t width = 0;
  int32_t height = 0;
  cv::Mat image;  // shares its data
  AffineMatchRecord affine;
  DescriptorMatrix descriptors;
  KeypointMatrix keypoints;
  MatchPairs match_pairs;
  Eigen::VectorXf best_distances;
  Eigen::VectorXf second_distances;

  void set(int32_t w, int32_t h, const cv::Mat& img) {
    width = w;
    height = h;
    image = img;
  }
};

class WarpVerifier {
 public:
  explicit WarpVerifier(const MatchingSettings& settings)
      : warp_minimum_matching_num(settings.warp_minimum_matching_num),
        warp_minimum_strong_ind_num(settings.warp_minimum_strong_ind_num),
        warp_dis_disN_threshold(settings.warp_dis_disN_threshold) {}

  // n slots: new records empty, existing ones kept, every flag false.
  void resize_images(int32_t n);

  int32_t warp_minimum_matching_num;
  int32_t warp_minimum_strong_ind_num;
  int32_t image_count = 0;
  float warp_dis_disN_threshold;
  std::vector<bool> image_flags;
  std::vector<WarpedImageRecord> images;
};

using AffineMap = Eigen::Matrix<float, 2, 3>;

// Warps `image` (first capped to 10000 pixels wide) by the inverse of s
// times the 2 x 2 block of `affine`, s the image's width over 10000, into the
// bounding box of its mapped corners.
// Returns false, leaving `out` empty, for a singular or non-finite map or an
// output beyond what can sensibly be allocated.
bool warp_image_affine(const cv::Mat& image, const AffineMap& affine, cv::Mat& out);

}  // namespace quellam
