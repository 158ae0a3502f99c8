// Whole runs of the engine through the OpenGL back end (Mesa's software
// renderer) on a scaled-down real image, and agreement between its two
// pyramids and the CUDA back end.

#include "engine/gl/pyramid_gl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "engine/back_ends.h"
#include "engine/sift_engine.h"

#if defined(QUELLAM_CUDA_STAND_IN)
#include "platform/cuda/stand_in_device.h"
#endif

namespace quellam {
namespace {

const std::string kGraf1 = std::string(QUELLAM_TEST_DATA) + "/graf1.png";

struct Features {
  std::vector<float> keys;
  std::vector<float> descriptors;
  int count() const { return static_cast<int>(keys.size() / 4); }
};

// graf1 at a third of its size: 266 x 213.
const cv::Mat& SmallGraf() {
  static const cv::Mat image = [] {
    cv::Mat grey = cv::imread(kGraf1, cv::IMREAD_GRAYSCALE), small;
    cv::resize(grey, small, cv::Size(), 1.0 / 3, 1.0 / 3, cv::INTER_AREA);
    return small;
  }();
  return image;
}

// Runs one engine with the option words on the image; no features when a step
// fails.
Features RunEngine(std::vector<const char*> words, const cv::Mat& image, int* context = nullptr) {
  GlobalParam::RestoreDefaults();
  RestoreBackEnds();
  Features f;
  SiftEngine engine;
  engine.ParseArguments(static_cast<int>(words.size()), words.data());
  const int state = engine.CreateGraphicsContext();
  if (context) *context = state;
  if (state != 2) return f;
  if (!engine.RunOnHostPixels(image.cols, image.rows, image.data, kGlLuminance, kGlUnsignedByte)) {
    return f;
  }
  const int n = engine.FeatureCount();
  f.keys.resize(4 * static_cast<std::size_t>(n));
  f.descriptors.resize(128 * static_cast<std::size_t>(n));
  engine.CopyFeatures(f.keys.data(), f.descriptors.data());
  return f;
}

float Distance(const float* a, const float* b) {
  double s = 0;
  for (int i = 0; i < 128; ++i) s += double(a[i] - b[i]) * (a[i] - b[i]);
  return static_cast<float>(std::sqrt(s));
}

float AngleGap(float a, float b) {
  float d = std::fabs(a - b);
  d = std::fmod(d, 6.2831853f);
  return std::min(d, 6.2831853f - d);
}

struct Agreement {
  double located = 0;  // share of a's keypoints with a counterpart in b
  double nearest = 0;  // share of those whose descriptor's nearest in b is that counterpart
};

// A counterpart: within 1 pixel, scale within 25 % (the same octave and
// nearly the same level), orientation within 5 degrees.
Agreement Agree(const Features& a, const Features& b) {
  Agreement r;
  int located = 0, nearest = 0;
  for (int i = 0; i < a.count(); ++i) {
    const float* k = &a.keys[4 * i];
    int match = -1;
    for (int j = 0; j < b.count(); ++j) {
      const float* q = &b.keys[4 * j];
      if (std::hypot(k[0] - q[0], k[1] - q[1]) <= 1.0f && std::fabs(k[2] / q[2] - 1) < 0.25f &&
          AngleGap(k[3], q[3]) < 5 * 3.14159265f / 180) {
        match = j;
        break;
      }
    }
    if (match < 0) continue;
    ++located;
    const float* da = &a.descriptors[128 * i];
    const float own = Distance(da, &b.descriptors[128 * match]);
    bool best = true;
    for (int j = 0; j < b.count() && best; ++j) {
      if (j == match) continue;
      const float* q = &b.keys[4 * j];
      // Keypoints at the same place with another orientation are near copies.
      if (std::hypot(k[0] - q[0], k[1] - q[1]) <= 1.0f) continue;
      if (Distance(da, &b.descriptors[128 * j]) < own) best = false;
    }
    if (best) ++nearest;
  }
  if (a.count()) r.located = double(located) / a.count();
  if (located) r.nearest = double(nearest) / located;
  return r;
}

class GLEngine : public ::testing::Test {
 protected:
  void TearDown() override {
    GlobalParam::RestoreDefaults();
    RestoreBackEnds();
#if defined(QUELLAM_CUDA_STAND_IN)
    reset_stand_in_device();
#endif
  }
};

bool InImage(const Features& f, const cv::Mat& image) {
  for (int i = 0; i < f.count(); ++i) {
    const float* k = &f.keys[4 * i];
    if (!(k[0] >= 0 && k[1] >= 0 && k[0] < image.cols && k[1] < image.rows && k[2] > 0 &&
          k[3] >= 0 && k[3] < 6.2832f)) {
      return false;
    }
  }
  return true;
}

TEST_F(GLEngine, BothPyramidsReturnKeypointsAndUnitDescriptors) {
  const cv::Mat& image = SmallGraf();
  for (const char* kind : {"-pack", "-unpack"}) {
    int context = 0;
    const Features f = RunEngine({"-fo", "0", "-v", "0", kind}, image, &context);
    ASSERT_EQ(context, 2) << kind;
    EXPECT_GT(f.count(), 50) << kind;
    EXPECT_TRUE(InImage(f, image)) << kind;
    for (int i = 0; i < f.count(); ++i) {
      double norm = 0;
      for (int v = 0; v < 128; ++v)
        norm += double(f.descriptors[128 * i + v]) * f.descriptors[128 * i + v];
      // Descriptors at the border stay zero; all others have unit length.
      if (norm > 0) {
        ASSERT_NEAR(norm, 1.0, 1e-3) << kind << " feature " << i;
      }
    }
  }
}

// Up-sampled first octaves too: a packed texel's four pixels sample the
// source at their own offsets, which must match the unpacked pyramid's.
TEST_F(GLEngine, PackedAgreesWithUnpackedAndWithCudaAtEveryFirstOctave) {
  const cv::Mat& image = SmallGraf();
  for (const char* fo : {"0", "-1", "-2"}) {
    const Features packed = RunEngine({"-fo", fo, "-v", "0", "-pack"}, image);
    const Features unpacked = RunEngine({"-fo", fo, "-v", "0", "-unpack"}, image);
    const Features cuda = RunEngine({"-fo", fo, "-v", "0", "-cuda"}, image);
    ASSERT_GT(packed.count(), 0) << fo;
    ASSERT_GT(unpacked.count(), 0) << fo;
    ASSERT_GT(cuda.count(), 0) << fo;
    const Agreement with_unpacked = Agree(packed, unpacked);
    const Agreement with_cuda = Agree(packed, cuda);
    std::printf("-fo %s keypoints: packed %d, unpacked %d, cuda %d\n", fo, packed.count(),
                unpacked.count(), cuda.count());
    std::printf("-fo %s packed vs unpacked: located %.3f, nearest %.3f\n", fo,
                with_unpacked.located, with_unpacked.nearest);
    std::printf("-fo %s packed vs cuda: located %.3f, nearest %.3f\n", fo, with_cuda.located,
                with_cuda.nearest);
    EXPECT_GE(with_unpacked.located, 0.9) << fo;
    EXPECT_GE(with_cuda.located, 0.9) << fo;
    EXPECT_GE(with_unpacked.nearest, 0.9) << fo;
    EXPECT_GE(with_cuda.nearest, 0.9) << fo;
  }
}

// Keypoints equal as sets, up to float rounding.
bool SameKeypoints(const Features& a, const Features& b, float shift = 0) {
  if (a.count() != b.count()) return false;
  std::vector<bool> used(b.count(), false);
  for (int i = 0; i < a.count(); ++i) {
    bool found = false;
    for (int j = 0; j < b.count() && !found; ++j) {
      if (used[j]) continue;
      const float* k = &a.keys[4 * i];
      const float* q = &b.keys[4 * j];
      if (std::fabs(k[0] + shift - q[0]) < 1e-3f && std::fabs(k[1] + shift - q[1]) < 1e-3f &&
          std::fabs(k[2] - q[2]) < 1e-3f && AngleGap(k[3], q[3]) < 1e-3f) {
        used[j] = found = true;
      }
    }
    if (!found) return false;
  }
  return true;
}

TEST_F(GLEngine, EveryListGenerationGivesTheSameFeatures) {
  const cv::Mat& image = SmallGraf();
  for (const char* kind : {"-pack", "-unpack"}) {
    const Features reference = RunEngine({"-fo", "0", kind}, image);
    ASSERT_GT(reference.count(), 0) << kind;
    struct Case {
      const char* what;
      std::vector<const char*> words;
    };
    const Case cases[] = {
        {"counts on the GPU down to one texel", {"-fo", "0", kind, "-lc", "0"}},
        {"read back at 2 x 2", {"-fo", "0", kind, "-lc", "1"}},
        {"lists on the CPU", {"-fo", "0", kind, "-lcpu"}},
    };
    for (const Case& c : cases) {
      EXPECT_TRUE(SameKeypoints(reference, RunEngine(c.words, image))) << kind << ": " << c.what;
    }
    // (0, 0) at the centre of the first pixel: every coordinate half a pixel less.
    EXPECT_TRUE(SameKeypoints(reference, RunEngine({"-fo", "0", kind, "-loweo"}, image), -0.5f))
        << kind;
  }
}

TEST_F(GLEngine, FeatureLimitByLevelKeepsTheCoarsestLevels) {
  const cv::Mat& image = SmallGraf();
  const Features all = RunEngine({"-fo", "0"}, image);
  const Features limited = RunEngine({"-fo", "0", "-tc2", "40"}, image);
  ASSERT_GT(all.count(), 40);
  ASSERT_GT(limited.count(), 0);
  EXPECT_LT(limited.count(), all.count() / 2);
  // The coarse levels come first: the smallest scale kept is far above the
  // smallest of the whole run.
  float smallest_all = 1e9f, smallest_limited = 1e9f;
  for (int i = 0; i < all.count(); ++i) smallest_all = std::min(smallest_all, all.keys[4 * i + 2]);
  for (int i = 0; i < limited.count(); ++i) {
    smallest_limited = std::min(smallest_limited, limited.keys[4 * i + 2]);
  }
  EXPECT_GT(smallest_limited, 2 * smallest_all);
}

// Positions and scales only: orientations of the packed pyramid are not yet
// the same after reuse (see the closing note of this back end).
bool SamePlaces(const Features& a, const Features& b) {
  auto covered = [](const Features& x, const Features& y) {
    for (int i = 0; i < x.count(); ++i) {
      bool found = false;
      for (int j = 0; j < y.count() && !found; ++j) {
        found = std::fabs(x.keys[4 * i] - y.keys[4 * j]) < 1e-3f &&
                std::fabs(x.keys[4 * i + 1] - y.keys[4 * j + 1]) < 1e-3f &&
                std::fabs(x.keys[4 * i + 2] - y.keys[4 * j + 2]) < 1e-3f;
      }
      if (!found) return false;
    }
    return true;
  };
  return covered(a, b) && covered(b, a);
}

TEST_F(GLEngine, ASmallerImageReusesThePyramidWithAnOctaveOffset) {
  const cv::Mat& image = SmallGraf();
  cv::Mat half;
  cv::resize(image, half, cv::Size(image.cols / 2, image.rows / 2), 0, 0, cv::INTER_AREA);
  for (const char* kind : {"-unpack", "-pack"}) {
    const Features fresh = RunEngine({"-fo", "0", kind}, half);
    ASSERT_GT(fresh.count(), 0);
    GlobalParam::RestoreDefaults();
    RestoreBackEnds();
    SiftEngine engine;
    const char* words[] = {"-fo", "0", kind};
    engine.ParseArguments(3, words);
    ASSERT_EQ(engine.CreateGraphicsContext(), 2);
    ASSERT_TRUE(
        engine.RunOnHostPixels(image.cols, image.rows, image.data, kGlLuminance, kGlUnsignedByte));
    ASSERT_TRUE(
        engine.RunOnHostPixels(half.cols, half.rows, half.data, kGlLuminance, kGlUnsignedByte));
    EXPECT_EQ(engine.Pyramid()->octave_offset, 1) << kind;
    EXPECT_EQ(engine.Pyramid()->allocated_width, image.cols) << kind;
    Features reused;
    reused.keys.resize(4 * static_cast<std::size_t>(engine.FeatureCount()));
    engine.CopyFeatures(reused.keys.data(), nullptr);
    if (std::string(kind) == "-unpack") {
      EXPECT_TRUE(SameKeypoints(fresh, reused)) << kind;
    } else {
      EXPECT_TRUE(SamePlaces(fresh, reused)) << kind;
    }
  }
}

TEST_F(GLEngine, DimensionLimitStartsAtTheInputOctave) {
  GlobalParam::RestoreDefaults();
  RestoreBackEnds();
  SiftEngine engine;
  const char* words[] = {"-fo", "-1", "-maxd", "3200", "-v", "1"};
  engine.ParseArguments(6, words);
  ASSERT_EQ(engine.CreateGraphicsContext(), 2);
  ::testing::internal::CaptureStdout();
  engine.Pyramid()->InitializePyramid(2000, 1500, 0);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[**SKIP OCTAVES**]:\tReaching the dimension limit (-maxd)!\n"),
            std::string::npos);
  EXPECT_EQ(engine.Pyramid()->first_octave_in_force, 0);
  EXPECT_EQ(engine.Pyramid()->allocated_width, 2000);
  EXPECT_EQ(engine.Pyramid()->allocated_height, 1500);
}

TEST(GLFeatureLayout, TexturesHoldTheCountInBlocks) {
  GlobalParam::RestoreDefaults();
  struct Case {
    int n, narrow, width, height;
  };
  // Block 4, max working dimension 3200.
  const Case cases[] = {{0, 0, 0, 0},  {3, 0, 3, 1},       {4, 0, 4, 1},        {10, 0, 4, 3},
                        {30, 0, 8, 4}, {4096, 0, 1024, 4}, {20000, 0, 3200, 8}, {30, 1, 4, 8}};
  for (const Case& c : cases) {
    GlobalParam::narrow_feature_textures = c.narrow;
    int w = -1, h = -1;
    PyramidGL::FeatureTextureLayout(c.n, w, h);
    EXPECT_EQ(w, c.width) << c.n;
    EXPECT_EQ(h, c.height) << c.n;
    if (c.n > 0) {
      EXPECT_GE(w * h, c.n);
    }
  }
  GlobalParam::RestoreDefaults();
}

}  // namespace
}  // namespace quellam
