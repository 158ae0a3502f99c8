#include "tests/support/synthetic_tilt.h"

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

}  // namespace

TiltMap TiltMap::inverse() const {
  TiltMap inv;
  inv.a = a.inverse();
  inv.b = -inv.a * b;
  return inv;
}

cv::Mat squeeze_image(const cv::Mat& grey, double t, double phi_degrees, TiltMap& map) {
  const double phi = phi_degrees * kPi / 180.0;
  map.a = rotation(phi) * Eigen::Vector2d(1.0 / t, 1.0).asDiagonal() * rotation(-phi);
  Eigen::Vector2d lo(1e30, 1e30), hi(-1e30, -1e30);
  const double w = grey.cols - 1, h = grey.rows - 1;
  for (const Eigen::Vector2d& corner : {Eigen::Vector2d(0, 0), Eigen::Vector2d(w, 0),
                                        Eigen::Vector2d(0, h), Eigen::Vector2d(w, h)}) {
    const Eigen::Vector2d p = map.a * corner;
    lo = lo.cwiseMin(p);
    hi = hi.cwiseMax(p);
  }
  map.b = -lo;

  // The squeeze's anti-alias blur, the same 0.8 sqrt(t^2 - 1) rule as the
  // simulated views use, with a thin Gaussian across so the kernel is smooth.
  const double along = 0.8 * std::sqrt(t * t - 1.0), across = 0.3;
  const int radius = static_cast<int>(std::ceil(3.0 * along));
  cv::Mat kernel(2 * radius + 1, 2 * radius + 1, CV_64F);
  const double ux = std::cos(phi), uy = std::sin(phi);
  for (int r = -radius; r <= radius; ++r) {
    for (int c = -radius; c <= radius; ++c) {
      const double du = ux * c + uy * r, dv = ux * r - uy * c;
      kernel.at<double>(r + radius, c + radius) =
          std::exp(-du * du / (2 * along * along) - dv * dv / (2 * across * across));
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

}  // namespace quellam::testing
