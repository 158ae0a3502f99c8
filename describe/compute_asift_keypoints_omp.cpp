#include "describe/compute_asift_keypoints_omp.h"

#include <omp.h>

#include <cstdio>
#include <cstdlib>

#include "describe/asift_view_sampling.h"
#include "describe/simulated_view.h"

namespace quellam {

int compute_asift_keypoints_omp(const std::vector<float>& pixels, int width, int height,
                                int num_tilt, int verbose, AsiftViewKeypoints& keys,
                                const SiftConfig& config) {
  if (num_tilt < 1) {
    std::printf("Number of tilts num_tilt should be equal or larger than 1. \n");
    std::exit(-1);
  }
  keys.assign(num_tilt, {});
  int views = 0;
  for (int i = 0; i < num_tilt; ++i) {
    keys[i].resize(asift_rotation_count(asift_tilt(i)));
    views += static_cast<int>(keys[i].size());
  }
  if (verbose) std::printf("%d affine simulations will be performed. \n", views);

  omp_set_max_active_levels(2);
#pragma omp parallel for schedule(static)
  for (int i = 0; i < num_tilt; ++i) {
    const float t = asift_tilt(i);
    if (t == 1.0f) {
      std::vector<AsiftKeypoint>& list = keys[i][0];
      detect_cpu_sift_keypoints(pixels.data(), list, width, height, config);
      for (AsiftKeypoint& key : list) {
        key.t = 1.0f;
        key.theta = 0.0f;
      }
      continue;
    }
    const int n = static_cast<int>(keys[i].size());
#pragma omp parallel for schedule(static)
    for (int j = 0; j < n; ++j) {
      const float theta = asift_rotation_theta(j, n, kAsiftCpuPi);
      std::vector<float> view;
      int view_width = 0, view_height = 0;
      make_simulated_view(pixels.data(), width, height, t, theta, view, view_width, view_height,
                          verbose);
      std::vector<AsiftKeypoint> list;
      detect_cpu_sift_keypoints(view.data(), list, view_width, view_height, config);
      for (AsiftKeypoint& key : list) {
        key.t = t;
        key.theta = theta;
      }
      if (verbose) std::printf("Finish detection.\n");
      filter_view_keypoints(list, width, height, t, theta);
      keys[i][j] = std::move(list);
      if (verbose) std::printf("Finish border check.\n");
    }
  }

  int total = 0;
  for (const auto& tilt : keys) {
    for (const auto& view : tilt) total += static_cast<int>(view.size());
  }
  std::printf("%d ASIFT keypoints are detected. \n", total);
  return total;
}

}  // namespace quellam
