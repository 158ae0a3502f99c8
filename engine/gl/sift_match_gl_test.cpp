// The OpenGL matcher against the CUDA matcher (on the device stand-in) on the
// descriptor bytes of a real image pair.

#include "engine/gl/sift_match_gl.h"

#include <GL/glew.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "engine/back_ends.h"
#include "engine/gl/global_util.h"
#include "engine/sift_engine.h"
#include "engine/sift_matcher.h"
#include "tests/support/sift_like_descriptors.h"

#if defined(QUELLAM_CUDA_STAND_IN)
#include "platform/cuda/stand_in_device.h"
#endif

namespace quellam {
namespace {

// Room for n (set-0, set-1) pairs.
struct Pairs {
  explicit Pairs(int n) : v(static_cast<std::size_t>(n)) {}
  int (*get())[2] { return reinterpret_cast<int(*)[2]>(v.data()); }
  int* operator[](int k) { return v[k].data(); }
  std::vector<std::array<int, 2>> v;
};

struct Set {
  std::vector<float> keys;
  std::vector<float> descriptors;
  int count() const { return static_cast<int>(keys.size() / 4); }
};

// Features of a graffiti image at a third of its size, by the CUDA engine.
Set Features(const char* name) {
  const cv::Mat grey =
      cv::imread(std::string(QUELLAM_TEST_DATA) + "/" + name, cv::IMREAD_GRAYSCALE);
  cv::Mat small;
  cv::resize(grey, small, cv::Size(), 1.0 / 3, 1.0 / 3, cv::INTER_AREA);
  GlobalParam::RestoreDefaults();
  RestoreBackEnds();
  SiftEngine engine;
  const char* words[] = {"-fo", "0", "-cuda"};
  engine.ParseArguments(3, words);
  Set s;
  if (engine.CreateGraphicsContext() != 2 ||
      !engine.RunOnHostPixels(small.cols, small.rows, small.data, kGlLuminance, kGlUnsignedByte)) {
    return s;
  }
  s.keys.resize(4 * static_cast<std::size_t>(engine.FeatureCount()));
  s.descriptors.resize(128 * static_cast<std::size_t>(engine.FeatureCount()));
  engine.CopyFeatures(s.keys.data(), s.descriptors.data());
  return s;
}

const Set& Graf1() {
  static const Set s = Features("graf1.png");
  return s;
}
const Set& Graf3() {
  static const Set s = Features("graf3.png");
  return s;
}

class GLMatcher : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GT(Graf1().count(), 100);
    ASSERT_GT(Graf3().count(), 100);
    GlobalParam::RestoreDefaults();
    RestoreBackEnds();
  }
  void TearDown() override {
    GlobalParam::RestoreDefaults();
#if defined(QUELLAM_CUDA_STAND_IN)
    reset_stand_in_device();
#endif
  }
  // A matcher front with both sets loaded; language 2 OpenGL, 3 CUDA.
  static void Load(SiftMatcher& m, int language) {
    m.SelectBackend(language);
    m.CreateGraphicsContext();
    m.LoadDescriptorFloats(0, Graf1().count(), Graf1().descriptors.data());
    m.LoadDescriptorFloats(1, Graf3().count(), Graf3().descriptors.data());
  }
  // A matcher front with the descriptor bytes `d` as both sets and the
  // locations (x, y pairs) of each set; false when `language` is not in use.
  static bool LoadLocated(SiftMatcher& m, int language, const std::vector<unsigned char>& d,
                          const std::vector<float>& loc0, const std::vector<float>& loc1) {
    m.SelectBackend(language);
    m.CreateGraphicsContext();
    const int n = static_cast<int>(d.size() / 128);
    m.LoadDescriptorBytes(0, n, d.data());
    m.LoadDescriptorBytes(1, n, d.data());
    m.LoadFeatureLocations(0, loc0.data(), 0);
    m.LoadFeatureLocations(1, loc1.data(), 0);
    return m.Backend() == language;
  }
};

