#include <cuda_runtime.h>

#include "platform/cuda/launch.h"
#include "platform/cuda/launch_test_kernels.h"

namespace quellam {
namespace {

__global__ void block_sums_kernel(const int* in, int n, int* block_sums) {
  QUELLAM_DYNAMIC_SHARED(int, part);
  const unsigned int t = threadIdx.x;
  const int i = blockIdx.x * blockDim.x + t;
  part[t] = i < n ? in[i] : 0;
  for (unsigned int s = blockDim.x / 2; s >= 32; s >>= 1) {
    __syncthreads();
    if (t < s) part[t] += part[t + s];
  }
  __syncthreads();
  if (t >= 32) return;
  for (unsigned int s = 16; s > 0; s >>= 1) {
    const int other = t < s ? part[t + s] : 0;
    __syncwarp();
    part[t] += other;
    __syncwarp();
  }
  if (t == 0) block_sums[blockIdx.x] = part[0];
}

constexpr int kTile = 32;
constexpr int kTileRows = 8;

__global__ void transpose_kernel(const float* in, float* out, int width, int height) {
  __shared__ float tile[kTile][kTile + 1];
  int x = blockIdx.x * kTile + threadIdx.x;
  int y = blockIdx.y * kTile + threadIdx.y;
  for (int k = 0; k < kTile; k += kTileRows) {
    if (x < width && y + k < height) tile[threadIdx.y + k][threadIdx.x] = in[(y + k) * width + x];
  }
  __syncthreads();
  x = blockIdx.y * kTile + threadIdx.x;
  y = blockIdx.x * kTile + threadIdx.y;
  for (int k = 0; k < kTile; k += kTileRows) {
    if (x < height && y + k < width) out[(y + k) * height + x] = tile[threadIdx.x][threadIdx.y + k];
  }
}

constexpr int kMaxThreads = 1024;

__global__ void reverse_in_block_kernel(const int* in, int* out, int n) {
  __shared__ int values[kMaxThreads];
  const int first = blockIdx.x * blockDim.x;
  const int i = first + threadIdx.x;
  if (i >= n) return;
  values[threadIdx.x] = in[i];
  __syncthreads();
  const int last = min(n, first + static_cast<int>(blockDim.x)) - 1;
  out[i] = values[last - i];
  __syncthreads();
  values[threadIdx.x] = 0;
}

constexpr int kMaxBins = 64;

__global__ void histogram_kernel(const int* values, int n, int* bins, int bin_count, int threshold,
                                 int* above_threshold) {
  __shared__ int block_bins[kMaxBins];
  __shared__ int block_above;
  const int t = threadIdx.x;
  for (int b = t; b < bin_count; b += blockDim.x) block_bins[b] = 0;
  if (t == 0) block_above = 0;
  __syncthreads();
  const int i = blockIdx.x * blockDim.x + t;
  if (i < n) {
    atomicAdd(&block_bins[values[i]], 1);
    if (values[i] >= threshold) atomicAdd(&block_above, 1);
  }
  __syncthreads();
  for (int b = t; b < bin_count; b += blockDim.x) atomicAdd(&bins[b], block_bins[b]);
  if (t == 0) atomicAdd(above_threshold, block_above);
}

__constant__ float taps[kTapCount];

__global__ void apply_taps_kernel(const float* in, float* out, int n) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) out[i] = taps[i % kTapCount] * in[i];
}

__global__ void shifted_fetch_kernel(TextureView<float> view, int dx, int dy, float* out_2d,
                                     float* out_linear, float* out_clamped) {
  const int x = blockIdx.x * blockDim.x + threadIdx.x;
  const int y = blockIdx.y * blockDim.y + threadIdx.y;
  const int width = view.width();
  if (x >= width || y >= view.height()) return;
  out_2d[y * width + x] = view.fetch(x + dx, y + dy);
  out_linear[y * width + x] = view.fetch(y * width + x + dx + dy * width);
  out_clamped[y * width + x] = view.fetch_clamped(x + dx, y + dy);
}

