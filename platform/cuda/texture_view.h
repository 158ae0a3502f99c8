#pragma once

// Read-only view of a device buffer that stands in for texture references
// (CUDA 12 removed them): a fetch outside the buffer yields 0, as a linear
// texture fetch does, in both builds. Pass it to a kernel by value.
//
//   __global__ void copy(float* out, quellam::TextureView<float> in, int n) {
//     const int i = blockIdx.x * blockDim.x + threadIdx.x;
//     if (i < n) out[i] = in.fetch(i - 1);  // 0 for i == 0
//   }
//
// A 2-D view (width x height elements, row-major, no padding) also answers
// fetch(x, y), with 0 for any x or y outside the image; the linear fetch spans
// all width x height elements. fetch_clamped(x, y) follows the clamp address
// mode of a 2-D texture: coordinates outside are moved to the nearest edge
// (0 for an empty view).

#include "platform/cuda/host_device.h"

namespace quellam {

template <class T>
class TextureView {
 public:
  TextureView() = default;
  QUELLAM_HOST_DEVICE TextureView(const T* data, int width, int height = 1)
      : data_(data),
        width_(width > 0 ? static_cast<unsigned int>(width) : 0u),
        height_(height > 0 ? static_cast<unsigned int>(height) : 0u) {}

  QUELLAM_HOST_DEVICE T fetch(int i) const {
    return i >= 0 && static_cast<unsigned long long>(i) <
                         static_cast<unsigned long long>(width_) * height_
               ? data_[i]
               : T{};
  }
  QUELLAM_HOST_DEVICE T fetch(int x, int y) const {
    return static_cast<unsigned int>(x) < width_ && static_cast<unsigned int>(y) < height_
               ? data_[static_cast<long long>(y) * width_ + x]
               : T{};
  }
  QUELLAM_HOST_DEVICE T fetch_clamped(int x, int y) const {
    if (width_ == 0 || height_ == 0) return T{};
    const int cx = x < 0 ? 0 : (x >= static_cast<int>(width_) ? static_cast<int>(width_) - 1 : x);
    const int cy = y < 0 ? 0 : (y >= static_cast<int>(height_) ? static_cast<int>(height_) - 1 : y);
    return data_[static_cast<long long>(cy) * width_ + cx];
  }
  QUELLAM_HOST_DEVICE int width() const { return static_cast<int>(width_); }
  QUELLAM_HOST_DEVICE int height() const { return static_cast<int>(height_); }
  QUELLAM_HOST_DEVICE const T* data() const { return data_; }

 private:
  const T* data_ = nullptr;
  unsigned int width_ = 0;
  unsigned int height_ = 0;
};

}  // namespace quellam