TEST_F(GLMatcher, BestMatchesAndDistancesEqualTheCudaMatcher) {
  SiftMatcher gl(4096), cuda(4096);
  Load(gl, 2);
  ASSERT_TRUE(gl.HasImplementation());
  ASSERT_EQ(gl.Backend(), 2);
  Load(cuda, 3);
  ASSERT_EQ(cuda.Backend(), 3);
  const int n = Graf1().count();
  MatchReply a, b;
  a.Fetch(gl, n, 1.0f, 1.0f);
  b.Fetch(cuda, n, 1.0f, 1.0f);
  ASSERT_EQ(a.rows, n);
  ASSERT_EQ(b.rows, n);
  int same = 0;
  for (int i = 0; i < n; ++i) {
    EXPECT_EQ(a.pairs[0][i], i);
    EXPECT_NEAR(a.best[i], b.best[i], 2e-3f) << i;
    EXPECT_NEAR(a.second[i], b.second[i], 2e-3f) << i;
    // A different index only where the two best are (nearly) tied.
    if (a.pairs[1][i] == b.pairs[1][i]) {
      ++same;
    } else {
      EXPECT_NEAR(b.best[i], b.second[i], 2e-3f) << i;
    }
  }
  EXPECT_GE(same, n - 3);

  // Pair lists with the ratio test, plain and mutual.
  for (const int mutual : {0, 1}) {
    Pairs pa(n), pb(n);
    const int ka = gl.MatchDescriptors(n, pa.get(), 0.7f, 0.8f, mutual);
    const int kb = cuda.MatchDescriptors(n, pb.get(), 0.7f, 0.8f, mutual);
    EXPECT_GT(ka, 10) << mutual;
    EXPECT_NEAR(ka, kb, 2) << mutual;
    int common = 0;
    for (int i = 0, j = 0; i < ka && j < kb;) {
      if (pa[i][0] == pb[j][0]) {
        common += pa[i][1] == pb[j][1];
        ++i;
        ++j;
      } else if (pa[i][0] < pb[j][0]) {
        ++i;
      } else {
        ++j;
      }
    }
    EXPECT_GE(common, std::min(ka, kb) - 2) << mutual;
  }
}

TEST_F(GLMatcher, GuidedMatchKeepsOnlyPairsNearTheHomography) {
  SiftMatcher gl(4096);
  Load(gl, 2);
  const int n0 = Graf1().count(), n1 = Graf3().count();
  gl.LoadFeatureLocations(0, Graf1().keys.data(), 2);
  gl.LoadFeatureLocations(1, Graf3().keys.data(), 2);
  // A shift of 40 pixels: nothing real lies there.
  const float shift[9] = {1, 0, 40, 0, 1, 0, 0, 0, 1};
  Pairs pairs(n0);
  const int free_pairs = gl.MatchDescriptors(n0, pairs.get(), 0.7f, 0.8f, 0);
  const int guided = gl.MatchGuided(n0, pairs.get(), shift, nullptr, 0.7f, 0.8f, 3.0f, 0, 0);
  ASSERT_GT(free_pairs, 10);
  EXPECT_LT(guided, free_pairs / 4);
  for (int k = 0; k < guided; ++k) {
    const float* p = &Graf1().keys[4 * pairs[k][0]];
    const float* q = &Graf3().keys[4 * pairs[k][1]];
    EXPECT_LT(std::fabs(p[0] + 40 - q[0]), 3.0f);
    EXPECT_LT(std::fabs(p[1] - q[1]), 3.0f);
  }
  // An unbounded homography changes nothing.
  const float identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  EXPECT_EQ(gl.MatchGuided(n0, pairs.get(), identity, nullptr, 0.7f, 0.8f, 1e20f, 0, 0),
            free_pairs);
  (void)n1;
}