__global__ void fill_kernel(int* out, int value) {
  const int block = (blockIdx.z * gridDim.y + blockIdx.y) * gridDim.x + blockIdx.x;
  const int thread = (threadIdx.z * blockDim.y + threadIdx.y) * blockDim.x + threadIdx.x;
  out[block * blockDim.x * blockDim.y * blockDim.z + thread] = value;
}

__global__ void barrier_kernel(int* out) {
  out[threadIdx.x] = 1;
  __syncthreads();
}

int blocks_for(int n, int threads) { return (n + threads - 1) / threads; }

__global__ void neighbour_read_kernel(int* out, bool barrier) {
  __shared__ int slot[kMaxThreads];
  const unsigned int t = threadIdx.x;
  slot[t] = 0;
  __syncthreads();
  slot[t] = static_cast<int>(t) + 1;
  if (barrier) __syncthreads();
  out[t] = slot[(t + 1) % blockDim.x];
  // Every thread reaches the same number of barriers.
  if (!barrier) __syncthreads();
}

__global__ void arrival_order_kernel(int* out, int* counter) {
  out[atomicAdd(counter, 1)] = static_cast<int>(threadIdx.x);
}

}  // namespace

void launch_block_sums(const int* in, int n, int* block_sums, int threads) {
  launch_kernel<block_sums_kernel>(
      with_barriers(dim3(blocks_for(n, threads)), dim3(threads), threads * sizeof(int)), in, n,
      block_sums);
}

void launch_transpose(const float* in, float* out, int width, int height) {
  launch_kernel<transpose_kernel>(
      with_barriers(dim3(blocks_for(width, kTile), blocks_for(height, kTile)),
                    dim3(kTile, kTileRows)),
      in, out, width, height);
}

void launch_reverse_in_block(const int* in, int* out, int n, int threads) {
  launch_kernel<reverse_in_block_kernel>(with_barriers(dim3(blocks_for(n, threads)), dim3(threads)),
                                         in, out, n);
}

void launch_histogram(const int* values, int n, int* bins, int bin_count, int threshold,
                      int* above_threshold) {
  launch_kernel<histogram_kernel>(with_barriers(dim3(blocks_for(n, 128)), dim3(128)), values, n,
                                  bins, bin_count, threshold, above_threshold);
}

cudaError_t set_taps(const float* values, std::size_t count) {
  return cudaMemcpyToSymbol(taps, values, count * sizeof(float));
}

void launch_apply_taps(const float* in, float* out, int n) {
  launch_kernel<apply_taps_kernel>(barrier_free(dim3(blocks_for(n, 64)), dim3(64)), in, out, n);
}

void launch_shifted_fetch(TextureView<float> view, int dx, int dy, float* out_2d, float* out_linear,
                          float* out_clamped) {
  launch_kernel<shifted_fetch_kernel>(
      barrier_free(dim3(blocks_for(view.width(), 16), blocks_for(view.height(), 16)), dim3(16, 16)),
      view, dx, dy, out_2d, out_linear, out_clamped);
}

void launch_fill(int* out, int value, dim3 grid, dim3 block) {
  launch_kernel<fill_kernel>(barrier_free(grid, block), out, value);
}

void launch_barrier_in_barrier_free_kernel(int* out) {
  launch_kernel<barrier_kernel>(barrier_free(dim3(1), dim3(32)), out);
}

void launch_neighbour_read(int* out, int threads, bool barrier) {
  launch_kernel<neighbour_read_kernel>(with_barriers(dim3(1), dim3(threads)), out, barrier);
}

void launch_arrival_order(int* out, int* counter, int threads) {
  launch_kernel<arrival_order_kernel>(barrier_free(dim3(1), dim3(threads)), out, counter);
}

}  // namespace quellam
