#include "engine/sift_matcher.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "engine/back_ends.h"
#include "engine/global_param.h"
#include "tests/support/sift_like_descriptors.h"

namespace quellam {
namespace {

using testing::sift_like_bytes;

// A CUDA device check that accepts only device 0, setting the texture size limit when it does. For
// language 4 (CUDA device 1) it answers 0, so CUDA cannot be used.
int device_zero_only(int device) {
  if (device != 0) return 0;
  GlobalParam::texture_size_limit = 32768;
  return 1;
}

// Resets GlobalParam and the hooks both before and after each test, so the back end, device index
// or hooks one test sets cannot reach the next.
class SiftMatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GlobalParam::RestoreDefaults();
    RestoreBackEnds();
  }
  void TearDown() override {
    RestoreBackEnds();
    GlobalParam::RestoreDefaults();
  }
};

// The constructor raises 100 to its floor of 1024, while SetFeatureCapacity raises 100 only to its
// floor of 128.
TEST_F(SiftMatcherTest, CapacityBoundsBeforeTheImplementationExists) {
  EXPECT_EQ(SiftMatcher(100).FeatureCapacity(), 1024);
  EXPECT_EQ(SiftMatcher(4096).FeatureCapacity(), 4096);
  SiftMatcher matcher(4096);
  matcher.SetFeatureCapacity(100);
  EXPECT_EQ(matcher.FeatureCapacity(), 128);
}

// Language 5 is 3 + 2: CUDA device 2 and backend 3. Once CheckGraphicsContext has created the
// implementation, language 6 (device 3) leaves the index at 0.
TEST_F(SiftMatcherTest, SelectingABackendSetsTheDeviceUntilTheImplementationExists) {
  SiftMatcher matcher;
  matcher.SelectBackend(5);
  EXPECT_EQ(GlobalParam::cuda_device_index, 2);
  EXPECT_EQ(matcher.Backend(), 3);
  matcher.SelectBackend(3);
  EXPECT_EQ(GlobalParam::cuda_device_index, 0);
  EXPECT_EQ(matcher.CheckGraphicsContext(), 1);
  EXPECT_TRUE(matcher.HasImplementation());
  matcher.SelectBackend(6);
  EXPECT_EQ(GlobalParam::cuda_device_index, 0);
}

// Without a usable CUDA device the front falls back to the OpenGL matcher,
// which matches here on Mesa's renderer.
TEST_F(SiftMatcherTest, WithoutACudaDeviceTheOpenGLMatcherTakesOver) {
  // language goes to SelectBackend, and device_check replaces the CUDA device hook, where null
  // means there is no check. Language 0 leaves the choice to use_cuda.
  struct Case {
    const char* what;
    int language;
    int (*device_check)(int);
  };
  const Case cases[] = {
      {"no device check", 3, nullptr},
      {"device 1 unusable", 4, &device_zero_only},
      {"CUDA by the setting", 0, nullptr},
  };
  // The fixture resets state only around the whole test, so each case resets it again before
  // changing the hooks.
  for (const Case& c : cases) {
    GlobalParam::RestoreDefaults();
    RestoreBackEnds();
    GlobalParam::use_cuda = 1;
    EngineBackEnds().check_cuda_device = c.device_check;
    SiftMatcher matcher;
    matcher.SelectBackend(c.language);
    EXPECT_EQ(matcher.CheckGraphicsContext(), 2) << c.what;
    ASSERT_TRUE(matcher.HasImplementation()) << c.what;
    EXPECT_EQ(matcher.Backend(), 2) << c.what;

    // Both sets hold the same descriptors, so with mutual matching every feature pairs with
    // itself, giving 40 pairs (i, i) in increasing i.
    const std::vector<unsigned char> d = sift_like_bytes(40, 1);
    matcher.LoadDescriptorBytes(0, 40, d.data());
    matcher.LoadDescriptorBytes(1, 40, d.data());
    int pairs[40][2];
    ASSERT_EQ(matcher.MatchDescriptors(40, pairs, 0.7f, 0.8f, 1), 40) << c.what;
    for (int i = 0; i < 40; ++i) {
      EXPECT_EQ(pairs[i][0], i) << c.what;
      EXPECT_EQ(pairs[i][1], i) << c.what;
    }
  }
}

