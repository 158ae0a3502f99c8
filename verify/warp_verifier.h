#pragma once

// What the fundamental-matrix branch of the validation keeps per verified
// candidate: the query image warped by the candidate's mean local affine map.

#include <Eigen/Dense>
#include <cstdint>
#include <opencv2/core.hpp>
#include <vector>

#include "core/candidate_pool.h"
#include "core/settings.h"

namespace quellam {

struct WarpedImageRecord {
  int32_t unused_first = 0;  // never set
  int32_t unused_second = 0;
  int32_t width = 0;
  int32_t height = 0;
  cv::Mat image;  // shares its data on copy
  AffineMatchRecord affine_record;
  DescriptorMatrix descriptors;
  KeypointMatrix keypoints;
  MatchPairs match_pairs;
  Eigen::VectorXf best_distances;
  Eigen::VectorXf second_distances;
};

class WarpVerifier {
 public:
  explicit WarpVerifier(const MatchingSettings& settings)
      : warp_minimum_matching_num(settings.warp_minimum_matching_num),
        warp_minimum_strong_ind_num(settings.warp_minimum_strong_ind_num),
        warp_dis_disN_threshold(settings.warp_dis_disN_threshold) {}

  int32_t warp_minimum_matching_num;
  int32_t warp_minimum_strong_ind_num;
  int32_t image_count = 0;
  float warp_dis_disN_threshold;
  std::vector<bool> image_flags;
  std::vector<WarpedImageRecord> images;
};

}  // namespace quellam
