#pragma once

// A float32 image of 1 to 4 interleaved channels in CUDA device memory, row-major.
// Owned storage only grows, so an image can be re-sized for every new input
// without reallocating. An image can also be a temporary view of an OpenGL pixel
// buffer, mapped for its lifetime.

#include <vector_types.h>

#include <cstddef>

#include "platform/cuda/texture_view.h"

struct cudaGraphicsResource;

namespace quellam {

class CuTexImage {
 public:
  CuTexImage() = default;
  // A view of the OpenGL buffer, grown to w x h x channels floats when smaller.
  // Without an OpenGL context or CUDA interop the view is empty (no data, size 0).
  CuTexImage(int w, int h, int channels, unsigned int pixel_buffer);
  CuTexImage(const CuTexImage&) = delete;
  CuTexImage& operator=(const CuTexImage&) = delete;
  virtual ~CuTexImage();

  // Sets the size only; the caller keeps it within the storage.
  virtual void SetImageSize(int w, int h);
  // Sizes the image (channels limited to 1..4); storage is reallocated only when
  // it is too small. A failed allocation is reported on standard error, leaves
  // the image empty and the error recorded for the stage's error check.
  virtual void InitTexture(int w, int h, int channels = 1);

  // Each copies width x height x channels floats; nothing without storage.
  void UploadFromHost(const void* source);
  void CopyFromDeviceBuffer(const void* source);
  void DownloadToHost(void* destination) const;
  // w x h floats (one channel) from an OpenGL buffer into the storage.
  void CopyFromPixelBuffer(int w, int h, unsigned int buffer);
  // 1 when the image was copied into the buffer, 0 when the buffer could not be
  // made large enough or mapped.
  int CopyToPixelBuffer(unsigned int buffer) const;

  float* data() const { return data_; }
  int width() const { return width_; }
  int height() const { return height_; }
  int channels() const { return channels_; }
  std::size_t capacity() const { return capacity_; }
  unsigned int pixel_buffer() const { return pixel_buffer_; }
  // Floats and bytes of the current size.
  std::size_t value_count() const;
  std::size_t byte_count() const { return value_count() * sizeof(float); }

  // Bounds-checked read views for kernels: one value per float, per pixel of a
  // 1-channel, 2-channel or 4-channel image, or the storage read as int4.
  TextureView<float> view() const { return {data_, width_ * channels_, height_}; }
  TextureView<float2> view2() const {
    return {reinterpret_cast<const float2*>(data_), width_, height_};
  }
  TextureView<float4> view4() const {
    return {reinterpret_cast<const float4*>(data_), width_, height_};
  }
  TextureView<int4> view_int4() const {
    return {reinterpret_cast<const int4*>(data_), width_, height_};
  }

 private:
  void release();

  float* data_ = nullptr;
  int channels_ = 0;
  std::size_t capacity_ = 0;
  int width_ = 0;
  int height_ = 0;
  unsigned int pixel_buffer_ = 0;
  ::cudaGraphicsResource* resource_ = nullptr;
};

}  // namespace quellam
