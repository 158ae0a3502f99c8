/*
 * Builds normalised Gaussian taps and applies them as separable row and column convolutions over
 * row-major float images. It also provides gradient, sub-sampling, doubling and pixel-wise
 * combination helpers. Rows are convolved by copying each one into a work line padded on both
 * sides by a boundary rule (mirror, clamp or zero). Columns are convolved one whole output row at
 * a time, with boundary rows chosen by the same rules. gaussian_convolution runs the row pass into
 * a scratch buffer and the column pass from that buffer into the output, so in and out may be the
 * same image.
 */
#include "describe/image_filters.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "describe/asift_view_sampling.h"

namespace quellam {

namespace {

// Index of the sample at position k of a line of n values extended by
// repeating its edge samples in mirror order (..., 1, 0, 0, 1, ..., n-1,
// n-1, n-2, ...); folds again for extensions longer than the line.
int mirror_index(int k, int n) {
  // The mirrored extension repeats every 2n samples, so k is first reduced into [0, 2n): for n =
  // 3, k = -1 becomes 5 and maps to 0, k = 3 maps to 2, and k = 7 becomes 1.
  const int period = 2 * n;
  k %= period;
  // In C++ the remainder of a negative k is negative, hence this correction.
  if (k < 0) k += period;
  return k < n ? k : period - 1 - k;
}

// Replicates the edge: every position left of the line reads sample 0 and every position right of
// it reads n - 1; n must be at least 1.
int clamp_index(int k, int n) { return std::clamp(k, 0, n - 1); }

// One line convolution over a work line that already holds the boundary.
void convolve_work_line(const float* work, const float* taps, int count, int length, float* out) {
  // out is accumulated into, so it must start at zero; out[i] ends as the sum over k of work[i +
  // k] * taps[k], reading work up to index count + length - 2.
  std::fill(out, out + count, 0.0f);
  for (int k = 0; k < length; ++k) {
    const float tap = taps[k];
    const float* src = work + k;
    for (int i = 0; i < count; ++i) out[i] += src[i] * tap;
  }
}

// Convolution of every row: each row is copied into a work line with half
// boundary samples on both sides. boundary_index maps positions outside the
// row to a source position, or -1 for zero.
template <typename BoundaryIndex>
void convolve_each_row(const float* in, float* out, int width, int height, const float* taps,
                       int length, BoundaryIndex boundary_index) {
  // With length 5 and width 10 the work line holds 14 values, and output x sums work[x..x+4],
  // which is row[x-2..x+2], so an odd length centres the taps on each pixel.
  const int half = length / 2;
  std::vector<float> work(static_cast<size_t>(width) + 2 * half);
  std::vector<float> line(width);
  for (int y = 0; y < height; ++y) {
    const float* row = in + static_cast<size_t>(y) * width;
    for (int k = 0; k < width + 2 * half; ++k) {
      const int x = k - half;
      if (x >= 0 && x < width) {
        work[k] = row[x];
      } else {
        // Row values sit at work positions half through half + width - 1; only the other positions
        // consult the boundary rule, and a -1 from zero_index stores 0.
        const int source = boundary_index(x, width);
        work[k] = source < 0 ? 0.0f : row[source];
      }
    }
    // The whole input row is in work before its output row is written, so in and out may be the
    // same buffer.
    convolve_work_line(work.data(), taps, width, length, line.data());
    std::copy(line.begin(), line.end(), out + static_cast<size_t>(y) * width);
  }
}

// Convolution of every column, computed a whole row at a time so memory is
// walked in order; each output value sums the same products in the same order
// as a line convolution of its column would.
template <typename BoundaryIndex>
void convolve_each_column(const float* in, float* out, int width, int height, const float* taps,
                          int length, BoundaryIndex boundary_index) {
  const int half = length / 2;
  // Output rows overwrite input rows still to be read when the two alias.
  std::vector<float> copy;
  const float* source = in;
  if (in == out) {
    copy.assign(in, in + static_cast<size_t>(width) * height);
    source = copy.data();
  }
  for (int y = 0; y < height; ++y) {
    float* dst = out + static_cast<size_t>(y) * width;
    std::fill(dst, dst + width, 0.0f);
    for (int k = 0; k < length; ++k) {
      // Tap k weighs row y + k - half, so the products are added in the same order as a line
      // convolution. Under the mirror rule, row -1 reads row 0 and row height reads row height -
      // 1.
      int row = y + k - half;
      if (row < 0 || row >= height) row = boundary_index(row, height);
      // zero_index returns -1, so rows outside the image add nothing instead of being read.
      if (row < 0) continue;
      const float tap = taps[k];
      const float* src = source + static_cast<size_t>(row) * width;
      for (int x = 0; x < width; ++x) dst[x] += src[x] * tap;
    }
  }
}

int zero_index(int, int) { return -1; }

}  // namespace

int _normalize(float* values, int count) {
  float sum = 0.0f;
  for (int i = 0; i < count; ++i) sum += values[i];
  if (sum == 0.0f) return 0;
  for (int i = 0; i < count; ++i) values[i] /= sum;
  return 1;
}

std::vector<float> _gauss(int given_length, float sigma, int& length) {
  // For sigma 1 the automatic length is 2 * ceil(4.29) + 1 = 11 taps.
  length = given_length != 0
               ? given_length
               : 2 * static_cast<int>(std::ceil(std::sqrt(8.0 * std::log(10.0)) * sigma)) + 1;
  // A requested length of 1 or less, or a sigma small enough that the formula gives 1, yields the
  // identity kernel.
  if (length <= 1) {
    length = 1;
    return {1.0f};
  }
  std::vector<float> taps(length);
  // Taps are centred at (length - 1) / 2: an odd length has a centre tap, while an even one is
  // centred between two taps.
  const double centre = (length - 1) / 2.0;
  for (int k = 0; k < length; ++k) {
    const double d = (k - centre) / sigma;
    taps[k] = static_cast<float>(std::exp(-0.5 * d * d));
  }
  // An empty result is treated by gaussian_convolution as a plain copy.
  if (!_normalize(taps.data(), length)) {
    std::printf("ERROR: _gauss: _normalize: normalization equals zero.\n");
    return {};
  }
  return taps;
}

void convolve_line(float* line, const float* taps, int count, int length) {
  // A separate buffer is needed because convolve_work_line zeroes its output before reading the
  // input, which would wipe line if written in place.
  std::vector<float> out(count);
  convolve_work_line(line, taps, count, length, out.data());
  std::copy(out.begin(), out.end(), line);
}

void convolve_rows(const float* in, float* out, int width, int height, const float* taps,
                   int length, int boundary) {
  // Any boundary value other than kMirrorBoundary is treated as the zero boundary.
  if (boundary == kMirrorBoundary) {
    convolve_each_row(in, out, width, height, taps, length, mirror_index);
  } else {
    convolve_each_row(in, out, width, height, taps, length, zero_index);
  }
}

void convolve_columns(const float* in, float* out, int width, int height, const float* taps,
                      int length, int boundary) {
  if (boundary == kMirrorBoundary) {
    convolve_each_column(in, out, width, height, taps, length, mirror_index);
  } else {
    convolve_each_column(in, out, width, height, taps, length, zero_index);
  }
}

void gaussian_convolution(const float* in, float* out, int width, int height, float sigma) {
  // This overload uses a scratch buffer per call; repeated callers can pass their own buffer to
  // the overload below and keep its allocation.
  std::vector<float> rows;
  gaussian_convolution(in, out, width, height, sigma, rows);
}

void gaussian_convolution(const float* in, float* out, int width, int height, float sigma,
                          std::vector<float>& rows) {
  // Odd length: an even kernel would move the image half a sample towards
  // its origin, and the scale-space levels would no longer line up.
  int length = 0;
  // OR-ing with 1 rounds an even count up by one: sigma 1.2 gives int(10.6) = 10, so 11 taps;
  // sigma 1.6 gives 13, which stays 13.
  const std::vector<float> taps = _gauss(static_cast<int>(8 * sigma + 1) | 1, sigma, length);
  if (taps.empty()) {
    copy_image(in, out, width * height);
    return;
  }
  // Only the row pass reads in, and the column pass reads the scratch, so out may alias in.
  rows.resize(static_cast<size_t>(width) * height);
  convolve_rows(in, rows.data(), width, height, taps.data(), length, kMirrorBoundary);
  convolve_columns(rows.data(), out, width, height, taps.data(), length, kMirrorBoundary);
}

void gaussian_blur_1d(float* image, int width, int height, float sigma, int direction) {
  if (width <= 0 || height <= 0) return;
  const int length = gaussian_blur_length(sigma);
  std::vector<float> taps(length);
  float sum = 0.0f;
  for (int k = 0; k < length; ++k) {
    // length / 2 is integer division, so with length 5 the offsets run -2..2 and the middle tap
    // has offset 0.
    const double c = k - length / 2;
    taps[k] = static_cast<float>(std::exp(-c * c / (2.0 * sigma * sigma)));
    sum += taps[k];
  }
  // Taps are divided by their float sum, and clamp_index replicates edge pixels, so a constant
  // image stays constant up to rounding, edges included.
  for (float& tap : taps) tap /= sum;
  // Both passes get the image as input and output: each row is copied into a work line before it
  // is written, and convolve_each_column copies an aliased input.
  if (direction == 0) {
    convolve_each_row(image, image, width, height, taps.data(), length, clamp_index);
  } else {
    convolve_each_column(image, image, width, height, taps.data(), length, clamp_index);
  }
}

void image_gradient(const float* in, float* magnitude, float* orientation, int width, int height) {
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      float gx, gu;
      // gu grows upwards, so atan2(-gu, gx) measures the angle with y growing downwards. For I =
      // 2x + 3y this gives gx = 4 and gu = -6, so the angle is atan2(6, 4).
      gradient_at(in, width, height, x, y, gx, gu);
      const size_t i = static_cast<size_t>(y) * width + x;
      // Null outputs are skipped, so callers can ask for the magnitude or the orientation alone.
      if (magnitude) magnitude[i] = std::sqrt(gx * gx + gu * gu);
      if (orientation) orientation[i] = std::atan2(-gu, gx);
    }
  }
}

