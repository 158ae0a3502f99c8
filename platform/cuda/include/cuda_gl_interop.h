#pragma once

// OpenGL buffer interop of the runtime. The host stand-in's device memory is
// host memory, so mapping a buffer reads its contents through OpenGL into a
// device allocation, and unmapping writes them back (unless registered
// read-only). The OpenGL context that owns the buffer must be current, with
// GLEW's entry points loaded; otherwise the calls answer
// cudaErrorInvalidGraphicsContext.

#include "platform/cuda/stand_in_runtime.h"

typedef struct cudaGraphicsResource* cudaGraphicsResource_t;

enum cudaGraphicsRegisterFlags {
  cudaGraphicsRegisterFlagsNone = 0,
  cudaGraphicsRegisterFlagsReadOnly = 1,
  cudaGraphicsRegisterFlagsWriteDiscard = 2,
};

// `buffer` is a GLuint.
cudaError_t cudaGraphicsGLRegisterBuffer(cudaGraphicsResource_t* resource, unsigned int buffer,
                                         unsigned int flags);
cudaError_t cudaGraphicsUnregisterResource(cudaGraphicsResource_t resource);
cudaError_t cudaGraphicsMapResources(int count, cudaGraphicsResource_t* resources,
                                     cudaStream_t stream = nullptr);
cudaError_t cudaGraphicsUnmapResources(int count, cudaGraphicsResource_t* resources,
                                       cudaStream_t stream = nullptr);
cudaError_t cudaGraphicsResourceGetMappedPointer(void** devPtr, std::size_t* size,
                                                 cudaGraphicsResource_t resource);
