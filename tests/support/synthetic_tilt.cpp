#include "tests/support/synthetic_tilt.h"

#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>

namespace quellam::testing {

namespace {

constexpr double kPi = 3.141592653589793;

Eigen::Matrix2d rotation(double radians) {
  Eigen::Matrix2d r;
  r << std::cos(radians), -std::sin(radians), std::sin(radians), std::cos(radians);
  return r;
}

// `grey` warped by `a` into the bounding box of the result, blurred first by
// a Gaussian of widths sigma_u along the direction u and sigma_v across it.
cv::Mat blur_and_warp(const cv::Mat& grey, const Eigen::Matrix2d& a, const Eigen::Vector2d& u,
                      double sigma_u, double sigma_v, TiltMap& map) {
  map.a = a;
  Eigen::Vector2d lo(1e30, 1e30), hi(-1e30, -1e30);
  const double w = grey.cols - 1, h = grey.rows - 1;
  for (const Eigen::Vector2d& corner : {Eigen::Vector2d(0, 0), Eigen::Vector2d(w, 0),
                                        Eigen::Vector2d(0, h), Eigen::Vector2d(w, h)}) {
    const Eigen::Vector2d p = map.a * corner;
    lo = lo.cwiseMin(p);
    hi = hi.cwiseMax(p);
  }
  map.b = -lo;

  const int radius = static_cast<int>(std::ceil(3.0 * std::max(sigma_u, sigma_v)));
  cv::Mat kernel(2 * radius + 1, 2 * radius + 1, CV_64F);
  const double ux = u.x(), uy = u.y();
  for (int r = -radius; r <= radius; ++r) {
    for (int c = -radius; c <= radius; ++c) {
      const double du = ux * c + uy * r, dv = ux * r - uy * c;
      kernel.at<double>(r + radius, c + radius) =
          std::exp(-du * du / (2 * sigma_u * sigma_u) - dv * dv / (2 * sigma_v * sigma_v));
    }
  }
  kernel /= cv::sum(kernel)[0];
  cv::Mat blurred;
  cv::filter2D(grey, blurred, CV_32F, kernel, cv::Point(-1, -1), 0, cv::BORDER_REPLICATE);

  const cv::Mat m = (cv::Mat_<double>(2, 3) << map.a(0, 0), map.a(0, 1), map.b(0), map.a(1, 0),
                     map.a(1, 1), map.b(1));
  const cv::Size size(static_cast<int>(std::floor(hi.x() - lo.x())) + 1,
                      static_cast<int>(std::floor(hi.y() - lo.y())) + 1);
  cv::Mat warped, out;
  cv::warpAffine(blurred, warped, m, size, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(0));
  warped.convertTo(out, CV_8U);
  return out;
}

// The anti-alias blur of a squeeze by 1 / s (the 0.8 sqrt(t^2 - 1) rule the
// simulated views use), or a thin one where nothing is squeezed, so that the
// kernel stays smooth.
constexpr double kThinBlur = 0.3;
double squeeze_blur(double s) {
  return s < 1.0 ? std::max(kThinBlur, 0.8 * std::sqrt(1.0 / (s * s) - 1.0)) : kThinBlur;
}

}  // namespace

TiltMap TiltMap::inverse() const {
  TiltMap inv;
  inv.a = a.inverse();
  inv.b = -inv.a * b;
  return inv;
}

cv::Mat squeeze_image(const cv::Mat& grey, double t, double phi_degrees, TiltMap& map) {
  const double phi = phi_degrees * kPi / 180.0;
  const Eigen::Matrix2d a =
      rotation(phi) * Eigen::Vector2d(1.0 / t, 1.0).asDiagonal() * rotation(-phi);
  return blur_and_warp(grey, a, {std::cos(phi), std::sin(phi)}, 0.8 * std::sqrt(t * t - 1.0),
                       kThinBlur, map);
}

cv::Mat affine_image(const cv::Mat& grey, const Eigen::Matrix2d& a, TiltMap& map) {
  // Each input direction is blurred for the squeeze along it.
  const Eigen::JacobiSVD<Eigen::Matrix2d> svd(a, Eigen::ComputeFullV);
  const Eigen::Vector2d sigma = svd.singularValues();
  return blur_and_warp(grey, a, svd.matrixV().col(0), squeeze_blur(sigma(0)),
                       squeeze_blur(sigma(1)), map);
}

}  // namespace quellam::testing
