#include <cuda_runtime.h>

#include <cmath>
#include <cstdio>

#include "describe/asift_view_sampling.h"
#include "describe/cuda_asift_kernels.h"
#include "engine/stage_failure.h"
#include "platform/cuda/launch.h"
#include "platform/npp/nppi_warp_affine.h"

namespace quellam {

// Taps of the current column blur.
__constant__ float kernel_c[100];

namespace {

// Prints a failed step's label and error text. Reading the last error clears
// it, so that the next step starts clean.
bool fail(const char* label, cudaError_t error) {
  const cudaError_t last = cudaGetLastError();
  if (error == cudaSuccess) error = last;
  std::fprintf(stderr, "%s: %s\n", label, cudaGetErrorString(error));
  note_stage_failure(label, cudaGetErrorString(error));
  return false;
}

bool step_ok(const char* label) {
  const cudaError_t error = cudaGetLastError();
  return error == cudaSuccess || fail(label, error);
}

bool allocate(float*& buffer, long long count, const char* label) {
  buffer = nullptr;
  const cudaError_t error = cudaMalloc(&buffer, static_cast<std::size_t>(count) * sizeof(float));
  if (error == cudaSuccess) return true;
  buffer = nullptr;
  return fail(label, error);
}

void release(float*& buffer) {
  cudaFree(buffer);
  buffer = nullptr;
}

// Bilinear sample of the input at the inverse image of bounding-box pixel
// (xmin + column, ymin + row); neighbours outside the input are 128.
__global__ void frot_cu(float* out, TextureView<float> input, float sa, float ca, int xmin,
                        int xmax, int ymin, int ymax, int sx) {
  const int x = xmin + static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  const int y = ymin + static_cast<int>(blockIdx.y * blockDim.y + threadIdx.y);
  if (x > xmax || y > ymax) return;
  const int nx = input.width(), ny = input.height();
  const float xp = x * ca - y * sa;
  const float yp = x * sa + y * ca;
  const int x1 = static_cast<int>(floorf(xp));
  const int y1 = static_cast<int>(floorf(yp));
  const float a = xp - x1, b = yp - y1;
  auto pixel = [&](int px, int py) {
    return px < 0 || px >= nx || py < 0 || py >= ny ? kAsiftRotationBackground
                                                    : input.fetch(px + nx * py);
  };
  const float p00 = pixel(x1, y1), p10 = pixel(x1 + 1, y1);
  const float p01 = pixel(x1, y1 + 1), p11 = pixel(x1 + 1, y1 + 1);
  out[static_cast<long long>(y - ymin) * sx + (x - xmin)] =
      (1 - b) * ((1 - a) * p00 + a * p10) + b * ((1 - a) * p01 + a * p11);
}

// A block covers BX columns and 8R rows; each thread loads ten values of its
// column into the tile and writes eight outputs. The extra float per column
// keeps the columns in different banks. Rows beyond the image read 0.
template <int BX, int R>
__global__ void convolutionColumnsKernel(float* dst, const float* src, int w, int h, int pitch) {
  __shared__ float s_Data[BX][10 * R + 1];
  const int x = static_cast<int>(blockIdx.x) * BX + static_cast<int>(threadIdx.x);
  const int base = static_cast<int>(blockIdx.y) * 8 * R;
  const int ty = static_cast<int>(threadIdx.y);
  const long long image_size = static_cast<long long>(w) * h;
  const bool inside = x < w;
  if (inside) {
    for (int k = 0; k < 10; ++k) {
      const int row = base - R + k * R + ty;
      const long long index = static_cast<long long>(row) * pitch + x;
      s_Data[threadIdx.x][k * R + ty] = row >= 0 && index < image_size ? src[index] : 0.0f;
    }
  }
  __syncthreads();
  if (!inside) return;
  for (int k = 0; k < 8; ++k) {
    const int tile_row = R + ty + k * R;
    float sum = 0.0f;
    for (int d = -R; d <= R; ++d) sum += kernel_c[R - d] * s_Data[threadIdx.x][tile_row + d];
    const long long index = static_cast<long long>(base + ty + k * R) * pitch + x;
    if (index < image_size) dst[index] = sum;
  }
}

template <int BX, int R>
bool convolve_columns_instance(const float* src, float* dst, int w, int h) {
  const dim3 block(BX, R);
  const dim3 grid((w + BX - 1) / BX, (h + 8 * R - 1) / (8 * R));
  launch_kernel<convolutionColumnsKernel<BX, R>>(with_barriers(grid, block), dst, src, w, h, w);
  return step_ok("convolutionColumnsKernel");
}

using ColumnBlur = bool (*)(const float*, float*, int, int);

// The instance serving a blur length, or null.
ColumnBlur column_blur_for(int length) {
  switch (length) {
    case 11:
      return convolve_columns_instance<32, 5>;
    case 13:
      return convolve_columns_instance<32, 6>;
    case 19:
      return convolve_columns_instance<16, 9>;
    case 27:
      return convolve_columns_instance<16, 13>;
    case 37:
      return convolve_columns_instance<16, 18>;
    case 53:
      return convolve_columns_instance<8, 26>;
    default:
      return nullptr;
  }
}

// Keeps a view keypoint when its support clears the input's outline and maps
// it back into the input in place. Kept keypoints are counted per block and
// published with one global addition per block, so the blocks of a view do
// not all contend for the one counter.
__global__ void filterKernel(float4* keys, int* flags, int* counter, int feature_num, int width,
                             int height, float sin_theta1, float cos_theta1, float theta,
                             float t2) {
  __shared__ int blockCounter;
  if (threadIdx.x == 0) blockCounter = 0;
  __syncthreads();
  const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  if (i < feature_num) {
    float4 key = keys[i];
    if (keypoint_clear_of_view_border(key.x, key.y, key.z, width, height, t2, theta, sin_theta1,
                                      cos_theta1)) {
      backproject_keypoint(key.x, key.y, width, height, 1.0f / t2, 1.0f, theta, kAsiftCudaPi);
      keys[i] = key;
      flags[i] = 1;
      atomicAdd(&blockCounter, 1);
    } else {
      flags[i] = 0;
    }
  }
  __syncthreads();
  if (threadIdx.x == 0) atomicAdd(counter, blockCounter);
}

}  // namespace

bool upload_input_image(float* device, const float* host, int width, int height,
                        TextureView<float>& input) {
  const std::size_t bytes = static_cast<std::size_t>(width) * height * sizeof(float);
  const cudaError_t error = cudaMemcpy(device, host, bytes, cudaMemcpyHostToDevice);
  if (error != cudaSuccess) return fail("upload_input_image", error);
  input = TextureView<float>(device, width, height);
  return true;
}

bool rotate_image_gpu(float*& out, const TextureView<float>& input, int& out_width, int& out_height,
                      float theta) {
  const double r = theta * kRotationPi / 180;
  const float c = static_cast<float>(std::cos(r)), s = static_cast<float>(std::sin(r));
  const RotatedBox box = rotated_box(input.width(), input.height(), c, s);
  out_width = box.width();
  out_height = box.height();
  if (!allocate(out, static_cast<long long>(out_width) * out_height, "rotate_image_gpu")) {
    return false;
  }
  const dim3 block(16, 16);
  const dim3 grid((out_width + 15) / 16, (out_height + 15) / 16);
  launch_kernel<frot_cu>(barrier_free(grid, block), out, input, s, c, box.umin, box.umax, box.vmin,
                         box.vmax, out_width);
  if (step_ok("frot_cu")) return true;
  release(out);
  return false;
}

void gaussian_taps(std::vector<float>& taps, int& length, float sigma) {
  length = gaussian_blur_length(sigma);
  taps.resize(length);
  double sum = 0.0;
  for (int k = 0; k < length; ++k) {
    const double d = k - length / 2;
    taps[k] = static_cast<float>(std::exp(-d * d / (2.0 * sigma * sigma)));
    sum += taps[k];
  }
  for (float& tap : taps) tap = static_cast<float>(tap / sum);
}

bool blur_columns_gpu(float*& src, float*& dst, int width, int height, float sigma) {
  std::vector<float> taps;
  int length = 0;
  gaussian_taps(taps, length, sigma);
  const ColumnBlur blur = column_blur_for(length);
  if (blur == nullptr) {
    std::fprintf(stderr, "blur_columns_gpu: no column blur of length %d\n", length);
    return false;
  }
  const cudaError_t error = cudaMemcpyToSymbol(kernel_c, taps.data(), length * sizeof(float));
  if (error != cudaSuccess) return fail("blur_columns_gpu", error);
  if (!allocate(dst, static_cast<long long>(width) * height, "blur_columns_gpu")) return false;
  if (!blur(src, dst, width, height)) {
    release(dst);
    return false;
  }
  release(src);
  return true;
}

bool tilt_image_gpu(float*& src, float*& dst, float sx, float sy, int src_width, int src_height,
                    int dst_width, int dst_height) {
  if (!allocate(dst, static_cast<long long>(dst_width) * dst_height, "tilt_image_gpu")) {
    return false;
  }
  const double coefficients[2][3] = {{sx, 0, 0}, {0, sy, 0}};
  const NppStatus status = nppiWarpAffine_32f_C1R(
      src, NppiSize{src_width, src_height}, src_width * 4, NppiRect{0, 0, src_width, src_height},
      dst, dst_width * 4, NppiRect{0, 0, dst_width, dst_height}, coefficients, NPPI_INTER_LINEAR);
  if (status != NPP_SUCCESS) {
    std::fprintf(stderr, "nppiWarpAffine_32f_C1R: status %d\n", static_cast<int>(status));
    cudaGetLastError();
    release(dst);
    return false;
  }
  release(src);
  return true;
}

bool make_simulated_view_gpu(const TextureView<float>& input, float t, float theta, float*& view,
                             int& view_width, int& view_height) {
  view = nullptr;
  float* rotated = nullptr;
  int w_r = 0, h_r = 0;
  if (!rotate_image_gpu(rotated, input, w_r, h_r, theta)) return false;
  float* blurred = nullptr;
  if (!blur_columns_gpu(rotated, blurred, w_r, h_r, asift_antialias_sigma(t))) {
    release(rotated);
    return false;
  }
  const int h_t = asift_view_height(h_r, t);
  if (h_t <= 0 || !tilt_image_gpu(blurred, view, 1.0f, 1.0f / t, w_r, h_r, w_r, h_t)) {
    release(blurred);
    view = nullptr;
    return false;
  }
  view_width = w_r;
  view_height = h_t;
  return true;
}

bool filter_keypoints_gpu(float* keys, int* flags, int& counter, int count, int width, int height,
                          float sin_theta, float cos_theta, float theta, float t2) {
  if (count <= 0) return true;
  int* device_counter = nullptr;
  int* device_flags = nullptr;
  float4* device_keys = nullptr;
  const std::size_t key_bytes = static_cast<std::size_t>(count) * sizeof(float4);
  const std::size_t flag_bytes = static_cast<std::size_t>(count) * sizeof(int);
  bool ok =
      cudaMalloc(&device_counter, sizeof(int)) == cudaSuccess &&
      cudaMalloc(&device_flags, flag_bytes) == cudaSuccess &&
      cudaMalloc(&device_keys, key_bytes) == cudaSuccess &&
      cudaMemcpy(device_keys, keys, key_bytes, cudaMemcpyHostToDevice) == cudaSuccess &&
      cudaMemcpy(device_counter, &counter, sizeof(int), cudaMemcpyHostToDevice) == cudaSuccess;
  if (ok) {
    launch_kernel<filterKernel>(with_barriers(dim3((count + 255) / 256), dim3(256)), device_keys,
                                device_flags, device_counter, count, width, height, sin_theta,
                                cos_theta, theta, t2);
    ok = step_ok("filterKernel") &&
         cudaMemcpy(keys, device_keys, key_bytes, cudaMemcpyDeviceToHost) == cudaSuccess &&
         cudaMemcpy(flags, device_flags, flag_bytes, cudaMemcpyDeviceToHost) == cudaSuccess &&
         cudaMemcpy(&counter, device_counter, sizeof(int), cudaMemcpyDeviceToHost) == cudaSuccess;
  }
  if (!ok && cudaPeekAtLastError() != cudaSuccess) fail("filter_keypoints_gpu", cudaSuccess);
  cudaFree(device_keys);
  cudaFree(device_flags);
  cudaFree(device_counter);
  return ok;
}

}  // namespace quellam