// Set-1 feature j lies off the guide's prediction for set-0 feature j by 1,
// by exactly the limit 2, or by 3; every other feature is far away. The OpenGL
// matcher keeps the pairs at the limit, the CUDA kernels drop them.
TEST_F(GLMatcher, PairsExactlyAtAGuideLimitMatchOnOpenGLOnly) {
  const int n = 30;
  const std::vector<unsigned char> d = testing::sift_like_bytes(n, 5);
  const float offsets[3] = {1, 2, 3};
  const float shift[9] = {1, 0, 10, 0, 1, 0, 0, 0, 1};
  // Epipolar lines of a horizontal translation: the Sampson distance of a
  // pair is half its squared row difference, 2 at a difference of 2.
  const float translation[9] = {0, 0, 0, 0, 0, -1, 0, 1, 0};
  struct Case {
    const char* what;
    const float* H;
    const float* F;
    bool rows;  // the offset is along the rows (epipolar test)
  };
  const Case cases[] = {{"homography", shift, nullptr, false},
                        {"fundamental matrix", nullptr, translation, true}};
  for (const Case& c : cases) {
    std::vector<float> loc0(2 * n), loc1(2 * n);
    for (int j = 0; j < n; ++j) {
      loc0[2 * j] = 40.0f * j;
      loc0[2 * j + 1] = 40.0f * j + 7;
      loc1[2 * j] = loc0[2 * j] + (c.H ? 10 : 0) + (c.rows ? 0 : offsets[j % 3]);
      loc1[2 * j + 1] = loc0[2 * j + 1] + (c.rows ? offsets[j % 3] : 0);
    }
    for (int language : {2, 3}) {
      SiftMatcher m(4096);
      ASSERT_TRUE(LoadLocated(m, language, d, loc0, loc1));
      Pairs pairs(n);
      const int count = m.MatchGuided(n, pairs.get(), c.H, c.F, 0.7f, 0.8f, 2.0f, 2.0f, 0);
      std::vector<int> kept;
      for (int k = 0; k < count; ++k) {
        EXPECT_EQ(pairs[k][0], pairs[k][1]) << c.what;
        kept.push_back(pairs[k][0] % 3);
      }
      const int at_limit = static_cast<int>(std::count(kept.begin(), kept.end(), 1));
      EXPECT_EQ(std::count(kept.begin(), kept.end(), 0), n / 3) << c.what << " " << language;
      EXPECT_EQ(std::count(kept.begin(), kept.end(), 2), 0) << c.what << " " << language;
      EXPECT_EQ(at_limit, language == 2 ? n / 3 : 0) << c.what << " " << language;
    }
  }
}

// Every set-1 feature lies 500 pixels from where the guide puts its partner,
// so every product is 0: such a row has no best feature, whatever the limits,
// on either back end.
TEST_F(GLMatcher, GuidedMatchDropsEveryPairFarFromTheGuide) {
  const int n = 4;
  const std::vector<unsigned char> d = testing::sift_like_bytes(n, 11);
  std::vector<float> loc0(2 * n), loc1(2 * n);
  for (int j = 0; j < n; ++j) {
    loc0[2 * j] = 40.0f * j;
    loc0[2 * j + 1] = 30.0f;
    loc1[2 * j] = loc0[2 * j] + 500.0f;
    loc1[2 * j + 1] = loc0[2 * j + 1];
  }
  const float identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  for (const int language : {2, 3}) {
    SiftMatcher m(4096);
    ASSERT_TRUE(LoadLocated(m, language, d, loc0, loc1));
    for (const float distmax : {1.6f, 3.2f}) {
      for (const int mutual : {0, 1}) {
        Pairs pairs(n);
        EXPECT_EQ(m.MatchGuided(n, pairs.get(), identity, nullptr, distmax, 1.0f, 5.0f, 0, mutual),
                  0)
            << language << " " << distmax << " " << mutual;
      }
    }
  }
}

TEST(GLMatcherFormat, FollowsTheThreeCapabilityFlags) {
  const unsigned kDefault = 0x8814;  // GL_RGBA32F
  const unsigned kFloatRgbNv = 0x8882;
  const unsigned kRgb32f = 0x8815;
  struct Case {
    bool float_buffers, two_channel, nv_float_buffers;
    unsigned format;
  };
  const Case cases[] = {
      {false, false, false, kDefault}, {false, false, true, kDefault},
      {true, false, false, kRgb32f},   {false, true, false, kRgb32f},
      {true, true, false, kRgb32f},    {true, false, true, kFloatRgbNv},
      {false, true, true, kFloatRgbNv}, {true, true, true, kFloatRgbNv},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MatchTextureFormat(c.float_buffers, c.two_channel, c.nv_float_buffers, kDefault),
              c.format)
        << c.float_buffers << c.two_channel << c.nv_float_buffers;
  }
}

