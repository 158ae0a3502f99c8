#pragma once

#include <vector>

namespace quellam {

// One ASIFT keypoint: position in the input image (after back-projection),
// scale in pixels of the simulated view it was found in, orientation in
// radians, the view's tilt t and rotation theta in degrees, then the 128
// descriptor values (CPU SIFT: integers 0..255 stored as float; GPU SIFT: the
// engine's value times 512).
struct AsiftKeypoint {
  float x = 0.0f;
  float y = 0.0f;
  float scale = 0.0f;
  float orientation = 0.0f;
  float t = 1.0f;
  float theta = 0.0f;
  float descriptor[128] = {};
};
static_assert(sizeof(AsiftKeypoint) == 134 * sizeof(float));

// One image's keypoints by simulated view: [tilt i][rotation j][k], tilt i
// being t = sqrt(2)^i with one rotation for t = 1. The image size and the
// total count travel beside it.
using AsiftViewKeypoints = std::vector<std::vector<std::vector<AsiftKeypoint>>>;

// Non-owning view of a grey image: row-major float grey levels 0..255.
struct AsiftInputImage {
  float* pixels = nullptr;
  int width = 0;
  int height = 0;
};

}  // namespace quellam
