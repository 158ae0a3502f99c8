#pragma once

#include "describe/asift_keypoint.h"

namespace quellam {

// ASIFT entirely in device memory on the calling thread: the input is
// uploaded once, every view is rotated, blurred and compressed on the device
// and described there by the GPU SIFT engine, and its keypoints are filtered
// and mapped back by a kernel. keys is resized to the lattice and filled;
// returns the total keypoint count. At most kMaxCudaAsiftTilts tilts (one
// blur instance per tilt); more are refused with a message and no keypoints.
int cuda_asift_keypoints(const float* pixels, int width, int height, int num_tilt,
                         AsiftViewKeypoints& keys);

// cuda_asift_keypoints, then the keypoint count line.
int compute_asift_keypoints_cuda(const float* pixels, int width, int height, int num_tilt,
                                 AsiftViewKeypoints& keys);

}  // namespace quellam
