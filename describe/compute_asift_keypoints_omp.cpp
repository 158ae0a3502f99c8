#include "describe/compute_asift_keypoints_omp.h"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>

#include "describe/asift_view_sampling.h"
#include "describe/memory_limit.h"
#include "describe/simulated_view.h"
#include "engine/stage_failure.h"

namespace quellam {

namespace {

// One view of the lattice as the parallel loop takes it.
struct ViewWork {
  int tilt;
  int rotation;
  double pixels;  // of the view, as an estimate of its cost
  double bytes;   // its working images, as estimated
  bool can_hold_keypoints;  // false: no keypoint the border check keeps fits
};

// Sizes keys to the lattice of num_tilt tilts; returns the number of views.
int size_view_lattice(int num_tilt, AsiftViewKeypoints& keys) {
  keys.assign(num_tilt, {});
  int views = 0;
  for (int i = 0; i < num_tilt; ++i) {
    keys[i].resize(asift_rotation_count(asift_tilt(i)));
    views += static_cast<int>(keys[i].size());
  }
  return views;
}

// The cost and working memory of rotation j of n at tilt t.
ViewWork estimate_view(int i, int j, int n, int width, int height, const SiftConfig& config) {
  const float t = asift_tilt(i);
  // The view's bounding box shrunk by t; the untilted view is the input.
  const double theta = t == 1.0f ? 0.0 : asift_rotation_theta(j, n, kAsiftCpuPi) * M_PI / 180;
  const RotatedBox box = rotated_box(width, height, static_cast<float>(std::cos(theta)),
                                     static_cast<float>(std::sin(theta)));
  const double box_pixels = static_cast<double>(box.width()) * box.height();
  const double view_pixels = t == 1.0f ? static_cast<double>(width) * height : box_pixels / t;
  const int view_width = t == 1.0f ? width : box.width();
  const int view_height = static_cast<int>(view_pixels / std::max(1, view_width));
  const int octave = first_octave_in_force(view_width, view_height, config);
  // The size above is an estimate: a view a pixel smaller may start an
  // octave lower.
  const int lowest_octave =
      first_octave_in_force(std::max(1, view_width - 2), std::max(1, view_height - 2), config);
  const bool can_hold =
      t == 1.0f ||
      tilted_view_can_hold_keypoints(width, height, t, asift_rotation_theta(j, n, kAsiftCpuPi),
                                     min_keypoint_scale(lowest_octave, config));
  const double sift_pixels = std::ldexp(view_pixels, -2 * octave);
  // Sampling holds the rotated box, its spline coefficients, their
  // double-precision prefilter (two floats a pixel) and the view at once;
  // describing the view and the SIFT's images (eight of an octave, the next
  // octave's input, the scratch of its blurs and subsampling) and, about a
  // float per pixel, its keypoints. The untilted view is the caller's input.
  const double sampling = t == 1.0f ? 0 : 4 * box_pixels + view_pixels;
  const double describing = (t == 1.0f ? 0 : view_pixels) + 12 * sift_pixels;
  const double bytes = sizeof(float) * std::max(sampling, describing);
  return {i, j, view_pixels, bytes, can_hold};
}

// One flat list of views, taken one at a time: nested loops over tilts and
// rotations would oversubscribe the cores and leave them waiting on the
// tilts with few views. The larger views come first, so that no core is
// left with a large one at the end.
std::vector<ViewWork> plan_views(int width, int height, const AsiftViewKeypoints& keys,
                                 const SiftConfig& config) {
  // A thin input's tilted views would be large rotated boxes whose every
  // keypoint the border check drops; they are left empty, unmade. The SIFT's
  // smallest keypoint is larger than 2^first_octave, so this never drops one
  // the check keeps. View by view the bound is the smallest keypoint of the
  // octave the view starts at (a large view starts higher).
  const bool tilted_views =
      tilted_views_can_hold_keypoints(width, height, std::ldexp(1.0, config.first_octave));
  std::vector<ViewWork> order;
  for (int i = 0; i < static_cast<int>(keys.size()); ++i) {
    if (asift_tilt(i) != 1.0f && !tilted_views) continue;
    const int n = static_cast<int>(keys[i].size());
    for (int j = 0; j < n; ++j) {
      const ViewWork view = estimate_view(i, j, n, width, height, config);
      if (view.can_hold_keypoints) order.push_back(view);
    }
  }
  std::stable_sort(order.begin(), order.end(),
                   [](const ViewWork& a, const ViewWork& b) { return a.pixels > b.pixels; });
  return order;
}

// Views wait for memory: those in flight keep their working images within
// the budget, so a large photograph runs fewer views at once instead of
// exhausting the machine; one view always runs. Under a memory limit the
// views in flight and the keypoints kept also stay within a bound, which
// a single view may need up to, and a view that cannot fit beside the
// keypoints kept is refused rather than run into the limit.
class ViewMemoryBudget {
 public:
  ViewMemoryBudget(double budget_bytes, std::optional<double> bound_bytes)
      : budget_bytes_(budget_bytes), bound_bytes_(bound_bytes) {}

