#pragma once

// Grey value of one input pixel, shared by the host converters and the device
// conversion kernels. Integer weights sum to 65536; the weighted sum of a
// 16-bit pixel reaches 65535 x 65536, which needs an unsigned 32-bit integer.

#include <cstdint>

#include "engine/global_param.h"
#include "platform/cuda/host_device.h"

namespace quellam {

enum class ChannelOrder { kLuminance, kRgb, kBgr };

// Channels of an input format; 0 for a format the input does not know.
QUELLAM_HOST_DEVICE inline int InputChannelCount(unsigned format) {
  switch (format) {
    case kGlLuminance:
      return 1;
    case kGlLuminanceAlpha:
      return 2;
    case kGlRgb:
    case kGlBgr:
      return 3;
    case kGlRgba:
    case kGlBgra:
      return 4;
    default:
      return 0;
  }
}

QUELLAM_HOST_DEVICE inline ChannelOrder InputChannelOrder(unsigned format) {
  if (format == kGlRgb || format == kGlRgba) return ChannelOrder::kRgb;
  if (format == kGlBgr || format == kGlBgra) return ChannelOrder::kBgr;
  return ChannelOrder::kLuminance;
}

// The weighted sum of the three colour channels, weights in RGB or BGR order.
template <class T>
QUELLAM_HOST_DEVICE inline uint32_t WeightedSum(const T* p, ChannelOrder order) {
  const uint32_t first = order == ChannelOrder::kRgb ? 19595u : 7471u;
  const uint32_t third = order == ChannelOrder::kRgb ? 7471u : 19595u;
  return first * p[0] + 38470u * p[1] + third * p[2];
}

// factor: 255 for 8-bit, 65535 for 16-bit pixels.
template <class T>
QUELLAM_HOST_DEVICE inline float IntegerGrey(const T* p, ChannelOrder order, float factor) {
  if (order == ChannelOrder::kLuminance) return p[0] / factor;
  return static_cast<float>(WeightedSum(p, order)) / (factor * 65535.0f);
}

// The grey of an integer pixel in its own type, rounded: what the OpenGL
// back end uploads when the input is prepared on the CPU.
template <class T>
inline T IntegerGreyLevel(const T* p, ChannelOrder order) {
  if (order == ChannelOrder::kLuminance) return p[0];
  // 65535 x 65536 + 32768 still fits 32 bits unsigned.
  return static_cast<T>((WeightedSum(p, order) + 32768u) >> 16);
}

QUELLAM_HOST_DEVICE inline float FloatGrey(const float* p, ChannelOrder order) {
  if (order == ChannelOrder::kLuminance) return p[0];
  if (order == ChannelOrder::kRgb) return 0.299f * p[0] + 0.587f * p[1] + 0.114f * p[2];
  return 0.114f * p[0] + 0.587f * p[1] + 0.299f * p[2];
}

}  // namespace quellam
