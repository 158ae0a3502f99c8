// Whole runs of the engine through the OpenGL back end (Mesa's software
// renderer) on a scaled-down real image, and agreement between its two
// pyramids and the CUDA back end.

#include "engine/gl/pyramid_gl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <regex>
#include <string>
#include <vector>

#include "engine/back_ends.h"
#include "engine/gl/gl_test_support.h"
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

// The features of the engine's last run.
Features Copy(SiftEngine& engine) {
  Features f;
  f.keys.resize(4 * static_cast<std::size_t>(engine.FeatureCount()));
  f.descriptors.resize(128 * static_cast<std::size_t>(engine.FeatureCount()));
  engine.CopyFeatures(f.keys.data(), f.descriptors.data());
  return f;
}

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
Features RunEngine(std::vector<const char*> words, const cv::Mat& image, int* context = nullptr,
                   unsigned format = kGlLuminance) {
  GlobalParam::RestoreDefaults();
  RestoreBackEnds();
  Features f;
  SiftEngine engine;
  engine.ParseArguments(static_cast<int>(words.size()), words.data());
  const int state = engine.CreateGraphicsContext();
  if (context) *context = state;
  if (state != 2) return f;
  if (!engine.RunOnHostPixels(image.cols, image.rows, image.data, format, kGlUnsignedByte)) {
    return f;
  }
  return Copy(engine);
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

// Colour input turns grey on the CPU or, with "-noprep", in the input texture
// itself; either way both pyramids find the grey image's features.
TEST_F(GLEngine, ColourInputGivesTheFeaturesOfItsGrey) {
  cv::Mat bgr = cv::imread(kGraf1, cv::IMREAD_COLOR), small, grey;
  cv::resize(bgr, small, SmallGraf().size(), 0, 0, cv::INTER_AREA);
  cv::cvtColor(small, grey, cv::COLOR_BGR2GRAY);
  for (const char* pyramid : {"-pack", "-unpack"}) {
    const Features from_grey = RunEngine({"-v", "0", pyramid}, grey);
    ASSERT_GT(from_grey.count(), 0) << pyramid;
    for (const char* prepare : {"-prep", "-noprep"}) {
      const Features from_colour = RunEngine({"-v", "0", pyramid, prepare}, small, nullptr, kGlBgr);
      const Agreement agreement = Agree(from_colour, from_grey);
      EXPECT_GE(agreement.located, 0.9) << pyramid << " " << prepare;
      EXPECT_GE(agreement.nearest, 0.9) << pyramid << " " << prepare;
      EXPECT_NEAR(from_colour.count(), from_grey.count(), 0.1 * from_grey.count())
          << pyramid << " " << prepare;
    }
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

// 250 x 199: keypoints on the last pixel column and row whose sub-pixel
// offsets pull them inside, and one orientation each, where no expansion
// recounts the lists. The GPU lists equal the CPU's, with no empty entry.
TEST_F(GLEngine, GpuAndCpuListsAgreeAtTheBorderOfAnOddImage) {
  const cv::Mat crop = SmallGraf()(cv::Rect(0, 0, 250, 199)).clone();
  for (const char* kind : {"-pack", "-unpack"}) {
    for (const char* m : {"1", "2"}) {
      const Features cpu = RunEngine({"-fo", "0", kind, "-m", m, "-lcpu"}, crop);
      ASSERT_GT(cpu.count(), 0) << kind;
      for (const char* lc : {"0", "6"}) {
        const Features gpu = RunEngine({"-fo", "0", kind, "-m", m, "-lc", lc}, crop);
        EXPECT_TRUE(InImage(gpu, crop)) << kind << " -m " << m << " -lc " << lc;
        EXPECT_TRUE(SameKeypoints(cpu, gpu)) << kind << " -m " << m << " -lc " << lc << ": "
                                             << cpu.count() << " vs " << gpu.count();
      }
    }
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

// The keypoints of `second` (no descriptors) from an engine that ran `first`
// just before; none when a step fails.
Features RunAfter(SiftEngine& engine, std::vector<const char*> words, const cv::Mat& first,
                  const cv::Mat& second) {
  GlobalParam::RestoreDefaults();
  RestoreBackEnds();
  Features f;
  engine.ParseArguments(static_cast<int>(words.size()), words.data());
  if (engine.CreateGraphicsContext() != 2 ||
      !engine.RunOnHostPixels(first.cols, first.rows, first.data, kGlLuminance,
                              kGlUnsignedByte) ||
      !engine.RunOnHostPixels(second.cols, second.rows, second.data, kGlLuminance,
                              kGlUnsignedByte)) {
    return f;
  }
  f.keys.resize(4 * static_cast<std::size_t>(engine.FeatureCount()));
  engine.CopyFeatures(f.keys.data(), nullptr);
  return f;
}

TEST_F(GLEngine, ASmallerImageReusesThePyramidWithAnOctaveOffset) {
  const cv::Mat& image = SmallGraf();
  cv::Mat half;
  cv::resize(image, half, cv::Size(image.cols / 2, image.rows / 2), 0, 0, cv::INTER_AREA);
  for (const char* kind : {"-unpack", "-pack"}) {
    const Features fresh = RunEngine({"-fo", "0", kind}, half);
    ASSERT_GT(fresh.count(), 0);
    SiftEngine engine;
    const Features reused = RunAfter(engine, {"-fo", "0", kind}, image, half);
    EXPECT_EQ(engine.Pyramid()->octave_offset, 1) << kind;
    EXPECT_EQ(engine.Pyramid()->allocated_width, image.cols) << kind;
    EXPECT_TRUE(SameKeypoints(fresh, reused)) << kind;
  }
}

// A smaller image in the same allocation: the keypoint textures still hold
// the first image's marks beyond the second one, which no list may count.
TEST_F(GLEngine, ASmallerImageInTheSameTexturesListsOnlyItsOwnKeypoints) {
  const cv::Mat& image = SmallGraf();
  const cv::Mat crop = image(cv::Rect(0, 0, 250, 199)).clone();
  for (const char* kind : {"-unpack", "-pack"}) {
    for (const char* lc : {"0", "6"}) {
      const Features fresh = RunEngine({"-fo", "0", kind, "-lc", lc}, crop);
      ASSERT_GT(fresh.count(), 0);
      SiftEngine engine;
      const Features reused = RunAfter(engine, {"-fo", "0", kind, "-lc", lc}, image, crop);
      EXPECT_EQ(engine.Pyramid()->octave_offset, 0) << kind;
      EXPECT_EQ(engine.Pyramid()->allocated_width, image.cols) << kind;
      EXPECT_TRUE(InImage(reused, crop)) << kind << " -lc " << lc;
      EXPECT_TRUE(SameKeypoints(fresh, reused)) << kind << " -lc " << lc;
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

// The lines of a stage: what lies between its begin line and its end line.
std::vector<std::string> StageLines(const std::string& out, const std::string& label) {
  const std::string begin = "[" + label + "]:\tbegin ...\n";
  const std::size_t from = out.find(begin);
  if (from == std::string::npos) return {};
  const std::size_t to = out.find("[" + label + "]:\t", from + begin.size());
  std::vector<std::string> lines;
  std::size_t at = from + begin.size();
  while (at < to) {
    const std::size_t end = out.find('\n', at);
    lines.push_back(out.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

// With "-v 4" every octave of the build and of the keypoint passes prints a
// line with each pass's seconds, and the GPU list one with each level's
// count, which add up to the feature count.
TEST_F(GLEngine, DetailedRunPrintsOctaveLinesOfEveryStage) {
  const cv::Mat& image = SmallGraf();
  const std::string secs = "[0-9.e+-]+";
  // 6 levels an octave: a resample, the first filter and 5 level filters;
  // 3 keypoint passes; 3 detection levels.
  const std::regex build("#(-?[0-9]+)\t(" + secs + "\t){7}\\|\t" + secs);
  const std::regex detect("#(-?[0-9]+)\t(" + secs + "\t){3}\\|\t" + secs);
  const std::regex list("#(-?[0-9]+):\t([0-9]+)\t([0-9]+)\t([0-9]+)\t\\| \t([0-9]+) :\t\\(" + secs +
                        "\\)");
  for (const char* kind : {"-pack", "-unpack"}) {
    ::testing::internal::CaptureStdout();
    const Features f = RunEngine({"-fo", "-1", "-v", "4", kind}, image);
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_GT(f.count(), 0) << kind;
    struct Stage {
      const char* label;
      const std::regex& line;
    };
    for (const Stage& stage :
         {Stage{"Build    Pyramid", build}, Stage{"Detect Keypoints", detect}}) {
      std::vector<int> octaves;
      for (const std::string& line : StageLines(out, stage.label)) {
        std::smatch m;
        if (std::regex_match(line, m, stage.line)) octaves.push_back(std::stoi(m[1]));
      }
      EXPECT_EQ(octaves, (std::vector<int>{-1, 0, 1, 2, 3})) << kind << " " << stage.label;
    }
    int listed = 0, lines = 0, total = -1;
    for (const std::string& line : StageLines(out, "Get Feature List")) {
      std::smatch m;
      if (std::regex_match(line, m, list)) {
        EXPECT_EQ(std::stoi(m[1]), lines - 1) << kind << ": " << line;
        const int sum = std::stoi(m[2]) + std::stoi(m[3]) + std::stoi(m[4]);
        EXPECT_EQ(sum, std::stoi(m[5])) << kind << ": " << line;
        listed += sum;
        ++lines;
      } else if (line.rfind("#Features:\t", 0) == 0) {
        total = std::stoi(line.substr(11));
      }
    }
    EXPECT_EQ(lines, 5) << kind;
    EXPECT_EQ(listed, total) << kind;
  }
}

// Detected keypoints given back: the build is skipped, every keypoint comes
// back unchanged and its descriptor is nearly always the detected one.
TEST_F(GLEngine, GivenKeypointsGiveBackTheirDescriptors) {
  const cv::Mat& image = SmallGraf();
  for (const char* kind : {"-pack", "-unpack"}) {
    GlobalParam::RestoreDefaults();
    RestoreBackEnds();
    SiftEngine engine;
    const char* words[] = {"-fo", "-1", "-v", "0", kind};
    engine.ParseArguments(5, words);
    ASSERT_EQ(engine.CreateGraphicsContext(), 2) << kind;
    ASSERT_TRUE(
        engine.RunOnHostPixels(image.cols, image.rows, image.data, kGlLuminance, kGlUnsignedByte));
    Features detected;
    detected.keys.resize(4 * static_cast<std::size_t>(engine.FeatureCount()));
    detected.descriptors.resize(128 * static_cast<std::size_t>(engine.FeatureCount()));
    engine.CopyFeatures(detected.keys.data(), detected.descriptors.data());
    const int n = detected.count();
    ASSERT_GT(n, 100) << kind;

    ASSERT_EQ(engine.RunWithKeypoints(n, detected.keys.data(), 1), 1) << kind;
    ASSERT_EQ(engine.FeatureCount(), n) << kind;
    Features given;
    given.keys.resize(4 * static_cast<std::size_t>(n));
    given.descriptors.resize(128 * static_cast<std::size_t>(n));
    engine.CopyFeatures(given.keys.data(), given.descriptors.data());
    int close = 0;
    for (int i = 0; i < n; ++i) {
      for (int v = 0; v < 4; ++v) {
        ASSERT_NEAR(given.keys[4 * i + v], detected.keys[4 * i + v], 1e-3f) << kind << " " << i;
      }
      if (Distance(&given.descriptors[128 * i], &detected.descriptors[128 * i]) < 0.1f) ++close;
    }
    // A given keypoint goes to the level whose scale band holds it, which after
    // the sub-scale refinement is not always the level it was found on (the
    // CUDA back end alike).
    EXPECT_GE(close, 0.9 * n) << kind;
  }
}

// An engine of the given kind that ran on the image; its keypoints and
// descriptors, none when a step fails.
Features RunKept(SiftEngine& engine, const char* kind, const cv::Mat& image) {
  GlobalParam::RestoreDefaults();
  RestoreBackEnds();
  const char* words[] = {"-fo", "0", "-v", "0", kind};
  engine.ParseArguments(5, words);
  if (engine.CreateGraphicsContext() != 2 ||
      !engine.RunOnHostPixels(image.cols, image.rows, image.data, kGlLuminance, kGlUnsignedByte)) {
    return {};
  }
  return Copy(engine);
}

// Keypoints without orientations and several orientations allowed (the
// default): no expansion runs, so the keypoints must still come back with the
// orientations their descriptors were made with. Giving those orientations
// back describes every keypoint as before.
TEST_F(GLEngine, GivenKeypointsWithoutOrientationsComeBackWithTheComputedOnes) {
  const cv::Mat& image = SmallGraf();
  for (const char* kind : {"-cuda", "-pack", "-unpack"}) {
    SiftEngine engine;
    const Features detected = RunKept(engine, kind, image);
    ASSERT_GT(detected.count(), 100) << kind;
    ASSERT_GE(GlobalParam::max_orientations, 2) << kind;
    const int n = detected.count();
    Features unoriented = detected;
    for (int i = 0; i < n; ++i) unoriented.keys[4 * i + 3] = 1.0f;

    ASSERT_EQ(engine.RunWithKeypoints(n, unoriented.keys.data(), 0), 1) << kind;
    const Features oriented = Copy(engine);
    ASSERT_EQ(oriented.count(), n) << kind;
    ASSERT_EQ(engine.RunWithKeypoints(n, oriented.keys.data(), 1), 1) << kind;
    const Features again = Copy(engine);
    ASSERT_EQ(again.count(), n) << kind;
    int turned = 0, same = 0;
    for (int i = 0; i < n; ++i) {
      if (AngleGap(oriented.keys[4 * i + 3], 1.0f) > 0.1f) ++turned;
      if (Distance(&oriented.descriptors[128 * i], &again.descriptors[128 * i]) < 0.05f) ++same;
    }
    EXPECT_GT(turned, 0.8 * n) << kind;
    EXPECT_GE(same, 0.98 * n) << kind;
  }
}

// Another user of the context may leave the viewport at the input's size with
// a projection of its own; a run on the loaded input draws with its own.
TEST_F(GLEngine, ARunOnTheLoadedInputResetsAProjectionLeftBehind) {
  const cv::Mat& image = SmallGraf();
  for (const char* kind : {"-unpack", "-pack"}) {
    SiftEngine engine;
    const Features first = RunKept(engine, kind, image);
    ASSERT_GT(first.count(), 100) << kind;
    glViewport(0, 0, image.cols, image.rows);
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    glMatrixMode(GL_MODELVIEW);
    ASSERT_EQ(engine.RunOnCurrentInput(), 1) << kind;
    EXPECT_TRUE(SameKeypoints(first, Copy(engine))) << kind;
  }
}

// 1600 given keypoints of one scale fill one level; its descriptor textures
// (1600 x 16 texels) are read in two bands on a driver without NVIDIA's
// extensions, and the one-piece read that NVIDIA gets gives the same values.
TEST_F(GLEngine, BandedDescriptorReadEqualsTheWholeRead) {
  const cv::Mat& image = SmallGraf();
  std::vector<float> keys;
  for (int row = 0; row < 40; ++row) {
    for (int col = 0; col < 40; ++col) {
      keys.insert(keys.end(), {12.0f + 6 * col, 10.0f + 4.8f * row, 3.0f, 0.05f * (row + col)});
    }
  }
  const int n = static_cast<int>(keys.size() / 4);
  for (const char* kind : {"-pack", "-unpack"}) {
    GlobalParam::RestoreDefaults();
    RestoreBackEnds();
    SiftEngine engine;
    const char* words[] = {"-fo", "0", "-v", "0", kind};
    engine.ParseArguments(5, words);
    ASSERT_EQ(engine.CreateGraphicsContext(), 2) << kind;
    ASSERT_EQ(GlobalParam::nvidia_gpu, 0) << kind;
    ASSERT_TRUE(
        engine.RunOnHostPixels(image.cols, image.rows, image.data, kGlLuminance, kGlUnsignedByte));
    std::vector<float> copied_keys(4 * static_cast<std::size_t>(n));
    std::vector<float> banded(128 * static_cast<std::size_t>(n));
    std::vector<float> whole(banded.size());
    ASSERT_EQ(engine.RunWithKeypoints(n, keys.data(), 1), 1) << kind;
    ASSERT_EQ(engine.FeatureCount(), n) << kind;
    auto* pyramid = dynamic_cast<PyramidGL*>(engine.Pyramid());
    ASSERT_NE(pyramid, nullptr);
    const auto& counts = pyramid->level_feature_counts;
    ASSERT_EQ(*std::max_element(counts.begin(), counts.end()), n) << kind;
    const GLTexImage* texture = pyramid->DescriptorTexture(0);
    ASSERT_GT(texture->GetImgWidth() * texture->GetImgHeight(), PyramidGL::kReadBandTexels)
        << kind;
    engine.CopyFeatures(copied_keys.data(), banded.data());

    GlobalParam::nvidia_gpu = 1;
    ASSERT_EQ(engine.RunWithKeypoints(n, keys.data(), 1), 1) << kind;
    engine.CopyFeatures(copied_keys.data(), whole.data());
    GlobalParam::nvidia_gpu = 0;
    EXPECT_EQ(banded, whole) << kind;
    int described = 0;
    for (int i = 0; i < n; ++i) {
      double norm = 0;
      for (int v = 0; v < 128; ++v) norm += double(banded[128 * i + v]) * banded[128 * i + v];
      if (std::fabs(norm - 1) < 1e-3) ++described;
    }
    EXPECT_GE(described, 0.95 * n) << kind;
  }
}

// "-sign": minima of the DOG get a negative scale. The keypoints stay those
// of a run without it, and both OpenGL pyramids mark the same ones as the
// CUDA back end does.
TEST_F(GLEngine, SignMarksTheSameMinimaOnEveryBackEnd) {
  const cv::Mat& image = SmallGraf();
  const Features cuda = RunEngine({"-fo", "0", "-v", "0", "-cuda", "-sign"}, image);
  ASSERT_GT(cuda.count(), 0);
  for (const char* kind : {"-pack", "-unpack"}) {
    const Features plain = RunEngine({"-fo", "0", "-v", "0", kind}, image);
    const Features sign = RunEngine({"-fo", "0", "-v", "0", kind, "-sign"}, image);
    ASSERT_GT(plain.count(), 0) << kind;
    ASSERT_EQ(sign.count(), plain.count()) << kind;
    Features unsigned_scales = sign;
    int minima = 0;
    for (int i = 0; i < sign.count(); ++i) {
      float& s = unsigned_scales.keys[4 * i + 2];
      if (s < 0) ++minima;
      s = std::fabs(s);
    }
    EXPECT_TRUE(SameKeypoints(unsigned_scales, plain)) << kind;
    EXPECT_GT(minima, sign.count() / 5) << kind;
    EXPECT_LT(minima, 4 * sign.count() / 5) << kind;
    // Keypoints at the same place and size mark the same kind of extremum.
    int both = 0, same = 0;
    for (int i = 0; i < sign.count(); ++i) {
      const float* k = &sign.keys[4 * i];
      for (int j = 0; j < cuda.count(); ++j) {
        const float* q = &cuda.keys[4 * j];
        if (std::hypot(k[0] - q[0], k[1] - q[1]) <= 1.0f &&
            std::fabs(std::fabs(k[2] / q[2]) - 1) < 0.25f) {
          ++both;
          if ((k[2] < 0) == (q[2] < 0)) ++same;
          break;
        }
      }
    }
    ASSERT_GT(both, sign.count() / 2) << kind;
    EXPECT_GE(same, 0.98 * both) << kind;
  }
}

// With "-fmc" and a known GPU memory size, octaves are skipped until the
// pyramid fits, with the reason printed, on both back ends.
TEST_F(GLEngine, MemoryCapSkipsOctavesOnBothBackEnds) {
  struct Case {
    const char* kind;
    int first_octave;  // 800 x 600 in 1 MB: side limit 1024 sqrt(1 / C)
  };
  // C: 110 for CUDA, 96 for the packed pyramid, 140 for the unpacked one.
  const Case cases[] = {{"-cuda", 4}, {"-pack", 3}, {"-unpack", 4}};
  for (const Case& c : cases) {
    for (const bool cap : {true, false}) {
      GlobalParam::RestoreDefaults();
      RestoreBackEnds();
      SiftEngine engine;
      std::vector<const char*> words = {"-fo", "0", "-v", "1", c.kind};
      if (cap) words.push_back("-fmc");
      engine.ParseArguments(static_cast<int>(words.size()), words.data());
      ASSERT_EQ(engine.CreateGraphicsContext(), 2) << c.kind;
      GlobalParam::gpu_memory_mb = 1;
      ::testing::internal::CaptureStdout();
      engine.Pyramid()->InitializePyramid(800, 600, 0);
      const std::string out = ::testing::internal::GetCapturedStdout();
      const bool printed =
          out.find("[**SKIP OCTAVES**]:\tExceeding Memory Cap (-nomc)\n") != std::string::npos;
      EXPECT_EQ(printed, cap) << c.kind << " " << cap;
      EXPECT_EQ(engine.Pyramid()->first_octave_in_force, cap ? c.first_octave : 0)
          << c.kind << " " << cap;
    }
  }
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

TEST(GLFeatureLayout, DescriptorTexturesHoldTheValuesInBlocks) {
  GlobalParam::RestoreDefaults();
  struct Case {
    int n, t, narrow, width, height;
  };
  // Max working dimension 3200.
  const Case cases[] = {{0, 16, 0, 0, 0},         {100, 16, 0, 16, 7},         {256, 16, 0, 16, 16},
                        {18240, 16, 0, 1152, 16}, {1000000, 16, 0, 3200, 320}, {10, 4, 0, 4, 3},
                        {1000, 16, 1, 16, 63}};
  for (const Case& c : cases) {
    GlobalParam::narrow_feature_textures = c.narrow;
    int w = -1, h = -1;
    PyramidGL::DescriptorTextureLayout(c.n, c.t, w, h);
    EXPECT_EQ(w, c.width) << c.n;
    EXPECT_EQ(h, c.height) << c.n;
    if (c.n > 0) {
      EXPECT_GE(w * h, c.n) << c.n;
      EXPECT_EQ(w % c.t, 0) << c.n;
    }
  }
  GlobalParam::RestoreDefaults();
}

// The descriptor textures are made with the feature storage, sized for the
// first level's features, and their memory is part of the estimate.
TEST_F(GLEngine, DescriptorTexturesAreSizedAndCountedWithTheFeatureStorage) {
  for (const char* kind : {"-pack", "-unpack"}) {
    GlobalParam::RestoreDefaults();
    RestoreBackEnds();
    SiftEngine engine;
    const char* words[] = {"-fo", "0", "-v", "0", kind};
    engine.ParseArguments(5, words);
    ASSERT_EQ(engine.CreateGraphicsContext(), 2) << kind;
    auto* pyramid = dynamic_cast<PyramidGL*>(engine.Pyramid());
    ASSERT_NE(pyramid, nullptr) << kind;
    pyramid->InitializePyramid(534, 426, 0);
    ASSERT_EQ(pyramid->DescriptorTextureCount(), 2) << kind;
    const int fw = pyramid->FeatureTexture(0)->GetTexWidth();
    const int fh = pyramid->FeatureTexture(0)->GetTexHeight();
    int w = 0, h = 0;
    PyramidGL::DescriptorTextureLayout(fh * 16 * fw, 16, w, h);
    ASSERT_GT(w * h, 0) << kind;
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(pyramid->DescriptorTexture(i)->GetTexWidth(), std::max(w, fw)) << kind;
      EXPECT_EQ(pyramid->DescriptorTexture(i)->GetTexHeight(), std::max(h, fh)) << kind;
    }
    // The same storage again, with and without descriptors.
    const int kb = pyramid->InitializeFeatureListBuffers();
    GlobalParam::descriptor_size = 0;
    const int kb_without = pyramid->InitializeFeatureListBuffers();
    EXPECT_EQ(kb - kb_without, 2 * (std::max(w, fw) * std::max(h, fh) * 16 / 1024)) << kind;
  }
}

// "-m2p": two 16-bit orientation codes (low half first, 65535 = none) in the
// bits of a feature's third value. A detected feature gives an entry per code
// and none without a first one; a given keypoint keeps one entry, its first
// code. The list goes back to the feature texture with nothing stale behind it.
TEST_F(GLEngine, TwoPackedOrientationsExpandIntoTheirEntries) {
  auto packed = [](std::uint32_t first, std::uint32_t second) {
    const std::uint32_t bits = first | (second << 16);
    float v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
  };
  const std::vector<float> list = {10.5f, 20.5f, packed(16384, 65535), 2.0f,  //
                                   30.5f, 5.5f,  packed(65535, 5), 3.0f,      //
                                   40.5f, 8.5f,  packed(0, 32767), 4.0f};
  constexpr float kStep = 6.28318530717958647692f / 65535;
  struct Case {
    int flags;
    std::vector<float> expected;  // x, y, orientation code, scale
  };
  const Case cases[] = {
      {0, {10.5f, 20.5f, 16384, 2, 40.5f, 8.5f, 0, 4, 40.5f, 8.5f, 32767, 4}},
      {kKeypointsGiven, {10.5f, 20.5f, 16384, 2, 30.5f, 5.5f, 65535, 3, 40.5f, 8.5f, 0, 4}},
  };
  for (const Case& c : cases) {
    GlobalParam::RestoreDefaults();
    RestoreBackEnds();
    SiftEngine engine;
    const char* words[] = {"-fo", "0", "-v", "0", "-unpack"};
    engine.ParseArguments(5, words);
    ASSERT_EQ(engine.CreateGraphicsContext(), 2);
    auto* pyramid = dynamic_cast<PyramidGL*>(engine.Pyramid());
    ASSERT_NE(pyramid, nullptr);
    pyramid->InitializePyramid(266, 213, 0);
    GLTexImage* features = pyramid->FeatureTexture(0);
    const int tw = features->GetTexWidth(), th = features->GetTexHeight();
    std::vector<float> texels(4 * static_cast<std::size_t>(tw) * th, 7.0f);
    std::copy(list.begin(), list.end(), texels.begin());
    testing::Upload(*features, tw, th, texels, GL_RGBA);
    pyramid->level_feature_counts[0] = 3;
    pyramid->SetLevelFeatureNum(0, 3);
    GlobalParam::two_orientations_packed = 1;
    pyramid->keypoint_flags = c.flags;
    pyramid->ExpandMultiOrientationList();

    const int n = static_cast<int>(c.expected.size() / 4);
    ASSERT_EQ(pyramid->feature_count, n) << c.flags;
    ASSERT_EQ(pyramid->level_feature_counts[0], n) << c.flags;
    const std::vector<float> back = testing::Download(*features, tw, th, GL_RGBA);
    ASSERT_EQ(back.size(), texels.size());
    for (int i = 0; i < n; ++i) {
      const float* e = &c.expected[4 * i];
      const float* k = &pyramid->keypoints[4 * i];
      EXPECT_FLOAT_EQ(back[4 * i + 2], e[2] * kStep) << c.flags << " " << i;
      // Octave 0: the texel centre .5 is the pixel's own coordinate.
      EXPECT_FLOAT_EQ(k[0], e[0]) << c.flags << " " << i;
      EXPECT_FLOAT_EQ(k[1], e[1]) << c.flags << " " << i;
      EXPECT_FLOAT_EQ(k[2], e[3]) << c.flags << " " << i;
      // Reported mirrored, as every downloaded orientation.
      EXPECT_LT(AngleGap(k[3], 6.2831853f - e[2] * kStep), 1e-4f) << c.flags << " " << i;
    }
    EXPECT_TRUE(std::all_of(back.begin() + 4 * n, back.end(), [](float v) { return v == 0; }))
        << c.flags;
  }
}

}  // namespace
}  // namespace quellam
