/*
 * Checks the warp against a double-precision version of its documented rule. Each case builds a
 * random, padded source on the host. warp_on_device copies it to the device, prefills the
 * destination with a marker value, runs the warp and copies the result back. The test then
 * compares every destination pixel: it must hold the marker outside the destination region and the
 * reference value inside it. Separate tests check that an identity warp copies bit for bit, and
 * that each bad argument gets its own status without leaving a CUDA error.
 */
#include "platform/npp/nppi_warp_affine.h"

#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace quellam {
namespace {

// A source image with rows `pitch` floats apart and random values in 0..255.
struct Image {
  int width = 0;
  int height = 0;
  int pitch = 0;
  std::vector<float> pixels;
  float at(int x, int y) const { return pixels[y * pitch + x]; }
};

// Fills the whole pitch x height buffer, padding columns included, from a fixed seed so every run
// sees the same image.
Image random_image(int width, int height, int pitch, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(0.0f, 255.0f);
  Image image{width, height, pitch, std::vector<float>(pitch * height)};
  for (float& v : image.pixels) v = dist(rng);
  return image;
}

struct Coefficients {
  double c[2][3];
};

// Rotates by `degrees` and scales by `scale` about (cx, cy), then moves that point to (tx, ty):
// for x = cx, y = cy the other terms cancel and x' = tx, y' = ty.
Coefficients rotation_about(double degrees, double scale, double cx, double cy, double tx,
                            double ty) {
  const double a = degrees * M_PI / 180.0;
  const double c = scale * std::cos(a), s = scale * std::sin(a);
  return {{{c, -s, tx - c * cx + s * cy}, {s, c, ty - s * cx - c * cy}}};
}

// The warp computed directly in double precision, following the documented rule.
float direct_warp_pixel(const Image& src, const NppiRect& roi, const Coefficients& k, int x,
                        int y) {
  // Removes the translation and inverts the 2x2 linear part by its determinant, giving the source
  // point whose image is the centre (x, y).
  const double det = k.c[0][0] * k.c[1][1] - k.c[0][1] * k.c[1][0];
  const double u = x - k.c[0][2], v = y - k.c[1][2];
  const double sx = (k.c[1][1] * u - k.c[0][1] * v) / det;
  const double sy = (-k.c[1][0] * u + k.c[0][0] * v) / det;
  // The region is the source region clipped to the image: in the case "region past the image", {4,
  // 3, 20, 20} on an 8x6 image gives columns 4..7 and rows 3..5.
  const int left = std::max(roi.x, 0), top = std::max(roi.y, 0);
  const int right = std::min(roi.x + roi.width, src.width) - 1;
  const int bottom = std::min(roi.y + roi.height, src.height) - 1;
  // Half-open test on the pixels' squares: with the bounds above, sx = x - 1.25 lies in [3.5, 7.5)
  // only for x = 5..8.
  if (sx < left - 0.5 || sx >= right + 0.5 || sy < top - 0.5 || sy >= bottom + 0.5) return 0.0f;
  const double fx = std::floor(sx), fy = std::floor(sy);
  const double ax = sx - fx, ay = sy - fy;
  auto pixel = [&](double px, double py) {
    // Neighbours past the region edge are clamped onto it, so a point within half a pixel outside
    // the edge blends two copies of the edge pixel; fx and fy are whole numbers, so the casts are
    // exact.
    return src.at(std::clamp(static_cast<int>(px), left, right),
                  std::clamp(static_cast<int>(py), top, bottom));
  };
  return static_cast<float>((1 - ay) * ((1 - ax) * pixel(fx, fy) + ax * pixel(fx + 1, fy)) +
                            ay * ((1 - ax) * pixel(fx, fy + 1) + ax * pixel(fx + 1, fy + 1)));
}

struct WarpResult {
  NppStatus status;
  std::vector<float> dst;  // dst_width x dst_height, tightly packed
};

WarpResult warp_on_device(const Image& src, NppiRect src_roi, int dst_width, int dst_height,
                          NppiRect dst_roi, const Coefficients& k, float fill,
                          int interpolation = NPPI_INTER_LINEAR) {
  float* d_src = nullptr;
  float* d_dst = nullptr;
  const std::size_t dst_count = static_cast<std::size_t>(dst_width) * dst_height;
  // EXPECT rather than ASSERT, since gtest's fatal assertions only compile in functions returning
  // void.
  EXPECT_EQ(cudaMalloc(&d_src, src.pixels.size() * sizeof(float)), cudaSuccess);
  EXPECT_EQ(cudaMalloc(&d_dst, dst_count * sizeof(float)), cudaSuccess);
  EXPECT_EQ(cudaMemcpy(d_src, src.pixels.data(), src.pixels.size() * sizeof(float),
                       cudaMemcpyHostToDevice),
            cudaSuccess);
  // The destination is prefilled with `fill` on the host and then on the device, so any pixel the
  // warp leaves unwritten reads back as `fill`.
  WarpResult result{NPP_SUCCESS, std::vector<float>(dst_count, fill)};
  EXPECT_EQ(cudaMemcpy(d_dst, result.dst.data(), dst_count * sizeof(float), cudaMemcpyHostToDevice),
            cudaSuccess);
  // Steps are in bytes, 4 per float: source rows are `pitch` floats long and the destination is
  // tightly packed. The result is copied back whatever the status.
  result.status = nppiWarpAffine_32f_C1R(d_src, {src.width, src.height}, src.pitch * 4, src_roi,
                                         d_dst, dst_width * 4, dst_roi, k.c, interpolation);
  EXPECT_EQ(cudaMemcpy(result.dst.data(), d_dst, dst_count * sizeof(float), cudaMemcpyDeviceToHost),
            cudaSuccess);
  cudaFree(d_src);
  cudaFree(d_dst);
  return result;
}

struct WarpCase {
  const char* what;
  NppiSize src_size;
  int pitch;
  NppiRect src_roi;
  NppiSize dst_size;
  NppiRect dst_roi;
  Coefficients k;
  bool maps_outside_source;
};

TEST(NppWarpAffineTest, MatchesDirectComputation) {
  // clang-format off
  const WarpCase cases[] = {
      {"identity", {7, 5}, 7, {0, 0, 7, 5}, {7, 5}, {0, 0, 7, 5}, {{{1, 0, 0}, {0, 1, 0}}}, false},
      // The view compression of a tilt: rows shrink by 1/t, last rows at the edge.
      {"tilt 2", {9, 16}, 9, {0, 0, 9, 16}, {9, 8}, {0, 0, 9, 8}, {{{1, 0, 0}, {0, 0.5, 0}}},
       false},
      {"tilt sqrt 2", {10, 13}, 12, {0, 0, 10, 13}, {10, 9}, {0, 0, 10, 9},
       {{{1, 0, 0}, {0, 1 / std::sqrt(2.0), 0}}}, false},
      // Enlarged and turned into a bigger image: edges, corners and out-of-source pixels.
      {"rotation", {11, 8}, 16, {0, 0, 11, 8}, {24, 20}, {0, 0, 24, 20},
       rotation_about(33.0, 1.4, 5.0, 3.5, 12.0, 10.0), true},
      // Only the source region is read; only the destination region is written.
      {"regions", {12, 10}, 12, {3, 2, 6, 5}, {14, 12}, {2, 1, 10, 9},
       rotation_about(-20.0, 1.2, 6.0, 4.5, 7.0, 6.0), true},
      {"region past the image", {8, 6}, 8, {4, 3, 20, 20}, {10, 8}, {0, 0, 10, 8},
       {{{1, 0, 1.25}, {0, 1, -0.75}}}, true},
  };
  // clang-format on
  for (const WarpCase& c : cases) {
    SCOPED_TRACE(c.what);
    const float fill = -7.0f;
    // The seed comes from the size, so 7x5 gives 705 and each case repeats exactly.
    const Image src = random_image(c.src_size.width, c.src_size.height, c.pitch,
                                   c.src_size.width * 100 + c.src_size.height);
    const int dst_width = c.dst_size.width;
    const int dst_height = c.dst_size.height;
    const WarpResult result =
        warp_on_device(src, c.src_roi, dst_width, dst_height, c.dst_roi, c.k, fill);
    ASSERT_EQ(result.status, NPP_SUCCESS);
    int outside_source = 0;
    for (int y = 0; y < dst_height; ++y) {
      for (int x = 0; x < dst_width; ++x) {
        const float got = result.dst[y * dst_width + x];
        const bool in_dst_roi = x >= c.dst_roi.x && x < c.dst_roi.x + c.dst_roi.width &&
                                y >= c.dst_roi.y && y < c.dst_roi.y + c.dst_roi.height;
        if (!in_dst_roi) {
          ASSERT_EQ(got, fill) << x << "," << y;
          continue;
        }
        const float expected = direct_warp_pixel(src, c.src_roi, c.k, x, y);
        // Counts pixels the reference puts outside the source; the count is checked against
        // maps_outside_source, so a case meant to cover that path really does.
        if (expected == 0.0f) ++outside_source;
        ASSERT_NEAR(got, expected, 0.01f) << x << "," << y;
      }
    }
    EXPECT_EQ(outside_source > 0, c.maps_outside_source);
  }
}

TEST(NppWarpAffineTest, IdentityCopiesExactly) {
  const Image src = random_image(6, 4, 6, 1);
  const WarpResult result =
      warp_on_device(src, {0, 0, 6, 4}, 6, 4, {0, 0, 6, 4}, {{{1, 0, 0}, {0, 1, 0}}}, -1.0f);
  ASSERT_EQ(result.status, NPP_SUCCESS);
  // Pitch equals width here, so the source and the packed destination share one layout, and the
  // comparison needs every pixel exact.
  EXPECT_EQ(result.dst, src.pixels);
}

TEST(NppWarpAffineTest, RefusesBadArguments) {
  const Image src = random_image(8, 8, 8, 2);
  const Coefficients identity{{{1, 0, 0}, {0, 1, 0}}};
  const NppiRect whole{0, 0, 8, 8};
  // Determinant 1*4 - 2*2 = 0: the map has no inverse.
  EXPECT_EQ(warp_on_device(src, whole, 8, 8, whole, {{{1, 2, 0}, {2, 4, 0}}}, 0).status,
            NPP_COEFFICIENT_ERROR);
  EXPECT_EQ(warp_on_device(src, whole, 8, 8, whole, {{{NAN, 0, 0}, {0, 1, 0}}}, 0).status,
            NPP_COEFFICIENT_ERROR);
  EXPECT_EQ(warp_on_device(src, whole, 8, 8, whole, identity, 0, NPPI_INTER_NN).status,
            NPP_INTERPOLATION_ERROR);
  // A zero-width source region is a size error.
  EXPECT_EQ(warp_on_device(src, {0, 0, 0, 8}, 8, 8, whole, identity, 0).status, NPP_SIZE_ERROR);
  // A region starting at x = 8 on an 8-wide image shares no pixel with it.
  EXPECT_EQ(warp_on_device(src, {8, 0, 4, 8}, 8, 8, whole, identity, 0).status,
            NPP_WRONG_INTERSECTION_ROI_ERROR);
  // The destination region reaches past the row step.
  EXPECT_EQ(warp_on_device(src, whole, 8, 8, {1, 0, 8, 8}, identity, 0).status, NPP_STEP_ERROR);
  float* d = nullptr;
  ASSERT_EQ(cudaMalloc(&d, 64 * sizeof(float)), cudaSuccess);
  // A direct call with a null source pointer; d serves only as a valid destination.
  EXPECT_EQ(nppiWarpAffine_32f_C1R(nullptr, {8, 8}, 32, whole, d, 32, whole, identity.c,
                                   NPPI_INTER_LINEAR),
            NPP_NULL_POINTER_ERROR);
  // A 28-byte source step is shorter than one 8-float row of 32 bytes.
  EXPECT_EQ(
      nppiWarpAffine_32f_C1R(d, {8, 8}, 28, whole, d, 32, whole, identity.c, NPPI_INTER_LINEAR),
      NPP_STEP_ERROR);
  cudaFree(d);
  // None of the refused calls may leave a CUDA error behind.
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

}  // namespace
}  // namespace quellam