// The flags as the capability check leaves them: NVIDIA's float buffers pick
// their format whoever made the driver.
TEST(GLMatcherFormat, FollowsTheFloatBufferFlagOfTheCheck) {
  struct Defaults {
    Defaults() { GlobalParam::RestoreDefaults(); }
    ~Defaults() { GlobalParam::RestoreDefaults(); }
  } defaults;
  RestoreBackEnds();
  ASSERT_EQ(GlobalUtil::CreateGLContext(), 1);
  GlobalUtil::CheckGLSupport(0);
  ASSERT_EQ(GlobalParam::graphics_state, 2);
  ASSERT_EQ(GlobalParam::two_channel_textures, 1);
  struct Case {
    int float_buffers, nvidia;
    unsigned format;
  };
  const Case cases[] = {{1, 0, 0x8882u}, {1, 1, 0x8882u}, {0, 1, 0x8815u}};
  for (const Case& c : cases) {
    GlobalParam::float_buffers = c.float_buffers;
    GlobalParam::nvidia_gpu = c.nvidia;
    SiftMatchGL matcher(64);
    matcher.PrepareMatcher();
    EXPECT_EQ(matcher.MatchFormat(), c.format) << c.float_buffers << c.nvidia;
  }
  // Mesa refuses the NVIDIA format; its errors are not left to later tests.
  while (glGetError() != GL_NO_ERROR) {
  }
}

TEST_F(GLMatcher, CountsAndCapacity) {
  SiftMatcher gl(4096);
  Load(gl, 2);
  const int n = Graf1().count();
  // A count other than the loaded one: a message and no rows.
  int** pairs = nullptr;
  float* best = nullptr;
  float* second = nullptr;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(gl.MatchWithDistances(n + 1, &pairs, &best, &second, 1.0f, 1.0f), 0);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("no matches"), std::string::npos);
  EXPECT_EQ(pairs, nullptr);

  // A load with an identifier is skipped while the identifier repeats, until
  // a larger capacity forces the next one.
  SiftMatchGL direct(4096);
  direct.PrepareMatcher();
  ASSERT_TRUE(direct.Initialized());
  // Mesa has two-channel textures but no NVIDIA float buffers.
  EXPECT_EQ(direct.MatchFormat(), 0x8815u);
  EXPECT_EQ(direct.DotProducts()->GetTexWidth(), 4096);
  EXPECT_EQ(direct.DotProducts()->GetTexHeight(), 4096);
  EXPECT_EQ(direct.RowMatchTarget()->GetTexWidth(), 16);
  EXPECT_EQ(direct.RowMatchTarget()->GetTexHeight(), 256);
  const std::vector<unsigned char> zeros(128 * 4, 0);
  std::vector<unsigned char> ones(128 * 4, 0);
  for (int i = 0; i < 4; ++i) ones[128 * i + i] = 255;
  direct.LoadDescriptorBytes(0, 4, ones.data(), 7);
  direct.LoadDescriptorBytes(1, 4, ones.data(), 8);
  // Feature i against itself: cosine 255^2 / 512^2, an angle of 1.32.
  int out[4][2];
  EXPECT_EQ(direct.MatchDescriptors(4, out, 1.5f, 1.0f, 0), 4);
  direct.LoadDescriptorBytes(0, 4, zeros.data(), 7);  // skipped: same identifier
  EXPECT_EQ(direct.MatchDescriptors(4, out, 1.5f, 1.0f, 0), 4);
  EXPECT_EQ(direct.MatchDescriptors(4, out, 1.3f, 1.0f, 0), 0);
  direct.SetFeatureCapacity(8192);
  EXPECT_EQ(direct.MaxFeatures(), std::min(8192, GlobalParam::texture_size_limit));
  direct.LoadDescriptorBytes(0, 4, zeros.data(), 7);  // uploaded again
  direct.LoadDescriptorBytes(1, 4, ones.data(), 8);
  // All dot products 0: angles pi/2, and no match below that.
  EXPECT_EQ(direct.MatchDescriptors(4, out, 1.5f, 1.0f, 0), 0);
  MatchReply rows;
  rows.Fetch(direct, 4, 1.0f, 1.0f);
  ASSERT_EQ(rows.rows, 4);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(rows.pairs[1][i], -1);
    EXPECT_NEAR(rows.best[i], 1.5707963f, 1e-4f);
  }
  // Nor from pi / 2 on: a row of zeros has no best feature.
  EXPECT_EQ(direct.MatchDescriptors(4, out, 1.6f, 1.0f, 0), 0);
  EXPECT_EQ(direct.MatchDescriptors(4, out, 1.6f, 1.0f, 1), 0);
}

}  // namespace
}  // namespace quellam
