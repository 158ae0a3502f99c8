// The GPU SIFT engine's OpenGL back end (packed pyramid, Mesa's llvmpipe)
// against its CUDA back end (device stand-in), same default options, all
// cores, on graf1.png at full size. Runs alternate between the two so that
// both see the same load; prints the median seconds, keypoint counts and the
// ratio.
//
//   engine_gl_bench [image] [rounds]

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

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
  using quellam::GlobalParam;
  const std::string path = argc > 1 ? argv[1] : std::string(QUELLAM_TEST_DATA) + "/graf1.png";
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
  const char* pyramid = argc > 3 ? argv[3] : "-pack";
  cv::Mat grey = cv::imread(path, cv::IMREAD_GRAYSCALE);
  if (grey.empty()) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    return 1;
  }
  const int w = grey.cols, h = grey.rows;

  quellam::SiftEngine gl;
  const char* gl_words[] = {pyramid};
  gl.ParseArguments(1, gl_words);
  if (gl.CreateGraphicsContext() != 2 || GlobalParam::use_cuda) {
    std::fprintf(stderr, "no OpenGL context\n");
    return 1;
  }
  quellam::SiftEngine cuda;
  const char* cuda_words[] = {"-cuda"};
  cuda.ParseArguments(1, cuda_words);
  if (cuda.CreateGraphicsContext() != 2) {
    std::fprintf(stderr, "no CUDA device\n");
    return 1;
  }

  // The back-end choice is a process-wide setting: each run sets its own.
  auto run = [&](quellam::SiftEngine& engine, int use_cuda, double& seconds) {
    GlobalParam::use_cuda = use_cuda;
    quellam::WallClock clock;
    const int ran =
        engine.RunOnHostPixels(w, h, grey.data, quellam::kGlLuminance, quellam::kGlUnsignedByte);
    seconds = clock.seconds();
    return ran ? engine.FeatureCount() : -1;
  };
  std::vector<double> gl_seconds, cuda_seconds;
  int gl_count = 0, cuda_count = 0;
  for (int round = 0; round <= rounds; ++round) {
    double a = 0, b = 0;
    gl_count = run(gl, 0, a);
    cuda_count = run(cuda, 1, b);
    if (gl_count < 0 || cuda_count < 0) {
      std::fprintf(stderr, "a run failed\n");
      return 1;
    }
    // The first round allocates the pyramids; it is not counted.
    if (round > 0) {
      gl_seconds.push_back(a);
      cuda_seconds.push_back(b);
    }
  }
  const double g = median(gl_seconds), c = median(cuda_seconds);
  std::printf("image %s, %d x %d, %d rounds\n", path.c_str(), w, h, rounds);
  std::printf("OpenGL back end (%s, llvmpipe):  %.4f s, %d keypoints\n", pyramid, g, gl_count);
  std::printf("CUDA back end (stand-in):        %.4f s, %d keypoints\n", c, cuda_count);
  std::printf("ratio OpenGL / CUDA: %.3f\n", g / c);
  return 0;
}