// Neither back end can run: the OpenGL matcher stands, and every operation
// fails without a crash.
TEST_F(SiftMatcherTest, NoBackEndMeansFailureNotACrash) {
  // gl_context replaces the OpenGL context creator. When it is null, the OpenGL capability check
  // is removed instead.
  struct Case {
    const char* what;
    int language;
    int (*gl_context)();
  };
  const Case cases[] = {
      {"OpenGL asked for, no capability check", 1, nullptr},
      {"CUDA asked for, no OpenGL context", 3, [] { return 0; }},
  };
  for (const Case& c : cases) {
    GlobalParam::RestoreDefaults();
    RestoreBackEnds();
    // As in the "no device check" case above, a null CUDA device check keeps CUDA out of the
    // choice.
    EngineBackEnds().check_cuda_device = nullptr;
    if (c.gl_context == nullptr) {
      EngineBackEnds().check_gl_support = nullptr;
    } else {
      EngineBackEnds().create_gl_context = c.gl_context;
    }
    SiftMatcher matcher;
    matcher.SelectBackend(c.language);
    matcher.CheckGraphicsContext();
    EXPECT_TRUE(matcher.HasImplementation()) << c.what;
    EXPECT_EQ(matcher.Backend(), 2) << c.what;

    const std::vector<unsigned char> d = sift_like_bytes(4, 1);
    matcher.LoadDescriptorBytes(0, 4, d.data());
    matcher.LoadDescriptorBytes(1, 4, d.data());
    // Starts as a non-null pointer, so the check below passes only if the failing call writes null
    // into it.
    int** pairs = reinterpret_cast<int**>(&matcher);  // must be overwritten
    float* best = nullptr;
    float* second = nullptr;
    // With both limits at 1.0, a working matcher would return all 4 rows, so 0 can only mean
    // failure.
    EXPECT_EQ(matcher.MatchWithDistances(4, &pairs, &best, &second, 1.0f, 1.0f), 0) << c.what;
    EXPECT_EQ(pairs, nullptr);
    int out[4][2];
    EXPECT_EQ(matcher.MatchDescriptors(4, out, 1.0f, 1.0f, 0), 0);
    EXPECT_EQ(matcher.MatchGuided(4, out, nullptr, nullptr, 1.0f, 1.0f, 1.0f, 1.0f, 0), 0);
  }
}

// OpenGL is asked for but cannot run here: the front falls back to CUDA.
TEST_F(SiftMatcherTest, AnOpenGLBackendThatCannotRunFallsBackToCuda) {
  // A context creator that returns 0 makes OpenGL unusable, so CreateGraphicsContext settles on
  // CUDA (backend 3).
  EngineBackEnds().create_gl_context = [] { return 0; };
  SiftMatcher matcher;
  matcher.SelectBackend(2);
  matcher.CreateGraphicsContext();
  EXPECT_TRUE(matcher.HasImplementation());
  EXPECT_EQ(matcher.Backend(), 3);
}

// The capacity set after the implementation exists is forwarded to it and rounded up to 2016.
// Loading 2100 descriptors then stores only 2016 in each set.
TEST_F(SiftMatcherTest, CapacityIsForwardedOnceTheImplementationExists) {
  SiftMatcher matcher(4096);
  matcher.SelectBackend(3);
  matcher.CheckGraphicsContext();
  matcher.SetFeatureCapacity(2000);
  const std::vector<unsigned char> d = sift_like_bytes(2100, 2);
  matcher.LoadDescriptorBytes(0, 2100, d.data());
  matcher.LoadDescriptorBytes(1, 2100, d.data());
  MatchReply reply;
  ::testing::internal::CaptureStderr();
  // 2100 differs from the 2016 descriptors loaded in set 0, so the matcher writes a message,
  // captured here, and the reply has 0 rows.
  reply.Fetch(matcher, 2100, 1.0f, 1.0f);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(reply.rows, 0);
  // 2000 rounds up to 2016 on the CUDA matcher.
  reply.Fetch(matcher, 2016, 1.0f, 1.0f);
  ASSERT_EQ(reply.rows, 2016);
  // The sets are identical, so the last row's best match is itself.
  EXPECT_EQ(reply.pairs[1][2015], 2015);
}

