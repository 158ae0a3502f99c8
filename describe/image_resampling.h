#pragma once

// Rotation into a bounding box and the general resampler used for the ASIFT
// tilt, with nearest, bilinear, Keys cubic and B-spline (orders 3 to 11)
// interpolation.

#include <vector>

namespace quellam {

// Interpolation orders of project_image.
constexpr int kNearest = 0;
constexpr int kBilinear = 1;
constexpr int kKeysCubic = -3;

// Rotates a width x height image by theta degrees with bilinear sampling.
// Without keep_size the output is the rotated image's bounding box
// (rotated_box); with it the input's size, turned about the centre.
// Samples outside the input take the background value.
void rotate_image(const float* in, std::vector<float>& out, int width, int height, int& out_width,
                  int& out_height, float theta, float background, bool keep_size);

// Resamples the nx x ny input into the sx x sy output under the affine (or,
// with a fourth corner, projective) map that sends the input corners (0, 0),
// (nx, 0), (0, ny) to (X1, Y1), (X2, Y2), (X3, Y3). corners_in_output says
// the corners are given in output pixels (the ASIFT use); otherwise they are
// input positions of the output's corners. order is one of the constants
// above or an odd B-spline order 3..11; keys_parameter is Keys' a. Outside
// the input the background value is written. False, out untouched, having
// said so, for an unknown order.
bool project_image(const float* in, float* out, int nx, int ny, int sx, int sy, float background,
                   int order, float keys_parameter, bool corners_in_output, float X1, float Y1,
                   float X2, float Y2, float X3, float Y3, const float* x4 = nullptr,
                   const float* y4 = nullptr);

// Replaces a width x height image by its B-spline coefficients of the given
// order, mirror-symmetric boundaries. False, out untouched, having said so,
// for an order outside 2..11.
bool finvspline(const float* in, int order, float* out, int width, int height);

// The weight routines fill w with the weights of the samples around a
// fractional position f in [0, 1) from the integer part i: keys and cubic
// give 4 weights for samples i+2, i+1, i, i-1 (that order); order n gives n+1
// weights for samples i - (n-1)/2 .. i + (n+1)/2 (ascending).
void keys_cubic_weights(float* w, float f, float a);
void cubic_bspline_weights(float* w, float f);
std::vector<double> bspline_order_table(int order);
void bspline_order_weights(float* w, double f, int order, const std::vector<double>& table);

// The pixel at (x, y), or the background outside the image.
float pixel_or_background(const float* in, int width, int height, int x, int y, float background);

// Mirror-symmetric causal initial value of one recursive filter pass with pole z.
double spline_causal_init(const double* c, int n, double z);
// Prefilters one line of n values in place for the given poles.
void spline_prefilter_1d(double* c, int n, const double* poles, int pole_count);

}  // namespace quellam
