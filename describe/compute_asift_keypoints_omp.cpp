#include "describe/compute_asift_keypoints_omp.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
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

  // Nesting stays switched on for the process, as the other variants expect.
  omp_set_max_active_levels(2);
  // One flat list of views, taken one at a time: nested loops over tilts and
  // rotations would oversubscribe the cores and leave them waiting on the
  // tilts with few views. The larger views come first, so that no core is
  // left with a large one at the end.
  struct View {
    int tilt;
    int rotation;
    double pixels;  // of the view, as an estimate of its cost
  };
  std::vector<View> order;
  for (int i = 0; i < num_tilt; ++i) {
    const float t = asift_tilt(i);
    const int n = static_cast<int>(keys[i].size());
    for (int j = 0; j < n; ++j) {
      // The view's bounding box shrunk by t; the untilted view is the input.
      const double theta = t == 1.0f ? 0.0 : asift_rotation_theta(j, n, kAsiftCpuPi) * M_PI / 180;
      const RotatedBox box = rotated_box(width, height, static_cast<float>(std::cos(theta)),
                                         static_cast<float>(std::sin(theta)));
      order.push_back({i, j, static_cast<double>(box.width()) * box.height() / t});
    }
  }
  std::stable_sort(order.begin(), order.end(),
                   [](const View& a, const View& b) { return a.pixels > b.pixels; });

#pragma omp parallel for schedule(dynamic, 1)
  for (size_t k = 0; k < order.size(); ++k) {
    const int i = order[k].tilt, j = order[k].rotation;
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

  int total = 0;
  for (const auto& tilt : keys) {
    for (const auto& view : tilt) total += static_cast<int>(view.size());
  }
  std::printf("%d ASIFT keypoints are detected. \n", total);
  return total;
}

}  // namespace quellam
