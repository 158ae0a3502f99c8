/*
 * Resamples float images in two ways: rotation with bilinear interpolation and a background value,
 * and projection of a quadrilateral area of the input onto an output grid. The projection supports
 * nearest, bilinear, Keys cubic, or B-spline interpolation of odd order 3 to 11. The B-spline
 * orders first turn the image into coefficients with finvspline, a recursive prefilter run along
 * every row and then every column, and then weigh order + 1 coefficients per axis. project_image
 * maps each output pixel back to an input position. When the map only scales the two axes, each
 * column's position and weights are found once and reused on every row. Positions or neighbours
 * outside the input take the background.
 */
#include "describe/image_resampling.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "describe/asift_view_sampling.h"

namespace quellam {

namespace {

// floor for values well inside the int range, without the library call that
// std::floor is on processors before SSE4.1.
int floor_to_int(float v) {
  // The cast truncates towards zero, so a negative non-integer lands one above its floor: -1.5
  // casts to -1, which exceeds -1.5, giving -2; 1.5 gives 1 directly.
  const int i = static_cast<int>(v);
  return v < static_cast<float>(i) ? i - 1 : i;
}

// Samples the input at (x, y) with bilinear weights, each of the four
// neighbours outside the input taking the background. Most samples of a
// rotation lie inside, where the neighbours are read without the per-pixel
// checks.
float bilinear_with_background(const float* in, int width, int height, float x, float y,
                               float background) {
  const int x1 = floor_to_int(x);
  const int y1 = floor_to_int(y);
  // a and b are the fractional offsets, in [0, 1), from the top-left neighbour.
  const double a = x - x1, b = y - y1;
  double p00, p10, p01, p11;
  // The fast path needs x1 + 1 and y1 + 1 inside too, hence the width - 1 and height - 1 bounds;
  // an image one pixel wide or high always takes the checked path.
  if (x1 >= 0 && x1 < width - 1 && y1 >= 0 && y1 < height - 1) {
    const float* top = in + static_cast<size_t>(y1) * width + x1;
    p00 = top[0];
    p10 = top[1];
    p01 = top[width];
    p11 = top[width + 1];
  } else {
    p00 = pixel_or_background(in, width, height, x1, y1, background);
    p10 = pixel_or_background(in, width, height, x1 + 1, y1, background);
    p01 = pixel_or_background(in, width, height, x1, y1 + 1, background);
    p11 = pixel_or_background(in, width, height, x1 + 1, y1 + 1, background);
  }
  // Interpolates along x in both rows, then along y. With a = 0.25, b = 0.5, p00 = 0, p10 = 4, p01
  // = 8 and p11 = 12, the rows give 1 and 9 and the result is 5.
  return static_cast<float>(((1 - a) * p00 + a * p10) * (1 - b) + ((1 - a) * p01 + a * p11) * b);
}

// There is one row per order, indexed by order - 2. finvspline reads the first order / 2 entries
// of a row; the trailing slots a row leaves out are zero.
const double kPoles[][5] = {
    {-0.17157288},
    {-0.26794919},
    {-0.361341, -0.0137254},
    {-0.430575, -0.0430963},
    {-0.488295, -0.0816793, -0.00141415},
    {-0.53528, -0.122555, -0.00914869},
    {-0.574687, -0.163035, -0.0236323, -0.000153821},
    {-0.607997, -0.201751, -0.0432226, -0.00212131},
    {-0.636551, -0.238183, -0.065727, -0.00752819, -0.0000169828},
    {-0.661266, -0.27218, -0.0897596, -0.0166696, -0.000510558},
};

}  // namespace

float pixel_or_background(const float* in, int width, int height, int x, int y, float background) {
  // Every coordinate outside the image reads the background, so callers may pass the neighbours of
  // edge pixels without checks.
  if (x < 0 || x >= width || y < 0 || y >= height) return background;
  return in[static_cast<size_t>(y) * width + x];
}

void rotate_image(const float* in, std::vector<float>& out, int width, int height, int& out_width,
                  int& out_height, float theta, float background, bool keep_size) {
  const float c = static_cast<float>(std::cos(theta * kRotationPi / 180));
  const float s = static_cast<float>(std::sin(theta * kRotationPi / 180));
  float ox = 0.0f, oy = 0.0f;
  int umin = 0, vmin = 0;
  if (keep_size) {
    out_width = width;
    out_height = height;
    // These offsets make output pixel ((width - 1) / 2, (height - 1) / 2) sample the same input
    // position, so the image turns about its middle and corners leaving the frame are cut.
    ox = ((1 - c) * (width - 1) + (height - 1) * s) / 2;
    oy = ((1 - c) * (height - 1) - (width - 1) * s) / 2;
  } else {
    // Otherwise the output takes the size of the box that rotated_box returns, and output pixel
    // (0, 0) stands for rotated position (umin, vmin).
    const RotatedBox box = rotated_box(width, height, c, s);
    out_width = box.width();
    out_height = box.height();
    umin = box.umin;
    vmin = box.vmin;
  }
  out.resize(static_cast<size_t>(out_width) * out_height);
  for (int row = 0; row < out_height; ++row) {
    const int v = row + vmin;
    for (int col = 0; col < out_width; ++col) {
      const int u = col + umin;
      // Each output pixel is mapped back into the input, so every output pixel gets exactly one
      // bilinear sample; positions off the input blend towards the background.
      const float x = u * c - v * s + ox;
      const float y = v * c + u * s + oy;
      out[static_cast<size_t>(row) * out_width + col] =
          bilinear_with_background(in, width, height, x, y, background);
    }
  }
}

// w[0] weighs sample i + 2 and w[3] weighs i - 1, the reverse of ascending order, which
// project_image undoes. At f = 0 the weights are 0, 0, 1, 0, returning the sample itself, and for
// any f they sum to 1.
void keys_cubic_weights(float* w, float f, float a) {
  const float f2 = f * f;
  w[0] = a * f2 * (1 - f);
  w[1] = (2 * a + 3 - (a + 2) * f) * f2 - a * f;
  w[2] = ((a + 2) * f - a - 3) * f2 + 1;
  w[3] = a * f2 * (f - 2) + a * f;
}

// At f = 0 the weights are 0, 1/6, 2/3, 1/6 in the same reversed order, so raw pixels would be
// smoothed. This is why project_image interpolates prefiltered coefficients.
void cubic_bspline_weights(float* w, float f) {
  const float g = 1 - f;
  w[0] = 0.1666666666f * f * f * f;
  w[1] = 0.6666666666f - 0.5f * g * g * (1 + f);
  w[2] = 0.6666666666f - 0.5f * f * f * (2 - f);
  w[3] = 0.1666666666f * g * g * g;
}

std::vector<double> bspline_order_table(int order) {
  // beta_n(x) = sum_k (-1)^k C(n+1, k) / n! (x + (n+1)/2 - k)_+^n
  std::vector<double> table(order + 2);
  double factorial = 1;
  for (int k = 2; k <= order; ++k) factorial *= k;
  double binomial = 1;
  for (int k = 0; k <= order + 1; ++k) {
    table[k] = (k % 2 ? -binomial : binomial) / factorial;
    binomial = binomial * (order + 1 - k) / (k + 1);
  }
  return table;
}

void bspline_order_weights(float* w, double f, int order, const std::vector<double>& table) {
  // w[d] weighs sample i + first + d in ascending order; for order 5 the six samples run i - 2 ..
  // i + 3, matching first = -(taps / 2 - 1) in project_image.
  const int first = -(order - 1) / 2;
  for (int d = 0; d <= order; ++d) {
    const double x = (first + d) - f;
    double sum = 0;
    for (int k = 0; k <= order + 1; ++k) {
      const double y = x + (order + 1) / 2.0 - k;
      // This is the one-sided power of the formula: terms with y <= 0 are dropped.
      if (y > 0) sum += table[k] * std::pow(y, order);
    }
    w[d] = static_cast<float>(sum);
  }
}

namespace {

// The prefilter over `lanes` interleaved lines of n values: value k of lane l
// at c[k * stride + l]. Columns of an image are filtered as lanes of its
// rows, so memory is walked in order and every lane sees the arithmetic of
// the one-line filter.
void causal_init_lanes(const double* c, int n, int stride, int lanes, double z, double* init) {
  // Sum over one period of the mirror-symmetric extension (period 2n - 2),
  // geometric tail folded into the denominator.
  const int period = 2 * n - 2;
  // zk ends as z^period, so dividing by 1 - z^period completes the geometric series. For n = 3 the
  // period is 4 and the samples read are 0, 1, 2, 1. prefilter_lanes returns before n < 2, where
  // the period would be 0.
  std::fill(init, init + lanes, 0.0);
  double zk = 1;
  for (int k = 0; k < period; ++k) {
    const double* line = c + static_cast<size_t>(k < n ? k : period - k) * stride;
    for (int l = 0; l < lanes; ++l) init[l] += zk * line[l];
    zk *= z;
  }
  for (int l = 0; l < lanes; ++l) init[l] /= 1 - zk;
}

void prefilter_lanes(double* c, int n, int stride, int lanes, const double* poles, int pole_count) {
  if (n < 2) return;  // a single sample is its own coefficient
  auto at = [&](int k) { return c + static_cast<size_t>(k) * stride; };
  double gain = 1;
  // For a constant line, the causal and anticausal passes multiply the value by -z / (1 - z)^2.
  // The gain product (1 - z)(1 - 1/z) cancels this, so constants pass unchanged.
  for (int p = 0; p < pole_count; ++p) gain *= (1 - poles[p]) * (1 - 1 / poles[p]);
  for (int k = 0; k < n; ++k) {
    for (int l = 0; l < lanes; ++l) at(k)[l] *= gain;
  }
  std::vector<double> init(lanes);
  // Each pole in turn runs a forward causal pass, started from the mirror-extended sum, and then a
  // backward anticausal pass over the result of the previous pole.
  for (int p = 0; p < pole_count; ++p) {
    const double z = poles[p];
    causal_init_lanes(c, n, stride, lanes, z, init.data());
    for (int l = 0; l < lanes; ++l) at(0)[l] = init[l];
    for (int k = 1; k < n; ++k) {
      for (int l = 0; l < lanes; ++l) at(k)[l] += z * at(k - 1)[l];
    }
    for (int l = 0; l < lanes; ++l) {
      // The last anticausal value is set in closed form from the last two causal values, so the
      // backward pass needs no second sum.
      at(n - 1)[l] = z / (z * z - 1) * (z * at(n - 2)[l] + at(n - 1)[l]);
    }
    for (int k = n - 2; k >= 0; --k) {
      // Each causal value is read once, then replaced by its anticausal value in place.
      for (int l = 0; l < lanes; ++l) at(k)[l] = z * (at(k + 1)[l] - at(k)[l]);
    }
  }
}

}  // namespace

// A single lane with stride 1 gets exactly the arithmetic of the lane version.
double spline_causal_init(const double* c, int n, double z) {
  double init = 0;
  causal_init_lanes(c, n, 1, 1, z, &init);
  return init;
}

void spline_prefilter_1d(double* c, int n, const double* poles, int pole_count) {
  prefilter_lanes(c, n, 1, 1, poles, pole_count);
}

bool finvspline(const float* in, int order, float* out, int width, int height) {
  // kPoles has ten rows, for orders 2 to 11, so any other order would index outside it.
  if (order < 2 || order > 11) {
    std::printf("finvspline: order should be in 2..11.\n");
    return false;
  }
  const double* poles = kPoles[order - 2];
  // This gives 1 pole for order 3, 2 poles for order 5 and 5 poles for order 11, which are the
  // filled entries of each row.
  const int pole_count = order / 2;
  const size_t count = static_cast<size_t>(width) * height;
  // Filtering runs in double on a copy, so in and out may be the same buffer; results are rounded
  // back to float at the end.
  std::vector<double> c(in, in + count);
  for (int y = 0; y < height; ++y) {
    spline_prefilter_1d(c.data() + static_cast<size_t>(y) * width, width, poles, pole_count);
  }
  // Columns are filtered as lanes: height values per lane, stride width, width lanes. Each column
  // thus gets the same arithmetic as a row.
  prefilter_lanes(c.data(), height, width, width, poles, pole_count);
  for (size_t i = 0; i < count; ++i) out[i] = static_cast<float>(c[i]);
  return true;
}

bool project_image(const float* in, float* out, int nx, int ny, int sx, int sy, float background,
                   int order, float keys_parameter, bool corners_in_output, float X1, float Y1,
                   float X2, float Y2, float X3, float Y3, const float* x4, const float* y4) {
  // Only odd orders 3 to 11 count as spline orders here.
  const bool spline = order >= 3 && order <= 11 && order % 2 == 1;
  if (order != kNearest && order != kBilinear && order != kKeysCubic && !spline) {
    std::printf("unrecognized interpolation order.\n");
    return false;
  }
  std::vector<float> coefficients;
  const float* source = in;
  if (spline) {
    // The spline path interpolates the prefiltered coefficients instead of the pixels, so the
    // spline passes through the pixel values.
    coefficients.resize(static_cast<size_t>(nx) * ny);
    if (!finvspline(in, order, coefficients.data(), nx, ny)) return false;
    source = coefficients.data();
  }
  // Order 3 uses cubic_bspline_weights, so the generic table is used only for spline orders above
  // 3.
  const std::vector<double> table = order > 3 ? bspline_order_table(order) : std::vector<double>{};

  const double dx2 = X2 - X1, dy2 = Y2 - Y1, dx3 = X3 - X1, dy3 = Y3 - Y1;
  double a = 0, b = 0;
  if (x4 && y4) {
    // (I, J) are the fourth corner's coordinates along the edge vectors to corners 2 and 3. a and
    // b bend the map into a projective one; a parallelogram, I = J = 1, gives a = b = 0.
    const double J = ((*x4 - X1) * dy2 - (*y4 - Y1) * dx2) / (dx3 * dy2 - dx2 * dy3);
    const double I = ((*x4 - X1) * dy3 - (*y4 - Y1) * dx3) / (dx2 * dy3 - dx3 * dy2);
    a = (J - 1) / (1 - I - J);
    b = (I - 1) / (1 - I - J);
  }
  double A, B, C, E;
  if (corners_in_output) {
    // With corners_in_output, the input's nx x ny pixels span the quadrilateral in the output, and
    // sample_position inverts that map. Otherwise the sx x sy output grid spans a quadrilateral in
    // the input, and the map is applied forwards.
    C = dx2 / nx, B = dy2 / nx, A = dx3 / ny, E = dy3 / ny;
  } else {
    C = dx2 / sx, B = dy2 / sx, A = dx3 / sy, E = dy3 / sy;
  }
  const double det = E * C - A * B;

  // Samples (and weights) per axis of the interpolation.
  const int taps = order == kNearest     ? 1
                   : order == kBilinear  ? 2
                   : order == kKeysCubic ? 4
                                         : order + 1;
  // This is the offset of the lowest sample from the floor i. Bilinear uses i and i + 1, Keys and
  // cubic use i - 1 .. i + 2, and order 5 uses i - 2 .. i + 3.
  const int first = order == kBilinear ? 0 : -(taps / 2 - 1);
  // Twelve entries hold the largest count, order 11 + 1.
  float wx[12], wy[12];
  auto weights = [&](float* w, double f) {
    if (order == kBilinear) {
      w[0] = static_cast<float>(1 - f);
      w[1] = static_cast<float>(f);
    } else if (order == kKeysCubic || order == 3) {
      float r[4];
      if (order == kKeysCubic) {
        keys_cubic_weights(r, static_cast<float>(f), keys_parameter);
      } else {
        cubic_bspline_weights(r, static_cast<float>(f));
      }
      // Samples ascending: i-1, i, i+1, i+2.
      for (int k = 0; k < 4; ++k) w[k] = r[3 - k];
    } else {
      bspline_order_weights(w, f, order, table);
    }
  };

  auto sample_position = [&](int x, int y, double& px, double& py) {
    if (corners_in_output) {
      // Positions are area coordinates: pixel k covers [k, k + 1) with its centre at k + 0.5,
      // which axis_samples subtracts again.
      px = ((x - X1) * E - (y - Y1) * A) / det + 0.5;
      py = 0.5 + ((y - Y1) * C - (x - X1) * B) / det;
      if (x4 && y4) {
        // With a = b = 0, S is 1 and the position is unchanged.
        const double S = 1 - a / (a + 1) * px / nx - b / (b + 1) * py / ny;
        px = px / (S * (a + 1));
        py = py / (S * (b + 1));
      }
    } else {
      double cx = x + 0.5, cy = y + 0.5;
      if (x4 && y4) {
        // N likewise is 1 when a = b = 0, leaving the affine map.
        const double N = cy * b / sy + cx * a / sx + 1;
        cx = cx * (a + 1) / N;
        cy = cy * (b + 1) / N;
      }
      px = cx * C + X1 + cy * A;
      py = cx * B + Y1 + cy * E;
    }
  };
  // First sample and weights along one axis at area coordinate p.
  auto axis_samples = [&](double p, float* w) {
    // For p = 3.7: u = 3.2, i = 3 and the fraction is 0.2, so Keys samples start at 2.
    const double u = p - 0.5;
    const int i = static_cast<int>(std::floor(u));
    weights(w, u - i);
    return i + first;
  };

  // The ASIFT tilt scales rows and columns independently (no shear, no
  // fourth corner): a column's position and weights are then the same on
  // every row, and are found once. The cross terms are exact zeros, so the
  // positions equal those of the general form bit for bit.
  const bool separable = !(x4 && y4) && A == 0 && B == 0 && order != kNearest;
  std::vector<double> column_px;
  std::vector<int> column_x0;
  std::vector<float> column_wx;
  if (separable) {
    column_px.resize(sx);
    column_x0.resize(sx);
    column_wx.resize(static_cast<size_t>(sx) * taps);
    for (int x = 0; x < sx; ++x) {
      double py;
      sample_position(x, 0, column_px[x], py);
      // Columns outside 0..nx keep x0 at 0 and their weights unset; the main loop writes the
      // background for them before reading either.
      if (column_px[x] >= 0 && column_px[x] <= nx) {
        column_x0[x] = axis_samples(column_px[x], &column_wx[static_cast<size_t>(x) * taps]);
      }
    }
  }

  for (int y = 0; y < sy; ++y) {
    double row_py = 0;
    int row_y0 = 0;
    if (separable) {
      double px;
      sample_position(0, y, px, row_py);
      // Rows outside 0..ny keep row_y0 at 0 and wy unset, and are caught by the same background
      // check.
      if (row_py >= 0 && row_py <= ny) row_y0 = axis_samples(row_py, wy);
    }
    for (int x = 0; x < sx; ++x) {
      double px, py;
      if (separable) {
        px = column_px[x];
        py = row_py;
      } else {
        sample_position(x, y, px, py);
      }
      float& dst = out[static_cast<size_t>(y) * sx + x];
      if (order == kNearest) {
        dst = pixel_or_background(source, nx, ny, static_cast<int>(std::floor(px)),
                                  static_cast<int>(std::floor(py)), background);
        continue;
      }
      // A position on the far edge, such as px == nx, still interpolates; neighbours past the edge
      // take the background.
      if (px < 0 || px > nx || py < 0 || py > ny) {
        dst = background;
        continue;
      }
      const float* wxs = wx;
      int x0, y0;
      if (separable) {
        x0 = column_x0[x];
        y0 = row_y0;
        wxs = &column_wx[static_cast<size_t>(x) * taps];
      } else {
        x0 = axis_samples(px, wx);
        y0 = axis_samples(py, wy);
      }
      // When the whole taps x taps block lies inside, rows are read directly. Otherwise each read
      // goes through pixel_or_background, so samples near the border blend towards the background.
      const bool inside = x0 >= 0 && y0 >= 0 && x0 + taps <= nx && y0 + taps <= ny;
      double sum = 0;
      // Each row is summed with the x weights first and the row sums are then weighed by wy, in
      // the same order on the separable and general paths.
      for (int j = 0; j < taps; ++j) {
        double row_sum = 0;
        if (inside) {
          const float* src = source + static_cast<size_t>(y0 + j) * nx + x0;
          for (int i = 0; i < taps; ++i) row_sum += wxs[i] * src[i];
        } else {
          for (int i = 0; i < taps; ++i) {
            row_sum += wxs[i] * pixel_or_background(source, nx, ny, x0 + i, y0 + j, background);
          }
        }
        sum += wy[j] * row_sum;
      }
      dst = static_cast<float>(sum);
    }
  }
  return true;
}

}  // namespace quellam
