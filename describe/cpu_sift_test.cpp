#include "describe/cpu_sift.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "describe/image_filters.h"
#include "describe/test_images.h"

namespace quellam {
namespace {

using testing::load_grey_test_image;
using testing::to_vector;

std::vector<AsiftKeypoint> detect(const cv::Mat& image) {
  SiftConfig config;
  init_sift_config(config);
  std::vector<AsiftKeypoint> keys;
  const std::vector<float> pixels = to_vector(image);
  detect_cpu_sift_keypoints(pixels.data(), keys, image.cols, image.rows, config);
  return keys;
}

float angle_difference(float a, float b) {
  const float turn = 2 * static_cast<float>(M_PI);
  const float d = std::fmod(std::fabs(a - b), turn);
  return std::min(d, turn - d);
}

float descriptor_distance(const AsiftKeypoint& a, const AsiftKeypoint& b) {
  float sum = 0;
  for (int k = 0; k < 128; ++k) {
    const float d = a.descriptor[k] - b.descriptor[k];
    sum += d * d;
  }
  return std::sqrt(sum);
}

struct Tolerance {
  float position;    // in units of the expected keypoint's scale
  float scale;       // relative
  float angle;       // radians
  float descriptor;  // Euclidean, descriptor values 0..255
};

// Fraction of the expected keypoints (mapped into the frame of `found`) that
// have a keypoint in `found` at the same place, scale and orientation, with a
// close descriptor.
double matched_fraction(const std::vector<AsiftKeypoint>& expected,
                        const std::vector<AsiftKeypoint>& found, const Tolerance& tol) {
  if (expected.empty()) return 0;
  int matched = 0;
  for (const AsiftKeypoint& e : expected) {
    for (const AsiftKeypoint& f : found) {
      if (std::hypot(e.x - f.x, e.y - f.y) <= tol.position * e.scale &&
          std::fabs(f.scale / e.scale - 1) <= tol.scale &&
          angle_difference(e.orientation, f.orientation) <= tol.angle &&
          descriptor_distance(e, f) <= tol.descriptor) {
        ++matched;
        break;
      }
    }
  }
  return static_cast<double>(matched) / expected.size();
}

bool same_keypoints(const std::vector<AsiftKeypoint>& a, const std::vector<AsiftKeypoint>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::memcmp(&a[i], &b[i], sizeof(AsiftKeypoint)) != 0) return false;
  }
  return true;
}

TEST(CpuSift, FindsNothingOnConstantOrTooSmallImages) {
  EXPECT_TRUE(detect(cv::Mat(64, 80, CV_32F, cv::Scalar(90.0f))).empty());
  // 12 pixels leave no room for the 5-pixel border and an extremum.
  cv::Mat small = load_grey_test_image("graf1.png", 12, 12);
  EXPECT_TRUE(detect(small).empty());
}

TEST(CpuSift, DescriptorsAreClampedIntegersAndScalesFollowOctaves) {
  const std::vector<AsiftKeypoint> keys = detect(load_grey_test_image("graf1.png", 200));
  ASSERT_GT(keys.size(), 50u);
  bool coarse_octave = false;
  for (const AsiftKeypoint& key : keys) {
    float norm = 0;
    for (float v : key.descriptor) {
      ASSERT_EQ(v, std::floor(v));
      ASSERT_GE(v, 0.0f);
      ASSERT_LE(v, 255.0f);
      norm += v * v;
    }
    EXPECT_GT(norm, 0.0f);
    EXPECT_GE(key.scale, 1.6f * 0.7f);
    EXPECT_GE(key.orientation, -static_cast<float>(M_PI) - 0.2f);
    EXPECT_LE(key.orientation, static_cast<float>(M_PI) + 0.2f);
    coarse_octave |= key.scale > 2 * 1.6f * 1.5f;
  }
  EXPECT_TRUE(coarse_octave);
}

TEST(CpuSift, IgnoresABrightnessOffset) {
  const cv::Mat image = load_grey_test_image("graf1.png", 200) * 0.8;
  const std::vector<AsiftKeypoint> base = detect(image);
  const std::vector<AsiftKeypoint> brighter = detect(image + 40.0);
  ASSERT_GT(base.size(), 50u);
  const Tolerance same{0.01f, 0.001f, 0.01f, 2.0f};
  EXPECT_GT(matched_fraction(base, brighter, same), 0.98);
  EXPECT_GT(matched_fraction(brighter, base, same), 0.98);
}

