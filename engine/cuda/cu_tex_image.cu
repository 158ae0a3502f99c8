#include <GL/glew.h>

#include "engine/cuda/cu_tex_image.h"
// After GL: the interop header needs the GL types.
#include <cuda_gl_interop.h>
#include <cuda_runtime.h>

#include <cstdio>
#include <string>

#include "engine/stage_failure.h"

namespace quellam {
namespace {

std::size_t image_bytes(int w, int h, int channels) {
  if (w <= 0 || h <= 0 || channels <= 0) return 0;
  return static_cast<std::size_t>(w) * static_cast<std::size_t>(h) *
         static_cast<std::size_t>(channels) * sizeof(float);
}

// GLEW leaves the buffer entry points null until a context has been set up.
bool have_buffer_calls() {
  return glBindBuffer != nullptr && glGetBufferParameteriv != nullptr && glBufferData != nullptr;
}

// Grows the buffer to at least `needed` bytes (re-specified with `grow_to`);
// returns its size afterwards, 0 without OpenGL.
std::size_t grow_pixel_buffer(unsigned int buffer, std::size_t needed, std::size_t grow_to) {
  if (!have_buffer_calls()) return 0;
  GLint size = 0;
  glBindBuffer(GL_PIXEL_PACK_BUFFER, buffer);
  glGetBufferParameteriv(GL_PIXEL_PACK_BUFFER, GL_BUFFER_SIZE, &size);
  if (static_cast<std::size_t>(size > 0 ? size : 0) < needed) {
    glBufferData(GL_PIXEL_PACK_BUFFER, static_cast<GLsizeiptr>(grow_to), nullptr, GL_STATIC_DRAW);
    glGetBufferParameteriv(GL_PIXEL_PACK_BUFFER, GL_BUFFER_SIZE, &size);
  }
  glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
  return size > 0 ? static_cast<std::size_t>(size) : 0;
}

void report(const char* label, cudaError_t error) {
  std::fprintf(stderr, "%s:\t%s\n", label, cudaGetErrorString(error));
}

// A buffer registered and mapped for one copy; unmapped when it goes.
class MappedBuffer {
 public:
  explicit MappedBuffer(unsigned int buffer) {
    if (cudaGraphicsGLRegisterBuffer(&resource_, buffer, cudaGraphicsRegisterFlagsNone) !=
        cudaSuccess) {
      resource_ = nullptr;
      return;
    }
    std::size_t size = 0;
    if (cudaGraphicsMapResources(1, &resource_) == cudaSuccess) {
      mapped_ = true;
      if (cudaGraphicsResourceGetMappedPointer(&data_, &size, resource_) != cudaSuccess) {
        data_ = nullptr;
      }
    }
  }
  MappedBuffer(const MappedBuffer&) = delete;
  MappedBuffer& operator=(const MappedBuffer&) = delete;
  ~MappedBuffer() {
    if (mapped_) cudaGraphicsUnmapResources(1, &resource_);
    if (resource_ != nullptr) cudaGraphicsUnregisterResource(resource_);
  }
  void* data() const { return data_; }

