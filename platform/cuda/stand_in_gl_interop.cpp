/*
 * Implements CUDA–OpenGL buffer interop on the host. Registering wraps a GL buffer name in a
 * cudaGraphicsResource. Mapping cudaMallocs device memory and fills it from the buffer with
 * glGetBufferSubData. Unmapping writes that copy back with glBufferSubData and frees it. Every GL
 * call needs a current context whose entry points GLEW has loaded, and each transfer binds the
 * buffer to GL_COPY_READ_BUFFER only for its own duration. Failures go through record_error, so
 * cudaGetLastError reports them as it does for the rest of the runtime.
 */
#include <GL/glew.h>

// After GL: the interop header is read with the GL types in place.
#include "platform/cuda/include/cuda_gl_interop.h"
#include "platform/cuda/stand_in_state.h"

using quellam::check_device_present;
using quellam::record_error;

// A registered buffer and, while mapped, the device copy of its contents.
struct cudaGraphicsResource {
  // GL buffer name; registration accepts only a name for which glIsBuffer is true.
  GLuint buffer = 0;
  // Stored as given; ReadOnly skips the write-back on unmap and WriteDiscard skips the read on
  // map.
  unsigned int flags = cudaGraphicsRegisterFlagsNone;
  // Device copy from cudaMalloc while mapped; null when unmapped or when the buffer has zero
  // bytes.
  void* mapped = nullptr;
  std::size_t size = 0;
  // Kept apart from `mapped` because a zero-size buffer maps successfully with a null pointer.
  bool is_mapped = false;
};

namespace {

// GLEW fills these once a context has been set up.
bool have_buffer_calls() {
  // Null pointers here mean glewInit has not run with a context yet, so any GL call would jump
  // through null.
  return glIsBuffer != nullptr && glBindBuffer != nullptr && glGetBufferParameteriv != nullptr &&
         glGetBufferSubData != nullptr && glBufferSubData != nullptr;
}

// Binds the buffer on the copy-read target for one transfer, keeping what the
// caller had bound there.
class CopyReadBinding {
 public:
  // Saves the caller's copy-read binding before replacing it, so the transfer leaves GL state as
  // it found it.
  explicit CopyReadBinding(GLuint buffer) {
    glGetIntegerv(GL_COPY_READ_BUFFER_BINDING, &previous_);
    glBindBuffer(GL_COPY_READ_BUFFER, buffer);
  }
  CopyReadBinding(const CopyReadBinding&) = delete;
  CopyReadBinding& operator=(const CopyReadBinding&) = delete;
  ~CopyReadBinding() { glBindBuffer(GL_COPY_READ_BUFFER, static_cast<GLuint>(previous_)); }

 private:
  GLint previous_ = 0;
};

// Mapping either fully succeeds or leaves the resource unchanged; every failure returns before the
// fields are written.
cudaError_t map_one(cudaGraphicsResource* r) {
  if (r == nullptr) return record_error(cudaErrorInvalidResourceHandle);
  if (r->is_mapped) return record_error(cudaErrorAlreadyMapped);
  if (!have_buffer_calls() || !glIsBuffer(r->buffer)) {
    return record_error(cudaErrorInvalidGraphicsContext);
  }
  CopyReadBinding binding(r->buffer);
  GLint size = 0;
  // The size is taken from the buffer at each map, so a buffer resized since registration maps at
  // its new size.
  glGetBufferParameteriv(GL_COPY_READ_BUFFER, GL_BUFFER_SIZE, &size);
  void* storage = nullptr;
  // A failed cudaMalloc (including one from fail_next_stand_in_allocations) is reported as
  // cudaErrorMapBufferObjectFailed, replacing the allocation error cudaMalloc recorded.
  if (size > 0 && cudaMalloc(&storage, static_cast<std::size_t>(size)) != cudaSuccess) {
    return record_error(cudaErrorMapBufferObjectFailed);
  }
  // With WriteDiscard the device copy keeps whatever the allocation held.
  if (storage != nullptr && !(r->flags & cudaGraphicsRegisterFlagsWriteDiscard)) {
    glGetBufferSubData(GL_COPY_READ_BUFFER, 0, static_cast<GLsizeiptr>(size), storage);
  }
  r->mapped = storage;
  // Negative sizes from GL become 0 instead of a huge size_t.
  r->size = static_cast<std::size_t>(size > 0 ? size : 0);
  r->is_mapped = true;
  return cudaSuccess;
}

// The mapping always ends here, even when the write-back cannot happen, so the device memory is
// never left allocated.
cudaError_t unmap_one(cudaGraphicsResource* r) {
  if (r == nullptr) return record_error(cudaErrorInvalidResourceHandle);
  if (!r->is_mapped) return record_error(cudaErrorNotMapped);
  cudaError_t result = cudaSuccess;
  if (r->mapped != nullptr && !(r->flags & cudaGraphicsRegisterFlagsReadOnly)) {
    if (have_buffer_calls() && glIsBuffer(r->buffer)) {
      CopyReadBinding binding(r->buffer);
      glBufferSubData(GL_COPY_READ_BUFFER, 0, static_cast<GLsizeiptr>(r->size), r->mapped);
    } else {
      // The context or buffer is gone; the copy is dropped unwritten but still freed below.
      result = record_error(cudaErrorUnmapBufferObjectFailed);
    }
  }
  // cudaFree returns success on null, covering zero-size mappings.
  cudaFree(r->mapped);
  r->mapped = nullptr;
  r->size = 0;
  r->is_mapped = false;
  return result;
}

}  // namespace

