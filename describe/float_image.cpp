/*
 * Owns a row-major float buffer through a raw pointer. Copies go through create, which allocates
 * and fills the new buffer before releasing the old one. Moves hand the pointer over and leave the
 * source at 0 x 0 with null data, so a moved-from image can still be destroyed or assigned.
 */
#include "describe/float_image.h"

#include <algorithm>
#include <utility>

namespace quellam {

FloatImage::FloatImage(int w, int h) : FloatImage(w, h, 0.0f) {}

// The size_t cast keeps w * h from overflowing int during allocation.
FloatImage::FloatImage(int w, int h, float value)
    : width(w), height(h), data(new float[static_cast<size_t>(w) * h]) {
  std::fill(data, data + size(), value);
}

FloatImage::FloatImage(const FloatImage& other) { create(other.width, other.height, other.data); }

FloatImage::FloatImage(FloatImage&& other) noexcept
    : width(std::exchange(other.width, 0)),
      height(std::exchange(other.height, 0)),
      data(std::exchange(other.data, nullptr)) {}

FloatImage& FloatImage::operator=(const FloatImage& other) {
  if (this == &other) return *this;
  // Equal sizes reuse the existing buffer, avoiding a reallocation.
  if (other.width != width || other.height != height) {
    create(other.width, other.height, other.data);
  } else {
    std::copy(other.data, other.data + other.size(), data);
  }
  return *this;
}

FloatImage& FloatImage::operator=(FloatImage&& other) noexcept {
  if (this == &other) return *this;
  release();
  width = std::exchange(other.width, 0);
  height = std::exchange(other.height, 0);
  data = std::exchange(other.data, nullptr);
  return *this;
}

FloatImage::~FloatImage() { release(); }

void FloatImage::create(int w, int h, const float* values) {
  // Copy before releasing: `values` may be this image's own data.
  float* fresh = new float[static_cast<size_t>(w) * h];
  std::copy(values, values + static_cast<size_t>(w) * h, fresh);
  release();
  width = w;
  height = h;
  data = fresh;
}

void FloatImage::release() {
  delete[] data;
  data = nullptr;
  width = 0;
  height = 0;
}

}  // namespace quellam
