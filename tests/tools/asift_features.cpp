// Writes the ".sift" and ".aff" files of one image with the CPU ASIFT
// variant, for feature fixtures and by-hand checks:
//
//   asift_features [--tilts N] [--width W] IMAGE [COPY]
//
// --width resizes the image (area averaging, proportional height) before
// description; COPY names where that image is saved and whose feature file
// names are used, so the files and the image they describe sit together.

#include <cstdio>
#include <cstdlib>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "core/feature_files.h"
#include "describe/compute_asift_keypoints_omp.h"

namespace {

int usage() {
  std::fprintf(stderr, "usage: asift_features [--tilts N] [--width W] IMAGE [COPY]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int tilts = 7, width = 0;
  std::vector<std::string> paths;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if ((arg == "--tilts" || arg == "--width") && i + 1 < argc) {
      (arg == "--tilts" ? tilts : width) = std::atoi(argv[++i]);
    } else if (!arg.empty() && arg[0] != '-') {
      paths.push_back(arg);
    } else {
      return usage();
    }
  }
  if (paths.empty() || paths.size() > 2 || tilts < 1 || width < 0) return usage();

  cv::Mat grey = cv::imread(paths[0], cv::IMREAD_GRAYSCALE);
  if (grey.empty()) {
    std::fprintf(stderr, "cannot read %s\n", paths[0].c_str());
    return 1;
  }
  if (width > 0 && width != grey.cols) {
    const int height = static_cast<int>(static_cast<double>(grey.rows) * width / grey.cols + 0.5);
    cv::Mat resized;
    cv::resize(grey, resized, cv::Size(width, height), 0, 0, cv::INTER_AREA);
    grey = resized;
  }
  const std::string& described = paths.back();
  if (paths.size() == 2 && !cv::imwrite(described, grey)) {
    std::fprintf(stderr, "cannot write %s\n", described.c_str());
    return 1;
  }

  cv::Mat image;
  grey.convertTo(image, CV_32F);
  const std::vector<float> pixels(image.ptr<float>(), image.ptr<float>() + image.total());
  quellam::SiftConfig config;
  quellam::init_sift_config(config);
  quellam::AsiftViewKeypoints keys;
  const int count =
      quellam::compute_asift_keypoints_omp(pixels, image.cols, image.rows, tilts, 0, keys, config);
  std::string sift_name, aff_name;
  if (!quellam::write_sift_file(described, keys, count, sift_name) ||
      !quellam::write_aff_file(described, keys, aff_name, count, image.cols, image.rows)) {
    return 1;
  }
  std::printf("%s\n%s\n", sift_name.c_str(), aff_name.c_str());
  return 0;
}
