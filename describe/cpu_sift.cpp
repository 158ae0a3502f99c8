#include "describe/cpu_sift.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "describe/float_image.h"
#include "describe/image_filters.h"
#include "describe/lusolve.h"

namespace quellam {

namespace {

// The descriptor's fixed layout: 4 x 4 cells of 8 orientations.
constexpr int kCells = 4;
constexpr int kOrientations = 8;
// The detector's own value of pi, kept for its bin arithmetic.
constexpr float kPi = 3.14159f;

using DescriptorBins = float[kCells][kCells][kOrientations];

// The working images of one octave, all of its size. Levels are made one
// after the other and a scale is searched as soon as the DoG above it
// exists, so only three blur levels and three DoG levels are ever held:
// level i in slot i % 3.
struct Octave {
  int width = 0;
  int height = 0;
  float pixel_size = 1.0f;  // input pixels per octave pixel
  FloatImage blur[3];
  FloatImage dog[3];
  // The gradient of the current scale, filled on first use
  // (kUnknownOrientation until then): only the pixels around keypoints are
  // ever read, and atan2 over every pixel of every scale would cost more than
  // the rest of the search.
  FloatImage magnitude;
  FloatImage orientation;
  const FloatImage* gradient_source = nullptr;  // the blur of the current scale
  std::vector<unsigned char> used;              // 1 where a keypoint was placed
  std::vector<float> scratch;                   // of the blurs
};

// Outside the range of atan2.
constexpr float kUnknownOrientation = 10.0f;

// Runs the steps of one octave for one call; holds what they share.
class OctaveDetector {
 public:
  OctaveDetector(Octave& octave, const SiftConfig& config, std::vector<AsiftKeypoint>& list)
      : o_(octave), config_(config), list_(list) {}

  // Searches scale s; needs the DoG levels s - 1 .. s + 1 and blur level s.
  void find_scale_space_extrema(int s);
  // Needs the gradient source only.
  void sample_descriptor_window(float y, float x, float sigma, float angle,
                                DescriptorBins& bins) const;

 private:
  float D(int s, int r, int c) const { return o_.dog[s % 3](c, r); }
  // Gradient magnitude and orientation of the current scale at a pixel.
  float orientation_at(int c, int r) const;
  float magnitude_at(int c, int r) const;
  void fill_gradient(int c, int r) const;
  bool is_scale_space_extremum(int s, int r, int c, float v) const;
  bool passes_edge_test(int s, int r, int c) const;
  float fit_extremum_offset(int s, int r, int c, float offset[3]) const;
  void refine_keypoint(int s, int r, int c, int moves);
  void orientation_histogram(float y, float x, float sigma);
  void push_keypoint(float y, float x, float sigma, float angle);
  void finish_descriptor(float y, float x, float sigma, float angle, float* descriptor) const;
  // magnitude: the pixel's gradient magnitude times the window weight.
  void add_descriptor_sample(DescriptorBins& bins, int r, int c, float magnitude, float rbin,
                             float cbin, float angle) const;
  void accumulate_descriptor_bin(DescriptorBins& bins, float rbin, float cbin, float orientation,
                                 float magnitude) const;

