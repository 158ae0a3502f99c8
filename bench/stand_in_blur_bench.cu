// How fast the CUDA device stand-in runs kernels: a separable Gaussian blur of a
// 2048 x 2048 float image, as a barrier-free kernel (one thread per pixel) and
// as a shared-memory tiled kernel with barriers, next to the same arithmetic as
// a plain loop. All three use every core. Prints the times and the ratios.
//
//   stand_in_blur_bench [repetitions]

#include <cuda_runtime.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "platform/clock.h"
#include "platform/cuda/host_device.h"
#include "platform/cuda/launch.h"

namespace quellam {
namespace {

constexpr int kSize = 2048;
constexpr float kSigma = 2.0f;
constexpr int kMaxHalf = 16;

__constant__ float blur_taps[2 * kMaxHalf + 1];

// The per-pixel arithmetic, shared by the kernels and the plain loop: a tap sum
// along a row or a column with the edge pixel replicated.
QUELLAM_HOST_DEVICE inline float row_tap_sum(const float* row, int width, int x, const float* taps,
                                             int half) {
  float sum = 0.0f;
  for (int k = -half; k <= half; ++k) {
    sum += taps[k + half] * row[min(max(x + k, 0), width - 1)];
  }
  return sum;
}

QUELLAM_HOST_DEVICE inline float column_tap_sum(const float* image, int width, int height, int x,
                                                int y, const float* taps, int half) {
  float sum = 0.0f;
  for (int k = -half; k <= half; ++k) {
    sum += taps[k + half] * image[min(max(y + k, 0), height - 1) * width + x];
  }
  return sum;
}

__global__ void blur_rows(const float* src, float* dst, int width, int height, int half) {
  const int x = blockIdx.x * blockDim.x + threadIdx.x;
  const int y = blockIdx.y;
  if (x < width && y < height)
    dst[y * width + x] = row_tap_sum(src + y * width, width, x, blur_taps, half);
}

__global__ void blur_columns(const float* src, float* dst, int width, int height, int half) {
  const int x = blockIdx.x * blockDim.x + threadIdx.x;
  const int y = blockIdx.y * blockDim.y + threadIdx.y;
  if (x < width && y < height)
    dst[y * width + x] = column_tap_sum(src, width, height, x, y, blur_taps, half);
}

// Tiled: a block stages its row segment (or column strip) with the halo in
// shared memory, waits, and filters from there.
constexpr int kRowTile = 256;
constexpr int kColumnTileX = 32;
constexpr int kColumnThreadsY = 8;
constexpr int kColumnRowsPerThread = 8;
constexpr int kColumnTileY = kColumnThreadsY * kColumnRowsPerThread;

__global__ void blur_rows_tiled(const float* src, float* dst, int width, int half) {
  __shared__ float line[kRowTile + 2 * kMaxHalf];
  const int y = blockIdx.y;
  const int first = blockIdx.x * kRowTile - half;
  const float* row = src + y * width;
  for (int i = threadIdx.x; i < kRowTile + 2 * half; i += blockDim.x) {
    line[i] = row[min(max(first + i, 0), width - 1)];
  }
  __syncthreads();
  const int x = blockIdx.x * kRowTile + threadIdx.x;
  if (x < width) {
    float sum = 0.0f;
    for (int k = 0; k <= 2 * half; ++k) sum += blur_taps[k] * line[threadIdx.x + k];
    dst[y * width + x] = sum;
  }
}

__global__ void blur_columns_tiled(const float* src, float* dst, int width, int height, int half) {
  __shared__ float strip[kColumnTileY + 2 * kMaxHalf][kColumnTileX + 1];
  const int x = blockIdx.x * kColumnTileX + threadIdx.x;
  const int first = blockIdx.y * kColumnTileY - half;
  const int xs = min(x, width - 1);
  for (int i = threadIdx.y; i < kColumnTileY + 2 * half; i += kColumnThreadsY) {
    strip[i][threadIdx.x] = src[min(max(first + i, 0), height - 1) * width + xs];
  }
  __syncthreads();
  if (x >= width) return;
  for (int r = 0; r < kColumnRowsPerThread; ++r) {
    const int ty = threadIdx.y + r * kColumnThreadsY;
    const int y = blockIdx.y * kColumnTileY + ty;
    if (y >= height) break;
    float sum = 0.0f;
    for (int k = 0; k <= 2 * half; ++k) sum += blur_taps[k] * strip[ty + k][threadIdx.x];
    dst[y * width + x] = sum;
  }
}

std::vector<float> gaussian_taps(float sigma, int& half) {
  half = std::min(kMaxHalf, static_cast<int>(std::ceil(4.0f * sigma - 0.5f)));
  std::vector<float> taps(2 * half + 1);
  float sum = 0.0f;
  for (int i = -half; i <= half; ++i)
    sum += taps[i + half] = std::exp(-0.5f * i * i / (sigma * sigma));
  for (float& t : taps) t /= sum;
  return taps;
}

void blur_plain(const std::vector<float>& src, std::vector<float>& tmp, std::vector<float>& dst,
                const float* taps, int half) {
#pragma omp parallel for
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x)
      tmp[y * kSize + x] = row_tap_sum(&src[y * kSize], kSize, x, taps, half);
  }
#pragma omp parallel for
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      dst[y * kSize + x] = column_tap_sum(tmp.data(), kSize, kSize, x, y, taps, half);
    }
  }
}