 private:
  cudaGraphicsResource_t resource_ = nullptr;
  bool mapped_ = false;
  void* data_ = nullptr;
};

}  // namespace

CuTexImage::CuTexImage(int w, int h, int channels, unsigned int pixel_buffer) {
  const std::size_t needed = image_bytes(w, h, channels);
  const std::size_t size = grow_pixel_buffer(pixel_buffer, needed, needed);
  if (size < needed || size == 0) return;
  if (cudaGraphicsGLRegisterBuffer(&resource_, pixel_buffer, cudaGraphicsRegisterFlagsNone) !=
      cudaSuccess) {
    resource_ = nullptr;
    report("cudaGLMapBufferObject", cudaGetLastError());
    return;
  }
  pixel_buffer_ = pixel_buffer;
  void* mapped = nullptr;
  std::size_t mapped_size = 0;
  cudaError_t error = cudaGraphicsMapResources(1, &resource_);
  if (error == cudaSuccess) {
    error = cudaGraphicsResourceGetMappedPointer(&mapped, &mapped_size, resource_);
  }
  if (error != cudaSuccess) {
    report("cudaGLMapBufferObject", cudaGetLastError());
    mapped = nullptr;
  }
  data_ = static_cast<float*>(mapped);
  if (data_ != nullptr) {
    capacity_ = size;
    width_ = w;
    height_ = h;
    channels_ = channels;
  }
}

CuTexImage::~CuTexImage() { release(); }

void CuTexImage::release() {
  if (pixel_buffer_ != 0) {
    if (data_ != nullptr) cudaGraphicsUnmapResources(1, &resource_);
    if (resource_ != nullptr) cudaGraphicsUnregisterResource(resource_);
    resource_ = nullptr;
    pixel_buffer_ = 0;
  } else if (data_ != nullptr) {
    cudaFree(data_);
  }
  data_ = nullptr;
  capacity_ = 0;
}

void CuTexImage::SetImageSize(int w, int h) {
  width_ = w;
  height_ = h;
}

void CuTexImage::InitTexture(int w, int h, int channels) {
  width_ = w > 0 ? w : 0;
  height_ = h > 0 ? h : 0;
  channels_ = channels <= 0 ? 1 : (channels > 4 ? 4 : channels);
  const std::size_t bytes = image_bytes(width_, height_, channels_);
  if (bytes <= capacity_) return;
  release();
  void* storage = nullptr;
  const cudaError_t error = cudaMalloc(&storage, bytes);
  if (error != cudaSuccess || storage == nullptr) {
    std::fprintf(stderr, "CuTexImage::InitTexture:\t%s (%zu bytes)\n", cudaGetErrorString(error),
                 bytes);
    note_stage_failure("CuTexImage::InitTexture", std::string(cudaGetErrorString(error)) + " (" +
                                                      std::to_string(bytes) + " bytes)");
    width_ = height_ = 0;
    return;
  }
  data_ = static_cast<float*>(storage);
  capacity_ = bytes;
}

std::size_t CuTexImage::value_count() const {
  return image_bytes(width_, height_, channels_) / sizeof(float);
}

void CuTexImage::UploadFromHost(const void* source) {
  if (data_ == nullptr || source == nullptr) return;
  cudaMemcpy(data_, source, byte_count(), cudaMemcpyHostToDevice);
}

void CuTexImage::CopyFromDeviceBuffer(const void* source) {
  if (data_ == nullptr || source == nullptr) return;
  cudaMemcpy(data_, source, byte_count(), cudaMemcpyDeviceToDevice);
}

void CuTexImage::DownloadToHost(void* destination) const {
  if (data_ == nullptr || destination == nullptr) return;
  cudaMemcpy(destination, data_, byte_count(), cudaMemcpyDeviceToHost);
}

void CuTexImage::CopyFromPixelBuffer(int w, int h, unsigned int buffer) {
  const std::size_t bytes = image_bytes(w, h, 1);
  if (data_ == nullptr || bytes == 0 || bytes > capacity_) return;
  MappedBuffer mapped(buffer);
  if (mapped.data() != nullptr) cudaMemcpy(data_, mapped.data(), bytes, cudaMemcpyDeviceToDevice);
}

int CuTexImage::CopyToPixelBuffer(unsigned int buffer) const {
  const std::size_t bytes = byte_count();
  if (data_ == nullptr || bytes == 0) return 0;
  if (grow_pixel_buffer(buffer, bytes, bytes * 3 / 2) < bytes) return 0;
  MappedBuffer mapped(buffer);
  if (mapped.data() == nullptr) return 0;
  return cudaMemcpy(mapped.data(), data_, bytes, cudaMemcpyDeviceToDevice) == cudaSuccess ? 1 : 0;
}

}  // namespace quellam
