// The all-CUDA ASIFT variant (on the device stand-in without a GPU) against
// the CPU variant, both on all cores: graf1.png at full size (800 x 640), 7
// tilts. Prints wall-clock seconds, keypoint counts and the ratio.

#include <omp.h>

#include <cstdio>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "core/settings.h"
#include "describe/asift_extraction.h"
#include "describe/gpu_sift_glue.h"
#include "platform/clock.h"

namespace {

double time_variant(const cv::Mat& grey, int mode, int& count) {
  std::vector<float> pixels = quellam::grey_levels(grey);
  quellam::AsiftViewKeypoints keys;
  const quellam::WallClock clock;
  quellam::detect_asift_keypoints({pixels.data(), grey.cols, grey.rows}, mode, &count, 7, keys);
  return clock.seconds();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string path = argc > 1 ? argv[1] : std::string(QUELLAM_TEST_DATA) + "/graf1.png";
  const cv::Mat grey = cv::imread(path, cv::IMREAD_GRAYSCALE);
  if (grey.empty()) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    return 1;
  }
  quellam::read_sift_settings(quellam::sift_param_settings, "./siftParam_settings.txt", true);
  if (!quellam::init_gpu_sift()) {
    std::fprintf(stderr, "the GPU SIFT engine did not start\n");
    return 1;
  }
  std::printf("%s: %d x %d, 7 tilts, %d cores\n", path.c_str(), grey.cols, grey.rows,
              omp_get_num_procs());
  int cpu_count = 0, cuda_count = 0, route_count = 0;
  const double route = time_variant(grey, quellam::kDetectCpuRoute, route_count);
  const double cpu = time_variant(grey, quellam::kDetectOmpCpuSift, cpu_count);
  const double cuda = time_variant(grey, quellam::kDetectCudaAsift, cuda_count);
  std::printf("CPU route (CPU SIFT, engine settings): %8.3f s  %7d keypoints\n", route,
              route_count);
  std::printf("variant 0 (OpenMP views, CPU SIFT):   %8.3f s  %7d keypoints\n", cpu, cpu_count);
  std::printf("variant 3 (all CUDA, device stand-in): %8.3f s  %7d keypoints\n", cuda, cuda_count);
  std::printf("variant 3 / variant 0: %.2f (target at most 2)\n", cuda / cpu);
  return 0;
}
