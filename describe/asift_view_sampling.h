#pragma once

// The lattice of simulated ASIFT views, the arithmetic of making one view,
// the border check and the back-projection of a view keypoint into the input
// image. Written once for the host variants and the CUDA kernels, so both
// label, keep and move keypoints identically.

#include <math.h>

#include "platform/cuda/host_device.h"

namespace quellam {

// sqrt(2) rounded to float: the ratio between successive tilts.
constexpr float kAsiftTiltRatio = 1.41421354f;
constexpr float kAsiftMinTilt = 1.0f;
// Rotations per half turn at tilt t are about t * density / 2.
constexpr int kAsiftRotationDensity = 10;
constexpr float kAsiftRotationBackground = 128.0f;
// A keypoint is kept when a disc of 6 sqrt(2) times its scale stays clear of
// the input's outline in the view.
constexpr double kAsiftBorderFactor = 8.485281374238571;
// The host variants label rotations with this pi; the CUDA variant uses the
// double value. Both are kept so keypoint labels match across builds.
constexpr double kAsiftCpuPi = 3.14159;
constexpr double kAsiftCudaPi = 3.141592653589793;
// Rotation of the image itself always uses the full value.
constexpr double kRotationPi = 3.141592653589793;

// t_i = sqrt(2)^i by float repeated squaring, so t_2 is 1.99999988 rather
// than 2: these float values are the labels the keypoints carry.
QUELLAM_HOST_DEVICE inline float asift_tilt(int i) {
  float result = 1.0f;
  float base = kAsiftTiltRatio;
  for (unsigned n = static_cast<unsigned>(i); n != 0; n >>= 1) {
    if (n & 1u) result *= base;
    base *= base;
  }
  return kAsiftMinTilt * result;
}

// Rotations of the tilt t view set: 1 for the untilted view.
QUELLAM_HOST_DEVICE inline int asift_rotation_count(float t) {
  if (t == 1.0f) return 1;
  float m = t * kAsiftRotationDensity / 2;
  int r = static_cast<int>(floorf(m + 0.5f));
  if (r % 2 == 1) r += 1;
  return r / 2;
}

// Rotation j of n in degrees, rounded to float.
QUELLAM_HOST_DEVICE inline float asift_rotation_theta(int j, int n, double pi) {
  float step = static_cast<float>(pi / n);
  return static_cast<float>(j * step * 180 / pi);
}

// Anti-alias blur of the tilt t view, applied along columns before the
// height is compressed by t.
QUELLAM_HOST_DEVICE inline float asift_antialias_sigma(float t) { return 1.6f * t / 2; }

// Length of the one-dimensional Gaussian blur: odd, at least 3, about 8 sigma.
QUELLAM_HOST_DEVICE inline int gaussian_blur_length(float sigma) {
  int length = static_cast<int>(8.0 * sigma + 1.0);
  if (length < 4) length = 3;
  if (length % 2 == 0) length += 1;
  return length;
}

// Bounding box, in rotated coordinates, of a w x h image turned by the
// rotation with cosine c and sine s: corners map by u = x c + y s,
// v = -x s + y c, floored, with the origin always inside.
struct RotatedBox {
  int umin = 0, umax = 0, vmin = 0, vmax = 0;
  QUELLAM_HOST_DEVICE int width() const { return umax - umin + 1; }
  QUELLAM_HOST_DEVICE int height() const { return vmax - vmin + 1; }
};

QUELLAM_HOST_DEVICE inline RotatedBox rotated_box(int w, int h, float c, float s) {
  const float xs[3] = {static_cast<float>(w - 1), 0.0f, static_cast<float>(w - 1)};
  const float ys[3] = {0.0f, static_cast<float>(h - 1), static_cast<float>(h - 1)};
  RotatedBox box;
  for (int k = 0; k < 3; ++k) {
    int u = static_cast<int>(floorf(xs[k] * c + ys[k] * s));
    int v = static_cast<int>(floorf(-xs[k] * s + ys[k] * c));
    if (u < box.umin) box.umin = u;
    if (u > box.umax) box.umax = u;
    if (v < box.vmin) box.vmin = v;
    if (v > box.vmax) box.vmax = v;
  }
  return box;
}

// Height of the tilt t view made from a rotated image h_r rows high.
QUELLAM_HOST_DEVICE inline int asift_view_height(int h_r, float t) {
  float t2 = 1.0f / t;
  return static_cast<int>(static_cast<float>(h_r) * t2);
}

// Whether a keypoint at (x, y) of scale sigma in the view (t2 = 1/t, rotation
// theta degrees with sine s and cosine c) keeps its whole support inside the
// outline of the w x h input image, i.e. is no artefact of the view's border.
// The corners run A, B, C, D with the inside on the positive side of each
// edge, so the distances are signed: the background corners of a rotated
// view's box lie far from every line too, but on the outside of one.
QUELLAM_HOST_DEVICE inline bool keypoint_clear_of_view_border(float x, float y, float sigma, int w,
                                                              int h, float t2, float theta, float s,
                                                              float c) {
  const float fw = static_cast<float>(w), fh = static_cast<float>(h);
  float px[4], py[4];
  if (theta <= 90.0f) {
    px[0] = fw * c;
    py[0] = 0.0f;
    px[1] = fw * c + fh * s;
    py[1] = fh * c * t2;
    px[2] = fh * s;
    py[2] = (fh * c + fw * s) * t2;
    px[3] = 0.0f;
    py[3] = fw * s * t2;
  } else {
    px[0] = 0.0f;
    py[0] = -fh * c * t2;
    px[1] = fh * s;
    py[1] = 0.0f;
    px[2] = fh * s - fw * c;
    py[2] = fw * s * t2;
    px[3] = -fw * c;
    py[3] = (fw * s - fh * c) * t2;
  }
  const double limit = kAsiftBorderFactor * sigma;
  for (int k = 0; k < 4; ++k) {
    const float ex = px[(k + 1) % 4] - px[k], ey = py[(k + 1) % 4] - py[k];
    const float cross = ex * (y - py[k]) - ey * (x - px[k]);
    const float distance = cross / sqrtf(ex * ex + ey * ey);
    if (limit > distance) return false;
  }
  return true;
}

// Whether a tilted view of a w x h input can hold a keypoint of scale at
// least min_sigma that the border check above keeps: its disc must fit
// between two opposite sides of the input's outline, and the view's rotation
// and compression only bring them closer. The tilted views of a thinner
// input are skipped before anything is made for them.
QUELLAM_HOST_DEVICE inline bool tilted_views_can_hold_keypoints(int w, int h, double min_sigma) {
  const int side = w < h ? w : h;
  return side >= 2 * kAsiftBorderFactor * min_sigma;
}

// Whether the tilt t view at rotation theta degrees of a w x h input can hold
// a keypoint of scale at least min_sigma that the border check keeps. In the
// view the input's outline is a parallelogram whose long sides lie
// h / sqrt(t^2 c^2 + s^2) apart and whose short ones w / sqrt(t^2 s^2 + c^2),
// and a kept keypoint's disc fits between both pairs; no more than its centre
// can be kept. A strip just thick enough for some view (4000 x 10, say) thus
// makes none of the views that would be large boxes around a thin band. A
// hair of slack covers the rounding of the check itself.
QUELLAM_HOST_DEVICE inline bool tilted_view_can_hold_keypoints(int w, int h, float t, float theta,
                                                               double min_sigma) {
  const double r = theta * kAsiftCpuPi / 180;
  const double s = sin(r), c = cos(r);
  const double need = 2 * kAsiftBorderFactor * min_sigma * 0.999;
  const double across_long_sides = h / sqrt(t * t * c * c + s * s);
  const double across_short_sides = w / sqrt(t * t * s * s + c * c);
  return across_long_sides >= need && across_short_sides >= need;
}

// Maps (x, y) of a view back into the width x height input image, undoing
// the compression (rows by tA, columns by tB), the bounding-box offset and the
// rotation by theta degrees. pi is the labelling value of the variant. The
// offset is the rotated image's own box, floored corners and all, so a view
// position returns to the input point it was sampled from.
QUELLAM_HOST_DEVICE inline void backproject_keypoint(float& x, float& y, int width, int height,
                                                     float tA, float tB, float theta,
                                                     double pi = kAsiftCpuPi) {
  const float r = static_cast<float>(theta * pi / 180);
  const float sr = sinf(r), cr = cosf(r);
  const RotatedBox box =
      rotated_box(width, height, static_cast<float>(cos(theta * kRotationPi / 180)),
                  static_cast<float>(sin(theta * kRotationPi / 180)));
  const float xp = x * tB + static_cast<float>(box.umin);
  const float yp = y * tA + static_cast<float>(box.vmin);
  x = cr * xp - sr * yp;
  y = sr * xp + cr * yp;
}

}  // namespace quellam