TEST(CpuSift, FollowsAQuarterTurn) {
  const cv::Mat image = load_grey_test_image("graf1.png", 200);
  cv::Mat transposed, turned;
  cv::transpose(image, transposed);
  cv::flip(transposed, turned, 0);
  const std::vector<AsiftKeypoint> base = detect(image);
  std::vector<AsiftKeypoint> found = detect(turned);
  // Turned pixel (column c, row r) is input pixel (w - 1 - r, c); directions
  // turn by a quarter.
  for (AsiftKeypoint& key : found) {
    const float x = image.cols - 1 - key.y, y = key.x;
    key.x = x;
    key.y = y;
    key.orientation += static_cast<float>(M_PI / 2);
  }
  ASSERT_GT(base.size(), 50u);
  EXPECT_GT(matched_fraction(base, found, {0.25f, 0.1f, 0.2f, 150.0f}), 0.9);
}

TEST(CpuSift, FollowsAHalving) {
  const cv::Mat image = load_grey_test_image("graf1.png", 320);
  cv::Mat half;
  cv::resize(image, half, cv::Size(), 0.5, 0.5, cv::INTER_AREA);
  const std::vector<AsiftKeypoint> base = detect(image);
  std::vector<AsiftKeypoint> found = detect(half);
  // Half-size pixel k covers full-size pixels 2k and 2k + 1.
  for (AsiftKeypoint& key : found) {
    key.x = 2 * key.x + 0.5f;
    key.y = 2 * key.y + 0.5f;
    key.scale *= 2;
  }
  ASSERT_GT(found.size(), 30u);
  EXPECT_GT(matched_fraction(found, base, {0.25f, 0.15f, 0.2f, 150.0f}), 0.7);
}

// The settings the CPU extraction route runs with: one edge test for every
// octave, the engine's lower DoG threshold.
SiftConfig up_sampled_config(int first_octave) {
  SiftConfig config;
  init_sift_config(config);
  config.first_octave = first_octave;
  config.peak_threshold = 0.002f * 255;
  config.edge_threshold = config.edge_threshold_first_octave = 15.0f / (16 * 16);
  return config;
}

std::vector<AsiftKeypoint> detect(const cv::Mat& image, const SiftConfig& config) {
  std::vector<AsiftKeypoint> keys;
  const std::vector<float> pixels = to_vector(image);
  detect_cpu_sift_keypoints(pixels.data(), keys, image.cols, image.rows, config);
  return keys;
}

// Views are skipped by the smallest scale a keypoint can have: no keypoint
// of a real image is below it, at either first octave, and the finest come
// close to it (the bound is no loose guess).
TEST(CpuSift, NoKeypointIsSmallerThanTheSmallestScale) {
  const cv::Mat image = load_grey_test_image("graf1.png", 240);
  for (const int first_octave : {-1, 0}) {
    SCOPED_TRACE(first_octave);
    const SiftConfig config = up_sampled_config(first_octave);
    const std::vector<AsiftKeypoint> keys = detect(image, config);
    ASSERT_GT(keys.size(), 100u);
    const double bound = min_keypoint_scale(first_octave, config);
    float finest = keys[0].scale;
    for (const AsiftKeypoint& key : keys) finest = std::min(finest, key.scale);
    EXPECT_GE(finest, bound);
    EXPECT_LT(finest, bound * 1.25);
  }
}

TEST(CpuSift, FirstOctaveMinusOneIsTheDoubledImageAtHalfItsCoordinates) {
  const cv::Mat image = load_grey_test_image("graf1.png", 120);
  const std::vector<float> pixels = to_vector(image);
  std::vector<float> doubled(4 * pixels.size());
  upsample_image_by_2(pixels.data(), doubled.data(), image.cols, image.rows);
  // The doubled image carries twice the input's blur in its own pixels.
  SiftConfig at_zero = up_sampled_config(0);
  at_zero.input_blur = 1.0f;
  std::vector<AsiftKeypoint> expected;
  detect_cpu_sift_keypoints(doubled.data(), expected, 2 * image.cols, 2 * image.rows, at_zero);
  for (AsiftKeypoint& key : expected) {
    key.x /= 2;
    key.y /= 2;
    key.scale /= 2;
  }
  const std::vector<AsiftKeypoint> found = detect(image, up_sampled_config(-1));
  ASSERT_GT(found.size(), 100u);
  EXPECT_TRUE(same_keypoints(found, expected));
}