void subsample_image(const float* in, std::vector<float>& out, float factor, int width, int height,
                     int& out_width, int& out_height) {
  // Sizes truncate: width 5 with factor 2 gives 2 columns, taken from input columns 0 and 2.
  out_width = static_cast<int>(width / factor);
  out_height = static_cast<int>(height / factor);
  // A result under one pixel in either direction, such as a 5x1 image halved, yields an empty
  // image with both sizes set to 0.
  if (out_height < 1 || out_width < 1) {
    out_width = out_height = 0;
    out.clear();
    return;
  }
  out.resize(static_cast<size_t>(out_width) * out_height);
  for (int y = 0; y < out_height; ++y) {
    // Each output is one input pixel at the truncated position, with no averaging.
    const int sy = static_cast<int>(y * factor);
    for (int x = 0; x < out_width; ++x) {
      out[static_cast<size_t>(y) * out_width + x] =
          in[static_cast<size_t>(sy) * width + static_cast<int>(x * factor)];
    }
  }
}

void upsample_image_by_2(const float* in, float* out, int width, int height) {
  const int out_width = 2 * width;
  for (int y = 0; y < height; ++y) {
    const float* row = in + static_cast<size_t>(y) * width;
    // On the last row, below is the row itself, so the final odd output row repeats it; next does
    // the same for the last column.
    const float* below = y + 1 < height ? row + width : row;
    float* even = out + static_cast<size_t>(2 * y) * out_width;
    float* odd = even + out_width;
    for (int x = 0; x < width; ++x) {
      const int next = x + 1 < width ? x + 1 : x;
      // Even positions copy input pixels exactly, while odd ones average two or four neighbours:
      // for row values 2 and 4 the outputs are 2, 3, 4.
      even[2 * x] = row[x];
      even[2 * x + 1] = 0.5f * (row[x] + row[next]);
      odd[2 * x] = 0.5f * (row[x] + below[x]);
      odd[2 * x + 1] = 0.25f * ((row[x] + row[next]) + (below[x] + below[next]));
    }
  }
}

void combine_images(const float* a, float alpha, const float* b, float beta, float* out,
                    int count) {
  // out may be a or b, because each index is read before it is written.
  for (int i = 0; i < count; ++i) out[i] = alpha * a[i] + beta * b[i];
}

void copy_image(const float* in, float* out, int count) {
  // std::copy does not allow a destination that starts inside the source range, so an image copied
  // onto itself is left untouched.
  if (in != out) std::copy(in, in + count, out);
}

}  // namespace quellam
