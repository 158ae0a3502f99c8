#include "engine/cuda/pyramid_cu.h"

#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "describe/image_filters.h"
#include "describe/test_images.h"
#include "engine/cuda/cuda_kernels.h"
#include "engine/gl/gl_test_support.h"
#include "engine/gl_tex_input.h"
#include "engine/global_param.h"
#include "engine/sift_param.h"

namespace quellam {
namespace {

constexpr float kPi = 3.14159265358979f;

struct Feature {
  float x, y, scale, orientation;
  const float* descriptor;
};

class PyramidCUTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GlobalParam::RestoreDefaults();
    GlobalParam::use_cuda = 1;
    param_.ParamSetup(GlobalParam::first_octave);
  }
  void TearDown() override { GlobalParam::RestoreDefaults(); }

  // Runs every stage on a grey 0..1 host image (width a multiple of 4).
  void Run(PyramidCU& pyramid, const std::vector<float>& pixels, int w, int h) {
    GLTexInput input;
    input.SetImageSize(w, h);
    input.data = pixels.data();
    pyramid.InitializePyramid(w, h, 0);
    ASSERT_TRUE(pyramid.IsAllocated());
    pyramid.ProcessImage(&input);
    input.data = nullptr;
    ASSERT_EQ(pyramid.HasError(), 0);
  }

  std::vector<Feature> Features(const PyramidCU& pyramid) {
    std::vector<Feature> out;
    for (int i = 0; i < pyramid.feature_count; ++i) {
      const float* k = &pyramid.keypoints[4 * i];
      out.push_back({k[0], k[1], k[2], k[3], &pyramid.descriptors[128 * i]});
    }
    return out;
  }

  SiftParam param_;
};

std::vector<float> grey(const cv::Mat& image) {
  std::vector<float> v = testing::to_vector(image);
  for (float& x : v) x /= 255.0f;
  return v;
}

float angle_difference(float a, float b) {
  const float d = std::fmod(std::fabs(a - b), 2 * kPi);
  return std::min(d, 2 * kPi - d);
}

float descriptor_distance(const Feature& a, const Feature& b) {
  float sum = 0.0f;
  for (int i = 0; i < 128; ++i)
    sum += (a.descriptor[i] - b.descriptor[i]) * (a.descriptor[i] - b.descriptor[i]);
  return std::sqrt(sum);
}

// Fraction of `expected` that has a feature in `found` at the same place (in
// units of the expected scale), scale and orientation.
double matched_fraction(const std::vector<Feature>& expected, const std::vector<Feature>& found,
                        float position, float scale, float angle) {
  if (expected.empty()) return 0.0;
  int matched = 0;
  for (const Feature& e : expected) {
    for (const Feature& f : found) {
      if (std::hypot(e.x - f.x, e.y - f.y) <= position * e.scale &&
          std::fabs(f.scale / e.scale - 1) <= scale &&
          angle_difference(e.orientation, f.orientation) <= angle) {
        ++matched;
        break;
      }
    }
  }
  return static_cast<double>(matched) / expected.size();
}

