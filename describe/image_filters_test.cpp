#include "describe/image_filters.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <vector>

#include "describe/asift_view_sampling.h"

namespace quellam {
namespace {

std::vector<float> constant_image(int w, int h, float value) {
  return std::vector<float>(static_cast<size_t>(w) * h, value);
}

void expect_all_near(const std::vector<float>& image, float value, float tolerance) {
  for (size_t i = 0; i < image.size(); ++i) {
    ASSERT_NEAR(image[i], value, tolerance) << "at index " << i;
  }
}

TEST(GaussianBlur1d, KeepsConstantImagesConstantUpToTheEdges) {
  // Sizes and sigmas from tiny lines to a tall column with a long kernel: a
  // 4500-row column and 103 taps exceed any fixed line or tap buffer.
  struct Case {
    int w, h;
    float sigma;
    int direction;
  };
  for (const Case& c : {Case{7, 5, 0.1f, 0}, Case{7, 5, 0.1f, 1}, Case{40, 30, 1.1313709f, 0},
                        Case{3, 4, 6.4f, 1}, Case{3, 4500, 12.8f, 1}, Case{4200, 2, 9.05f, 0}}) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " sigma " << c.sigma);
    std::vector<float> image = constant_image(c.w, c.h, 77.0f);
    gaussian_blur_1d(image.data(), c.w, c.h, c.sigma, c.direction);
    expect_all_near(image, 77.0f, 1e-3f);
  }
}

TEST(GaussianBlur1d, BlursOnlyAlongTheChosenDirectionAroundTheSample) {
  // One bright column: a column blur leaves it untouched, a row blur spreads
  // it symmetrically with weights summing to 1.
  const int w = 31, h = 9;
  std::vector<float> image = constant_image(w, h, 0.0f);
  for (int y = 0; y < h; ++y) image[y * w + 15] = 1.0f;
  std::vector<float> columns = image;
  gaussian_blur_1d(columns.data(), w, h, 2.0f, 1);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) EXPECT_NEAR(columns[y * w + x], image[y * w + x], 1e-6f);
  }
  gaussian_blur_1d(image.data(), w, h, 2.0f, 0);
  const float* row = image.data() + 4 * w;
  for (int d = 1; d <= 8; ++d) EXPECT_NEAR(row[15 - d], row[15 + d], 1e-6f);
  EXPECT_GT(row[15], row[14]);
  EXPECT_NEAR(std::accumulate(row, row + w, 0.0f), 1.0f, 1e-5f);
}

TEST(GaussianConvolution, KeepsConstantImagesConstant) {
  // Includes images smaller than half the kernel, where the mirror folds.
  for (auto [w, h, sigma] :
       {std::tuple{20, 16, 1.2258f}, std::tuple{5, 3, 3.09f}, std::tuple{64, 1, 1.5444f}}) {
    std::vector<float> in = constant_image(w, h, 200.0f), out(in.size());
    gaussian_convolution(in.data(), out.data(), w, h, sigma);
    expect_all_near(out, 200.0f, 1e-3f);
  }
}

// The tap count 8 sigma + 1 is made odd: an even count has no centre tap, and
// every pass would move the image half a sample. A Gaussian blob at a known
// centre keeps that centre, for sigmas whose count 8 sigma + 1 is even (1.2,
// 1.4) and odd (1.6).
TEST(GaussianConvolution, KeepsABlobAtItsCentre) {
  const int w = 61, h = 51;
  const double cx = 30.3, cy = 24.6, s = 2.0;
  std::vector<float> blob(static_cast<size_t>(w) * h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const double d2 = (x - cx) * (x - cx) + (y - cy) * (y - cy);
      blob[static_cast<size_t>(y) * w + x] =
          static_cast<float>(100.0 * std::exp(-d2 / (2 * s * s)));
    }
  }
  for (const float sigma : {1.2f, 1.4f, 1.6f}) {
    std::vector<float> out(blob.size());
    gaussian_convolution(blob.data(), out.data(), w, h, sigma);
    double sum = 0, sx = 0, sy = 0;
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        const double v = out[static_cast<size_t>(y) * w + x];
        sum += v;
        sx += v * x;
        sy += v * y;
      }
    }
    EXPECT_NEAR(sx / sum, cx, 0.01) << sigma;
    EXPECT_NEAR(sy / sum, cy, 0.01) << sigma;
  }
}

TEST(GaussianKernels, TapsAreSymmetricNormalisedAndSizedByRule) {
  int length = 0;
  std::vector<float> taps = _gauss(0, 1.0f, length);
  EXPECT_EQ(length, 2 * static_cast<int>(std::ceil(std::sqrt(8 * std::log(10.0)))) + 1);
  ASSERT_EQ(static_cast<int>(taps.size()), length);
  EXPECT_NEAR(std::accumulate(taps.begin(), taps.end(), 0.0f), 1.0f, 1e-6f);
  for (int k = 0; k < length; ++k) EXPECT_FLOAT_EQ(taps[k], taps[length - 1 - k]);
  EXPECT_EQ(_gauss(1, 2.0f, length), std::vector<float>{1.0f});

  float zeros[3] = {0, 0, 0};
  EXPECT_EQ(_normalize(zeros, 3), 0);
}

TEST(ImageGradient, FollowsTheDownwardYConventionAndDoublesAtTheEdges) {
  // I = 2x + 3y: every pixel, edges included, sees gx = 4 and a gradient
  // pointing down-right.
  const int w = 6, h = 5;
  std::vector<float> image(w * h), magnitude(w * h), orientation(w * h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) image[y * w + x] = 2.0f * x + 3.0f * y;
  }
  image_gradient(image.data(), magnitude.data(), orientation.data(), w, h);
  for (int i = 0; i < w * h; ++i) {
    EXPECT_FLOAT_EQ(magnitude[i], std::sqrt(16.0f + 36.0f));
    EXPECT_FLOAT_EQ(orientation[i], std::atan2(6.0f, 4.0f));
  }
}

TEST(SubsampleImage, TakesEveryFactorthPixel) {
  std::vector<float> image(25), out;
  std::iota(image.begin(), image.end(), 0.0f);
  int w = 0, h = 0;
  subsample_image(image.data(), out, 2.0f, 5, 5, w, h);
  EXPECT_EQ(w, 2);
  EXPECT_EQ(h, 2);
  EXPECT_EQ(out, (std::vector<float>{0, 2, 10, 12}));
  subsample_image(image.data(), out, 2.0f, 5, 1, w, h);
  EXPECT_EQ(h, 0);
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace quellam
