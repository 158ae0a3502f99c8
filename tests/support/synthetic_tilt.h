#pragma once

// A real image seen under a known affine tilt, for accuracy checks against
// exact geometry.

#include <Eigen/Dense>
#include <opencv2/core.hpp>

namespace quellam::testing {

// The affine map from the original image's pixels to the squeezed image's.
struct TiltMap {
  Eigen::Matrix2d a = Eigen::Matrix2d::Identity();
  Eigen::Vector2d b = Eigen::Vector2d::Zero();
  Eigen::Vector2d apply(const Eigen::Vector2d& p) const { return a * p + b; }
  TiltMap inverse() const;
};

// `grey` (8-bit) squeezed by t along the direction phi (degrees, y down) into
// the bounding box of the result; `map` receives the exact map. The image is
// blurred along that direction first, as a camera would integrate it, so
// that the squeeze does not alias.
cv::Mat squeeze_image(const cv::Mat& grey, double t, double phi_degrees, TiltMap& map);

// `grey` under any affine map `a` of positive determinant (no shift) into the
// bounding box of the result, blurred first along each direction it
// squeezes; `map` receives the exact map.
cv::Mat affine_image(const cv::Mat& grey, const Eigen::Matrix2d& a, TiltMap& map);

}  // namespace quellam::testing
