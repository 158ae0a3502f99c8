#include "describe/compute_asift_keypoints_gpu.h"

#include <omp.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <semaphore>
#include <system_error>
#include <thread>
#include <utility>

#include "describe/asift_view_sampling.h"
#include "describe/gpu_sift_glue.h"
#include "describe/simulated_view.h"
#include "engine/stage_failure.h"
#include "platform/clock.h"

namespace quellam {

namespace {

using ViewLattice = std::vector<std::vector<SimulatedView>>;

// Sizes keys and the views to the lattice of num_tilt tilts; returns the
// number of views.
int size_lattice(int num_tilt, AsiftViewKeypoints& keys, ViewLattice& views) {
  keys.assign(num_tilt > 0 ? num_tilt : 0, {});
  views.clear();
  views.resize(keys.size());
  int total = 0;
  for (int i = 0; i < num_tilt; ++i) {
    const int n = asift_rotation_count(asift_tilt(i));
    keys[i].resize(n);
    views[i].resize(n);
    total += n;
  }
  return total;
}

bool refuse_tilt_count(int num_tilt) {
  if (num_tilt >= 1) return false;
  std::printf("Number of tilts num_tilt should be equal or larger than 1. \n");
  return true;
}

// Runs the engine on one view, labels its keypoints and frees its pixels.
void describe_view(SimulatedView& view, std::vector<AsiftKeypoint>& list) {
  if (view.w == 0) return;  // a view too thin to hold a keypoint
  sift_view_gpu_bytes(view.pixels.get(), list, view.w, view.h);
  for (AsiftKeypoint& key : list) {
    key.t = view.t;
    key.theta = view.theta;
  }
  view.pixels.reset();
}

// Border check and back-projection of every tilted view, in parallel.
void filter_all_views(AsiftViewKeypoints& keys, const ViewLattice& views, int width, int height) {
  const int num_tilt = static_cast<int>(keys.size());
#pragma omp parallel for schedule(static)
  for (int i = 0; i < num_tilt; ++i) {
    const int n = static_cast<int>(keys[i].size());
#pragma omp parallel for schedule(static)
    for (int j = 0; j < n; ++j) {
      const SimulatedView& view = views[i][j];
      if (view.t != 1.0f) filter_view_keypoints(keys[i][j], width, height, view.t, view.theta);
    }
  }
}

int count_and_report(const AsiftViewKeypoints& keys) {
  int total = 0;
  for (const auto& tilt : keys) {
    for (const auto& view : tilt) total += static_cast<int>(view.size());
  }
  // A failed stage gives a count of what was left, not of the image.
  if (stage_failure().empty()) std::printf("%d ASIFT keypoints are detected. \n", total);
  return total;
}

// The view producer's shared state: the ready list is appended in release
// order, under the same lock the consumer reads it with.
struct ProducerArguments {
  const std::vector<float>* pixels;
  ViewLattice* views;
  std::vector<std::pair<int, int>>* ready;
  std::counting_semaphore<>* announced;
  std::atomic<bool>* view_failed;  // a view could not be made: it stays empty
  int width;
  int height;
  int num_tilt;
};

void view_producer_thread(ProducerArguments args) {
  ViewLattice& views = *args.views;
#pragma omp parallel for schedule(static)
  for (int i = 0; i < args.num_tilt; ++i) {
    const int n = static_cast<int>(views[i].size());
#pragma omp parallel for schedule(static)
    for (int j = 0; j < n; ++j) {
      // Announced all the same: the consumer waits for every view. The
      // producer prints nothing.
      if (!make_byte_view(*args.pixels, args.width, args.height, i, j, n, views[i][j], 0)) {
        *args.view_failed = true;
      }
#pragma omp critical(asift_ready_views)
      {
        args.ready->emplace_back(i, j);
        args.announced->release();
      }
    }
  }
}

}  // namespace

uint8_t view_byte(float value) {
  if (!(value > 0.0f)) return 0;
  if (value >= 255.0f) return 255;
  return static_cast<uint8_t>(value);
}

bool make_byte_view(const std::vector<float>& pixels, int width, int height, int i, int j, int n,
                    SimulatedView& view, int verbose) {
  const float t = asift_tilt(i);
  view.t = t;
  view.t1 = 1.0f;
  view.t2 = 1.0f / t;
  std::vector<float> made;
  const std::vector<float>* source = &pixels;
  if (t == 1.0f) {
    view.theta = 0.0f;
    view.w = width;
    view.h = height;
  } else {
    view.theta = asift_rotation_theta(j, n, kAsiftCpuPi);
    if (!tilted_view_can_hold_keypoints(width, height, t, view.theta,
                                        engine_min_keypoint_sigma())) {
      view.w = view.h = 0;
      view.pixels.reset();
      return true;
    }
    if (!make_simulated_view(pixels.data(), width, height, t, view.theta, made, view.w, view.h,
                             verbose)) {
      view.w = view.h = 0;
      view.pixels.reset();
      return false;
    }
    source = &made;
  }
  const size_t count = static_cast<size_t>(view.w) * view.h;
  view.pixels = std::make_unique<uint8_t[]>(count);
  for (size_t k = 0; k < count; ++k) view.pixels[k] = view_byte((*source)[k]);
  return true;
}

int compute_asift_keypoints_gpu(const std::vector<float>& pixels, int width, int height,
                                int num_tilt, int verbose, AsiftViewKeypoints& keys,
                                const SiftConfig&) {
  if (refuse_tilt_count(num_tilt)) return -1;
  ViewLattice views;
  const int total = size_lattice(num_tilt, keys, views);
  if (verbose) std::printf("%d affine simulations will be performed. \n", total);

  omp_set_max_active_levels(2);
  std::atomic<bool> view_failed{false};
#pragma omp parallel for schedule(static)
  for (int i = 0; i < num_tilt; ++i) {
    const int n = static_cast<int>(views[i].size());
#pragma omp parallel for schedule(static)
    for (int j = 0; j < n; ++j) {
      if (!make_byte_view(pixels, width, height, i, j, n, views[i][j], verbose)) {
        view_failed = true;
      }
    }
  }
  if (view_failed) return -1;
  // The engine is entered from this thread only.
  for (int i = 0; i < num_tilt; ++i) {
    for (size_t j = 0; j < views[i].size(); ++j) describe_view(views[i][j], keys[i][j]);
  }
  filter_all_views(keys, views, width, height);
  return count_and_report(keys);
}

int compute_asift_keypoints_gpu2(const std::vector<float>& pixels, int width, int height,
                                 int num_tilt, int, AsiftViewKeypoints& keys,
                                 const SiftConfig& config) {
  const WallClock clock;
  ViewLattice views;
  const int total = size_lattice(num_tilt, keys, views);
  // A semaphore whose maximum count would be 0 cannot be made.
  if (total <= 0) {
    std::printf("CreateSemaphore error: %d\n", EINVAL);
    return -1;
  }
  std::counting_semaphore<> announced(0);
  std::atomic<bool> view_failed{false};
  std::vector<std::pair<int, int>> ready;
  ready.reserve(total);
  std::thread producer;
  try {
    producer =
        std::thread(view_producer_thread, ProducerArguments{&pixels, &views, &ready, &announced,
                                                            &view_failed, width, height, num_tilt});
  } catch (const std::system_error&) {
    if (config.thread_failure_message == 1) {
      std::printf("Cannot start thread for generating images");
    }
    return -1;
  }
  for (int k = 0; k < total; ++k) {
    announced.acquire();
    std::pair<int, int> next;
#pragma omp critical(asift_ready_views)
    next = ready[k];
    describe_view(views[next.first][next.second], keys[next.first][next.second]);
  }
  // Joined before its semaphore and lists go out of scope.
  producer.join();
  if (view_failed) return -1;
  filter_all_views(keys, views, width, height);
  const int count = count_and_report(keys);
  std::printf("compute_asift_keypoints_gpu2 time is %g seconds.\n", clock.seconds());
  return count;
}

}  // namespace quellam
