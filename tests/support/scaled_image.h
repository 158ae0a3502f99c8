#pragma once

#include <cmath>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>

namespace quellam::testing {

// tests/data/<name> scaled to `width`, its aspect kept, saved as `to`. False
// when the image cannot be read or written.
inline bool write_scaled_image(const std::string& name, const std::string& to, int width) {
  const cv::Mat image = cv::imread(std::string(QUELLAM_TEST_DATA) + "/" + name, cv::IMREAD_COLOR);
  if (image.empty()) return false;
  const int height = static_cast<int>(std::lround(image.rows * width / double(image.cols)));
  cv::Mat small;
  cv::resize(image, small, cv::Size(width, height), 0, 0, cv::INTER_AREA);
  return cv::imwrite(to, small);
}

}  // namespace quellam::testing
