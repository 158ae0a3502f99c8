#pragma once

// ASIFT keypoints made up for tests, written through the feature file
// writers, so that loading and the later stages run on real ".sift" and
// ".aff" files before any extraction exists.

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "core/feature_files.h"
#include "describe/asift_keypoint.h"
#include "tests/support/sift_like_descriptors.h"

namespace quellam::testing {

// view_sizes[tilt][rotation] keypoints in a width x height image, tilt i at
// t = sqrt(2)^i, its R rotations spread over 180 degrees; SIFT-like
// descriptors.
inline AsiftViewKeypoints synthetic_keypoints(const std::vector<std::vector<int>>& view_sizes,
                                              SiftLikeGenerator& gen, int width, int height) {
  std::uniform_real_distribution<float> x(0.0f, static_cast<float>(width));
  std::uniform_real_distribution<float> y(0.0f, static_cast<float>(height));
  std::uniform_real_distribution<float> scale(1.0f, 8.0f);
  std::uniform_real_distribution<float> orientation(-3.14159f, 3.14159f);
  AsiftViewKeypoints out(view_sizes.size());
  for (size_t tilt = 0; tilt < view_sizes.size(); ++tilt) {
    const size_t rotations = view_sizes[tilt].size();
    out[tilt].resize(rotations);
    for (size_t r = 0; r < rotations; ++r) {
      for (int k = 0; k < view_sizes[tilt][r]; ++k) {
        AsiftKeypoint p;
        p.x = x(gen.random());
        p.y = y(gen.random());
        p.scale = scale(gen.random());
        p.orientation = orientation(gen.random());
        p.t = std::pow(std::sqrt(2.0f), static_cast<float>(tilt));
        p.theta = 180.0f * static_cast<float>(r) / static_cast<float>(rotations);
        const Histogram d = SiftLikeGenerator::to_descriptor(gen.histogram());
        for (int j = 0; j < 128; ++j) p.descriptor[j] = d(j);
        out[tilt][r].push_back(p);
      }
    }
  }
  return out;
}

// Writes the ".sift" and ".aff" files of `image_path` (named as the
// extraction names them) and returns the ".sift" name.
inline std::string write_feature_files(const std::string& image_path,
                                       const AsiftViewKeypoints& keypoints, int width, int height) {
  const auto n = static_cast<int32_t>(count_keypoints(keypoints));
  std::string sift_name, aff_name;
  write_sift_file(image_path, keypoints, n, sift_name);
  write_aff_file(image_path, keypoints, aff_name, n, width, height);
  return sift_name;
}

}  // namespace quellam::testing