  bool acquire(double bytes) {
    std::unique_lock<std::mutex> lock(mutex_);
    freed_.wait(lock, [&] {
      if (views_in_flight_ == 0) return true;
      return bytes_in_flight_ + bytes <= budget_bytes_ &&
             (!bound_bytes_ || kept_bytes_ + bytes_in_flight_ + bytes <= *bound_bytes_);
    });
    if (bound_bytes_ && kept_bytes_ + bytes > *bound_bytes_) return false;
    bytes_in_flight_ += bytes;
    ++views_in_flight_;
    return true;
  }

  void release(double bytes, double kept_bytes) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      bytes_in_flight_ -= bytes;
      kept_bytes_ += kept_bytes;
      --views_in_flight_;
    }
    freed_.notify_all();
  }

 private:
  const double budget_bytes_;
  const std::optional<double> bound_bytes_;
  std::mutex mutex_;
  std::condition_variable freed_;
  double bytes_in_flight_ = 0;
  double kept_bytes_ = 0;
  int views_in_flight_ = 0;
};

constexpr double kMiB = 1024.0 * 1024.0;

std::string mib_text(double bytes) { return std::to_string(std::lround(bytes / kMiB)) + " MiB"; }

// Makes view (i, j), describes it and keeps the keypoints that lie inside
// the input, mapped back into it, in keys[i][j]. False, having said why,
// when the view could not be made.
bool describe_view(const float* pixels, int width, int height, int i, int j, int verbose,
                   const SiftConfig& config, AsiftViewKeypoints& keys) {
  const float t = asift_tilt(i);
  if (t == 1.0f) {
    std::vector<AsiftKeypoint>& list = keys[i][0];
    detect_cpu_sift_keypoints(pixels, list, width, height, config);
    to_engine_convention(list);
    for (AsiftKeypoint& key : list) {
      key.t = 1.0f;
      key.theta = 0.0f;
    }
    return true;
  }
  const int n = static_cast<int>(keys[i].size());
  const float theta = asift_rotation_theta(j, n, kAsiftCpuPi);
  std::vector<float> view;
  int view_width = 0, view_height = 0;
  if (!make_simulated_view(pixels, width, height, t, theta, view, view_width, view_height,
                           verbose)) {
    return false;
  }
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
  return true;
}

int count_keypoints(const AsiftViewKeypoints& keys) {
  int total = 0;
  for (const auto& tilt : keys) {
    for (const auto& view : tilt) total += static_cast<int>(view.size());
  }
  return total;
}

}  // namespace

