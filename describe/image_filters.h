#pragma once

// Gaussian kernels, separable convolutions, gradients and sub-sampling over
// row-major float grey images. Work buffers are sized per call, so any image
// size and blur length is served.

#include <cstddef>
#include <vector>

namespace quellam {

// Boundary rules of the row and column convolutions.
constexpr int kZeroBoundary = 0;
constexpr int kMirrorBoundary = 1;

// Taps of a sampled Gaussian, normalised to sum 1. given_length 0 picks
// 2 ceil(sqrt(8 ln 10) sigma) + 1 taps; the length used goes to `length`.
// Empty when the taps cannot be normalised.
std::vector<float> _gauss(int given_length, float sigma, int& length);

// Divides the values by their sum: 1, or 0 (values unchanged) when it is 0.
int _normalize(float* values, int count);

// line holds count + length - 1 values; line[i] becomes
// sum over k of line[i + k] * taps[k] for i < count.
void convolve_line(float* line, const float* taps, int count, int length);

// Convolves every row (every column) with the taps, length / 2 boundary
// values on each side; for an even length the result leans half a sample
// towards the start of the line. in and out may be the same buffer.
void convolve_rows(const float* in, float* out, int width, int height, const float* taps,
                   int length, int boundary);
void convolve_columns(const float* in, float* out, int width, int height, const float* taps,
                      int length, int boundary);

// Separable Gaussian, rows then columns, mirror boundary, int(8 sigma + 1)
// taps made odd.
void gaussian_convolution(const float* in, float* out, int width, int height, float sigma);
// The same with a caller's work buffer, resized as needed; in and out may be
// the same image.
void gaussian_convolution(const float* in, float* out, int width, int height, float sigma,
                          std::vector<float>& scratch);

// The ASIFT anti-alias blur, in place: odd length (gaussian_blur_length), edge
// pixels replicated. direction 0 blurs rows, any other value columns.
void gaussian_blur_1d(float* image, int width, int height, float sigma, int direction);

// Central differences without the factor 1/2 (one-sided, doubled, at the
// edges); orientation is atan2 of the downward-growing y gradient and the x
// gradient. Either output may be null.
void image_gradient(const float* in, float* magnitude, float* orientation, int width, int height);

// The two differences of image_gradient at one pixel: gx along the row and
// gu, the difference upwards (row above minus row below).
inline void gradient_at(const float* in, int width, int height, int x, int y, float& gx,
                        float& gu) {
  auto at = [&](int cx, int cy) { return in[static_cast<size_t>(cy) * width + cx]; };
  gx = 0.0f;
  gu = 0.0f;
  if (width > 1) {
    if (x == 0) {
      gx = 2 * (at(1, y) - at(0, y));
    } else if (x == width - 1) {
      gx = 2 * (at(x, y) - at(x - 1, y));
    } else {
      gx = at(x + 1, y) - at(x - 1, y);
    }
  }
  if (height > 1) {
    if (y == 0) {
      gu = 2 * (at(x, 0) - at(x, 1));
    } else if (y == height - 1) {
      gu = 2 * (at(x, y - 1) - at(x, y));
    } else {
      gu = at(x, y - 1) - at(x, y + 1);
    }
  }
}

// Every factor-th pixel of every factor-th row; out becomes
// int(width / factor) x int(height / factor), sizes written to the last two.
void subsample_image(const float* in, std::vector<float>& out, float factor, int width, int height,
                     int& out_width, int& out_height);

// Twice the size by bilinear interpolation, sample 2k on input sample k (so
// that halving coordinates maps back exactly); the last row and column repeat
// the input's edge.
// out holds 2 width x 2 height values.
void upsample_image_by_2(const float* in, float* out, int width, int height);

// out = alpha a + beta b over count values.
void combine_images(const float* a, float alpha, const float* b, float beta, float* out, int count);
void copy_image(const float* in, float* out, int count);

}  // namespace quellam
