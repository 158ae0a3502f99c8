#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "describe/asift_keypoint.h"
#include "describe/cpu_sift.h"

namespace quellam {

// One simulated view as the GPU SIFT engine takes it: 8-bit grey pixels,
// released by the consumer right after the view's SIFT run.
struct SimulatedView {
  float theta = 0.0f;  // rotation, degrees (0 for the untilted view)
  float t = 1.0f;      // tilt
  float t1 = 1.0f;     // width factor
  float t2 = 1.0f;     // height factor, 1 / t
  int w = 0;
  int h = 0;
  std::unique_ptr<uint8_t[]> pixels;
};

// A float view value as an 8-bit grey level: truncated toward zero and
// clamped to 0..255, since the order-3 resampling overshoots near strong
// edges and the engine expects grey levels.
uint8_t view_byte(float value);

// Makes view (i, j) of the lattice (the input itself for the untilted tilt)
// as 8-bit pixels; a tilted view of an input too thin to hold a keypoint
// (tilted_views_can_hold_keypoints) is left 0 x 0, without pixels. False,
// the view left so too, having said why, when it could not be made. verbose
// prints each tilted view's parameters as it is made.
bool make_byte_view(const std::vector<float>& pixels, int width, int height, int i, int j, int n,
                    SimulatedView& view, int verbose);

// ASIFT with the GPU SIFT engine: all views are made under OpenMP (tilts in
// parallel, rotations nested), then described one by one on the calling
// thread, then filtered in parallel. Returns the total keypoint count, or
// -1, having said why, for num_tilt < 1 or a view that could not be made.
int compute_asift_keypoints_gpu(const std::vector<float>& pixels, int width, int height,
                                int num_tilt, int verbose, AsiftViewKeypoints& keys,
                                const SiftConfig& config);

// As compute_asift_keypoints_gpu, but a producer thread makes the views and
// announces each on a counting semaphore, so that the calling thread describes
// views while later ones are still being made. -1, having said why, also
// when the producer thread cannot start.
int compute_asift_keypoints_gpu2(const std::vector<float>& pixels, int width, int height,
                                 int num_tilt, int verbose, AsiftViewKeypoints& keys,
                                 const SiftConfig& config);

}  // namespace quellam
