#pragma once

// Making one simulated ASIFT view on the CPU and filtering the keypoints
// found in it, shared by the CPU-side variants.

#include <vector>

#include "describe/asift_keypoint.h"

namespace quellam {

// The tilt t (!= 1), rotation theta (degrees) view of a width x height image:
// rotated into its bounding box (background 128), blurred along columns,
// height compressed by t with order-3 spline resampling. The view's size goes
// to view_width, view_height. verbose prints the view's parameters. False,
// having said why, when the resampler refuses (the view is then not made).
bool make_simulated_view(const float* pixels, int width, int height, float t, float theta,
                         std::vector<float>& view, int& view_width, int& view_height,
                         int verbose = 0);

// Keeps the keypoints of the (t, theta) view clear of the input's outline and
// maps them back into the width x height input, in their order.
void filter_view_keypoints(std::vector<AsiftKeypoint>& keys, int width, int height, float t,
                           float theta);

}  // namespace quellam
