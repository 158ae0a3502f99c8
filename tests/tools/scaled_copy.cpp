// scaled_copy WIDTH SOURCE DESTINATION [HEIGHT]: writes SOURCE scaled to
// WIDTH pixels across (height in proportion, or HEIGHT). For the fixtures of the script-driven
// tests and benchmarks, which have no image tool of their own.

#include <cmath>
#include <cstdlib>
#include <iostream>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::cerr << "usage: scaled_copy WIDTH SOURCE DESTINATION [HEIGHT]\n";
    return 2;
  }
  const int width = std::atoi(argv[1]);
  const cv::Mat image = cv::imread(argv[2], cv::IMREAD_COLOR);
  if (width <= 0 || image.empty()) {
    std::cerr << "scaled_copy: cannot read " << argv[2] << " or bad width\n";
    return 1;
  }
  const int height = argc == 5
                         ? std::atoi(argv[4])
                         : static_cast<int>(std::lround(image.rows * width / double(image.cols)));
  if (height <= 0) {
    std::cerr << "scaled_copy: bad height\n";
    return 1;
  }
  cv::Mat small;
  cv::resize(image, small, cv::Size(width, height), 0, 0, cv::INTER_AREA);
  try {
    if (!cv::imwrite(argv[3], small)) throw std::runtime_error("not written");
  } catch (const std::exception& e) {
    std::cerr << "scaled_copy: cannot write " << argv[3] << ": " << e.what() << "\n";
    return 1;
  }
  return 0;
}
