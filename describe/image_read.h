#pragma once

// Reading an image file whose failure the caller reports and handles.

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <string>

namespace quellam {

// The image at `path` read with the imread `flags`, or an empty matrix when
// it cannot be read. OpenCV throws instead of returning none for some files
// (a header that claims more pixels than the decoder takes), and a library
// exception must not end the run.
inline cv::Mat read_image_file(const std::string& path, int flags) {
  try {
    return cv::imread(path, flags);
  } catch (const cv::Exception&) {
    return {};
  }
}

}  // namespace quellam