TEST_F(SiftMatcherTest, GuidedMatchingWithoutMatricesIsThePlainPairList) {
  SiftMatcher matcher;
  matcher.SelectBackend(3);
  matcher.CheckGraphicsContext();
  const std::vector<unsigned char> query = sift_like_bytes(60, 3);
  // Candidates 30..59 become copies of query features 0..29, so at least those 30 query features
  // have an exact match.
  std::vector<unsigned char> candidates = sift_like_bytes(60, 4);
  std::copy_n(query.begin(), 30 * 128, candidates.begin() + 30 * 128);
  matcher.LoadDescriptorBytes(0, 60, query.data());
  matcher.LoadDescriptorBytes(1, 60, candidates.data());
  int plain[60][2], guided[60][2];
  const int n = matcher.MatchDescriptors(60, plain, 0.7f, 0.8f, 1);
  // Without H and F, the guided matcher must give the same pairs, in the same order, as the plain
  // one.
  ASSERT_EQ(matcher.MatchGuided(60, guided, nullptr, nullptr, 0.7f, 0.8f, 1.0f, 1.0f, 1), n);
  EXPECT_GE(n, 30);
  for (int k = 0; k < n; ++k) {
    EXPECT_EQ(guided[k][0], plain[k][0]);
    EXPECT_EQ(guided[k][1], plain[k][1]);
  }
  // Only a homography: F becomes the identity with no limit.
  const float far[9] = {1, 0, 1000, 0, 1, 0, 0, 0, 1};
  // 60 records of (0, 0) with gap 0. H moves every point 1000 pixels in x, far beyond hdistmax 5,
  // so no pair can match.
  std::vector<float> locations(120, 0.0f);
  matcher.LoadFeatureLocations(0, locations.data(), 0);
  matcher.LoadFeatureLocations(1, locations.data(), 0);
  EXPECT_EQ(matcher.MatchGuided(60, guided, far, nullptr, 0.7f, 0.8f, 5.0f, 1.0f, 1), 0);
}

// graphics_state is set before parsing, where -1 is undecided. The other fields are the expected
// device index, window x and display name. "-CUDA" in upper case is read, while a non-numeric
// device, a "10x" position with no y and a "-display" with no value word leave the defaults.
TEST_F(SiftMatcherTest, DeviceArgumentsAreReadWhileTheGraphicsStateIsUndecided) {
  struct Case {
    std::vector<const char*> words;
    int graphics_state;
    int device, window_x;
    const char* display;
  };
  static const char kName[] = ":1";
  const Case cases[] = {
      {{"-CUDA", "2", "-winpos", "10x20", "-display", kName}, -1, 2, 10, kName},
      {{"-cuda", "x"}, -1, 0, -1, nullptr},
      {{"-cuda", "2"}, 1, 0, -1, nullptr},  // decided: ignored
      {{"-winpos", "10x"}, -1, 0, -1, nullptr},
      {{"-display"}, -1, 0, -1, nullptr},  // no value word
  };
  for (const Case& c : cases) {
    GlobalParam::RestoreDefaults();
    GlobalParam::graphics_state = c.graphics_state;
    SiftMatcher matcher;
    matcher.ParseDeviceArguments(static_cast<int>(c.words.size()), c.words.data());
    EXPECT_EQ(GlobalParam::cuda_device_index, c.device) << c.words[0];
    EXPECT_EQ(GlobalParam::window_x, c.window_x) << c.words[0];
    EXPECT_EQ(GlobalParam::display_name, c.display) << c.words[0];
  }
}

}  // namespace
}  // namespace quellam
