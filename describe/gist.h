#pragma once

#include <array>
#include <cstdint>
#include <opencv2/core.hpp>
#include <optional>
#include <vector>

namespace quellam {

// The descriptor the system uses: a 4 x 4 block grid, three scales of 8, 8
// and 4 orientations (20 filters), three colour planes.
inline constexpr int32_t kGistBlocks = 4;
inline constexpr int32_t kGistScales = 3;
inline constexpr int32_t kGistOrientations[kGistScales] = {8, 8, 4};
inline constexpr int32_t kGistFilters = 20;
inline constexpr int32_t kGistPlaneValues = kGistBlocks * kGistBlocks * kGistFilters;  // 320
inline constexpr int32_t kGistValues = 3 * kGistPlaneValues;                           // 960
// Side of the square every image is resized to before description.
inline constexpr int32_t kGistImageSide = 128;

// 960 values: index = plane * 320 + filter * 16 + x_block * 4 + y_block, with
// planes red, green, blue, filters scale by scale (orientations within a
// scale), x_block the block column (0 = left), y_block the block row (0 = top).
using GistDescriptor = std::array<float, kGistValues>;

constexpr int32_t gist_value_index(int32_t plane, int32_t filter, int32_t x_block,
                                   int32_t y_block) {
  return plane * kGistPlaneValues + filter * kGistBlocks * kGistBlocks + x_block * kGistBlocks +
         y_block;
}

// Three row-major float planes of width * height values: c1 red, c2 green,
// c3 blue, as 0..255 for the descriptor.
struct ColorImage {
  ColorImage() = default;
  ColorImage(int32_t w, int32_t h);  // planes zero-filled

  float* plane(int i) { return i == 0 ? c1.data() : i == 1 ? c2.data() : c3.data(); }
  const float* plane(int i) const { return i == 0 ? c1.data() : i == 1 ? c2.data() : c3.data(); }

  int32_t width = 0;
  int32_t height = 0;
  std::vector<float> c1, c2, c3;
};

// GIST of an 8-bit blue-green-red image of any size. `work` is the target of
// the bilinear resize to 128 x 128 (callers reuse one across images; threads
// need one each). Empty when the image is empty or not 8-bit 3-channel, or
// when the descriptor is not finite.
std::optional<GistDescriptor> gist_from_image(cv::Mat image, cv::Mat work);

// The descriptor of `image` with nblocks x nblocks blocks and nscales scales
// of orientations[s] filters each: nblocks^2 * (sum of orientations) * 3
// values laid out as for GistDescriptor. Empty, with a message on standard
// error, when a side is below 8 pixels or a value is not finite.
std::vector<float> color_gist_scaletab(const ColorImage& image, int32_t nblocks, int32_t nscales,
                                       const int32_t* orientations);

// The prefilter's low-pass of a w x h plane in the frequency domain, zero
// frequency at index (0, 0): exp(-(fx^2 + fy^2) / s1^2), one half at a
// frequency radius of 4, with s1 = 4 / sqrt(ln 2).
std::vector<float> gist_low_pass_filter(int32_t w, int32_t h);

}  // namespace quellam
