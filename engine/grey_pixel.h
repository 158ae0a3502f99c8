#pragma once

// Grey value of one input pixel, shared by the host converters and the device
// conversion kernels. Integer weights sum to 65536; the weighted sum of a
// 16-bit pixel reaches 65535 x 65536, which needs an unsigned 32-bit integer.

#include <cstdint>

#include "platform/cuda/host_device.h"

namespace quellam {

enum class ChannelOrder { kLuminance, kRgb, kBgr };

// factor: 255 for 8-bit, 65535 for 16-bit pixels.
template <class T>
QUELLAM_HOST_DEVICE inline float IntegerGrey(const T* p, ChannelOrder order, float factor) {
  if (order == ChannelOrder::kLuminance) return p[0] / factor;
  const uint32_t first = order == ChannelOrder::kRgb ? 19595u : 7471u;
  const uint32_t third = order == ChannelOrder::kRgb ? 7471u : 19595u;
  const uint32_t sum = first * p[0] + 38470u * p[1] + third * p[2];
  return static_cast<float>(sum) / (factor * 65535.0f);
}

QUELLAM_HOST_DEVICE inline float FloatGrey(const float* p, ChannelOrder order) {
  if (order == ChannelOrder::kLuminance) return p[0];
  if (order == ChannelOrder::kRgb) return 0.299f * p[0] + 0.587f * p[1] + 0.114f * p[2];
  return 0.114f * p[0] + 0.587f * p[1] + 0.299f * p[2];
}

}  // namespace quellam
