#include "describe/image_resampling.h"

#include <gtest/gtest.h>

#include <cmath>
#include <opencv2/core.hpp>
#include <vector>

#include "describe/asift_view_sampling.h"
#include "describe/test_images.h"

namespace quellam {
namespace {

using testing::load_grey_test_image;
using testing::to_mat;
using testing::to_vector;

// Odd, unequal sides so a swapped or off-by-one axis shows.
cv::Mat small_box() { return load_grey_test_image("box.png", 61, 47); }

double max_difference(const cv::Mat& a, const cv::Mat& b) {
  if (a.size() != b.size()) return INFINITY;
  return cv::norm(a, b, cv::NORM_INF);
}

TEST(RotateImage, ZeroDegreesIsTheIdentity) {
  const cv::Mat in = small_box();
  std::vector<float> out;
  int w = 0, h = 0;
  rotate_image(to_vector(in).data(), out, in.cols, in.rows, w, h, 0.0f, 128.0f, false);
  EXPECT_EQ(max_difference(to_mat(out, w, h), in), 0.0);
  rotate_image(to_vector(in).data(), out, in.cols, in.rows, w, h, 0.0f, 128.0f, true);
  EXPECT_EQ(max_difference(to_mat(out, w, h), in), 0.0);
}

TEST(RotateImage, QuarterTurnsMatchTransposeAndFlip) {
  const cv::Mat in = small_box();
  cv::Mat transposed, expected90, expected180;
  cv::transpose(in, transposed);
  cv::flip(transposed, expected90, 0);
  cv::flip(in, expected180, -1);
  for (auto [theta, expected] : {std::pair{90.0f, expected90}, std::pair{180.0f, expected180}}) {
    SCOPED_TRACE(theta);
    std::vector<float> out;
    int w = 0, h = 0;
    rotate_image(to_vector(in).data(), out, in.cols, in.rows, w, h, theta, 128.0f, false);
    EXPECT_LT(max_difference(to_mat(out, w, h), expected), 1e-3);
  }
}

TEST(RotateImage, FillsTheBoxOutsideTheFootprintWithTheBackground) {
  const cv::Mat in = cv::Mat(40, 30, CV_32F, cv::Scalar(10.0f));
  std::vector<float> out;
  int w = 0, h = 0;
  rotate_image(to_vector(in).data(), out, in.cols, in.rows, w, h, 45.0f, 128.0f, false);
  // The box of a 30 x 40 image turned by 45 degrees; its corners lie outside
  // the turned image, its centre inside.
  EXPECT_NEAR(w, (29 + 39) / std::sqrt(2.0f), 2);
  EXPECT_NEAR(h, (29 + 39) / std::sqrt(2.0f), 2);
  for (int corner : {0, w - 1, (h - 1) * w, h * w - 1}) EXPECT_EQ(out[corner], 128.0f);
  EXPECT_FLOAT_EQ(out[(h / 2) * w + w / 2], 10.0f);
}

// A ramp is reproduced wherever the four neighbours lie inside; where some
// lie outside, each of those counts as the background. Checked against the
// plain per-neighbour rule at every output pixel, inside, along the edges
// and outside, for turns about the box and about the centre.
TEST(RotateImage, MixesInsideNeighboursAndTheBackground) {
  constexpr int kW = 23, kH = 17;
  constexpr float kBackground = 128.0f;
  std::vector<float> ramp(kW * kH);
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) ramp[y * kW + x] = 2.0f * x + 3.0f * y + 1.0f;
  }
  const auto value = [&](int x, int y) -> double {
    return x < 0 || x >= kW || y < 0 || y >= kH ? kBackground : ramp[y * kW + x];
  };
  for (const float theta : {17.0f, 30.0f, 135.0f, 250.0f}) {
    for (const bool keep_size : {false, true}) {
      SCOPED_TRACE(::testing::Message() << theta << (keep_size ? " kept size" : " box"));
      std::vector<float> out;
      int w = 0, h = 0;
      rotate_image(ramp.data(), out, kW, kH, w, h, theta, kBackground, keep_size);
      const float c = static_cast<float>(std::cos(theta * 3.141592653589793 / 180));
      const float s = static_cast<float>(std::sin(theta * 3.141592653589793 / 180));
      const float ox = keep_size ? ((1 - c) * (kW - 1) + (kH - 1) * s) / 2 : 0.0f;
      const float oy = keep_size ? ((1 - c) * (kH - 1) - (kW - 1) * s) / 2 : 0.0f;
      int umin = 0, vmin = 0;
      if (!keep_size) {
        const RotatedBox box = rotated_box(kW, kH, c, s);
        umin = box.umin;
        vmin = box.vmin;
      }
      int inside = 0, edge = 0;
      for (int row = 0; row < h; ++row) {
        for (int col = 0; col < w; ++col) {
          const int u = col + umin, v = row + vmin;
          const float x = u * c - v * s + ox, y = v * c + u * s + oy;
          const int x1 = static_cast<int>(std::floor(x)), y1 = static_cast<int>(std::floor(y));
          const double a = x - x1, b = y - y1;
          const double expected = ((1 - a) * value(x1, y1) + a * value(x1 + 1, y1)) * (1 - b) +
                                  ((1 - a) * value(x1, y1 + 1) + a * value(x1 + 1, y1 + 1)) * b;
          ASSERT_FLOAT_EQ(out[row * w + col], static_cast<float>(expected)) << col << " " << row;
          if (x1 >= 0 && x1 < kW - 1 && y1 >= 0 && y1 < kH - 1) {
            ++inside;
            EXPECT_NEAR(out[row * w + col], 2.0 * x + 3.0 * y + 1.0, 1e-3);
          } else if (x1 >= -1 && x1 < kW && y1 >= -1 && y1 < kH) {
            ++edge;
          }
        }
      }
      EXPECT_GT(inside, 100);
      EXPECT_GT(edge, 20);
    }
  }
}

