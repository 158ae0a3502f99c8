#pragma once

// OpenGL buffer interop of the runtime. The host stand-in has no device memory
// apart from host memory and cannot map OpenGL buffers: every call answers
// cudaErrorNotSupported (and records it as the last error), so callers take
// their path for a failed mapping.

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
