// The viewer's display kernels on small level images and feature lists.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "engine/cuda/cu_tex_image.h"
#include "engine/cuda/cu_tex_image_test_support.h"
#include "engine/cuda/cuda_kernels.h"

namespace quellam {
namespace {

using testing::download;
using testing::upload;

// Larger than one 16 x 16 block in both directions, and not a multiple of it.
constexpr int kW = 21;
constexpr int kH = 18;

// The kernels leave the one-pixel edge at a fixed value: grey 0.5 for DOG pictures and 0 for
// gradient pictures, as the checks below expect.
bool Border(int x, int y) { return x == 0 || y == 0 || x == kW - 1 || y == kH - 1; }

// DOG values from -0.05 to 0.05, so the grey clamps at both ends.
float DogAt(int x, int y) { return 0.1f * ((x * 7 + y * 3) % 23) / 22.0f - 0.05f; }

// The DOG grey is 0.5 + 20 v, clamped to [0, 1]. For example, v = 0.01 gives 0.7, v = 0.05 gives
// 1.5 and clamps to 1, and v = -0.05 gives -0.5 and clamps to 0.
float ExpectedDogGrey(float v) { return std::clamp(0.5f + 20.0f * v, 0.0f, 1.0f); }

TEST(DisplayKernels, LevelPicturesFollowTheirGreyRules) {
  std::vector<float> dog_values, gradient_values, keymap_values(4 * kW * kH, 0.0f);
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) {
      dog_values.push_back(DogAt(x, y));
      // Two channels per texel: the first is 0.01 (x + y) and the second a constant 1. Only the
      // first is expected to reach the grey picture.
      gradient_values.insert(gradient_values.end(), {0.01f * (x + y), 1.0f});
    }
  }
  // Keymap texels are 4 floats at index 4 (y kW + x), and only the first channel is set. Pixel (7,
  // 5) holds +1 and pixel (17, 12) holds -1.
  keymap_values[4 * (5 * kW + 7)] = 1.0f;     // a maximum
  keymap_values[4 * (12 * kW + 17)] = -1.0f;  // a minimum
  CuTexImage dog, gradient, keymap, grey, rgba;
  upload(dog, dog_values, kW, kH, 1);
  upload(gradient, gradient_values, kW, kH, 2);
  upload(keymap, keymap_values, kW, kH, 4);

  CudaKernels::ConvertDogForDisplay(&dog, &grey);
  ASSERT_EQ(grey.width(), kW);
  ASSERT_EQ(grey.height(), kH);
  ASSERT_EQ(grey.channels(), 1);
  std::vector<float> out = download(grey);
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) {
      // Interior pixels follow DogAt. At (1, 1), DogAt gives 0.1 · 10 / 22 - 0.05 ≈ -0.0045, and
      // the grey is about 0.41.
      const float expected = Border(x, y) ? 0.5f : ExpectedDogGrey(DogAt(x, y));
      ASSERT_FLOAT_EQ(out[y * kW + x], expected) << x << "," << y;
    }
  }

  CudaKernels::ConvertGradientForDisplay(&gradient, &grey);
  out = download(grey);
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) {
      // The gradient grey is five times the first channel. At (3, 4) that is 5 · 0.07 = 0.35.
      const float expected = Border(x, y) ? 0.0f : 5.0f * 0.01f * (x + y);
      ASSERT_FLOAT_EQ(out[y * kW + x], expected) << x << "," << y;
    }
  }

  // A +1 keymap value gives red, -1 gives green, and any other pixel repeats its DOG grey with
  // alpha 1.
  CudaKernels::ConvertKeypointsForDisplay(&keymap, &dog, &rgba);
  ASSERT_EQ(rgba.channels(), 4);
  out = download(rgba);
  const auto texel = [&](int x, int y) {
    return std::vector<float>(out.begin() + 4 * (y * kW + x), out.begin() + 4 * (y * kW + x) + 4);
  };
  EXPECT_EQ(texel(7, 5), (std::vector<float>{1, 0, 0, 1}));
  EXPECT_EQ(texel(17, 12), (std::vector<float>{0, 1, 0, 1}));
  const float g = ExpectedDogGrey(DogAt(3, 9));
  EXPECT_EQ(texel(3, 9), (std::vector<float>{g, g, g, 1}));
  // Pixel (0, 4) is on the border, so it shows the DOG border grey of 0.5 rather than DogAt.
  EXPECT_EQ(texel(0, 4), (std::vector<float>{0.5f, 0.5f, 0.5f, 1}));
}

