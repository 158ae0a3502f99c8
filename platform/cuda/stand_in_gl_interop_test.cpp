// OpenGL buffer interop of the stand-in device, on Mesa's context.
#include <gtest/gtest.h>

#if defined(QUELLAM_CUDA_STAND_IN)

#include <GL/glew.h>
#include <cuda_gl_interop.h>
#include <cuda_runtime.h>

#include <vector>

#include "platform/cuda/stand_in_device.h"
#include "platform/gl/lite_window.h"

namespace quellam {
namespace {

// Reads the buffer directly through GL, independent of the interop path, then unbinds so later GL
// calls see no pack buffer.
std::vector<float> BufferValues(GLuint buffer, int n) {
  std::vector<float> values(n);
  glBindBuffer(GL_PIXEL_PACK_BUFFER, buffer);
  glGetBufferSubData(GL_PIXEL_PACK_BUFFER, 0, n * sizeof(float), values.data());
  glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
  return values;
}

std::vector<float> DeviceValues(const void* device, int n) {
  // Filled with -1 so a failed copy cannot match the expected values.
  std::vector<float> values(n, -1.0f);
  EXPECT_EQ(cudaMemcpy(values.data(), device, n * sizeof(float), cudaMemcpyDeviceToHost),
            cudaSuccess);
  return values;
}

TEST(StandInGLInterop, MappedBuffersAreDeviceMemoryWrittenBackOnUnmap) {
  reset_stand_in_device();
  cudaGraphicsResource_t resource = nullptr;
  // Before any context exists GLEW has not loaded the buffer calls, so registration must fail with
  // cudaErrorInvalidGraphicsContext.
  if (glIsBuffer == nullptr) {
    // No context has been set up in this process yet.
    EXPECT_EQ(cudaGraphicsGLRegisterBuffer(&resource, 1, cudaGraphicsRegisterFlagsNone),
              cudaErrorInvalidGraphicsContext);
  }
  LiteWindow window;
  window.Create(-1, -1, nullptr);
  ASSERT_TRUE(window.MakeCurrent());
  // GLEW loads entry points from the context that is current, so it runs only after MakeCurrent.
  const GLenum glew = glewInit();
  ASSERT_TRUE(glew == GLEW_OK || glew == GLEW_ERROR_NO_GLX_DISPLAY);

  constexpr int n = 16;
  std::vector<float> start(n);
  for (int i = 0; i < n; ++i) start[i] = static_cast<float>(i);
  GLuint buffer = 0;
  glGenBuffers(1, &buffer);
  glBindBuffer(GL_PIXEL_PACK_BUFFER, buffer);
  glBufferData(GL_PIXEL_PACK_BUFFER, n * sizeof(float), start.data(), GL_STATIC_DRAW);
  glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);

  // buffer + 100 is expected not to name a buffer; the failure must also leave the handle null.
  EXPECT_EQ(cudaGraphicsGLRegisterBuffer(&resource, buffer + 100, 0), cudaErrorInvalidValue);
  EXPECT_EQ(resource, nullptr);

  // Measured after the buffer exists and before any mapping, so the final comparison covers only
  // interop allocations.
  std::size_t free_before = 0, free_after = 0, total = 0;
  ASSERT_EQ(cudaMemGetInfo(&free_before, &total), cudaSuccess);
  std::vector<float> changed(n);
  for (int i = 0; i < n; ++i) changed[i] = 100.0f + i;
  struct Case {
    unsigned flags;
    bool written_back;
  };
  for (const Case c : {Case{cudaGraphicsRegisterFlagsNone, true},
                       Case{cudaGraphicsRegisterFlagsReadOnly, false}}) {
    ASSERT_EQ(cudaGraphicsGLRegisterBuffer(&resource, buffer, c.flags), cudaSuccess);
    void* mapped = nullptr;
    std::size_t size = 7;
    EXPECT_EQ(cudaGraphicsResourceGetMappedPointer(&mapped, &size, resource), cudaErrorNotMapped);
    ASSERT_EQ(cudaGraphicsMapResources(1, &resource), cudaSuccess);
    // A one-resource map that fails at index 0 rolls nothing back, so the first mapping stays
    // usable below.
    EXPECT_EQ(cudaGraphicsMapResources(1, &resource), cudaErrorAlreadyMapped);
    ASSERT_EQ(cudaGraphicsResourceGetMappedPointer(&mapped, &size, resource), cudaSuccess);
    EXPECT_EQ(size, n * sizeof(float));
    const std::vector<float> before = BufferValues(buffer, n);
    // The device copy must equal the buffer's contents, since neither case registers with
    // WriteDiscard.
    EXPECT_EQ(DeviceValues(mapped, n), before);
    ASSERT_EQ(cudaMemcpy(mapped, changed.data(), size, cudaMemcpyHostToDevice), cudaSuccess);
    ASSERT_EQ(cudaGraphicsUnmapResources(1, &resource), cudaSuccess);
    EXPECT_EQ(cudaGraphicsUnmapResources(1, &resource), cudaErrorNotMapped);
    // ReadOnly must leave the buffer as it was before the map.
    EXPECT_EQ(BufferValues(buffer, n), c.written_back ? changed : before) << c.flags;
    EXPECT_EQ(cudaGraphicsUnregisterResource(resource), cudaSuccess);
    // The read-only case then writes 101, 101, 102, … over a buffer holding 100, 101, 102, …, so a
    // wrong write-back would be visible.
    changed[0] += 1.0f;
  }
  // The mapping's device copy is gone with the unmap.
  ASSERT_EQ(cudaMemGetInfo(&free_after, &total), cudaSuccess);
  EXPECT_EQ(free_after, free_before);
  glDeleteBuffers(1, &buffer);
  // Clears the errors recorded by the expected failures so they do not leak into the next test.
  cudaGetLastError();
}

}  // namespace
}  // namespace quellam

#endif  // QUELLAM_CUDA_STAND_IN