void blur_barrier_free(const float* src, float* tmp, float* dst, int half) {
  launch_kernel<blur_rows>(barrier_free(dim3(kSize / 128, kSize), dim3(128)), src, tmp, kSize,
                           kSize, half);
  launch_kernel<blur_columns>(barrier_free(dim3(kSize / 32, kSize / 8), dim3(32, 8)), tmp, dst,
                              kSize, kSize, half);
}

void blur_tiled(const float* src, float* tmp, float* dst, int half) {
  launch_kernel<blur_rows_tiled>(with_barriers(dim3(kSize / kRowTile, kSize), dim3(kRowTile)), src,
                                 tmp, kSize, half);
  launch_kernel<blur_columns_tiled>(with_barriers(dim3(kSize / kColumnTileX, kSize / kColumnTileY),
                                                  dim3(kColumnTileX, kColumnThreadsY)),
                                    tmp, dst, kSize, kSize, half);
}

template <class F>
double best_seconds(int repetitions, F run) {
  double best = 1e30;
  for (int i = 0; i < repetitions; ++i) {
    const WallClock clock;
    run();
    best = std::min(best, clock.seconds());
  }
  return best;
}

float max_difference(const std::vector<float>& a, const std::vector<float>& b) {
  float worst = 0.0f;
  for (std::size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::abs(a[i] - b[i]));
  return worst;
}

bool check(cudaError_t error) {
  if (error == cudaSuccess) return true;
  std::fprintf(stderr, "CUDA error: %s\n", cudaGetErrorString(error));
  return false;
}

int run(int repetitions) {
  const std::size_t count = std::size_t{kSize} * kSize;
  std::vector<float> image(count);
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> dist(0.0f, 255.0f);
  for (float& v : image) v = dist(rng);
  int half = 0;
  const std::vector<float> taps = gaussian_taps(kSigma, half);

  std::vector<float> tmp(count), plain(count), result(count);
  float *d_src = nullptr, *d_tmp = nullptr, *d_dst = nullptr;
  if (!check(cudaMalloc(&d_src, count * sizeof(float))) ||
      !check(cudaMalloc(&d_tmp, count * sizeof(float))) ||
      !check(cudaMalloc(&d_dst, count * sizeof(float))) ||
      !check(cudaMemcpy(d_src, image.data(), count * sizeof(float), cudaMemcpyHostToDevice)) ||
      !check(cudaMemcpyToSymbol(blur_taps, taps.data(), taps.size() * sizeof(float)))) {
    return 1;
  }

  const double plain_s =
      best_seconds(repetitions, [&] { blur_plain(image, tmp, plain, taps.data(), half); });
  // Times one device variant and compares its result with the plain loop's.
  auto measure = [&](auto blur, double& seconds, float& difference) {
    seconds = best_seconds(repetitions, [&] {
      blur(d_src, d_tmp, d_dst, half);
      cudaDeviceSynchronize();
    });
    if (!check(cudaGetLastError()) ||
        !check(cudaMemcpy(result.data(), d_dst, count * sizeof(float), cudaMemcpyDeviceToHost))) {
      return false;
    }
    difference = max_difference(plain, result);
    return true;
  };
  double free_s = 0, tiled_s = 0;
  float free_diff = 0, tiled_diff = 0;
  if (!measure(blur_barrier_free, free_s, free_diff) || !measure(blur_tiled, tiled_s, tiled_diff)) {
    return 1;
  }

  std::printf("Gaussian blur %d x %d, sigma %.1f (%d taps), %d threads, best of %d\n", kSize, kSize,
              kSigma, 2 * half + 1, omp_get_max_threads(), repetitions);
  std::printf("plain loop          %8.2f ms\n", plain_s * 1e3);
  std::printf("barrier-free kernel %8.2f ms  ratio %.2f  (max difference %g)\n", free_s * 1e3,
              free_s / plain_s, free_diff);
  std::printf("tiled kernel        %8.2f ms  ratio %.2f  (max difference %g)\n", tiled_s * 1e3,
              tiled_s / plain_s, tiled_diff);
  cudaFree(d_src);
  cudaFree(d_tmp);
  cudaFree(d_dst);
  return 0;
}

}  // namespace
}  // namespace quellam

int main(int argc, char** argv) {
  const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  return quellam::run(repetitions);
}
