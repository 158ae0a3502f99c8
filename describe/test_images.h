#pragma once

// Real test images, grey and scaled down, for the description tests.

#include <cmath>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

namespace quellam::testing {

// tests/data/<name> as grey float 0..255, resized (area averaging) to width
// w and the proportional height, or to w x h when h > 0.
inline cv::Mat load_grey_test_image(const std::string& name, int w, int h = 0) {
  cv::Mat grey = cv::imread(std::string(QUELLAM_TEST_DATA) + "/" + name, cv::IMREAD_GRAYSCALE);
  if (grey.empty()) return grey;
  if (h <= 0) h = static_cast<int>(std::lround(static_cast<double>(grey.rows) * w / grey.cols));
  cv::Mat small, out;
  cv::resize(grey, small, cv::Size(w, h), 0, 0, cv::INTER_AREA);
  small.convertTo(out, CV_32F);
  return out;
}

inline std::vector<float> to_vector(const cv::Mat& image) {
  cv::Mat continuous = image.isContinuous() ? image : image.clone();
  return std::vector<float>(continuous.ptr<float>(), continuous.ptr<float>() + image.total());
}

inline cv::Mat to_mat(const std::vector<float>& pixels, int w, int h) {
  return cv::Mat(h, w, CV_32F, const_cast<float*>(pixels.data())).clone();
}

}  // namespace quellam::testing