double view_memory_bound_bytes(double limit_bytes, double resident_bytes) {
  // An eighth of the limit is left to what no estimate counts: the
  // allocator's free pages, thread stacks, the writers' buffers.
  return limit_bytes * 7 / 8 - resident_bytes;
}

double view_memory_budget_bytes(std::optional<double> limit_bytes) {
  // About four views of a 1000 x 800 image at first octave -1 (some 200 MiB
  // each as estimate_view counts): an ordinary image keeps the cores busy,
  // a large photograph runs a view or two at a time.
  constexpr double kUnlimitedBudget = 768.0 * 1024 * 1024;
  // Half a limit: the estimate counts the views' working images only; the
  // input, every view's keypoint list and the allocator's free pages take
  // the rest, and going over a limit ends the process where a machine
  // without one would swap.
  if (!limit_bytes) return kUnlimitedBudget;
  return std::min(kUnlimitedBudget, *limit_bytes / 2);
}

int compute_asift_keypoints_omp(const std::vector<float>& pixels, int width, int height,
                                int num_tilt, int verbose, AsiftViewKeypoints& keys,
                                const SiftConfig& config) {
  return compute_asift_keypoints_omp(pixels.data(), width, height, num_tilt, verbose, keys, config);
}

int compute_asift_keypoints_omp(const float* pixels, int width, int height, int num_tilt,
                                int verbose, AsiftViewKeypoints& keys, const SiftConfig& config) {
  if (num_tilt < 1) {
    std::printf("Number of tilts num_tilt should be equal or larger than 1. \n");
    return -1;
  }
  if (!cpu_sift_config_usable(config)) return -1;
  const int views = size_view_lattice(num_tilt, keys);
  if (verbose) std::printf("%d affine simulations will be performed. \n", views);

  // Nesting stays switched on for the process, as the other variants expect.
  omp_set_max_active_levels(2);
  const std::vector<ViewWork> order = plan_views(width, height, keys, config);
  // The limits stay for the process's life: read once.
  static const std::optional<double> limit = memory_limit_bytes(process_memory_limit_sources());
  // Under a limit the process's memory so far (the input among it) is taken
  // off, and an image whose largest view cannot fit is refused before any
  // view is made.
  std::optional<double> bound;
  if (limit) bound = view_memory_bound_bytes(*limit, resident_bytes());
  double largest = 0;
  for (const ViewWork& view : order) largest = std::max(largest, view.bytes);
  if (bound && largest > *bound) {
    note_stage_failure("memory",
                       "a view of this " + std::to_string(width) + " x " + std::to_string(height) +
                           " image needs about " + mib_text(largest) + ", the memory limit of " +
                           mib_text(*limit) + " leaves " + mib_text(std::max(0.0, *bound)));
    return -1;
  }
  ViewMemoryBudget budget(view_memory_budget_bytes(limit), bound);
  std::atomic<bool> view_failed{false}, out_of_budget{false};
#pragma omp parallel for schedule(dynamic, 1)
  for (size_t k = 0; k < order.size(); ++k) {
    if (out_of_budget || !budget.acquire(order[k].bytes)) {
      out_of_budget = true;
      continue;
    }
    if (!describe_view(pixels, width, height, order[k].tilt, order[k].rotation, verbose, config,
                       keys)) {
      view_failed = true;
    }
    budget.release(
        order[k].bytes,
        static_cast<double>(keys[order[k].tilt][order[k].rotation].size() * sizeof(AsiftKeypoint)));
  }
  if (out_of_budget) {
    note_stage_failure("memory", "the keypoints of this " + std::to_string(width) + " x " +
                                     std::to_string(height) +
                                     " image outgrow the memory limit of " + mib_text(*limit));
    return -1;
  }
  if (view_failed) return -1;

  const int total = count_keypoints(keys);
  // A failed stage gives a count of what was left, not of the image.
  if (stage_failure().empty()) std::printf("%d ASIFT keypoints are detected. \n", total);
  return total;
}

}  // namespace quellam
