#include "engine/cuda/cu_tex_image.h"

#include <cuda_runtime.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "engine/gl/gl_test_support.h"
#include "platform/gl/lite_window.h"

#if defined(QUELLAM_CUDA_STAND_IN)
#include "platform/cuda/stand_in_device.h"
#endif

namespace quellam {
namespace {

TEST(CuTexImageTest, StorageOnlyGrowsAndChannelsAreLimited) {
  CuTexImage image;
  image.InitTexture(200, 200, 4);
  ASSERT_NE(image.data(), nullptr);
  EXPECT_EQ(image.capacity(), 640000u);
  float* storage = image.data();

  image.InitTexture(100, 100, 1);
  EXPECT_EQ(image.data(), storage);
  EXPECT_EQ(image.capacity(), 640000u);
  EXPECT_EQ(image.width(), 100);
  EXPECT_EQ(image.height(), 100);
  EXPECT_EQ(image.channels(), 1);

  struct Case {
    int asked, channels;
  } cases[] = {{0, 1}, {-3, 1}, {2, 2}, {6, 4}};
  for (const Case& c : cases) {
    image.InitTexture(10, 10, c.asked);
    EXPECT_EQ(image.channels(), c.channels) << c.asked;
  }
}

TEST(CuTexImageTest, CopiesRoundTripThroughHostAndDevice) {
  std::vector<float> pixels(7 * 5 * 2);
  std::iota(pixels.begin(), pixels.end(), 1.0f);
  CuTexImage a, b;
  a.InitTexture(7, 5, 2);
  a.UploadFromHost(pixels.data());
  b.InitTexture(7, 5, 2);
  b.CopyFromDeviceBuffer(a.data());
  std::vector<float> back(pixels.size(), -1.0f);
  b.DownloadToHost(back.data());
  EXPECT_EQ(back, pixels);
  // The 2-channel view reads one pixel per fetch and 0 outside.
  const float2 p = b.view2().fetch(1, 1);
  EXPECT_EQ(p.x, pixels[(7 + 1) * 2]);
  EXPECT_EQ(p.y, pixels[(7 + 1) * 2 + 1]);
  EXPECT_EQ(b.view2().fetch(7, 0).x, 0.0f);
  EXPECT_EQ(b.view().fetch(-1), 0.0f);
}

TEST(CuTexImageTest, CopiesWithoutStorageDoNothing) {
  CuTexImage empty;
  std::vector<float> host(16, 3.0f);
  empty.UploadFromHost(host.data());
  empty.CopyFromDeviceBuffer(host.data());
  empty.DownloadToHost(host.data());
  EXPECT_EQ(host, std::vector<float>(16, 3.0f));
  EXPECT_EQ(empty.data(), nullptr);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

// An OpenGL test of this program may have left its context current.
TEST(CuTexImageTest, PixelBufferViewWithoutOpenGLIsEmpty) {
  LiteWindow::ReleaseCurrent();
  CuTexImage view(8, 8, 4, 1);
  EXPECT_EQ(view.data(), nullptr);
  EXPECT_EQ(view.width(), 0);
  EXPECT_EQ(view.capacity(), 0u);
  CuTexImage image;
  image.InitTexture(4, 4, 1);
  EXPECT_EQ(image.CopyToPixelBuffer(1), 0);
  cudaGetLastError();
}

#if defined(QUELLAM_CUDA_STAND_IN)
TEST(CuTexImageTest, FailedAllocationLeavesAnEmptyImageAndTheError) {
  reset_stand_in_device();
  CuTexImage image;
  image.InitTexture(16, 16, 1);
  float* before = image.data();
  ASSERT_NE(before, nullptr);
  fail_next_stand_in_allocations(1);
  ::testing::internal::CaptureStderr();
  image.InitTexture(64, 64, 4);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("CuTexImage::InitTexture"), std::string::npos);
  EXPECT_EQ(image.data(), nullptr);
  EXPECT_EQ(image.capacity(), 0u);
  EXPECT_EQ(image.width() * image.height(), 0);
  EXPECT_EQ(cudaGetLastError(), cudaErrorMemoryAllocation);
  // The next sizing allocates again.
  image.InitTexture(8, 8, 1);
  EXPECT_NE(image.data(), nullptr);
  reset_stand_in_device();
}

// Without an OpenGL context no buffer can be mapped: a copy from a pixel
// buffer leaves the image as it was and records the error for the stage's check, so that stale
// pixels never pass for the buffer's. A copy larger than the storage is
// refused before the buffer is touched.
TEST(CuTexImageTest, CopyFromPixelBufferKeepsTheImageWhenTheBufferCannotBeMapped) {
  LiteWindow::ReleaseCurrent();
  reset_stand_in_device();
  std::vector<float> pixels(4 * 4);
  std::iota(pixels.begin(), pixels.end(), 1.0f);
  CuTexImage image;
  image.InitTexture(4, 4, 1);
  image.UploadFromHost(pixels.data());
  struct Case {
    int w, h;
    bool reaches_buffer;  // else refused before the buffer is touched
  };
  const Case cases[] = {{4, 4, true}, {3, 2, true}, {8, 8, false}, {0, 4, false}};
  // Before any OpenGL test of this program there are no OpenGL calls to make;
  // after one they are there but with no context the buffer is unknown.
  const auto unmappable = ::testing::AnyOf(cudaErrorInvalidGraphicsContext, cudaErrorInvalidValue);
  for (const Case& c : cases) {
    image.CopyFromPixelBuffer(c.w, c.h, 1);
    const cudaError_t error = cudaGetLastError();
    if (c.reaches_buffer) {
      EXPECT_THAT(error, unmappable) << c.w << "x" << c.h;
    } else {
      EXPECT_EQ(error, cudaSuccess) << c.w << "x" << c.h;
    }
    std::vector<float> back(pixels.size(), -1.0f);
    image.DownloadToHost(back.data());
    EXPECT_EQ(back, pixels) << c.w << "x" << c.h;
  }
  CuTexImage empty;
  empty.CopyFromPixelBuffer(4, 4, 1);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  reset_stand_in_device();
}

TEST(CuTexImageTest, ByteCountsDoNotOverflowInt) {
  reset_stand_in_device();
  set_stand_in_global_memory(std::size_t{1} << 30);
  CuTexImage image;
  ::testing::internal::CaptureStderr();
  image.InitTexture(40000, 40000, 4);  // 25.6e9 bytes: more than int and the device
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(image.data(), nullptr);
  EXPECT_EQ(cudaGetLastError(), cudaErrorMemoryAllocation);
  reset_stand_in_device();
}
#endif

// On Mesa's context the views and copies reach the buffer's contents.
using testing::GLTest;

TEST_F(GLTest, PixelBufferViewsAndCopiesReachTheBuffer) {
  std::vector<float> values(4 * 3 * 4);
  std::iota(values.begin(), values.end(), 0.5f);
  GLuint buffer = 0;
  glGenBuffers(1, &buffer);
  glBindBuffer(GL_PIXEL_PACK_BUFFER, buffer);
  glBufferData(GL_PIXEL_PACK_BUFFER, values.size() * sizeof(float), values.data(), GL_STATIC_DRAW);
  glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
  {
    CuTexImage view(4, 3, 4, buffer);
    ASSERT_NE(view.data(), nullptr);
    EXPECT_EQ(view.pixel_buffer(), buffer);
    EXPECT_EQ(view.capacity(), values.size() * sizeof(float));
    EXPECT_EQ(view.channels(), 4);
    std::vector<float> got(values.size());
    view.DownloadToHost(got.data());
    EXPECT_EQ(got, values);
  }
  // One channel of the buffer's floats into owned storage.
  CuTexImage image;
  image.InitTexture(4, 3, 1);
  image.CopyFromPixelBuffer(4, 3, buffer);
  std::vector<float> first(12);
  image.DownloadToHost(first.data());
  EXPECT_EQ(first, std::vector<float>(values.begin(), values.begin() + 12));
  // A buffer too small for the image grows by half again.
  CuTexImage big;
  big.InitTexture(8, 8, 1);
  std::vector<float> ramp(64);
  std::iota(ramp.begin(), ramp.end(), 1.0f);
  big.UploadFromHost(ramp.data());
  ASSERT_EQ(big.CopyToPixelBuffer(buffer), 1);
  GLint size = 0;
  glBindBuffer(GL_PIXEL_PACK_BUFFER, buffer);
  glGetBufferParameteriv(GL_PIXEL_PACK_BUFFER, GL_BUFFER_SIZE, &size);
  std::vector<float> back(64);
  glGetBufferSubData(GL_PIXEL_PACK_BUFFER, 0, 64 * sizeof(float), back.data());
  glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
  EXPECT_EQ(size, 64 * 4 * 3 / 2);
  EXPECT_EQ(back, ramp);
  glDeleteBuffers(1, &buffer);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

}  // namespace
}  // namespace quellam