TEST_F(PyramidCUTest, SizesOctavesAndReusesTheAllocation) {
  PyramidCU pyramid(param_);
  pyramid.InitializePyramid(640, 480, 0);
  EXPECT_EQ(pyramid.octave_count, 5);
  EXPECT_EQ(pyramid.first_octave_in_force, 0);
  EXPECT_EQ(pyramid.level_feature_counts.size(), 15u);
  const CuTexImage* top = pyramid.GetLevelImage(4, kLevelGaussian);
  ASSERT_NE(top, nullptr);
  EXPECT_EQ(top->width(), 40);
  EXPECT_EQ(top->height(), 30);
  EXPECT_EQ(pyramid.GetLevelImage(5, kLevelGaussian), nullptr);

  // 640 x 480 after 1024 x 768: the allocation stays, 512 x 384 no longer holds it.
  PyramidCU reused(param_);
  reused.InitializePyramid(1024, 768, 0);
  EXPECT_EQ(reused.allocated_octave_count, 6);
  reused.level_feature_counts.back() = 7;  // as a run on the larger image leaves it
  reused.InitializePyramid(640, 480, 0);
  reused.GenerateFeatureList();
  EXPECT_EQ(reused.level_feature_counts.back(), 0);
  EXPECT_EQ(reused.allocated_width, 1024);
  EXPECT_EQ(reused.octave_offset, 0);
  EXPECT_EQ(reused.octave_count, 5);
  EXPECT_EQ(reused.GetLevelImage(0, kLevelGaussian)->width(), 640);

  // 320 x 240 after 1280 x 960 uses the allocated 320 x 240 octave.
  PyramidCU offset(param_);
  offset.InitializePyramid(1280, 960, 0);
  offset.InitializePyramid(320, 240, 0);
  EXPECT_EQ(offset.octave_count, 4);
  EXPECT_EQ(offset.octave_offset, 2);
  EXPECT_EQ(offset.GetLevelImage(0, kLevelGaussian)->capacity(), 320u * 240 * 4);
}

TEST_F(PyramidCUTest, SkipsOctavesPastTheWorkingDimension) {
  GlobalParam::verbose = 1;
  GlobalParam::timing_details = 0;
  PyramidCU pyramid(param_);
  ::testing::internal::CaptureStdout();
  pyramid.InitializePyramid(4000, 400, 0);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "[**SKIP OCTAVES**]:\tReaching the dimension limit(-maxd)!\n");
  EXPECT_EQ(pyramid.first_octave_in_force, 1);
  EXPECT_EQ(pyramid.allocated_width, 2000);

  // A first octave that would leave nothing of a small image is lowered.
  GlobalParam::verbose = 0;
  GlobalParam::first_octave = 6;
  PyramidCU small(param_);
  small.InitializePyramid(128, 96, 0);
  EXPECT_TRUE(small.IsAllocated());
  EXPECT_GE(small.allocated_height, 8);
}

TEST_F(PyramidCUTest, VerboseRunPrintsAllocationAndStageLines) {
  const cv::Mat image = testing::load_grey_test_image("graf1.png", 160);
  GlobalParam::verbose = 1;
  GlobalParam::stage_begin_lines = 1;
  GlobalParam::detail_output = 1;
  PyramidCU pyramid(param_);
  ::testing::internal::CaptureStdout();
  Run(pyramid, grey(image), image.cols, image.rows);
  const std::string out = ::testing::internal::GetCapturedStdout();
  for (const char* line : {"[Allocate Pyramid]:\t160x128\n", "MB\n", "#0\t", "<Gradient, DOG  >\t",
                           "<Get Keypoints  >\t", "#Features:\t", "#Features MO:\t"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line;
  }
}

// First octave -2: the input at its nominal blur already reaches the first
// level's, so the up-sampled level 0 is taken unfiltered.
TEST_F(PyramidCUTest, UpsampledFirstOctaveNeedsNoInitialBlur) {
  const cv::Mat image = testing::load_grey_test_image("graf1.png", 80);
  GlobalParam::first_octave = -2;
  SiftParam param;
  param.ParamSetup(-2);
  PyramidCU pyramid(param);
  Run(pyramid, grey(image), image.cols, image.rows);
  EXPECT_EQ(pyramid.first_octave_in_force, -2);
  EXPECT_EQ(pyramid.GetLevelImage(-2, kLevelGaussian)->width(), 4 * image.cols);
  ASSERT_GT(pyramid.feature_count, 20);
  for (const Feature& f : Features(pyramid)) {
    ASSERT_TRUE(std::isfinite(f.x) && std::isfinite(f.scale));
    ASSERT_GE(f.x, 0.0f);
    ASSERT_LE(f.x, image.cols);
    ASSERT_GE(f.y, 0.0f);
    ASSERT_LE(f.y, image.rows);
  }
}

// A host input whose width is not a multiple of 4 loses its last columns, not
// the alignment of its rows.
TEST_F(PyramidCUTest, HostInputRowsKeepTheirStride) {
  const int w = 43, h = 40;
  std::vector<float> pixels(w * h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) pixels[y * w + x] = static_cast<float>(y);
  }
  GlobalParam::max_orientations = 1;
  PyramidCU pyramid(param_);
  GLTexInput input;
  input.SetImageSize(w, h);
  input.data = pixels.data();
  pyramid.InitializePyramid(w, h, 0);
  pyramid.ProcessImage(&input);
  input.data = nullptr;
  CuTexImage* converted = pyramid.input_image();
  ASSERT_EQ(converted->width(), 40);
  std::vector<float> got(converted->value_count());
  converted->DownloadToHost(got.data());
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < 40; ++x) ASSERT_EQ(got[y * 40 + x], static_cast<float>(y)) << x << "," << y;
  }
}

