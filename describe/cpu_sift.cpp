#include "describe/cpu_sift.h"

#include <algorithm>
#include <cmath>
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

// The working images of one octave; all of the octave's size.
struct Octave {
  int width = 0;
  int height = 0;
  float pixel_size = 1.0f;  // input pixels per octave pixel
  std::vector<FloatImage> blur;
  std::vector<FloatImage> dog;
  FloatImage magnitude;  // gradient of the current scale
  // Filled on first use (kUnknownOrientation until then): only the pixels
  // around keypoints are ever read, and atan2 over every pixel of every
  // scale would cost more than the rest of the gradient.
  FloatImage orientation;
  const FloatImage* gradient_source = nullptr;  // the blur of the current scale
  FloatImage used;                              // 1 where a keypoint was placed
};

// Outside the range of atan2.
constexpr float kUnknownOrientation = 10.0f;

// Runs the steps of one octave for one call; holds what they share.
class OctaveDetector {
 public:
  OctaveDetector(Octave& octave, const SiftConfig& config, std::vector<AsiftKeypoint>& list)
      : o_(octave), config_(config), list_(list) {}

  void find_scale_space_extrema();

 private:
  float D(int s, int r, int c) const { return o_.dog[s](c, r); }
  float orientation_at(int c, int r) const;
  bool is_scale_space_extremum(int s, int r, int c, float v) const;
  bool passes_edge_test(int s, int r, int c) const;
  float fit_extremum_offset(int s, int r, int c, float offset[3]) const;
  void refine_keypoint(int s, int r, int c, int moves);
  void orientation_histogram(float y, float x, float sigma);
  void push_keypoint(float y, float x, float sigma, float angle);
  void finish_descriptor(float y, float x, float sigma, float angle, float* descriptor) const;
  void sample_descriptor_window(float y, float x, float sigma, float angle,
                                DescriptorBins& bins) const;
  void add_descriptor_sample(DescriptorBins& bins, int r, int c, float rpos, float cpos, float rbin,
                             float cbin, float angle) const;
  void accumulate_descriptor_bin(DescriptorBins& bins, float rbin, float cbin, float orientation,
                                 float magnitude) const;

  Octave& o_;
  const SiftConfig& config_;
  std::vector<AsiftKeypoint>& list_;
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
  o.blur.assign(S + 3, FloatImage());
  o.dog.assign(S + 2, FloatImage());
  o.blur[0] = image;
  const double ratio = std::pow(2.0, 1.0 / S);
  const float increment = static_cast<float>(std::sqrt(ratio * ratio - 1));
  float sigma = config.base_sigma;
  for (int i = 1; i < S + 3; ++i) {
    o.blur[i] = FloatImage(o.width, o.height);
    gaussian_convolution(o.blur[i - 1].data, o.blur[i].data, o.width, o.height, increment * sigma);
    sigma = static_cast<float>(sigma * ratio);
  }
  for (int j = 0; j < S + 2; ++j) {
    o.dog[j] = FloatImage(o.width, o.height);
    combine_images(o.blur[j].data, 1.0f, o.blur[j + 1].data, -1.0f, o.dog[j].data, o.dog[j].size());
  }
  image = o.blur[S];
  OctaveDetector(o, config, list).find_scale_space_extrema();
}

void OctaveDetector::find_scale_space_extrema() {
  const int border = config_.border;
  o_.magnitude = FloatImage(o_.width, o_.height);
  o_.orientation = FloatImage(o_.width, o_.height);
  o_.used = FloatImage(o_.width, o_.height, 0.0f);
  for (int s = 1; s <= config_.scales; ++s) {
    image_gradient(o_.blur[s].data, o_.magnitude.data, nullptr, o_.width, o_.height);
    std::fill(o_.orientation.data, o_.orientation.data + o_.orientation.size(),
              kUnknownOrientation);
    o_.gradient_source = &o_.blur[s];
    for (int r = border; r < o_.height - border; ++r) {
      for (int c = border; c < o_.width - border; ++c) {
        const float v = D(s, r, c);
        if (std::fabs(v) > 0.8f * config_.peak_threshold && is_scale_space_extremum(s, r, c, v) &&
            passes_edge_test(s, r, c)) {
          refine_keypoint(s, r, c, 5);
        }
      }
    }
  }
}

float OctaveDetector::orientation_at(int c, int r) const {
  float& cached = o_.orientation(c, r);
  if (cached == kUnknownOrientation) {
    float gx, gu;
    gradient_at(o_.gradient_source->data, o_.width, o_.height, c, r, gx, gu);
    cached = std::atan2(-gu, gx);
  }
  return cached;
}