TEST(ProjectImage, IdentityCornersReproduceTheImageForEveryInterpolation) {
  const cv::Mat in = small_box();
  const std::vector<float> pixels = to_vector(in);
  std::vector<float> out(pixels.size());
  for (int order : {kNearest, kBilinear, kKeysCubic, 3, 5, 7, 9, 11}) {
    SCOPED_TRACE(order);
    project_image(pixels.data(), out.data(), in.cols, in.rows, in.cols, in.rows, 0.0f, order, -0.5f,
                  true, 0, 0, static_cast<float>(in.cols), 0, 0, static_cast<float>(in.rows));
    // Splines reach (order + 1) / 2 samples past the edge, where the
    // background enters; compare inside that margin.
    const int m = order >= 3 ? (order + 1) / 2 : 1;
    const cv::Rect inner(m, m, in.cols - 2 * m, in.rows - 2 * m);
    EXPECT_LT(max_difference(to_mat(out, in.cols, in.rows)(inner), in(inner)), 2e-3);
  }
}

// Orders the resampler does not know are refused, the output untouched; the
// caller ends the run.
TEST(ProjectImage, RefusesUnknownOrdersAndLeavesTheOutput) {
  const std::vector<float> in(8 * 8, 1.0f);
  for (int order : {2, 4, 13, -1, 12}) {
    std::vector<float> out(8 * 8, 7.0f);
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(project_image(in.data(), out.data(), 8, 8, 8, 8, 0.0f, order, 0.0f, true, 0.0f,
                               0.0f, 8.0f, 0.0f, 0.0f, 8.0f))
        << order;
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "unrecognized interpolation order.\n");
    EXPECT_EQ(out, std::vector<float>(8 * 8, 7.0f)) << order;
  }
  for (int order : {1, 12}) {
    std::vector<float> out(8 * 8, 7.0f);
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(finvspline(in.data(), order, out.data(), 8, 8)) << order;
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "finvspline: order should be in 2..11.\n");
    EXPECT_EQ(out, std::vector<float>(8 * 8, 7.0f)) << order;
  }
}

TEST(ProjectImage, CompressesRowsAsTheAsiftTiltDoes) {
  // A linear ramp resampled onto half the height: output row y reads input
  // row 2y exactly under bilinear and cubic spline interpolation.
  const int nx = 24, ny = 30, sy = 15;
  std::vector<float> ramp(nx * ny), out(nx * sy);
  for (int y = 0; y < ny; ++y) {
    for (int x = 0; x < nx; ++x) ramp[y * nx + x] = 3.0f * y + 0.5f * x;
  }
  for (int order : {kBilinear, 3}) {
    project_image(ramp.data(), out.data(), nx, ny, nx, sy, 0.0f, order, 0.0f, true, 0, 0, nx, 0, 0,
                  sy);
    for (int y = 2; y < sy - 2; ++y) {
      for (int x = 2; x < nx - 2; ++x) {
        EXPECT_NEAR(out[y * nx + x], ramp[2 * y * nx + x], 1e-3f) << order << " " << x << "," << y;
      }
    }
  }
}