  Octave& o_;
  const SiftConfig& config_;
  std::vector<AsiftKeypoint>& list_;
  // The descriptor window's row and column weights, reused across keypoints.
  mutable std::vector<float> weight_rows_, weight_columns_;
};

void smooth_orientation_histogram(float* hist, int n) {
  float previous = hist[n - 1];
  for (int k = 0; k < n; ++k) {
    const float current = hist[k];
    hist[k] = (previous + current + hist[(k + 1) % n]) / 3.0f;
    previous = current;
  }
}

// Scales to unit length; a zero vector stays zero.
void normalise_descriptor(float* values, int count) {
  double sum = 0;
  for (int i = 0; i < count; ++i) sum += static_cast<double>(values[i]) * values[i];
  if (sum <= 0) return;
  const float inverse = static_cast<float>(1.0 / std::sqrt(sum));
  for (int i = 0; i < count; ++i) values[i] *= inverse;
}

void build_octave_scale_space(FloatImage& image, Octave& o, const SiftConfig& config,
                              std::vector<AsiftKeypoint>& list) {
  const int S = config.scales;
  o.width = image.width;
  o.height = image.height;
  const size_t pixels = static_cast<size_t>(o.width) * o.height;
  // Each octave is smaller than the one before: its images are all new.
  for (FloatImage* level :
       {&o.blur[1], &o.blur[2], &o.dog[0], &o.dog[1], &o.dog[2], &o.magnitude, &o.orientation}) {
    *level = FloatImage();
    *level = FloatImage(o.width, o.height);
  }
  o.used.assign(pixels, 0);
  std::swap(o.blur[0], image);
  const double ratio = std::pow(2.0, 1.0 / S);
  const float increment = static_cast<float>(std::sqrt(ratio * ratio - 1));
  float sigma = config.base_sigma;
  OctaveDetector detector(o, config, list);
  for (int i = 1; i < S + 3; ++i) {
    gaussian_convolution(o.blur[(i - 1) % 3].data, o.blur[i % 3].data, o.width, o.height,
                         increment * sigma, o.scratch);
    sigma = static_cast<float>(sigma * ratio);
    combine_images(o.blur[(i - 1) % 3].data, 1.0f, o.blur[i % 3].data, -1.0f,
                   o.dog[(i - 1) % 3].data, static_cast<int>(pixels));
    if (i >= 3) detector.find_scale_space_extrema(i - 2);
  }
  std::swap(image, o.blur[S % 3]);
}

void OctaveDetector::find_scale_space_extrema(int s) {
  const int border = config_.border;
  std::fill(o_.orientation.data, o_.orientation.data + o_.orientation.size(), kUnknownOrientation);
  o_.gradient_source = &o_.blur[s % 3];
  // The fitted extremum lies up to half a gradient step above the sample, so a
  // sample somewhat under the threshold may still refine to a keypoint;
  // refine_keypoint applies the full threshold to the fitted value. 0.8 is
  // the engine's pre-filter with sub-pixel localisation on.
  const float candidate = 0.8f * config_.peak_threshold;
  for (int r = border; r < o_.height - border; ++r) {
    const float* row = o_.dog[s % 3].data + static_cast<size_t>(r) * o_.width;
    for (int c = border; c < o_.width - border; ++c) {
      const float v = row[c];
      if (!(std::fabs(v) > candidate)) continue;
      // The row neighbours reject most candidates before the full test.
      if (v > 0 ? (row[c - 1] > v || row[c + 1] > v) : (row[c - 1] < v || row[c + 1] < v)) {
        continue;
      }
      if (is_scale_space_extremum(s, r, c, v) && passes_edge_test(s, r, c)) {
        refine_keypoint(s, r, c, 5);
      }
    }
  }
}

void OctaveDetector::fill_gradient(int c, int r) const {
  float gx, gu;
  gradient_at(o_.gradient_source->data, o_.width, o_.height, c, r, gx, gu);
  o_.magnitude(c, r) = std::sqrt(gx * gx + gu * gu);
  o_.orientation(c, r) = std::atan2(-gu, gx);
}

float OctaveDetector::magnitude_at(int c, int r) const {
  if (o_.orientation(c, r) == kUnknownOrientation) fill_gradient(c, r);
  return o_.magnitude(c, r);
}

float OctaveDetector::orientation_at(int c, int r) const {
  if (o_.orientation(c, r) == kUnknownOrientation) fill_gradient(c, r);
  return o_.orientation(c, r);
}

bool OctaveDetector::is_scale_space_extremum(int s, int r, int c, float v) const {
  const int w = o_.width;
  const size_t centre = static_cast<size_t>(r) * w + c;
  // The candidate's own level first: it rejects most candidates.
  const float* levels[3] = {o_.dog[s % 3].data + centre, o_.dog[(s - 1) % 3].data + centre,
                            o_.dog[(s + 1) % 3].data + centre};
  for (const float* p : levels) {
    for (const float* row : {p - w, p, p + w}) {
      if (v > 0 ? (row[-1] > v || row[0] > v || row[1] > v)
                : (row[-1] < v || row[0] < v || row[1] < v)) {
        return false;
      }
    }
  }
  return true;
}

bool OctaveDetector::passes_edge_test(int s, int r, int c) const {
  const float d = D(s, r, c);
  const float dxx = D(s, r, c - 1) - 2 * d + D(s, r, c + 1);
  const float dyy = D(s, r - 1, c) - 2 * d + D(s, r + 1, c);
  const float dxy =
      ((D(s, r + 1, c + 1) - D(s, r + 1, c - 1)) - (D(s, r - 1, c + 1) - D(s, r - 1, c - 1))) / 4;
  const float det = dxx * dyy - dxy * dxy;
  const float trace = dxx + dyy;
  const float e = o_.pixel_size <= 1 ? config_.edge_threshold_first_octave : config_.edge_threshold;
  return det > e * trace * trace;
}

float OctaveDetector::fit_extremum_offset(int s, int r, int c, float offset[3]) const {
  const float d = D(s, r, c);
  const float g[3] = {(D(s + 1, r, c) - D(s - 1, r, c)) / 2, (D(s, r + 1, c) - D(s, r - 1, c)) / 2,
                      (D(s, r, c + 1) - D(s, r, c - 1)) / 2};
  float h[3][3];
  h[0][0] = D(s - 1, r, c) - 2 * d + D(s + 1, r, c);
  h[1][1] = D(s, r - 1, c) - 2 * d + D(s, r + 1, c);
  h[2][2] = D(s, r, c - 1) - 2 * d + D(s, r, c + 1);
  h[0][1] = h[1][0] =
      ((D(s + 1, r + 1, c) - D(s + 1, r - 1, c)) - (D(s - 1, r + 1, c) - D(s - 1, r - 1, c))) / 4;
  h[0][2] = h[2][0] =
      ((D(s + 1, r, c + 1) - D(s + 1, r, c - 1)) - (D(s - 1, r, c + 1) - D(s - 1, r, c - 1))) / 4;
  h[1][2] = h[2][1] =
      ((D(s, r + 1, c + 1) - D(s, r + 1, c - 1)) - (D(s, r - 1, c + 1) - D(s, r - 1, c - 1))) / 4;
  float* rows[3] = {h[0], h[1], h[2]};
  const float minus_g[3] = {-g[0], -g[1], -g[2]};
  if (!lusolve(rows, offset, minus_g, 3)) {
    // A singular fit leaves the keypoint on its sample.
    offset[0] = offset[1] = offset[2] = 0.0f;
  }
  return d + 0.5f * (g[0] * offset[0] + g[1] * offset[1] + g[2] * offset[2]);
}

void OctaveDetector::refine_keypoint(int s, int r, int c, int moves) {
  float offset[3];
  float value;
  for (;;) {
    value = fit_extremum_offset(s, r, c, offset);
    int next_r = r, next_c = c;
    if (offset[1] > 0.6f && r < o_.height - 3) {
      ++next_r;
    } else if (offset[1] < -0.6f && r > 3) {
      --next_r;
    }
    if (offset[2] > 0.6f && c < o_.width - 3) {
      ++next_c;
    } else if (offset[2] < -0.6f && c > 3) {
      --next_c;
    }
    if (moves > 0 && (next_r != r || next_c != c)) {
      r = next_r;
      c = next_c;
      --moves;
      continue;
    }
    break;
  }
  if (std::fabs(offset[0]) > 1.5f || std::fabs(offset[1]) > 1.5f || std::fabs(offset[2]) > 1.5f ||
      std::fabs(value) < config_.peak_threshold) {
    return;
  }
  unsigned char& used = o_.used[static_cast<size_t>(r) * o_.width + c];
  if (used) return;
  used = 1;
  const float sigma =
      config_.base_sigma * std::pow(2.0f, (s + offset[0]) / static_cast<float>(config_.scales));
  orientation_histogram(r + offset[1], c + offset[2], sigma);
}

void OctaveDetector::orientation_histogram(float y, float x, float sigma) {
  const int n = config_.orientation_bins;
  std::vector<float> hist(n, 0.0f);
  const float sigma_w = config_.orientation_sigma * sigma;
  const int R = static_cast<int>(3 * sigma_w);
  const int yi = static_cast<int>(y + 0.5f), xi = static_cast<int>(x + 0.5f);
  for (int row = std::max(0, yi - R); row <= std::min(yi + R, o_.height - 2); ++row) {
    for (int col = std::max(0, xi - R); col <= std::min(xi + R, o_.width - 2); ++col) {
      const float m = magnitude_at(col, row);
      if (!(m > 0)) continue;
      const float d2 = (row - y) * (row - y) + (col - x) * (col - x);
      if (d2 < R * R + 0.5f) {
        int bin = static_cast<int>((orientation_at(col, row) + kPi + 0.001f) * n / (2 * kPi));
        if (bin >= n) bin = n - 1;
        hist[bin] += m * std::exp(-d2 / (2 * sigma_w * sigma_w));
      }
    }
  }
  for (int k = 0; k < 6; ++k) smooth_orientation_histogram(hist.data(), n);
  const float hmax = *std::max_element(hist.begin(), hist.end());
  for (int k = 0; k < n; ++k) {
    const float v = hist[k];
    const float p = hist[(k + n - 1) % n], q = hist[(k + 1) % n];
    if (v > p && v > q && v >= config_.orientation_peak_ratio * hmax) {
      const float offset = 0.5f * (p - q) / (p - 2 * v + q);
      const float angle = 2 * kPi * (k + 0.5f + offset) / n - kPi;
      push_keypoint(y, x, sigma, angle);
    }
  }
}

void OctaveDetector::push_keypoint(float y, float x, float sigma, float angle) {
  AsiftKeypoint key;
  key.x = o_.pixel_size * x;
  key.y = o_.pixel_size * y;
  key.scale = o_.pixel_size * sigma;
  key.orientation = angle;
  finish_descriptor(y, x, sigma, angle, key.descriptor);
  list_.push_back(key);
}

void OctaveDetector::finish_descriptor(float y, float x, float sigma, float angle,
                                       float* descriptor) const {
  DescriptorBins bins = {};
  sample_descriptor_window(y, x, sigma, angle, bins);
  float* values = &bins[0][0][0];
  constexpr int kCount = kCells * kCells * kOrientations;
  normalise_descriptor(values, kCount);
  bool clamped = false;
  for (int i = 0; i < kCount; ++i) {
    if (values[i] > config_.descriptor_clamp) {
      values[i] = config_.descriptor_clamp;
      clamped = true;
    }
  }
  if (clamped) normalise_descriptor(values, kCount);
  for (int i = 0; i < kCount; ++i) {
    descriptor[i] = static_cast<float>(std::min(255, static_cast<int>(values[i] * 512)));
  }
}

void OctaveDetector::sample_descriptor_window(float y, float x, float sigma, float angle,
                                              DescriptorBins& bins) const {
  const float spacing = config_.descriptor_cell_factor * sigma;
  const int radius = static_cast<int>(static_cast<float>(spacing * 1.414 * 5 / 2) + 0.5f);
  const int yi = static_cast<int>(y + 0.5f), xi = static_cast<int>(x + 0.5f);
  const float s = std::sin(angle), c = std::cos(angle);
  const float dy = y - yi, dx = x - xi;
  // The window weight exp(-(rpos^2 + cpos^2) / (2 w^2)) is a product of a row
  // and a column factor, since rotating keeps distances:
  // (rpos^2 + cpos^2) spacing^2 = i^2 - 2 i (c dy + s dx) + j^2 - 2 j (c dx - s dy) + dy^2 + dx^2.
  // Two exponentials a row and a column instead of one a sample; the two
  // forms agree up to float rounding.
  const float w = config_.descriptor_weight_factor * 0.5f * kCells;
  const float k = -1.0f / (2 * w * w * spacing * spacing);
  const float row_centre = c * dy + s * dx, column_centre = c * dx - s * dy;
  const int n = 2 * radius + 1;
  std::vector<float>& row_weight = weight_rows_;
  std::vector<float>& column_weight = weight_columns_;
  row_weight.resize(n);
  column_weight.resize(n);
  for (int i = -radius; i <= radius; ++i) {
    row_weight[i + radius] = std::exp(k * (i * (i - 2 * row_centre) + dy * dy + dx * dx));
    column_weight[i + radius] = std::exp(k * (i * (i - 2 * column_centre)));
  }
  // Rows and columns of the octave only; samples outside it add nothing.
  const int i_first = std::max(-radius, -yi), i_last = std::min(radius, o_.height - 1 - yi);
  const int j_first = std::max(-radius, -xi), j_last = std::min(radius, o_.width - 1 - xi);
  const float half_window = (kCells / 2.0f + 0.5f) * spacing;
  const float inverse_spacing = 1.0f / spacing;
  for (int i = i_first; i <= i_last; ++i) {
    // Columns where both bin coordinates can lie in (-1, 4): the rotated
    // window's intersection with the row, widened by a sample for rounding.
    float lo = static_cast<float>(j_first), hi = static_cast<float>(j_last);
    const auto clip = [&](float a, float b) {  // |a + b j| < half_window
      if (std::fabs(b) < 1e-6f) {
        if (std::fabs(a) > half_window + 1) hi = lo - 1;
        return;
      }
      float j0 = (-half_window - a) / b, j1 = (half_window - a) / b;
      if (j0 > j1) std::swap(j0, j1);
      lo = std::max(lo, j0 - 1);
      hi = std::min(hi, j1 + 1);
    };
    clip(i * c - dy, -s);
    clip(i * s - dx, c);
    if (hi < lo) continue;
    const float row_w = row_weight[i + radius];
    for (int j = static_cast<int>(std::ceil(lo)); j <= static_cast<int>(hi); ++j) {
      const float rpos = (i * c - j * s - dy) * inverse_spacing;
      const float cpos = (j * c + i * s - dx) * inverse_spacing;
      const float rbin = rpos + 1.5f, cbin = cpos + 1.5f;
      if (rbin > -1 && rbin < kCells && cbin > -1 && cbin < kCells) {
        add_descriptor_sample(bins, yi + i, xi + j,
                              magnitude_at(xi + j, yi + i) * (row_w * column_weight[j + radius]),
                              rbin, cbin, angle);
      }
    }
  }
}

void OctaveDetector::add_descriptor_sample(DescriptorBins& bins, int r, int c, float magnitude,
                                           float rbin, float cbin, float angle) const {
  const float period = config_.signless_orientation == 1 ? kPi : 2 * kPi;
  float orientation = orientation_at(c, r) - angle;
  while (orientation > period) orientation -= period;
  while (orientation < 0) orientation += period;
  accumulate_descriptor_bin(bins, rbin, cbin, orientation, magnitude);
}

// floor for the bin coordinates, all finite and far inside the int range.
int floor_to_int(float v) {
  const int i = static_cast<int>(v);
  return v < static_cast<float>(i) ? i - 1 : i;
}

void OctaveDetector::accumulate_descriptor_bin(DescriptorBins& bins, float rbin, float cbin,
                                               float orientation, float magnitude) const {
  const float period = config_.signless_orientation == 1 ? kPi : 2 * kPi;
  const float obin = kOrientations * orientation / period;
  const int r0 = floor_to_int(rbin);
  const int c0 = floor_to_int(cbin);
  // orientation is in 0 .. period: o0 in 0 .. kOrientations.
  const int o0 = static_cast<int>(obin);
  const float fr = rbin - r0, fc = cbin - c0, fo = obin - o0;
  const int o_low = o0 >= kOrientations ? o0 - kOrientations : o0;
  const int o_high = o0 + 1 >= kOrientations ? o0 + 1 - kOrientations : o0 + 1;
  for (int dr = 0; dr < 2; ++dr) {
    const int rb = r0 + dr;
    if (rb < 0 || rb >= kCells) continue;
    const float wr = magnitude * (dr ? fr : 1 - fr);
    for (int dc = 0; dc < 2; ++dc) {
      const int cb = c0 + dc;
      if (cb < 0 || cb >= kCells) continue;
      const float wc = wr * (dc ? fc : 1 - fc);
      bins[rb][cb][o_low] += wc * (1 - fo);
      bins[rb][cb][o_high] += wc * fo;
    }
  }
}

}  // namespace

void init_sift_config(SiftConfig& config) {
  const float ratio_limit = config.gpu_ratio_limit;
  const float distance_limit = config.gpu_distance_limit;
  config = SiftConfig();
  config.gpu_ratio_limit = ratio_limit;
  config.gpu_distance_limit = distance_limit;
}

int first_octave_in_force(int width, int height, const SiftConfig& config) {
  int first_octave = config.first_octave;
  if (config.max_working_dimension <= 0) return first_octave;
  const auto side = [&](int n) {
    return first_octave < 0 ? static_cast<int64_t>(n) << -first_octave : int64_t{n} >> first_octave;
  };
  while (side(width) > config.max_working_dimension ||
         side(height) > config.max_working_dimension) {
    ++first_octave;
  }
  return first_octave;
}

void to_engine_convention(std::vector<AsiftKeypoint>& list) {
  for (AsiftKeypoint& key : list) {
    key.orientation = -key.orientation;
    for (int cell = 0; cell < kCells * kCells; ++cell) {
      float* bins = key.descriptor + cell * kOrientations;
      std::reverse(bins + 1, bins + kOrientations);
    }
  }
}

std::array<float, 128> cpu_sift_descriptor_window(const float* level, int width, int height,
                                                  float y, float x, float sigma, float angle,
                                                  const SiftConfig& config) {
  Octave o;
  o.width = width;
  o.height = height;
  o.blur[0].create(width, height, level);
  o.magnitude = FloatImage(width, height);
  o.orientation = FloatImage(width, height, kUnknownOrientation);
  o.gradient_source = &o.blur[0];
  std::vector<AsiftKeypoint> unused;
  DescriptorBins bins = {};
  OctaveDetector(o, config, unused).sample_descriptor_window(y, x, sigma, angle, bins);
  std::array<float, 128> window;
  std::copy(&bins[0][0][0], &bins[0][0][0] + window.size(), window.begin());
  return window;
}

double min_keypoint_scale(int octave, const SiftConfig& config) {
  return config.base_sigma * std::exp2(octave - 0.5 / std::max(1, config.scales));
}

bool cpu_sift_config_usable(const SiftConfig& config) {
  if (config.double_image == 0) return true;
  std::printf("The CPU SIFT does not double the image: double_image must be 0.\n");
  return false;
}

bool detect_cpu_sift_keypoints(const float* pixels, std::vector<AsiftKeypoint>& list, int width,
                               int height, const SiftConfig& config) {
  if (!cpu_sift_config_usable(config)) return false;
  if (!pixels || width <= 0 || height <= 0) return true;
  const int first_octave = first_octave_in_force(width, height, config);
  FloatImage image;
  float pixel_size = 1.0f;
  float blur = config.input_blur;
  std::vector<float> scratch;
  if (first_octave > 0) {
    // Straight from the input: a large view is never copied whole.
    const int factor = 1 << std::min(first_octave, 30);
    int w = 0, h = 0;
    subsample_image(pixels, scratch, static_cast<float>(factor), width, height, w, h);
    image.create(w, h, scratch.data());
    pixel_size = static_cast<float>(factor);
    blur /= static_cast<float>(factor);
  } else {
    image.create(width, height, pixels);
  }
  for (int o = 0; o > first_octave; --o) {
    FloatImage doubled(2 * image.width, 2 * image.height);
    upsample_image_by_2(image.data, doubled.data, image.width, image.height);
    image = std::move(doubled);
    pixel_size /= 2;
    blur *= 2;
  }
  if (config.base_sigma > blur && image.size() > 0) {
    gaussian_convolution(image.data, image.data, image.width, image.height,
                         std::sqrt(config.base_sigma * config.base_sigma - blur * blur), scratch);
  }
  Octave octave;
  octave.pixel_size = pixel_size;
  octave.scratch = std::move(scratch);
  std::vector<float> subsampled;
  const int min_side = 2 * config.border + 2;
  for (int done = 0; min_side < image.width && min_side < image.height && done < config.max_octaves;
       ++done) {
    build_octave_scale_space(image, octave, config, list);
    int w = 0, h = 0;
    subsample_image(image.data, subsampled, 2.0f, image.width, image.height, w, h);
    image.create(w, h, subsampled.data());
    octave.pixel_size *= 2;
  }
  return true;
}

}  // namespace quellam
