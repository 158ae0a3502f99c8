// The GPU SIFT engine's CUDA back end on the device stand-in (default options,
// all cores) against the CPU SIFT on one core, both on graf1.png at full size
// (800 x 640). Runs alternate between the two so that both see the same load;
// prints the median seconds, keypoint counts and the ratio. The engine on one
// core is printed as well: on a loaded machine it tells the work apart from
// the share of the cores the run got.
//
//   engine_cuda_bench [image] [rounds]

#include <omp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "describe/cpu_sift.h"
#include "engine/global_param.h"
#include "engine/sift_engine.h"
#include "platform/clock.h"

namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const std::string path = argc > 1 ? argv[1] : std::string(QUELLAM_TEST_DATA) + "/graf1.png";
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
  cv::Mat grey = cv::imread(path, cv::IMREAD_GRAYSCALE);
  if (grey.empty()) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    return 1;
  }
  const int w = grey.cols, h = grey.rows;
  std::vector<float> levels(static_cast<std::size_t>(w) * h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) levels[y * w + x] = grey.at<unsigned char>(y, x);
  }

  // Default options; "-cuda" selects the CUDA back end.
  quellam::SiftEngine engine;
  const char* words[] = {"-cuda"};
  engine.ParseArguments(1, words);
  if (engine.CreateGraphicsContext() != 2) {
    std::fprintf(stderr, "no CUDA device\n");
    return 1;
  }
  quellam::SiftConfig config;
  quellam::init_sift_config(config);

  std::vector<double> engine_seconds, single_seconds, cpu_seconds;
  const int cores = omp_get_max_threads();
  int engine_count = 0, cpu_count = 0;
  for (int round = 0; round <= rounds; ++round) {
    quellam::WallClock clock;
    const int ran =
        engine.RunOnHostPixels(w, h, grey.data, quellam::kGlLuminance, quellam::kGlUnsignedByte);
    const double seconds = clock.seconds();
    if (!ran) {
      std::fprintf(stderr, "the engine run failed\n");
      return 1;
    }
    engine_count = engine.FeatureCount();
    omp_set_num_threads(1);
    clock.restart();
    engine.RunOnHostPixels(w, h, grey.data, quellam::kGlLuminance, quellam::kGlUnsignedByte);
    const double single = clock.seconds();
    omp_set_num_threads(cores);
    std::vector<quellam::AsiftKeypoint> keys;
    clock.restart();
    quellam::detect_cpu_sift_keypoints(levels.data(), keys, w, h, config);
    const double cpu = clock.seconds();
    cpu_count = static_cast<int>(keys.size());
    // The first round allocates the pyramid; it is not counted.
    if (round > 0) {
      engine_seconds.push_back(seconds);
      single_seconds.push_back(single);
      cpu_seconds.push_back(cpu);
    }
  }
  const double engine_time = median(engine_seconds), cpu = median(cpu_seconds);
  std::printf("image %s, %d x %d, %d rounds, %d cores\n", path.c_str(), w, h, rounds, cores);
  std::printf("engine (CUDA back end, stand-in, all cores): %.4f s, %d keypoints\n", engine_time,
              engine_count);
  std::printf("engine (CUDA back end, stand-in, one core):  %.4f s\n", median(single_seconds));
  std::printf("CPU SIFT (one core):                          %.4f s, %d keypoints\n", cpu,
              cpu_count);
  std::printf("ratio engine / CPU SIFT: %.3f (target <= 1.5)\n", engine_time / cpu);
  return 0;
}