TEST(ProjectImage, WritesTheBackgroundOutsideTheInput) {
  // Shrinking the input into the left half of the output: the right half
  // maps outside it.
  const std::vector<float> in(20 * 10, 50.0f);
  std::vector<float> out(20 * 10, -1.0f);
  for (int order : {kNearest, kBilinear, 3}) {
    project_image(in.data(), out.data(), 20, 10, 20, 10, 7.0f, order, 0.0f, true, 0, 0, 10, 0, 0,
                  10);
    for (int y = 0; y < 10; ++y) {
      for (int x = 12; x < 20; ++x) EXPECT_EQ(out[y * 20 + x], 7.0f);
      if (y > 0 && y < 9) {
        EXPECT_NEAR(out[y * 20 + 2], 50.0f, 1e-3f);
      }
    }
  }
}

TEST(ProjectImage, AFourthCornerBendsTheMapProjectively) {
  // Input pixel values encode their position, so nearest sampling shows
  // where each output pixel reads.
  const int n = 40;
  std::vector<float> in(n * n), affine(n * n), bent(n * n);
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) in[y * n + x] = static_cast<float>(y * n + x);
  }
  // Input corners (0, 0), (n, 0), (0, n) go to (4, 2), (30, 6), (3, 28).
  const float X1 = 4, Y1 = 2, X2 = 30, Y2 = 6, X3 = 3, Y3 = 28;
  project_image(in.data(), affine.data(), n, n, n, n, -1.0f, kNearest, 0.0f, true, X1, Y1, X2, Y2,
                X3, Y3);
  // The parallelogram's own fourth corner leaves the map affine.
  const float px = X2 + X3 - X1, py = Y2 + Y3 - Y1;
  project_image(in.data(), bent.data(), n, n, n, n, -1.0f, kNearest, 0.0f, true, X1, Y1, X2, Y2, X3,
                Y3, &px, &py);
  EXPECT_EQ(bent, affine);
  // Another fourth corner: the output pixel there reads the input's far
  // corner, while the first three corners stay where they were.
  const float x4 = 36, y4 = 37;
  project_image(in.data(), bent.data(), n, n, n, n, -1.0f, kNearest, 0.0f, true, X1, Y1, X2, Y2, X3,
                Y3, &x4, &y4);
  auto read_at = [&](const std::vector<float>& out, int x, int y) {
    const float v = out[y * n + x];
    return std::pair{static_cast<int>(v) % n, static_cast<int>(v) / n};
  };
  const auto [cx, cy] = read_at(bent, 35, 36);
  EXPECT_GE(cx, n - 3);
  EXPECT_GE(cy, n - 3);
  EXPECT_EQ(read_at(bent, 4, 2), (std::pair{0, 0}));
  EXPECT_NE(bent, affine);
}

TEST(SplineWeights, SumToOneAndInterpolateAtIntegers) {
  float w[12];
  for (float f : {0.0f, 0.25f, 0.5f, 0.9f}) {
    cubic_bspline_weights(w, f);
    EXPECT_NEAR(w[0] + w[1] + w[2] + w[3], 1.0f, 1e-6f);
    keys_cubic_weights(w, f, -0.5f);
    EXPECT_NEAR(w[0] + w[1] + w[2] + w[3], 1.0f, 1e-6f);
    for (int order : {3, 5, 7, 9, 11}) {
      bspline_order_weights(w, f, order, bspline_order_table(order));
      float sum = 0;
      for (int k = 0; k <= order; ++k) sum += w[k];
      EXPECT_NEAR(sum, 1.0f, 1e-5f) << order;
    }
  }
  // The order-3 table form agrees with the closed form (ascending order).
  float closed[4];
  cubic_bspline_weights(closed, 0.3f);
  bspline_order_weights(w, 0.3, 3, bspline_order_table(3));
  for (int k = 0; k < 4; ++k) EXPECT_NEAR(w[k], closed[3 - k], 1e-6f);
}

}  // namespace
}  // namespace quellam