TEST_F(PyramidCUTest, DogLevelsEqualThoseOfTheCpuBlur) {
  const cv::Mat image = testing::load_grey_test_image("graf1.png", 320);
  const int w = image.cols, h = image.rows;
  const std::vector<float> pixels = grey(image);
  PyramidCU pyramid(param_);
  Run(pyramid, pixels, w, h);
  // The same chain of blurs on the CPU with the same taps.
  auto blur = [&](const std::vector<float>& in, float sigma) {
    float taps[33];
    int width = 0;
    std::vector<float> out(in.size());
    if (!CudaKernels::GaussianTaps(sigma, 4.0f, taps, &width)) return in;
    convolve_rows(in.data(), out.data(), w, h, taps, width, kMirrorBoundary);
    convolve_columns(out.data(), out.data(), w, h, taps, width, kMirrorBoundary);
    return out;
  };
  const double a = param_.sigma0 * std::pow(2.0, -1.0 / 3);
  std::vector<float> level = blur(pixels, static_cast<float>(std::sqrt(a * a - 0.25)));
  const int L = param_.levels_per_octave;
  const int margin = 48;
  for (int i = 1; i < L; ++i) {
    std::vector<float> next = blur(level, param_.level_sigmas[i - 1]);
    std::vector<float> dog(level.size());
    combine_images(next.data(), 1.0f, level.data(), -1.0f, dog.data(), w * h);
    CuTexImage* gpu = pyramid.GetLevelImage(0, i, kLevelDog);
    std::vector<float> got(gpu->value_count());
    gpu->DownloadToHost(got.data());
    float worst = 0.0f;
    for (int y = margin; y < h - margin; ++y) {
      for (int x = margin; x < w - margin; ++x) {
        worst = std::max(worst, std::fabs(got[y * w + x] - dog[y * w + x]));
      }
    }
    EXPECT_LT(worst, 2e-5f) << "DoG " << i;
    level = next;
  }
}

TEST_F(PyramidCUTest, LevelCountsAddUpAndDescriptorsAreUnit) {
  const cv::Mat image = testing::load_grey_test_image("graf1.png", 320);
  PyramidCU pyramid(param_);
  Run(pyramid, grey(image), image.cols, image.rows);
  ASSERT_GT(pyramid.feature_count, 100);
  EXPECT_EQ(
      std::accumulate(pyramid.level_feature_counts.begin(), pyramid.level_feature_counts.end(), 0),
      pyramid.feature_count);
  for (const Feature& f : Features(pyramid)) {
    ASSERT_GE(f.x, 0.0f);
    ASSERT_LE(f.x, image.cols);
    ASSERT_GE(f.y, 0.0f);
    ASSERT_LE(f.y, image.rows);
    ASSERT_GT(f.scale, 1.5f);
    ASSERT_GE(f.orientation, 0.0f);
    ASSERT_LT(f.orientation, 2 * kPi);
    float norm = 0.0f;
    for (int i = 0; i < 128; ++i) norm += f.descriptor[i] * f.descriptor[i];
    ASSERT_NEAR(norm, 1.0f, 1e-3f);
  }
}