cudaError_t cudaGraphicsGLRegisterBuffer(cudaGraphicsResource_t* resource, unsigned int buffer,
                                         unsigned int flags) {
  // The handle is cleared before any check, so every failure below leaves *resource null.
  if (resource == nullptr) return record_error(cudaErrorInvalidValue);
  *resource = nullptr;
  if (cudaError_t error = check_device_present()) return error;
  if (!have_buffer_calls()) return record_error(cudaErrorInvalidGraphicsContext);
  if (buffer == 0 || !glIsBuffer(buffer)) return record_error(cudaErrorInvalidValue);
  *resource = new cudaGraphicsResource{buffer, flags};
  return cudaSuccess;
}

cudaError_t cudaGraphicsUnregisterResource(cudaGraphicsResource_t resource) {
  if (resource == nullptr) return record_error(cudaErrorInvalidResourceHandle);
  // A still-mapped resource is written back first; it is deleted even when that unmap fails, and
  // the unmap error is returned.
  const cudaError_t result = resource->is_mapped ? unmap_one(resource) : cudaSuccess;
  delete resource;
  return result;
}

cudaError_t cudaGraphicsMapResources(int count, cudaGraphicsResource_t* resources, cudaStream_t) {
  if (count < 0 || (count > 0 && resources == nullptr)) return record_error(cudaErrorInvalidValue);
  if (cudaError_t error = check_device_present()) return error;
  // Example: mapping {a, b} where b is already mapped maps a, fails on b, then unmaps a again
  // (writing it back unless ReadOnly).
  for (int i = 0; i < count; ++i) {
    if (cudaError_t error = map_one(resources[i])) {
      // All or none, as the runtime maps them.
      for (int j = 0; j < i; ++j) unmap_one(resources[j]);
      return record_error(error);
    }
  }
  return cudaSuccess;
}

// Unlike mapping this is not all-or-none: each resource is attempted and the last failure is the
// one returned.
cudaError_t cudaGraphicsUnmapResources(int count, cudaGraphicsResource_t* resources,
                                       cudaStream_t) {
  if (count < 0 || (count > 0 && resources == nullptr)) return record_error(cudaErrorInvalidValue);
  cudaError_t result = cudaSuccess;
  for (int i = 0; i < count; ++i) {
    if (cudaError_t error = unmap_one(resources[i])) result = error;
  }
  return result;
}

cudaError_t cudaGraphicsResourceGetMappedPointer(void** devPtr, std::size_t* size,
                                                 cudaGraphicsResource_t resource) {
  // Outputs are cleared before validation so callers never read stale values after an error.
  if (devPtr != nullptr) *devPtr = nullptr;
  if (size != nullptr) *size = 0;
  if (devPtr == nullptr || size == nullptr) return record_error(cudaErrorInvalidValue);
  if (resource == nullptr) return record_error(cudaErrorInvalidResourceHandle);
  if (!resource->is_mapped) return record_error(cudaErrorNotMapped);
  *devPtr = resource->mapped;
  *size = resource->size;
  return cudaSuccess;
}