TEST(CpuSift, FirstOctaveMinusOnePlacesABlobAtItsCentre) {
  // A dark Gaussian blob centred between pixels: its keypoint must sit on the
  // centre in input pixels, whatever the doubling's sample grid.
  const float cx = 30.3f, cy = 25.7f, s = 2.5f;
  for (const int first_octave : {-1, 0}) {
    cv::Mat image(52, 60, CV_32F);
    for (int y = 0; y < image.rows; ++y) {
      for (int x = 0; x < image.cols; ++x) {
        const float d2 = (x - cx) * (x - cx) + (y - cy) * (y - cy);
        image.at<float>(y, x) = 200.0f - 150.0f * std::exp(-d2 / (2 * s * s));
      }
    }
    const std::vector<AsiftKeypoint> keys = detect(image, up_sampled_config(first_octave));
    ASSERT_FALSE(keys.empty()) << first_octave;
    const AsiftKeypoint* nearest = &keys[0];
    for (const AsiftKeypoint& key : keys) {
      if (std::hypot(key.x - cx, key.y - cy) < std::hypot(nearest->x - cx, nearest->y - cy)) {
        nearest = &key;
      }
    }
    EXPECT_NEAR(nearest->x, cx, 0.05f) << first_octave;
    EXPECT_NEAR(nearest->y, cy, 0.05f) << first_octave;
  }
}

TEST(CpuSift, FirstOctaveMinusOneFindsTheCoarserKeypointsToo) {
  const cv::Mat image = load_grey_test_image("graf1.png", 200);
  const std::vector<AsiftKeypoint> at_zero = detect(image, up_sampled_config(0));
  const std::vector<AsiftKeypoint> at_minus_one = detect(image, up_sampled_config(-1));
  ASSERT_GT(at_zero.size(), 100u);
  EXPECT_GT(at_minus_one.size(), 2 * at_zero.size());
  // The octaves both runs share see nearly the same image; their keypoints
  // lie in the same input pixels.
  EXPECT_GT(matched_fraction(at_zero, at_minus_one, {0.1f, 0.1f, 0.2f, 150.0f}), 0.8);
}

TEST(CpuSift, FirstOctaveRisesUntilTheImageFitsTheWorkingDimension) {
  struct Case {
    int width, height, first_octave, dimension, in_force;
  };
  const Case cases[] = {{800, 640, -1, 5200, -1},  {2600, 100, -1, 5200, -1},
                        {2601, 100, -1, 5200, 0},  {100, 5201, 0, 5200, 1},
                        {6000, 4000, -1, 5200, 1}, {6000, 4000, -1, 0, -1},
                        {10000, 20, 1, 3200, 2}};
  for (const Case& c : cases) {
    SiftConfig config;
    init_sift_config(config);
    config.first_octave = c.first_octave;
    config.max_working_dimension = c.dimension;
    EXPECT_EQ(first_octave_in_force(c.width, c.height, config), c.in_force)
        << c.width << " x " << c.height << " from " << c.first_octave;
  }
}