// "-tc2": coarsest octave first; once the count passes the limit the later
// levels get no list.
TEST_F(PyramidCUTest, ReverseListingStopsAtTheLimit) {
  const cv::Mat image = testing::load_grey_test_image("graf1.png", 320);
  GlobalParam::max_orientations = 1;
  GlobalParam::feature_limiting_method = 1;
  GlobalParam::feature_count_threshold = 60;
  PyramidCU pyramid(param_);
  Run(pyramid, grey(image), image.cols, image.rows);
  const std::vector<int>& counts = pyramid.level_feature_counts;
  // Walk the levels in listing order: sums stay at or below the limit until
  // the level that passes it, and every level after that is empty.
  int sum = 0;
  bool passed = false;
  for (int i = static_cast<int>(counts.size()) - 1; i >= 0; --i) {
    if (passed) {
      EXPECT_EQ(counts[i], 0) << i;
    }
    sum += counts[i];
    passed = passed || sum > 60;
  }
  EXPECT_TRUE(passed);
  EXPECT_EQ(counts.front(), 0);
  EXPECT_EQ(pyramid.feature_count, sum);
}

TEST_F(PyramidCUTest, MultipleOrientationsKeepPositionsAndAddOrientations) {
  const cv::Mat image = testing::load_grey_test_image("graf1.png", 320);
  const std::vector<float> pixels = grey(image);
  GlobalParam::max_orientations = 1;
  PyramidCU single(param_);
  Run(single, pixels, image.cols, image.rows);
  GlobalParam::max_orientations = 2;
  PyramidCU multiple(param_);
  Run(multiple, pixels, image.cols, image.rows);
  const std::vector<Feature> one = Features(single), two = Features(multiple);
  EXPECT_GT(two.size(), one.size());
  EXPECT_LT(two.size(), 2 * one.size());
  // Every expanded feature sits where a single-orientation feature does.
  EXPECT_EQ(matched_fraction(two, one, 1e-4f, 1e-5f, 2 * kPi), 1.0);
  // Features whose histogram has no peak are dropped; the others keep one.
  EXPECT_GT(matched_fraction(one, two, 1e-4f, 1e-5f, 2 * kPi), 0.95);
}

TEST_F(PyramidCUTest, KeypointsFollowAQuarterTurnAndDescriptorsMatch) {
  const cv::Mat image = testing::load_grey_test_image("graf1.png", 320);
  cv::Mat transposed, turned;
  cv::transpose(image, transposed);
  cv::flip(transposed, turned, 0);
  PyramidCU base_pyramid(param_), turned_pyramid(param_);
  Run(base_pyramid, grey(image), image.cols, image.rows);
  Run(turned_pyramid, grey(turned), turned.cols, turned.rows);
  const std::vector<Feature> base = Features(base_pyramid);
  std::vector<Feature> found = Features(turned_pyramid);
  // Turned pixel (c, r) is input pixel (w - 1 - r, c): the point (X, Y) of the
  // turned image is (w - Y, X) in the input; orientations turn by a quarter.
  const float w = static_cast<float>(image.cols);
  for (Feature& f : found) {
    const float x = w - f.y, y = f.x;
    f.x = x;
    f.y = y;
    f.orientation -= kPi / 2;
  }
  ASSERT_GT(base.size(), 100u);
  EXPECT_GT(matched_fraction(base, found, 0.3f, 0.1f, 0.2f), 0.8);
  // Ratio test from the base features into the turned ones: the survivors sit
  // at their counterparts' positions.
  int survivors = 0, correct = 0;
  for (const Feature& e : base) {
    float best = 1e9f, second = 1e9f;
    const Feature* match = nullptr;
    for (const Feature& f : found) {
      const float d = descriptor_distance(e, f);
      if (d < best) {
        second = best;
        best = d;
        match = &f;
      } else {
        second = std::min(second, d);
      }
    }
    if (match == nullptr || best > 0.8f * second) continue;
    ++survivors;
    if (std::hypot(match->x - e.x, match->y - e.y) <= std::max(1.0f, 0.3f * e.scale)) ++correct;
  }
  EXPECT_GT(survivors, static_cast<int>(base.size() / 3));
  EXPECT_GT(correct, 0.95 * survivors);
}