TEST(DisplayKernels, EmptySourcesLaunchNothing) {
  CuTexImage empty, dst;
  CudaKernels::ConvertDogForDisplay(&empty, &dst);
  CudaKernels::ConvertGradientForDisplay(&empty, &dst);
  CudaKernels::ConvertKeypointsForDisplay(&empty, nullptr, &dst);
  CudaKernels::MakeKeypointPoints(&empty, &dst);
  CudaKernels::MakeKeypointBoxes(&empty, &dst);
  // With empty sources, the destination is never allocated and no CUDA error is recorded.
  EXPECT_EQ(dst.data(), nullptr);
  EXPECT_EQ(CudaKernels::ReportCudaError(), 0);
}

// Features (x, y, scale, orientation); more than one block of them.
std::vector<float> FeatureList(int n) {
  // Feature i sits at (10 + i, 20 + 2i). Its scale alternates 1.5 and -2, and its orientation
  // cycles through 0, a right angle and 0.7.
  std::vector<float> list;
  for (int i = 0; i < n; ++i) {
    list.insert(list.end(), {10.0f + i, 20.0f + 2 * i, i % 2 ? -2.0f : 1.5f,
                             i % 3 == 0 ? 0.0f : (i % 3 == 1 ? 1.5707963f : 0.7f)});
  }
  return list;
}

TEST(DisplayKernels, PointsAndBoxesHoldEveryFeature) {
  const int n = 70;
  const std::vector<float> features = FeatureList(n);
  CuTexImage list, points, boxes;
  // The list is one row of n texels, four floats each.
  upload(list, features, n, 1, 4);
  CudaKernels::MakeKeypointPoints(&list, &points);
  CudaKernels::MakeKeypointBoxes(&list, &boxes);
  ASSERT_EQ(points.width(), n);
  // Each feature becomes 10 box vertices: the centre, the (r, 0) tick, then the four sides as
  // vertex pairs.
  ASSERT_EQ(boxes.width(), 10 * n);
  ASSERT_EQ(boxes.channels(), 4);
  const std::vector<float> p = download(points), b = download(boxes);
  for (int i = 0; i < n; ++i) {
    const float* f = &features[4 * i];
    // A point texel keeps x and y, then 0 and 1.
    EXPECT_EQ(std::vector<float>(p.begin() + 4 * i, p.begin() + 4 * i + 4),
              (std::vector<float>{f[0], f[1], 0, 1}));
    // The half side is |3 · scale|, so scale -2 gives 6 and scale 1.5 gives 4.5.
    const float r = std::fabs(3 * f[2]);
    // The box in the feature's frame: centre, (r, 0), then the sides.
    const float frame[10][2] = {{0, 0},  {r, 0},  {r, -r},  {r, r},   {r, r},
                                {-r, r}, {-r, r}, {-r, -r}, {-r, -r}, {r, -r}};
    // These are unit axes; r comes from the frame table.
    float turn[2][2];  // (r, 0) and (0, r) of the frame in the image
    if (i % 3 == 0) {
      turn[0][0] = 1, turn[0][1] = 0, turn[1][0] = 0, turn[1][1] = 1;
    } else if (i % 3 == 1) {
      turn[0][0] = 0, turn[0][1] = 1, turn[1][0] = -1, turn[1][1] = 0;
    } else {
      turn[0][0] = std::cos(0.7f), turn[0][1] = std::sin(0.7f);
      turn[1][0] = -std::sin(0.7f), turn[1][1] = std::cos(0.7f);
    }
    for (int k = 0; k < 10; ++k) {
      // Each feature owns 40 floats: 10 vertices of 4 channels.
      const float* v = &b[40 * i + 4 * k];
      // Feature 1 has centre (11, 22), r = 6 and a right-angle turn, so frame (6, 0) lands at (11,
      // 28).
      const float ex = f[0] + frame[k][0] * turn[0][0] + frame[k][1] * turn[1][0];
      const float ey = f[1] + frame[k][0] * turn[0][1] + frame[k][1] * turn[1][1];
      EXPECT_NEAR(v[0], ex, 1e-4) << i << " " << k;
      EXPECT_NEAR(v[1], ey, 1e-4) << i << " " << k;
      EXPECT_EQ(v[2], 0.0f);
      EXPECT_EQ(v[3], 1.0f);
    }
  }
}

}  // namespace
}  // namespace quellam