// The descriptor window sample by sample, as its formulas read: Gaussian
// weight of the sample's distance from the centre in cell units, trilinear
// share of its magnitude among the two nearest cells of each axis and the
// two nearest of 8 orientation bins.
std::array<float, 128> window_by_formula(const cv::Mat& level, float y, float x, float sigma,
                                         float angle, bool signless) {
  const int w = level.cols, h = level.rows;
  std::vector<float> magnitude(level.total()), orientation(level.total());
  image_gradient(level.ptr<float>(), magnitude.data(), orientation.data(), w, h);
  const float period = signless ? 3.14159f : 2 * 3.14159f;
  float bins[4][4][8] = {};
  const float spacing = 3 * sigma;
  const int radius = static_cast<int>(static_cast<float>(spacing * 1.414 * 5 / 2) + 0.5f);
  const int yi = static_cast<int>(y + 0.5f), xi = static_cast<int>(x + 0.5f);
  const float s = std::sin(angle), c = std::cos(angle);
  for (int i = -radius; i <= radius; ++i) {
    for (int j = -radius; j <= radius; ++j) {
      const float rpos = (i * c - j * s - (y - yi)) / spacing;
      const float cpos = (j * c + i * s - (x - xi)) / spacing;
      const float rbin = rpos + 1.5f, cbin = cpos + 1.5f;
      const int r = yi + i, col = xi + j;
      if (!(rbin > -1 && rbin < 4 && cbin > -1 && cbin < 4)) continue;
      if (r < 0 || r >= h || col < 0 || col >= w) continue;
      const float weight = std::exp(-(rpos * rpos + cpos * cpos) / (2 * 2.0f * 2.0f));
      const float m = magnitude[r * w + col] * weight;
      float o = orientation[r * w + col] - angle;
      while (o > period) o -= period;
      while (o < 0) o += period;
      const float obin = 8 * o / period;
      const int r0 = static_cast<int>(std::floor(rbin)), c0 = static_cast<int>(std::floor(cbin));
      const int o0 = static_cast<int>(std::floor(obin));
      const float fr = rbin - r0, fc = cbin - c0, fo = obin - o0;
      for (int dr = 0; dr < 2; ++dr) {
        for (int dc = 0; dc < 2; ++dc) {
          if (r0 + dr < 0 || r0 + dr > 3 || c0 + dc < 0 || c0 + dc > 3) continue;
          for (int d_o = 0; d_o < 2; ++d_o) {
            bins[r0 + dr][c0 + dc][(o0 + d_o) % 8] +=
                m * (dr ? fr : 1 - fr) * (dc ? fc : 1 - fc) * (d_o ? fo : 1 - fo);
          }
        }
      }
    }
  }
  std::array<float, 128> window;
  std::copy(&bins[0][0][0], &bins[0][0][0] + 128, window.begin());
  return window;
}

// Value for value within float rounding: the window weight is taken as a
// row factor times a column factor, which equals the per-sample Gaussian up
// to rounding; a wrong factor, centre or bin moves values far more.
TEST(CpuSift, DescriptorWindowIsItsFormulaValueForValue) {
  cv::Mat level;
  cv::GaussianBlur(load_grey_test_image("graf1.png", 200), level, cv::Size(), 1.6);
  struct Case {
    float y, x, sigma, angle;
    bool signless;
  };
  const Case cases[] = {
      {60.3f, 80.7f, 1.9f, 0.0f, false},       {71.5f, 101.2f, 2.6f, 2.2f, false},
      {40.8f, 150.4f, 3.7f, -1.3f, false},     {3.2f, 4.9f, 2.2f, 0.7f, false},  // at a corner
      {120.6f, 190.1f, 4.4f, 3.14159f, false}, {55.5f, 60.5f, 2.1f, -2.9f, true},
  };
  SiftConfig config;
  init_sift_config(config);
  for (const Case& k : cases) {
    SCOPED_TRACE(::testing::Message() << k.y << ", " << k.x << " sigma " << k.sigma << " angle "
                                      << k.angle << (k.signless ? " signless" : ""));
    config.signless_orientation = k.signless ? 1 : 0;
    const std::array<float, 128> expected =
        window_by_formula(level, k.y, k.x, k.sigma, k.angle, k.signless);
    const std::array<float, 128> window = cpu_sift_descriptor_window(
        level.ptr<float>(), level.cols, level.rows, k.y, k.x, k.sigma, k.angle, config);
    const float largest = *std::max_element(expected.begin(), expected.end());
    ASSERT_GT(largest, 0.0f);
    for (int v = 0; v < 128; ++v) {
      EXPECT_NEAR(window[v], expected[v], 1e-5f * largest) << "value " << v;
    }
  }
}

TEST(CpuSift, IsReentrant) {
  // Many threads at once on one shared configuration give what one thread
  // alone gives.
  const cv::Mat image = load_grey_test_image("box.png", 120);
  const std::vector<float> pixels = to_vector(image);
  SiftConfig config;
  init_sift_config(config);
  std::vector<AsiftKeypoint> alone;
  detect_cpu_sift_keypoints(pixels.data(), alone, image.cols, image.rows, config);
  ASSERT_FALSE(alone.empty());
  std::vector<std::vector<AsiftKeypoint>> together(8);
#pragma omp parallel for num_threads(4)
  for (int i = 0; i < 8; ++i) {
    detect_cpu_sift_keypoints(pixels.data(), together[i], image.cols, image.rows, config);
  }
  for (const auto& keys : together) EXPECT_TRUE(same_keypoints(keys, alone));
}

}  // namespace
}  // namespace quellam