TEST_F(PyramidCUTest, KeypointsFollowAHalvingAndIgnoreABrightnessOffset) {
  const cv::Mat image = testing::load_grey_test_image("graf1.png", 320);
  cv::Mat half;
  cv::resize(image, half, cv::Size(), 0.5, 0.5, cv::INTER_AREA);
  PyramidCU full_pyramid(param_), half_pyramid(param_);
  Run(full_pyramid, grey(image), image.cols, image.rows);
  Run(half_pyramid, grey(half), half.cols, half.rows);
  const std::vector<Feature> full = Features(full_pyramid);
  std::vector<Feature> found = Features(half_pyramid);
  for (Feature& f : found) {
    f.x *= 2;
    f.y *= 2;
    f.scale *= 2;
  }
  ASSERT_GT(found.size(), 30u);
  EXPECT_GT(matched_fraction(found, full, 0.3f, 0.15f, 0.2f), 0.6);

  std::vector<float> brighter = grey(image * 0.8);
  for (float& v : brighter) v += 0.15f;
  PyramidCU dim_pyramid(param_), bright_pyramid(param_);
  Run(dim_pyramid, grey(image * 0.8), image.cols, image.rows);
  Run(bright_pyramid, brighter, image.cols, image.rows);
  const std::vector<Feature> dim = Features(dim_pyramid), bright = Features(bright_pyramid);
  EXPECT_GT(matched_fraction(dim, bright, 0.01f, 0.001f, 0.01f), 0.98);
  EXPECT_GT(matched_fraction(bright, dim, 0.01f, 0.001f, 0.01f), 0.98);
}

TEST_F(PyramidCUTest, GivenKeypointsComeBackInTheCallersOrder) {
  const cv::Mat image = testing::load_grey_test_image("graf1.png", 320);
  const std::vector<float> pixels = grey(image);
  PyramidCU pyramid(param_);
  Run(pyramid, pixels, image.cols, image.rows);
  // Some detected features and two sizes outside every level's range.
  std::vector<float> keys;
  const std::vector<Feature> detected = Features(pyramid);
  for (std::size_t i = 0; i < detected.size() && keys.size() < 4 * 40; i += 3) {
    keys.insert(keys.end(),
                {detected[i].x, detected[i].y, detected[i].scale, detected[i].orientation});
  }
  keys.insert(keys.end(), {100.0f, 100.0f, 0.01f, 1.0f, 150.0f, 120.0f, 500.0f, 2.0f});
  const int n = static_cast<int>(keys.size() / 4);
  std::vector<float> reversed;
  for (int i = n - 1; i >= 0; --i) reversed.insert(reversed.end(), &keys[4 * i], &keys[4 * i + 4]);

  GLTexInput input;
  input.SetImageSize(image.cols, image.rows);
  input.data = pixels.data();
  // The pyramid of this image is built: orientations given, build skipped.
  auto run_given = [&](const std::vector<float>& list) {
    pyramid.UseKeypoints(n, list.data(), 1, 1);
    pyramid.ProcessImage(&input);
    EXPECT_EQ(pyramid.feature_count, n);
    EXPECT_EQ(std::accumulate(pyramid.level_feature_counts.begin(),
                              pyramid.level_feature_counts.end(), 0),
              n);
    for (int i = 0; i < 4 * n; ++i) EXPECT_EQ(pyramid.keypoints[i], list[i]) << i;
    return std::vector<float>(pyramid.descriptors.begin(), pyramid.descriptors.begin() + 128 * n);
  };
  const std::vector<float> forward = run_given(keys);
  const std::vector<float> backward = run_given(reversed);
  input.data = nullptr;
  for (int i = 0; i < n; ++i) {
    for (int k = 0; k < 128; ++k) {
      ASSERT_EQ(backward[128 * i + k], forward[128 * (n - 1 - i) + k]) << i;
    }
  }
  // The tiny one went to the first level, the huge one to the last.
  EXPECT_GT(pyramid.level_feature_counts.front(), 0);
  EXPECT_GT(pyramid.level_feature_counts.back(), 0);
}

