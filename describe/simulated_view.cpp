/*
 * Builds one ASIFT simulated view and cleans up the keypoints found in it. make_simulated_view
 * rotates the image into its bounding box, blurs it against aliasing and resamples its rows t
 * times closer with cubic B-splines. filter_view_keypoints then drops keypoints too near the
 * view's border and back-projects the rest with the given t and theta, so it is called with the
 * view's own pair.
 */
#include "describe/simulated_view.h"

#include <cmath>
#include <cstdio>

#include "describe/asift_view_sampling.h"
#include "describe/image_filters.h"
#include "describe/image_resampling.h"

namespace quellam {

bool make_simulated_view(const float* pixels, int width, int height, float t, float theta,
                         std::vector<float>& view, int& view_width, int& view_height, int verbose) {
  std::vector<float> rotated;
  int rotated_width = 0, rotated_height = 0;
  rotate_image(pixels, rotated, width, height, rotated_width, rotated_height, theta,
               kAsiftRotationBackground, false);
  // The view keeps the rotated width; only the height shrinks.
  view_width = static_cast<int>(rotated_width * 1.0f);
  view_height = asift_view_height(rotated_height, t);
  const float sigma = asift_antialias_sigma(t);
  gaussian_blur_1d(rotated.data(), rotated_width, rotated_height, sigma, 1);
  view.resize(static_cast<size_t>(view_width) * view_height);
  // Rows are read at exactly t apart, the factor the back-projection undoes;
  // spreading them over the rounded view height instead would put a keypoint
  // near the bottom up to t pixels off.
  if (!project_image(rotated.data(), view.data(), rotated_width, rotated_height, view_width,
                     view_height, 0.0f, 3, 0.0f, true, 0.0f, 0.0f, static_cast<float>(view_width),
                     0.0f, 0.0f, static_cast<float>(rotated_height) / t)) {
    // project_image has printed its own message, and the view is sized but left unwritten.
    return false;
  }
  if (verbose) {
    std::printf("Rotation theta = %.2f, Tilt t = %.2f. w=%d, h=%d, sigma_aa=%.2f, \n", theta, t,
                view_width, view_height, sigma);
  }
  return true;
}

void filter_view_keypoints(std::vector<AsiftKeypoint>& keys, int width, int height, float t,
                           float theta) {
  const float t2 = 1.0f / t;
  const float r = static_cast<float>(theta * kAsiftCpuPi / 180);
  const float s = std::sin(r), c = std::cos(r);
  size_t kept = 0;
  for (AsiftKeypoint& key : keys) {
    if (!keypoint_clear_of_view_border(key.x, key.y, key.scale, width, height, t2, theta, s, c)) {
      continue;
    }
    backproject_keypoint(key.x, key.y, width, height, t, 1.0f, theta);
    // Kept keypoints are compacted to the front in their original order, already back-projected.
    keys[kept++] = key;
  }
  keys.resize(kept);
}

}  // namespace quellam
