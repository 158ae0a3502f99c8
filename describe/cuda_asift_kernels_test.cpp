#include "describe/cuda_asift_kernels.h"

#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "describe/asift_view_sampling.h"
#include "describe/image_filters.h"
#include "describe/image_resampling.h"
#include "describe/test_images.h"
#include "engine/stage_failure.h"
#if defined(QUELLAM_CUDA_STAND_IN)
#include "platform/cuda/stand_in_device.h"
#endif

namespace quellam {
namespace {

using testing::load_grey_test_image;
using testing::to_vector;

// A host image copied to the device; frees what it still holds.
struct DeviceImage {
  float* data = nullptr;
  int width = 0, height = 0;
  DeviceImage(const std::vector<float>& pixels, int w, int h) : width(w), height(h) {
    // EXPECT rather than ASSERT: a failed allocation or copy is recorded, and the object still
    // reaches its destructor.
    EXPECT_EQ(cudaMalloc(&data, pixels.size() * sizeof(float)), cudaSuccess);
    EXPECT_EQ(
        cudaMemcpy(data, pixels.data(), pixels.size() * sizeof(float), cudaMemcpyHostToDevice),
        cudaSuccess);
  }
  // cudaFree of a null pointer does nothing, so a failed allocation is harmless here.
  ~DeviceImage() { cudaFree(data); }
};

// Copies w * h floats back; the size_t cast keeps the product out of int arithmetic.
std::vector<float> to_host(const float* device, int w, int h) {
  std::vector<float> out(static_cast<size_t>(w) * h);
  EXPECT_EQ(cudaMemcpy(out.data(), device, out.size() * sizeof(float), cudaMemcpyDeviceToHost),
            cudaSuccess);
  return out;
}

TEST(RotateImageGpu, AgreesWithTheHostRotationAndKeepsTheInputAtZero) {
  const cv::Mat grey = load_grey_test_image("graf1.png", 64);
  ASSERT_FALSE(grey.empty());
  const std::vector<float> pixels = to_vector(grey);
  DeviceImage device(pixels, grey.cols, grey.rows);
  TextureView<float> input;
  // The rotation reads the image through `input`, built from the device copy, so `device` must
  // outlive the loop.
  ASSERT_TRUE(upload_input_image(device.data, pixels.data(), grey.cols, grey.rows, input));

  // Besides multiples of 45, the angles include 108 and 171, which exercise interpolation rather
  // than plain pixel moves.
  for (float theta : {0.0f, 45.0f, 90.0f, 108.0f, 135.0f, 171.0f}) {
    SCOPED_TRACE(theta);
    float* rotated = nullptr;
    int w = 0, h = 0;
    // rotate_image_gpu allocates `rotated` and reports its box size in w and h; the caller frees
    // it.
    ASSERT_TRUE(rotate_image_gpu(rotated, input, w, h, theta));
    const std::vector<float> gpu = to_host(rotated, w, h);
    cudaFree(rotated);

    std::vector<float> cpu;
    int cw = 0, ch = 0;
    rotate_image(pixels.data(), cpu, grey.cols, grey.rows, cw, ch, theta, kAsiftRotationBackground,
                 false);
    // ASSERT, because the element loop below indexes cpu with gpu's size and would overrun on a
    // size mismatch.
    ASSERT_EQ(w, cw);
    ASSERT_EQ(h, ch);
    double worst = 0.0;
    for (size_t k = 0; k < gpu.size(); ++k)
      worst = std::max(worst, double{std::fabs(gpu[k] - cpu[k])});
    EXPECT_LT(worst, 1e-2);
    // At 0 degrees the device result must equal the input exactly, not just within 1e-2.
    if (theta == 0.0f) {
      EXPECT_EQ(gpu, pixels);
    }
    // The corners of a turned box lie outside the input: background.
    if (theta == 45.0f) {
      // Index 0 is the top-left corner of the rotated box, which at 45 degrees falls outside the
      // turned input.
      EXPECT_EQ(gpu[0], kAsiftRotationBackground);
    }
  }
}

// Every tilt's blur instance: the interior agrees with the host blur (which
// replicates edges), and the rows near the top and bottom darken because the
// device blur pads with zeros.
TEST(BlurColumnsGpu, MatchesTheHostBlurInsideAndPadsWithZeros) {
  const cv::Mat grey = load_grey_test_image("graf3.png", 40, 120);
  ASSERT_FALSE(grey.empty());
  const int w = grey.cols, h = grey.rows;
  const std::vector<float> pixels = to_vector(grey);
  // Starts at index 1; every index up to kMaxCudaAsiftTilts - 1 must have a device blur instance.
  for (int i = 1; i < kMaxCudaAsiftTilts; ++i) {
    const float sigma = asift_antialias_sigma(asift_tilt(i));
    SCOPED_TRACE(sigma);
    // Only rows at least radius away from the top and bottom are compared. For example, a blur
    // length of 9 gives radius 4 and compares rows 4 to h - 5, where neither padding rule reaches.
    const int radius = gaussian_blur_length(sigma) / 2;
    // A constant image of 100 makes the zero padding visible: edge replication would keep every
    // row at 100.
    for (bool constant : {false, true}) {
      const std::vector<float> image =
          constant ? std::vector<float>(pixels.size(), 100.0f) : pixels;
      float* src = nullptr;
      ASSERT_EQ(cudaMalloc(&src, image.size() * sizeof(float)), cudaSuccess);
      cudaMemcpy(src, image.data(), image.size() * sizeof(float), cudaMemcpyHostToDevice);
      float* dst = nullptr;
      ASSERT_TRUE(blur_columns_gpu(src, dst, w, h, sigma));
      // After success the source buffer is no longer the caller's to free.
      EXPECT_EQ(src, nullptr);
      const std::vector<float> gpu = to_host(dst, w, h);
      cudaFree(dst);

      std::vector<float> cpu = image;
      gaussian_blur_1d(cpu.data(), w, h, sigma, 1);
      for (int y = radius; y < h - radius; ++y) {
        for (int x = 0; x < w; ++x)
          ASSERT_NEAR(gpu[y * w + x], cpu[y * w + x], 1e-2) << x << "," << y;
      }
      if (constant) {
        for (int x = 0; x < w; ++x) {
          // Zero padding pulls the first and last rows of a constant 100 below 90.
          EXPECT_LT(gpu[x], 90.0f);
          EXPECT_LT(gpu[(h - 1) * w + x], 90.0f);
        }
      }
    }
  }
}

TEST(BlurColumnsGpu, RefusesALengthWithoutAnInstance) {
  const std::vector<float> image(16 * 16, 1.0f);
  DeviceImage device(image, 16, 16);
  float* src = device.data;
  float* dst = nullptr;
  // The sigma for tilt 7 has no device instance, so the call must refuse. The source then stays
  // with the caller and no output is allocated.
  EXPECT_FALSE(blur_columns_gpu(src, dst, 16, 16, asift_antialias_sigma(asift_tilt(7))));
  EXPECT_EQ(src, device.data);
  EXPECT_EQ(dst, nullptr);
}

// The compression by t: view row y samples rotated row y * t.
TEST(TiltImageGpu, CompressesRowsByTheTilt) {
  // Each pixel holds its row number, so a view value reads back which input row it sampled.
  const int w = 8, h = 100;
  std::vector<float> ramp(w * h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) ramp[y * w + x] = static_cast<float>(y);
  }
  for (int i : {1, 2, 4}) {
    const float t = asift_tilt(i);
    SCOPED_TRACE(t);
    const int view_h = asift_view_height(h, t);
    float* src = nullptr;
    ASSERT_EQ(cudaMalloc(&src, ramp.size() * sizeof(float)), cudaSuccess);
    cudaMemcpy(src, ramp.data(), ramp.size() * sizeof(float), cudaMemcpyHostToDevice);
    float* dst = nullptr;
    ASSERT_TRUE(tilt_image_gpu(src, dst, 1.0f, 1.0f / t, w, h, w, view_h));
    EXPECT_EQ(src, nullptr);
    const std::vector<float> view = to_host(dst, w, view_h);
    cudaFree(dst);
    for (int y = 0; y < view_h; ++y) {
      // Stops once y * t passes the last input row, where sampling would leave the ramp. The
      // tolerance 1e-3 * h is 0.1 for h = 100.
      if (y * t > h - 1) break;
      EXPECT_NEAR(view[y * w + 3], y * t, 1e-3f * h) << y;
    }
  }
}

// Input positions carried into a view the way the view is made (rotation into
// the box, rows compressed by t) come back to where they were; positions off
// the input's outline are dropped.
TEST(FilterKeypointsGpu, ReturnsViewPositionsToTheInputAndDropsOffOutlinePoints) {
  const int w = 200, h = 150;
  struct Case {
    int tilt;
    int rotation;
  };
  for (const Case c : {Case{1, 0}, Case{1, 1}, Case{1, 3}, Case{2, 2}, Case{3, 5}, Case{4, 5}}) {
    const float t = asift_tilt(c.tilt);
    const int n = asift_rotation_count(t);
    const float theta = asift_rotation_theta(c.rotation, n, kAsiftCudaPi);
    SCOPED_TRACE(::testing::Message() << "t " << t << " theta " << theta);
    const double r = theta * kAsiftCudaPi / 180;
    const float cs = static_cast<float>(std::cos(r)), sn = static_cast<float>(std::sin(r));
    const RotatedBox box = rotated_box(w, h, cs, sn);

    std::vector<float> keys;
    std::vector<std::pair<float, float>> inputs;
    for (float y = 30; y <= h - 30; y += 15) {
      for (float x = 30; x <= w - 30; x += 20) {
        // The same rotation the view uses, shifted so the rotated box starts at 0; v is then
        // divided by t to match the compressed rows.
        const float u = x * cs + y * sn - box.umin, v = -x * sn + y * cs - box.vmin;
        // Four floats per keypoint: position, a scale of 0.5 that stays inside the outline, and a
        // zero fourth value.
        keys.insert(keys.end(), {u, v / t, 0.5f, 0.0f});
        inputs.emplace_back(x, y);
      }
    }
    const int inside = static_cast<int>(inputs.size());
    // A point on the outline's top corner, and a scale that reaches over the
    // outline from anywhere.
    const float corner_x = theta <= 90.0f ? w * cs : h * sn;
    keys.insert(keys.end(), {corner_x, 0.0f, 0.5f, 0.0f});
    // A copy of the first keypoint with scale 50, which must be dropped even though its position
    // is inside.
    keys.insert(keys.end(), {keys[0], keys[1], 50.0f, 0.0f});
    const int count = static_cast<int>(keys.size() / 4);

    // Flags start at -1, so the sum equals the counter only if every flag was written as 0 or 1.
    std::vector<int> flags(count, -1);
    int counter = 0;
    // The kept keypoints' positions are rewritten in place to input coordinates, which the loop
    // below checks within 1.5 pixels.
    ASSERT_TRUE(filter_keypoints_gpu(keys.data(), flags.data(), counter, count, w, h, sn, cs, theta,
                                     1 / t));
    int kept = 0;
    for (int k = 0; k < count; ++k) kept += flags[k];
    EXPECT_EQ(kept, counter);
    EXPECT_EQ(counter, inside);
    for (int k = 0; k < inside; ++k) {
      ASSERT_EQ(flags[k], 1) << k;
      EXPECT_NEAR(keys[4 * k], inputs[k].first, 1.5f) << k;
      EXPECT_NEAR(keys[4 * k + 1], inputs[k].second, 1.5f) << k;
    }
    for (int k = inside; k < count; ++k) EXPECT_EQ(flags[k], 0) << k;
  }
}

// Every block's kept keypoints reach the counter, the last block's too, whose
// threads past the keypoints only wait at its barriers.
TEST(FilterKeypointsGpu, CountsTheKeptKeypointsOfEveryBlock) {
  // 3 * 256 + 9 = 777 keypoints, leaving a partial group of 9 past three multiples of 256.
  const int w = 200, h = 150, count = 3 * 256 + 9;
  const float t = asift_tilt(2);
  const float theta = asift_rotation_theta(2, asift_rotation_count(t), kAsiftCudaPi);
  const double r = theta * kAsiftCudaPi / 180;
  const float cs = static_cast<float>(std::cos(r)), sn = static_cast<float>(std::sin(r));
  const RotatedBox box = rotated_box(w, h, cs, sn);
  // The view position of the input's centre; every second keypoint is too
  // large to clear the outline.
  const float u = 100 * cs + 75 * sn - box.umin, v = (-100 * sn + 75 * cs - box.vmin) / t;
  std::vector<float> keys;
  for (int k = 0; k < count; ++k) keys.insert(keys.end(), {u, v, k % 2 ? 50.0f : 0.5f, 0.0f});
  std::vector<int> flags(count, -1);
  int counter = 0;
  ASSERT_TRUE(filter_keypoints_gpu(keys.data(), flags.data(), counter, count, w, h, sn, cs, theta,
                                   1 / t));
  // Even indices are kept: (777 + 1) / 2 = 389.
  EXPECT_EQ(counter, (count + 1) / 2);
  for (int k = 0; k < count; ++k) ASSERT_EQ(flags[k], k % 2 ? 0 : 1) << k;
}

TEST(FilterKeypointsGpu, NoKeypointsLaunchNothing) {
  int counter = 0;
  // With a count of 0, null buffers are accepted, the counter is untouched, and no CUDA error is
  // left pending.
  EXPECT_TRUE(filter_keypoints_gpu(nullptr, nullptr, counter, 0, 10, 10, 0, 1, 0, 1));
  EXPECT_EQ(counter, 0);
  EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess);
}

#if defined(QUELLAM_CUDA_STAND_IN)
// A failed launch fails its own step only.
TEST(FilterKeypointsGpu, AFailedLaunchFailsOnlyItsOwnCall) {
  std::vector<float> keys = {50, 50, 0.5f, 0};
  std::vector<int> flags(1, -1);
  int counter = 0;
  fail_next_stand_in_launches(1);
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(filter_keypoints_gpu(keys.data(), flags.data(), counter, 1, 100, 100, 0, 1, 0, 1));
  // The failure message names the kernel.
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("filterKernel"), std::string::npos);
  // The error is consumed, so the retry below starts clean.
  EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess);
  EXPECT_TRUE(filter_keypoints_gpu(keys.data(), flags.data(), counter, 1, 100, 100, 0, 1, 0, 1));
  EXPECT_EQ(counter, 1);
  reset_stand_in_device();
  clear_stage_failure();
}
#endif

}  // namespace
}  // namespace quellam
