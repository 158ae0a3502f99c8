// GIST throughput: one 800 x 640 colour image on one thread, and batches of
// 50 such images spread over all cores. Prints images per second.
#include <omp.h>

#include <cstdio>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "describe/gist.h"
#include "platform/clock.h"

namespace {

constexpr double kMinSeconds = 2.0;

}  // namespace

int main() {
  using namespace quellam;
  const std::string path = std::string(QUELLAM_TEST_DATA) + "/graf1.png";
  const cv::Mat image = cv::imread(path, cv::IMREAD_COLOR);
  if (image.cols != 800 || image.rows != 640) {
    std::fprintf(stderr, "expected an 800 x 640 colour image at %s\n", path.c_str());
    return 1;
  }

  // One image at a time, one thread.
  cv::Mat work(kGistImageSide, kGistImageSide, CV_8UC3);
  gist_from_image(image, work);  // warm-up: first-use costs of the libraries
  int single = 0;
  WallClock clock;
  while (clock.seconds() < kMinSeconds) {
    if (!gist_from_image(image, work)) return 1;
    ++single;
  }
  const double single_seconds = clock.seconds();
  std::printf("single image, 1 thread: %.1f images/s (%.2f ms each)\n", single / single_seconds,
              1000.0 * single_seconds / single);

  // Batches of 50 distinct buffers, one work image per thread.
  constexpr int kBatch = 50;
  std::vector<cv::Mat> batch(kBatch);
  for (cv::Mat& m : batch) m = image.clone();
  const int threads = omp_get_max_threads();
  int batches = 0;
  bool ok = true;
  clock.restart();
  while (clock.seconds() < kMinSeconds) {
#pragma omp parallel
    {
      cv::Mat own(kGistImageSide, kGistImageSide, CV_8UC3);
#pragma omp for schedule(dynamic)
      for (int i = 0; i < kBatch; ++i) {
        if (!gist_from_image(batch[i], own)) ok = false;
      }
    }
    ++batches;
  }
  const double batch_seconds = clock.seconds();
  if (!ok) return 1;
  std::printf("batch of %d, %d threads: %.1f images/s (%.1f ms a batch)\n", kBatch, threads,
              batches * kBatch / batch_seconds, 1000.0 * batch_seconds / batches);
  return 0;
}
