#pragma once

// Runs the process-wide GPU SIFT engine on one simulated view and turns its
// features into AsiftKeypoint records: descriptor values times 512, neither
// rounded nor clamped. Called only from the thread that set the engine up.

#include <cstdint>
#include <vector>

#include "describe/asift_keypoint.h"
#include "engine/sift_engine.h"

namespace quellam {

// The engine every extraction run uses; made before main and never deleted.
extern SiftEngine* gpu_sift;
// 1 when the latest engine set-up found full support, else 0.
extern int gpu_sift_ready;

// A lower bound of the scales of the engine's keypoints, in the pixels of
// the image it is given: 2^first octave (no level's sigma is below 1 in its
// octave's pixels, and the pyramid only ever starts higher).
double engine_min_keypoint_sigma();

// Describes an 8-bit grey width x height view in host memory. On success the
// list holds the features with t and theta left for the caller; on failure it
// is left as it was. Returns the seconds spent.
double sift_view_gpu_bytes(const uint8_t* pixels, std::vector<AsiftKeypoint>& list, int width,
                           int height);

// Describes a float grey image in device memory and labels every feature with
// t and theta (degrees). Returns the feature count, 0 on failure (list as it
// was).
int sift_view_gpu_float(const float* device_pixels, int width, int height, float t, float theta,
                        std::vector<AsiftKeypoint>& list);

// Describes a float view in device memory, keeps the features clear of the
// image_width x image_height input's outline and maps them back into the
// input. Returns the kept count, 0 on failure (list as it was).
int sift_view_gpu(const float* device_view, int view_width, int view_height, int image_width,
                  int image_height, float t, float theta, std::vector<AsiftKeypoint>& list);

}  // namespace quellam