bool OctaveDetector::is_scale_space_extremum(int s, int r, int c, float v) const {
  for (int ds = -1; ds <= 1; ++ds) {
    for (int dr = -1; dr <= 1; ++dr) {
      for (int dc = -1; dc <= 1; ++dc) {
        const float n = D(s + ds, r + dr, c + dc);
        if (v > 0 ? n > v : n < v) return false;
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
  if (o_.used(c, r) > 0) return;
  o_.used(c, r) = 1.0f;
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
      const float m = o_.magnitude(col, row);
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
  for (int i = -radius; i <= radius; ++i) {
    for (int j = -radius; j <= radius; ++j) {
      const float rpos = (i * c - j * s - (y - yi)) / spacing;
      const float cpos = (j * c + i * s - (x - xi)) / spacing;
      const float rbin = rpos + 1.5f, cbin = cpos + 1.5f;
      if (rbin > -1 && rbin < kCells && cbin > -1 && cbin < kCells) {
        add_descriptor_sample(bins, yi + i, xi + j, rpos, cpos, rbin, cbin, angle);
      }
    }
  }
}

void OctaveDetector::add_descriptor_sample(DescriptorBins& bins, int r, int c, float rpos,
                                           float cpos, float rbin, float cbin, float angle) const {
  if (r < 0 || r >= o_.height || c < 0 || c >= o_.width) return;
  const float w = config_.descriptor_weight_factor * 0.5f * kCells;
  const float weight = std::exp(-(rpos * rpos + cpos * cpos) / (2 * w * w));
  const float magnitude = o_.magnitude(c, r) * weight;
  const float period = config_.signless_orientation == 1 ? kPi : 2 * kPi;
  float orientation = orientation_at(c, r) - angle;
  while (orientation > period) orientation -= period;
  while (orientation < 0) orientation += period;
  accumulate_descriptor_bin(bins, rbin, cbin, orientation, magnitude);
}

void OctaveDetector::accumulate_descriptor_bin(DescriptorBins& bins, float rbin, float cbin,
                                               float orientation, float magnitude) const {
  const float period = config_.signless_orientation == 1 ? kPi : 2 * kPi;
  const float obin = kOrientations * orientation / period;
  const int r0 = static_cast<int>(std::floor(rbin));
  const int c0 = static_cast<int>(std::floor(cbin));
  const int o0 = static_cast<int>(std::floor(obin));
  const float fr = rbin - r0, fc = cbin - c0, fo = obin - o0;
  for (int dr = 0; dr < 2; ++dr) {
    const int rb = r0 + dr;
    if (rb < 0 || rb >= kCells) continue;
    const float wr = magnitude * (dr ? fr : 1 - fr);
    for (int dc = 0; dc < 2; ++dc) {
      const int cb = c0 + dc;
      if (cb < 0 || cb >= kCells) continue;
      const float wc = wr * (dc ? fc : 1 - fc);
      for (int d = 0; d < 2; ++d) {
        const int ob = ((o0 + d) % kOrientations + kOrientations) % kOrientations;
        bins[rb][cb][ob] += wc * (d ? fo : 1 - fo);
      }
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

void detect_cpu_sift_keypoints(const float* pixels, std::vector<AsiftKeypoint>& list, int width,
                               int height, const SiftConfig& config) {
  if (config.double_image != 0) {
    std::printf("The CPU SIFT does not double the image: double_image must be 0.\n");
    std::exit(-1);
  }
  if (!pixels || width <= 0 || height <= 0) return;
  FloatImage image;
  image.create(width, height, pixels);
  float pixel_size = 1.0f;
  float blur = config.input_blur;
  std::vector<float> resized;
  for (int o = 0; o > config.first_octave; --o) {
    upsample_image_by_2(image.data, resized, image.width, image.height);
    image.create(2 * image.width, 2 * image.height, resized.data());
    pixel_size /= 2;
    blur *= 2;
  }
  for (int o = 0; o < config.first_octave && image.width > 0 && image.height > 0; ++o) {
    int w = 0, h = 0;
    subsample_image(image.data, resized, 2.0f, image.width, image.height, w, h);
    image.create(w, h, resized.data());
    pixel_size *= 2;
    blur /= 2;
  }
  if (config.base_sigma > blur) {
    FloatImage blurred(image.width, image.height);
    gaussian_convolution(image.data, blurred.data, image.width, image.height,
                         std::sqrt(config.base_sigma * config.base_sigma - blur * blur));
    image = std::move(blurred);
  }
  Octave octave;
  octave.pixel_size = pixel_size;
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
}

}  // namespace quellam
