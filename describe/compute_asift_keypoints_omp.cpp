#include "describe/compute_asift_keypoints_omp.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "describe/asift_view_sampling.h"
#include "describe/simulated_view.h"
#include "engine/stage_failure.h"

namespace quellam {

namespace {

// Working images of the views described at once, at most (one view always).
constexpr double kViewMemoryBudgetBytes = 768.0 * 1024 * 1024;

}  // namespace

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
    double bytes;   // its working images, as estimated
  };
  // A thin input's tilted views would be large rotated boxes whose every
  // keypoint the border check drops; they are left empty, unmade. The SIFT's
  // smallest keypoint is larger than 2^first_octave, so this never drops one
  // the check keeps. View by view the bound is the smallest keypoint of the
  // octave the view starts at (a large view starts higher).
  const bool tilted_views =
      tilted_views_can_hold_keypoints(width, height, std::ldexp(1.0, config.first_octave));
  std::vector<View> order;
  for (int i = 0; i < num_tilt; ++i) {
    const float t = asift_tilt(i);
    if (t != 1.0f && !tilted_views) continue;
    const int n = static_cast<int>(keys[i].size());
    for (int j = 0; j < n; ++j) {
      // The view's bounding box shrunk by t; the untilted view is the input.
      const double theta = t == 1.0f ? 0.0 : asift_rotation_theta(j, n, kAsiftCpuPi) * M_PI / 180;
      const RotatedBox box = rotated_box(width, height, static_cast<float>(std::cos(theta)),
                                         static_cast<float>(std::sin(theta)));
      const double box_pixels = static_cast<double>(box.width()) * box.height();
      const double view_pixels = t == 1.0f ? static_cast<double>(width) * height : box_pixels / t;
      const int view_width = t == 1.0f ? width : box.width();
      const int view_height = static_cast<int>(view_pixels / std::max(1, view_width));
      // Sampling holds the rotated view, its spline coefficients and the
      // view; the SIFT about ten images of its first octave's size.
      const int octave = first_octave_in_force(view_width, view_height, config);
      // The size above is an estimate: a view a pixel smaller may start an
      // octave lower.
      const int lowest_octave =
          first_octave_in_force(std::max(1, view_width - 2), std::max(1, view_height - 2), config);
      if (t != 1.0f &&
          !tilted_view_can_hold_keypoints(width, height, t, asift_rotation_theta(j, n, kAsiftCpuPi),
                                          min_keypoint_scale(lowest_octave, config))) {
        continue;
      }
      const double sift_pixels = std::ldexp(view_pixels, -2 * octave);
      const double bytes =
          sizeof(float) * ((t == 1.0f ? 0 : 2 * box_pixels) + 2 * view_pixels + 10 * sift_pixels);
      order.push_back({i, j, view_pixels, bytes});
    }
  }
  std::stable_sort(order.begin(), order.end(),
                   [](const View& a, const View& b) { return a.pixels > b.pixels; });

  const auto describe_view = [&](int i, int j) {
    const float t = asift_tilt(i);
    if (t == 1.0f) {
      std::vector<AsiftKeypoint>& list = keys[i][0];
      detect_cpu_sift_keypoints(pixels.data(), list, width, height, config);
      to_engine_convention(list);
      for (AsiftKeypoint& key : list) {
        key.t = 1.0f;
        key.theta = 0.0f;
      }
      return;
    }
    const int n = static_cast<int>(keys[i].size());
    const float theta = asift_rotation_theta(j, n, kAsiftCpuPi);
    std::vector<float> view;
    int view_width = 0, view_height = 0;
    make_simulated_view(pixels.data(), width, height, t, theta, view, view_width, view_height,
                        verbose);
    std::vector<AsiftKeypoint> list;
    detect_cpu_sift_keypoints(view.data(), list, view_width, view_height, config);
    to_engine_convention(list);
    for (AsiftKeypoint& key : list) {
      key.t = t;
      key.theta = theta;
    }
    if (verbose) std::printf("Finish detection.\n");
    filter_view_keypoints(list, width, height, t, theta);
    keys[i][j] = std::move(list);
    if (verbose) std::printf("Finish border check.\n");
  };

  // Views wait for memory: those in flight keep their working images within
  // the budget, so a large photograph runs fewer views at once instead of
  // exhausting the machine. One view always runs.
  std::mutex memory_mutex;
  std::condition_variable memory_freed;
  double bytes_in_flight = 0;
  int views_in_flight = 0;
  const auto acquire = [&](double bytes) {
    std::unique_lock<std::mutex> lock(memory_mutex);
    memory_freed.wait(lock, [&] {
      return views_in_flight == 0 || bytes_in_flight + bytes <= kViewMemoryBudgetBytes;
    });
    bytes_in_flight += bytes;
    ++views_in_flight;
  };
  const auto release = [&](double bytes) {
    {
      std::lock_guard<std::mutex> lock(memory_mutex);
      bytes_in_flight -= bytes;
      --views_in_flight;
    }
    memory_freed.notify_all();
  };

#pragma omp parallel for schedule(dynamic, 1)
  for (size_t k = 0; k < order.size(); ++k) {
    acquire(order[k].bytes);
    describe_view(order[k].tilt, order[k].rotation);
    release(order[k].bytes);
  }

  int total = 0;
  for (const auto& tilt : keys) {
    for (const auto& view : tilt) total += static_cast<int>(view.size());
  }
  // A failed stage gives a count of what was left, not of the image.
  if (stage_failure().empty()) std::printf("%d ASIFT keypoints are detected. \n", total);
  return total;
}

}  // namespace quellam
