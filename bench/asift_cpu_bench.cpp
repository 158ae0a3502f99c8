// CPU SIFT and the CPU ASIFT variant on graf1.png at full size (800 x 640)
// with 7 tilts: wall-clock seconds, keypoint counts and the speedup of all
// cores over one thread; then the CPU route as "sift" runs it (the engine's
// default settings: first octave -1, so every view up-sampled by 2), where
// most of the time goes to descriptor windows.

#include <omp.h>

#include <cstdio>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "describe/asift_extraction.h"
#include "describe/compute_asift_keypoints_omp.h"
#include "describe/cpu_sift.h"
#include "platform/clock.h"

namespace {

using quellam::AsiftViewKeypoints;

quellam::SiftConfig default_config() {
  quellam::SiftConfig config;
  quellam::init_sift_config(config);
  return config;
}

double time_asift(const std::vector<float>& pixels, int w, int h, int threads, int& count,
                  const quellam::SiftConfig& config = default_config()) {
  omp_set_num_threads(threads);
  AsiftViewKeypoints keys;
  const quellam::WallClock clock;
  count = quellam::compute_asift_keypoints_omp(pixels, w, h, 7, 0, keys, config);
  return clock.seconds();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string path = argc > 1 ? argv[1] : std::string(QUELLAM_TEST_DATA) + "/graf1.png";
  cv::Mat grey = cv::imread(path, cv::IMREAD_GRAYSCALE);
  if (grey.empty()) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    return 1;
  }
  cv::Mat image;
  grey.convertTo(image, CV_32F);
  const std::vector<float> pixels(image.ptr<float>(), image.ptr<float>() + image.total());
  const int cores = omp_get_num_procs();
  std::printf("%s: %d x %d, 7 tilts, %d cores\n", path.c_str(), image.cols, image.rows, cores);

  quellam::SiftConfig config;
  quellam::init_sift_config(config);
  std::vector<quellam::AsiftKeypoint> sift;
  const quellam::WallClock clock;
  quellam::detect_cpu_sift_keypoints(pixels.data(), sift, image.cols, image.rows, config);
  std::printf("CPU SIFT, image alone:      %8.3f s  %7zu keypoints\n", clock.seconds(),
              sift.size());

  int one_count = 0, all_count = 0;
  const double one = time_asift(pixels, image.cols, image.rows, 1, one_count);
  std::printf("CPU ASIFT, 1 thread:        %8.3f s  %7d keypoints\n", one, one_count);
  const double all = time_asift(pixels, image.cols, image.rows, cores, all_count);
  std::printf("CPU ASIFT, %2d threads:      %8.3f s  %7d keypoints\n", cores, all, all_count);
  std::printf("speedup %.2f on %d cores (%.2f per core)\n", one / all, cores, one / all / cores);

  // The option words of the default "./siftParam_settings.txt".
  const std::vector<std::string> words = {"-fo", "-1", "-d", "3", "-t", "0.0020", "-e", "15.0"};
  int route_count = 0;
  const double route = time_asift(pixels, image.cols, image.rows, cores, route_count,
                                  quellam::cpu_route_sift_config(words));
  std::printf("CPU route, %2d threads:      %8.3f s  %7d keypoints\n", cores, route, route_count);
  return 0;
}
