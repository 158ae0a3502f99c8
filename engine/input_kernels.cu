#include "engine/global_param.h"
#include "engine/grey_pixel.h"
#include "engine/input_kernels.h"
#include "platform/cuda/launch.h"

namespace quellam {

namespace {

// Each thread reads its arguments directly: a copy into block-shared storage
// behind a barrier would change no value and makes the host build run the
// kernels as fibers.

// This thread's output pixel and its index; false outside the output.
__device__ inline bool OutputPixel(int pitch_new, int height_new, int& x, int& y) {
  x = blockIdx.x * blockDim.x + threadIdx.x;
  y = blockIdx.y * blockDim.y + threadIdx.y;
  return x < pitch_new && y < height_new;
}

template <class T>
__global__ void LUMDataI2FKernel(const T* src, float* dst, int pitch_ori, int pitch_new,
                                 int height_new, int step, float factor) {
  int x, y;
  if (!OutputPixel(pitch_new, height_new, x, y)) return;
  const int i = (y * pitch_ori + x) * step;
  dst[y * pitch_new + x] = IntegerGrey(src + i, ChannelOrder::kLuminance, factor);
}

template <class T>
__global__ void RGBDataI2FKernel(const T* src, float* dst, int pitch_ori, int pitch_new,
                                 int height_new, int step, float factor) {
  int x, y;
  if (!OutputPixel(pitch_new, height_new, x, y)) return;
  const int i = (y * pitch_ori + x) * step;
  dst[y * pitch_new + x] = IntegerGrey(src + i, ChannelOrder::kRgb, factor);
}

template <class T>
__global__ void BGRDataI2FKernel(const T* src, float* dst, int pitch_ori, int pitch_new,
                                 int height_new, int step, float factor) {
  int x, y;
  if (!OutputPixel(pitch_new, height_new, x, y)) return;
  const int i = (y * pitch_ori + x) * step;
  dst[y * pitch_new + x] = IntegerGrey(src + i, ChannelOrder::kBgr, factor);
}

__global__ void LUMData2Kernel(const float* src, float* dst, int pitch_ori, int pitch_new,
                               int height_new, int step) {
  int x, y;
  if (!OutputPixel(pitch_new, height_new, x, y)) return;
  dst[y * pitch_new + x] = FloatGrey(src + (y * pitch_ori + x) * step, ChannelOrder::kLuminance);
}

__global__ void RGBData2Kernel(const float* src, float* dst, int pitch_ori, int pitch_new,
                               int height_new, int step) {
  int x, y;
  if (!OutputPixel(pitch_new, height_new, x, y)) return;
  dst[y * pitch_new + x] = FloatGrey(src + (y * pitch_ori + x) * step, ChannelOrder::kRgb);
}

__global__ void BGRData2Kernel(const float* src, float* dst, int pitch_ori, int pitch_new,
                               int height_new, int step) {
  int x, y;
  if (!OutputPixel(pitch_new, height_new, x, y)) return;
  dst[y * pitch_new + x] = FloatGrey(src + (y * pitch_ori + x) * step, ChannelOrder::kBgr);
}

__global__ void skipKernel(const float* src, float* dst, int pitch_ori, int pitch_new,
                           int height_new) {
  int x, y;
  if (!OutputPixel(pitch_new, height_new, x, y)) return;
  dst[y * pitch_new + x] = src[y * pitch_ori + x];
}

KernelLaunch Shape(int pitch_new, int height_new) {
  return barrier_free(dim3((pitch_new + 15) / 16, (height_new + 15) / 16), dim3(16, 16));
}

// Source step in elements (channels x s) and the channel order of a format;
// false for an unknown format.
bool SourceLayout(unsigned format, int step_factor, int& step, ChannelOrder& order) {
  const int channels = InputChannelCount(format);
  if (channels == 0) return false;
  step = channels * step_factor;
  order = InputChannelOrder(format);
  return true;
}

template <class T>
int LaunchIntegerToFloat(unsigned format, int pitch_ori, int pitch_new, int height_new,
                         int step_factor, const void* src, float* dst, float factor) {
  int step = 0;
  ChannelOrder order;
  if (!SourceLayout(format, step_factor, step, order)) return 0;
  const T* s = static_cast<const T*>(src);
  const KernelLaunch shape = Shape(pitch_new, height_new);
  if (order == ChannelOrder::kRgb) {
    launch_kernel<RGBDataI2FKernel<T>>(shape, s, dst, pitch_ori, pitch_new, height_new, step,
                                       factor);
  } else if (order == ChannelOrder::kBgr) {
    launch_kernel<BGRDataI2FKernel<T>>(shape, s, dst, pitch_ori, pitch_new, height_new, step,
                                       factor);
  } else {
    launch_kernel<LUMDataI2FKernel<T>>(shape, s, dst, pitch_ori, pitch_new, height_new, step,
                                       factor);
  }
  return 1;
}

}  // namespace

int LaunchByteToFloat(unsigned format, int pitch_ori, int pitch_new, int height_new,
                      int step_factor, const void* src, float* dst) {
  return LaunchIntegerToFloat<unsigned char>(format, pitch_ori, pitch_new, height_new, step_factor,
                                             src, dst, 255.0f);
}

int LaunchShortToFloat(unsigned format, int pitch_ori, int pitch_new, int height_new,
                       int step_factor, const void* src, float* dst) {
  return LaunchIntegerToFloat<unsigned short>(format, pitch_ori, pitch_new, height_new, step_factor,
                                              src, dst, 65535.0f);
}

int LaunchFloatToGray(unsigned format, int pitch_ori, int pitch_new, int height_new,
                      int step_factor, const void* src, float* dst) {
  int step = 0;
  ChannelOrder order;
  if (!SourceLayout(format, step_factor, step, order)) return 0;
  const float* s = static_cast<const float*>(src);
  const KernelLaunch shape = Shape(pitch_new, height_new);
  if (order == ChannelOrder::kRgb) {
    launch_kernel<RGBData2Kernel>(shape, s, dst, pitch_ori, pitch_new, height_new, step);
  } else if (order == ChannelOrder::kBgr) {
    launch_kernel<BGRData2Kernel>(shape, s, dst, pitch_ori, pitch_new, height_new, step);
  } else {
    launch_kernel<LUMData2Kernel>(shape, s, dst, pitch_ori, pitch_new, height_new, step);
  }
  return 1;
}

int LaunchSkipColumns(int pitch_ori, int pitch_new, int height_new, const float* src, float* dst) {
  launch_kernel<skipKernel>(Shape(pitch_new, height_new), src, dst, pitch_ori, pitch_new,
                            height_new);
  return 1;
}

}  // namespace quellam