// An input loaded while the OpenGL back end was selected lies in an OpenGL
// texture: the CUDA pyramid reads it back through a pixel buffer mapped into
// device memory, grey as it is or colour reduced to grey by its own kernel.
using testing::GLTest;

TEST_F(GLTest, CudaPyramidReadsAnOpenGLTextureInput) {
  cv::Mat bgr = cv::imread(std::string(QUELLAM_TEST_DATA) + "/graf1.png", cv::IMREAD_COLOR);
  ASSERT_FALSE(bgr.empty());
  cv::resize(bgr, bgr, cv::Size(83, 64), 0, 0, cv::INTER_AREA);
  cv::Mat rgb, grey8;
  cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
  cv::cvtColor(bgr, grey8, cv::COLOR_BGR2GRAY);
  struct Case {
    const cv::Mat* pixels;
    unsigned format;
    int luminance_state;  // 0: no shader bag turned the colour grey
    double tolerance;     // float weights against the integer ones
  };
  const Case cases[] = {{&grey8, kGlLuminance, 1, 1e-6}, {&rgb, kGlRgb, 0, 2e-5}};
  for (const Case& c : cases) {
    GlobalParam::use_cuda = 1;
    GLTexInput reference;
    ASSERT_TRUE(reference.LoadHostPixels(83, 64, c.pixels->data, c.format, kGlUnsignedByte));
    const std::vector<float> expected(reference.data, reference.data + 80 * 64);
    for (bool from_device : {false, true}) {
      GlobalParam::use_cuda = 0;
      GlobalParam::prepare_input_on_cpu = 0;
      GLTexInput input;
      ASSERT_TRUE(input.LoadHostPixels(83, 64, c.pixels->data, c.format, kGlUnsignedByte));
      ASSERT_EQ(input.luminance_state, c.luminance_state);
      ASSERT_EQ(input.data, nullptr);
      GlobalParam::use_cuda = 1;
      SiftParam param;
      param.ParamSetup(0);
      PyramidCU pyramid(param);
      pyramid.InitializePyramid(83, 64, 0);
      if (from_device) {
        pyramid.BuildPyramidFromDevice(&input);
      } else {
        pyramid.BuildPyramid(&input);
      }
      EXPECT_EQ(pyramid.HasError(), 0);
      CuTexImage* converted = pyramid.input_image();
      // Both forms crop the texture's width, which no load cropped, to the
      // pyramid's.
      const int w = 80;
      ASSERT_EQ(converted->width(), w);
      ASSERT_EQ(converted->height(), 64);
      std::vector<float> got(converted->value_count());
      converted->DownloadToHost(got.data());
      double error = 0;
      for (int y = 0; y < 64; ++y) {
        for (int x = 0; x < 80; ++x) {
          error = std::max(error, std::abs(double(got[y * w + x]) - expected[y * 80 + x]));
        }
      }
      EXPECT_LE(error, c.tolerance) << c.format << (from_device ? " device" : " host");
    }
  }
  // A texture that holds no pixels of this load cannot be converted: the run
  // fails instead of building on the previous image.
  GlobalParam::use_cuda = 0;
  GLTexInput sizes_only;
  ASSERT_TRUE(sizes_only.LoadDevicePixels(83, 64, grey8.data, kGlLuminance, kGlUnsignedByte));
  GlobalParam::use_cuda = 1;
  SiftParam param;
  param.ParamSetup(0);
  PyramidCU pyramid(param);
  pyramid.InitializePyramid(83, 64, 0);
  ::testing::internal::CaptureStderr();
  pyramid.BuildPyramid(&sizes_only);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Unable To Convert Intput\n");
  EXPECT_EQ(pyramid.HasError(), 1);
}

}  // namespace
}  // namespace quellam
