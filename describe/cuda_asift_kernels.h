#pragma once

// The device side of the all-CUDA ASIFT variant: the input's rotation into its
// bounding box, the zero-padded column blur, the height compression (the NPP
// warp) and the border check with back-projection of a view's keypoints. All
// images are row-major float buffers in device memory.
//
// Every launch checks its own status; a failed step prints its label and the
// CUDA error text on standard error and returns false, so that one failed view
// never fails the next one.

#include <vector>

#include "platform/cuda/texture_view.h"

namespace quellam {

// Longest column blur that has a kernel instance (tilt 6, 2 x 26 + 1 taps).
inline constexpr int kMaxColumnBlurLength = 53;
// Tilts the variant can serve: one blur instance per tilt 1..6.
inline constexpr int kMaxCudaAsiftTilts = 7;

// Copies the host pixels into the device buffer (width x height floats) and
// returns the read view that every rotation samples.
bool upload_input_image(float* device, const float* host, int width, int height,
                        TextureView<float>& input);

// Rotates the input by theta degrees into a new device buffer of its bounding
// box (out_width x out_height); samples outside the input are 128.
bool rotate_image_gpu(float*& out, const TextureView<float>& input, int& out_width, int& out_height,
                      float theta);

// The normalised Gaussian taps for sigma: odd length, at least 3, 8 sigma + 1.
void gaussian_taps(std::vector<float>& taps, int& length, float sigma);

// Blurs the columns of src (zeros beyond the top and bottom rows) into a new
// dst and frees src. A blur length without a kernel instance fails and leaves
// src as it is.
bool blur_columns_gpu(float*& src, float*& dst, int width, int height, float sigma);

// Scales src by (sx, sy) into a new dst_width x dst_height dst with linear
// interpolation and frees src.
bool tilt_image_gpu(float*& src, float*& dst, float sx, float sy, int src_width, int src_height,
                    int dst_width, int dst_height);

// View (t, theta) of the input, made on the device: rotation, column blur
// and height compression, each step freeing what the one before made. On
// success view holds view_width x view_height floats for the caller to free;
// on failure nothing is left allocated.
bool make_simulated_view_gpu(const TextureView<float>& input, float t, float theta, float*& view,
                             int& view_width, int& view_height);

// Border check and back-projection of count keypoints (x, y, scale,
// orientation, 4 floats each, in host memory) found in the rotation theta
// (degrees; sine and cosine given) view of tilt 1 / t2 of a width x height
// input. Kept keypoints get flag 1 and their position in the input, and add to
// counter; dropped ones get flag 0. With no keypoints nothing is launched.
bool filter_keypoints_gpu(float* keys, int* flags, int& counter, int count, int width, int height,
                          float sin_theta, float cos_theta, float theta, float t2);

}  // namespace quellam
