/*
 * Tests the shader bags against a live GL context. First it checks the keypoint threshold
 * arithmetic and that every program of both bags links under several global settings. Then it
 * checks the fallback messages and the input-filter cache. Most tests upload small synthetic
 * textures, draw one program over them and read back the output texels, covering keypoint marks,
 * orientations, descriptors and the histogram-pyramid list. The final tests check when
 * FramebufferBinding reuses its framebuffer and when it deletes it.
 */
#include "engine/gl/shader_bag.h"

#include <GL/glew.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "engine/gl/gl_test_support.h"
#include "engine/gl/shader_man.h"
#include "engine/gl/shader_sources.h"
#include "engine/sift_param.h"

namespace quellam {
namespace {

using testing::Channel;
using testing::Download;
using testing::GLBagTest;
using testing::GLTest;
using testing::Upload;

using ShaderBags = GLBagTest;

TEST(KeypointProgramThresholds, FollowTheDogAndEdgeThresholds) {
  // e = 10 gives (11 x 11) / 10 = 12.1; with sub-pixel localisation, t0 is 0.8 of t.
  const float t = 0.02f / 3;
  const KeypointThresholds with = KeypointProgramThresholds(t, 10.0f, true);
  EXPECT_FLOAT_EQ(with.t0, 0.8f * t);
  EXPECT_FLOAT_EQ(with.t1, t);
  EXPECT_FLOAT_EQ(with.t2, 12.1f);
  EXPECT_FLOAT_EQ(KeypointProgramThresholds(t, 10.0f, false).t0, t);
  // Far from 1 either way the constant grows past any float: it stops at the
  // largest one.
  const float largest = std::numeric_limits<float>::max();
  const float smallest = std::numeric_limits<float>::denorm_min();
  // Expected values are computed in double and capped at the largest float. Around 1e20 the result
  // fits in a float. For 1e-40 (about 1e40) and the smallest denormal (about 7e44) it exceeds the
  // largest float (about 3.4e38), so the cap is expected.
  for (const float e : {1e18f, 1e20f, 1e30f, largest, 1e-30f, 1e-40f, smallest}) {
    const double exact = (double(e) + 1) * (double(e) + 1) / e;
    EXPECT_EQ(KeypointProgramThresholds(t, e, true).t2, float(std::min(exact, double(largest))))
        << e;
  }
}

// Every slot a bag of that kind fills, display programs included.
std::vector<ProgramGLSL*> ExpectedSlots(const ShaderBag& bag, bool packed) {
  std::vector<ProgramGLSL*> slots = {bag.gray,
                                     bag.orientation,
                                     bag.copy_or_pack,
                                     bag.gradient,
                                     bag.keypoint,
                                     bag.genlist_flag,
                                     bag.genlist_flag_bounds,
                                     bag.genlist_histo,
                                     bag.genlist_start,
                                     bag.genlist_step,
                                     bag.zero,
                                     bag.descriptor,
                                     bag.truncate};
  // genlist_end and descriptor_rect are filled only by the packed bag, and texcoord only by the
  // unpacked one.
  if (packed) {
    slots.push_back(bag.genlist_end);
    slots.push_back(bag.descriptor_rect);
  } else {
    slots.push_back(bag.texcoord);
  }
  for (ProgramGLSL* p : bag.display) slots.push_back(p);
  return slots;
}

TEST_F(ShaderBags, EveryProgramOfEveryBagCompilesAndLinks) {
  struct Variant {
    const char* name;
    std::function<void()> set;
  };
  const Variant variants[] = {
      {"defaults", [] {}},
      {"sign, adaptive threshold, dynamic indexing",
       [] {
         GlobalParam::keep_extremum_sign = 1;
         GlobalParam::adaptive_dog_threshold = 1;
         GlobalParam::dynamic_indexing = 1;
       }},
      {"one orientation, no sub-pixel",
       [] {
         GlobalParam::max_orientations = 1;
         GlobalParam::subpixel_localisation = 0;
       }},
      {"four orientations, NVIDIA branches",
       [] {
         GlobalParam::max_orientations = 4;
         GlobalParam::nvidia_gpu = 1;
         GlobalParam::shader_loops = 1;
       }},
  };
  for (const bool packed : {false, true}) {
    for (const Variant& v : variants) {
      const std::string what = std::string(packed ? "packed, " : "unpacked, ") + v.name;
      // Each variant starts from the defaults, so flags set by the previous variant do not carry
      // over.
      GlobalParam::RestoreDefaults();
      GlobalParam::graphics_state = 2;
      GlobalParam::packed_pyramid = packed;
      v.set();
      SiftParam param;
      param.ParamSetup(-1);
      ::testing::internal::CaptureStderr();
      ::testing::internal::CaptureStdout();
      ShaderMan::InitShaderMan(param);
      ShaderBag* bag = ShaderMan::CurrentBag();
      ASSERT_NE(bag, nullptr);
      bag->LoadDisplayPrograms();
      const std::string out = ::testing::internal::GetCapturedStdout();
      // Any fallback prints to stderr and clears a global, so empty output, full support still 1
      // and no simplified orientation together show that every full program linked.
      EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << what;
      EXPECT_EQ(out, "") << what;
      EXPECT_EQ(GlobalParam::full_support, 1) << what;
      EXPECT_FALSE(bag->orientation_simplified) << what;
      EXPECT_EQ(bag->display.size(), size_t(kDisplayProgramCount));
      EXPECT_EQ(dynamic_cast<ShaderBagPKSL*>(bag) != nullptr, packed);
      for (ProgramGLSL* slot : ExpectedSlots(*bag, packed)) EXPECT_NE(slot, nullptr) << what;
      // CreateFilters makes one level filter per sigma, up to sigma_count.
      EXPECT_EQ(bag->level_filters.size(), size_t(param.sigma_count)) << what;
      EXPECT_NE(bag->selected_input_filter, nullptr) << what;
      for (ProgramGLSL* p : bag->Programs()) EXPECT_TRUE(p->IsLinked()) << what;
      // Destroying the shaders lets the next variant build a fresh bag.
      ShaderMan::DestroyShaders();
    }
  }
}

TEST_F(ShaderBags, SwitchedOffDescriptorsAreReported) {
  // With descriptors switched off, no build is tried. The bag still prints the message and clears
  // full support.
  GlobalParam::descriptor_size = 0;
  ::testing::internal::CaptureStderr();
  LoadBag(false);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Descriptor ignored on this hardware\n");
  EXPECT_EQ(GlobalParam::full_support, 0);
  EXPECT_EQ(ShaderMan::CurrentBag()->descriptor, nullptr);
}

TEST_F(ShaderBags, InputFiltersAreMadeOncePerFirstOctave) {
  LoadBag(true);
  ShaderBag* bag = ShaderMan::CurrentBag();
  // Loading made the one for the first-octave setting (0).
  ASSERT_EQ(bag->input_filters.size(), 1u);
  FilterGLSL* octave0 = bag->input_filters[0];
  EXPECT_EQ(octave0->first_octave, 0);
  // Selecting -1 twice adds only one filter: the second call finds the first by its octave.
  ShaderMan::SelectInputFilter(-1, param_);
  ShaderMan::SelectInputFilter(-1, param_);
  EXPECT_EQ(bag->input_filters.size(), 2u);
  EXPECT_EQ(bag->selected_input_filter->first_octave, -1);
  ShaderMan::SelectInputFilter(0, param_);
  EXPECT_EQ(bag->input_filters.size(), 2u);
  EXPECT_EQ(bag->selected_input_filter, octave0);
  ShaderMan::SelectInputFilter(1, param_);
  EXPECT_EQ(bag->input_filters.size(), 3u);
  // Doubled twice, the input already carries more blur than the first level.
  ASSERT_EQ(param_.InputBlur(-2), 0.0f);
  // A zero blur selects no filter and adds none.
  ShaderMan::SelectInputFilter(-2, param_);
  EXPECT_EQ(bag->selected_input_filter, nullptr);
  EXPECT_EQ(bag->input_filters.size(), 3u);
}

// Draws the current program over w x h texels into the given attachments, with
// the inputs bound to texture units 0, 1, 2, ...
void DrawInto(std::vector<GLTexImage*> outputs, std::vector<GLTexImage*> inputs, int w, int h) {
  std::vector<GLenum> buffers;
  for (size_t i = 0; i < outputs.size(); ++i) {
    outputs[i]->AttachToFramebuffer(int(i));
    buffers.push_back(GL_COLOR_ATTACHMENT0_EXT + GLenum(i));
  }
  // Draw buffers follow the attachment order, so output i of the program goes to outputs[i].
  glDrawBuffers(GLsizei(buffers.size()), buffers.data());
  for (size_t i = 0; i < inputs.size(); ++i) {
    glActiveTexture(GL_TEXTURE0 + GLenum(i));
    inputs[i]->BindTex();
  }
  GlobalUtil::FitViewPort(w, h);
  GLTexImage::DrawRect(0, float(w), 0, float(h));
  GLTexImage::UnbindMultiTex(int(inputs.size()));
  for (size_t i = 0; i < outputs.size(); ++i) GLTexImage::DetachFromFramebuffer(int(i));
  // Restores a single draw buffer so that later passes with one output are unaffected.
  glDrawBuffer(GL_COLOR_ATTACHMENT0_EXT);
}

// An n x n level whose texels are (0.5, dog(x, y), 0, 0).
void UploadLevel(GLTexImage& texture, int n, const std::function<float(int, int)>& dog) {
  std::vector<float> texels(size_t(n) * n * 4, 0.0f);
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) {
      // Channel 0 holds the level and channel 1 its DOG value, matching the unpacked level texel
      // layout.
      texels[4 * (y * n + x)] = 0.5f;
      texels[4 * (y * n + x) + 1] = dog(x, y);
    }
  Upload(texture, n, n, texels, GL_RGBA);
}

// The unpacked keypoint program over an n x n level with the DOG values
// `dog`, its levels above and below all `rest`: its two outputs, RGBA.
struct KeypointOutputs {
  std::vector<float> level, keys;
};
KeypointOutputs RunKeypointProgram(int n, const std::function<float(int, int)>& dog, float rest) {
  GLTexImage level, above, below, out0, out1;
  // The level goes on unit 0, the level above on unit 1 and the one below on unit 2, the same
  // units DetectKeypoints binds.
  UploadLevel(level, n, dog);
  UploadLevel(above, n, [&](int, int) { return rest; });
  UploadLevel(below, n, [&](int, int) { return rest; });
  out0.InitTexture(n, n);
  out1.InitTexture(n, n);
  {
    FramebufferBinding binding;
    ShaderMan::UseShaderKeypoint(above.GetTexID(), below.GetTexID());
    DrawInto({&out0, &out1}, {&level, &above, &below}, n, n);
    ShaderMan::UnloadProgram();
  }
  return {Download(out0, n, n, GL_RGBA), Download(out1, n, n, GL_RGBA)};
}

TEST_F(ShaderBags, KeypointProgramFindsIsolatedExtremaOnly) {
  LoadBag(false);
  constexpr int n = 9, c = 4;
  struct Case {
    const char* name;
    float centre, rest;
    float mark;
  };
  // A maximum is marked 1 and a minimum 0.5. The flat case has the same value at the centre,
  // around it and in the levels above and below, so it is no strict extremum. The weak 0.004 peak
  // gets no mark.
  for (const Case k : {Case{"maximum", 0.05f, 0.0f, 1.0f}, Case{"minimum", -0.05f, 0.0f, 0.5f},
                       Case{"flat", 0.05f, 0.05f, 0.0f}, Case{"weak", 0.004f, 0.0f, 0.0f}}) {
    const KeypointOutputs out = RunKeypointProgram(
        n, [&](int x, int y) { return x == c && y == c ? k.centre : k.rest; }, k.rest);
    const std::vector<float>& keys = out.keys;
    // Only interior texels are checked; the one-texel border is left out.
    for (int y = 1; y < n - 1; ++y)
      for (int x = 1; x < n - 1; ++x) {
        const float expected = x == c && y == c ? k.mark : 0.0f;
        EXPECT_EQ(keys[4 * (y * n + x)], expected) << k.name << " at " << x << "," << y;
      }
    // The refinement of a symmetric peak stays on the pixel.
    for (int i = 1; i < 4; ++i) EXPECT_NEAR(keys[4 * (c * n + c) + i], 0.0f, 1e-6f) << k.name;
    // Output 0 carries the level, its difference and the gradient.
    EXPECT_EQ(out.level[4 * (c * n + c)], 0.5f);
    EXPECT_EQ(out.level[4 * (c * n + c) + 1], k.centre);
  }
}

// A peak stretched along x, whose curvatures differ 50-fold: the edge test
// at e = 10 rejects it; an edge threshold far from 1 lets it pass, with the
// full program (sub-pixel localisation stays on) built for both bags.
TEST_F(ShaderBags, EveryFiniteEdgeThresholdBuildsTheFullKeypointProgram) {
  constexpr int n = 9, c = 4;
  const float largest = std::numeric_limits<float>::max();
  for (const float e : {10.0f, 1e18f, 1e20f, 1e30f, largest, 1e-40f}) {
    for (const bool packed : {false, true}) {
      ShaderMan::DestroyShaders();
      GlobalParam::subpixel_localisation = 1;
      param_.edge_threshold = e;
      ::testing::internal::CaptureStderr();
      LoadBag(packed);
      EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << e << " " << packed;
      // The reduced keypoint program would clear sub-pixel localisation and print a message, so
      // both staying unchanged shows that the full program linked for this threshold.
      EXPECT_EQ(GlobalParam::subpixel_localisation, 1) << e << " " << packed;
      ASSERT_NE(ShaderMan::CurrentBag()->keypoint, nullptr);
    }
    ShaderMan::DestroyShaders();
    LoadBag(false);
    const std::vector<float> keys =
        RunKeypointProgram(
            n,
            [&](int x, int y) {
              // Along x the second difference is 0.049 + 0.049 - 0.1 = -0.002, and along y it is
              // -0.1, a 50-fold ratio. The usual ratio (trace squared over determinant) is then
              // 0.102^2 / 0.0002 = 52.02. That is above 12.1 for e = 10, but below the constant
              // for any e far from 1.
              return y != c || std::abs(x - c) > 1 ? 0.0f : x == c ? 0.05f : 0.049f;
            },
            0.0f)
            .keys;
    ASSERT_EQ(keys.size(), size_t(n) * n * 4);
    EXPECT_EQ(keys[4 * (c * n + c)], e == 10.0f ? 0.0f : 1.0f) << e;
  }
}

// A packed level of n x n pixels (n / 2 texels a side) with value(x, y) at
// each pixel.
void UploadPacked(GLTexImage& texture, int n, const std::function<float(int, int)>& value) {
  const int t = n / 2;
  std::vector<float> texels(size_t(t) * t * 4);
  // Pixel (x, y) goes to texel (x / 2, y / 2), channel (x & 1) + 2 (y & 1). Example: pixel (5, 2)
  // goes to texel (2, 1), channel 1.
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x)
      texels[4 * ((y / 2) * t + x / 2) + (x & 1) + 2 * (y & 1)] = value(x, y);
  Upload(texture, t, t, texels, GL_RGBA);
}

TEST_F(ShaderBags, PackedKeypointMarkNamesThePixelOfTheTexel) {
  LoadBag(true);
  constexpr int n = 8;
  struct Case {
    const char* name;
    int x, y;
    float dog;
    float mark;  // pixel number (1 to 4) within the texel, negative for a minimum
  };
  // The mark is the pixel's channel plus one, negative for a minimum. (5, 2) is channel 1, so mark
  // 2. (2, 5) is channel 2, a minimum, so -3. (3, 3) is channel 3, so 4.
  for (const Case k : {Case{"maximum", 5, 2, 0.05f, 2.0f}, Case{"minimum", 2, 5, -0.05f, -3.0f},
                       Case{"maximum", 3, 3, 0.05f, 4.0f}}) {
    GLTexImage dog, above, below, keys;
    UploadPacked(dog, n, [&](int x, int y) { return x == k.x && y == k.y ? k.dog : 0.0f; });
    UploadPacked(above, n, [](int, int) { return 0.0f; });
    UploadPacked(below, n, [](int, int) { return 0.0f; });
    keys.InitTexture(n / 2, n / 2);
    {
      FramebufferBinding binding;
      ShaderMan::UseShaderKeypoint(above.GetTexID(), below.GetTexID());
      DrawInto({&keys}, {&dog, &above, &below}, n / 2, n / 2);
      ShaderMan::UnloadProgram();
    }
    const std::vector<float> marks = Channel(Download(keys, n / 2, n / 2, GL_RGBA), 0);
    for (int ty = 0; ty < n / 2; ++ty)
      for (int tx = 0; tx < n / 2; ++tx) {
        // Only the texel holding the peak pixel carries a mark; every other texel reads 0.
        const bool here = tx == k.x / 2 && ty == k.y / 2;
        EXPECT_EQ(marks[ty * (n / 2) + tx], here ? k.mark : 0.0f)
            << k.name << " texel " << tx << "," << ty;
      }
  }
}

// Feature texels (x, y, orientation, scale) of a one-row feature texture.
void UploadFeatures(GLTexImage& texture, const std::vector<float>& features) {
  // The texture is one row with one texel per four floats.
  Upload(texture, int(features.size() / 4), 1, features, GL_RGBA);
}

// An n x n gradient level: magnitude 1 and angle angle(x) in every texel.
void UploadGradient(GLTexImage& texture, int n, const std::function<float(int)>& angle) {
  std::vector<float> texels(size_t(n) * n * 4, 0.0f);
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) {
      // Channel 2 holds the magnitude and channel 3 the angle, as in the unpacked level texel.
      texels[4 * (y * n + x) + 2] = 1.0f;
      texels[4 * (y * n + x) + 3] = angle(x);
    }
  Upload(texture, n, n, texels, GL_RGBA);
}

constexpr float kDegree = 3.14159265f / 180;

TEST_F(ShaderBags, OrientationOfASinglePeakIsItsBinCentre) {
  LoadBag(false);
  constexpr int n = 32;
  GLTexImage features, gradient, out0, out1;
  UploadFeatures(features, {16.5f, 16.5f, 0.0f, 2.0f});
  // 17 degrees: every vote in the 10..20 degree bin.
  UploadGradient(gradient, n, [](int) { return 17 * kDegree; });
  out0.InitTexture(1, 1);
  out1.InitTexture(1, 1);
  {
    FramebufferBinding binding;
    ShaderMan::UseShaderOrientation(gradient.GetTexID(), n, n, 2.0f, 0, 1.0f, 1);
    DrawInto({&out0, &out1}, {&features, &gradient}, 1, 1);
    ShaderMan::UnloadProgram();
  }
  const std::vector<float> f = Download(out0, 1, 1, GL_RGBA);
  EXPECT_EQ(f[0], 16.5f);
  EXPECT_EQ(f[1], 16.5f);
  // All votes fall in the 10 .. 20 degree bin, so the result is the bin centre, 15 degrees, not
  // 17. Position and scale pass through unchanged.
  EXPECT_NEAR(f[2], 15 * kDegree, 1e-5f);
  EXPECT_EQ(f[3], 2.0f);
}

TEST_F(ShaderBags, PackedOrientationReadsPackedGradientsAndScaleOffsets) {
  LoadBag(true);
  constexpr int n = 32;
  GLTexImage magnitudes, angles;
  UploadPacked(magnitudes, n, [](int, int) { return 1.0f; });
  UploadPacked(angles, n, [](int, int) { return 17 * kDegree; });
  // step is the scale ratio between levels, 2^(1/3), about 1.26.
  const float step = std::pow(2.0f, 1.0f / 3);
  struct Case {
    const char* name;
    std::vector<float> feature;  // x, y, scale factor, scale offset (or scale when given)
    int given;
    float scale;
  };
  // A given feature keeps its scale of 2. A detected one at scale offset 1 gets 2 x step, about
  // 2.52.
  for (const Case& c : {Case{"given", {16.5f, 16.5f, 0.0f, 2.0f}, 1, 2.0f},
                        Case{"detected", {16.5f, 16.5f, 1.0f, 1.0f}, 0, 2.0f * step}}) {
    GLTexImage features, out0, out1;
    UploadFeatures(features, c.feature);
    out0.InitTexture(1, 1);
    out1.InitTexture(1, 1);
    {
      FramebufferBinding binding;
      ShaderMan::UseShaderOrientation(magnitudes.GetTexID(), n, n, 2.0f, 0, step, c.given);
      DrawInto({&out0, &out1}, {&features, &magnitudes, &angles}, 1, 1);
      ShaderMan::UnloadProgram();
    }
    const std::vector<float> f = Download(out0, 1, 1, GL_RGBA);
    const std::vector<float> o = Download(out1, 1, 1, GL_RGBA);
    EXPECT_NEAR(f[3], c.scale, 1e-5f) << c.name;
    // Given features carry their orientation, detected ones a count and a
    // second output with the orientations.
    EXPECT_NEAR(c.given ? f[2] : o[0], 15 * kDegree, 1e-5f) << c.name;
    if (!c.given) {
      // For a detected feature, channel 2 holds the number of orientations found, here 1.
      EXPECT_EQ(f[2], 1.0f);
    }
  }
}

TEST_F(ShaderBags, TwoEqualPeaksGiveTwoOrientations) {
  LoadBag(false);
  constexpr int n = 32;
  GLTexImage features, gradient, out0, out1;
  // Halfway between the two halves of the level, so both weigh the same.
  UploadFeatures(features, {16.0f, 16.5f, 0.0f, 0.0f});
  // Columns left of x = 16 vote in the 10 .. 20 degree bin and the others in the 110 .. 120 degree
  // bin. Bin centres 15 and 115 are expected.
  UploadGradient(gradient, n, [](int x) { return (x < 16 ? 17 : 114) * kDegree; });
  // Detected features: the scale comes from the level's sigma, refined by
  // the keypoint offsets (none here).
  GLTexImage keypoints;
  Upload(keypoints, n, n, std::vector<float>(n * n * 4, 0.0f), GL_RGBA);
  out0.InitTexture(1, 1);
  out1.InitTexture(1, 1);
  {
    FramebufferBinding binding;
    ShaderMan::UseShaderOrientation(gradient.GetTexID(), n, n, 2.0f, keypoints.GetTexID(), 1.0f, 0);
    DrawInto({&out0, &out1}, {&features, &gradient, &keypoints}, 1, 1);
    ShaderMan::UnloadProgram();
  }
  const std::vector<float> f = Download(out0, 1, 1, GL_RGBA);
  const std::vector<float> o = Download(out1, 1, 1, GL_RGBA);
  // Channel 2 holds two orientations. The scale is the level sigma of 2, because the zero keypoint
  // offsets refine nothing.
  EXPECT_EQ(f[2], 2.0f);
  EXPECT_EQ(f[3], 2.0f);
  const float a = std::min(o[0], o[1]), b = std::max(o[0], o[1]);
  EXPECT_NEAR(a, 15 * kDegree, 1e-4f);
  EXPECT_NEAR(b, 115 * kDegree, 1e-4f);
  // Unused orientation slots stay 0.
  EXPECT_EQ(o[2], 0.0f);
  EXPECT_EQ(o[3], 0.0f);
}

TEST_F(ShaderBags, DescriptorNearTheBorderIsZero) {
  constexpr int n = 32;
  struct Case {
    const char* name;
    bool packed;
    float sigma;  // 0: the packed bag's window (axis-aligned) program
  };
  for (const Case& c : {Case{"unpacked", false, 2.0f}, Case{"packed", true, 2.0f},
                        Case{"packed window", true, 0.0f}}) {
    ShaderMan::DestroyShaders();
    LoadBag(c.packed);
    GLTexImage features, gradient, angles, out0, out1;
    // One feature per two rows of a descriptor texture 8 texels wide: cells
    // 0-7, then 8-15. The first lies half a pixel from the left border.
    const float last = c.sigma == 0 ? 8.0f : 2.0f;
    Upload(features, 1, 2,
           {0.5f, 10.0f, 0.3f, last, 16.0f, 16.0f, c.sigma == 0 ? 8.0f : 0.3f, last}, GL_RGBA);
    std::vector<GLTexImage*> inputs = {&features, &gradient};
    if (c.packed) {
      UploadPacked(gradient, n, [](int, int) { return 1.0f; });
      UploadPacked(angles, n, [](int x, int) { return x * 0.2f; });
      inputs.push_back(&angles);
    } else {
      UploadGradient(gradient, n, [](int x) { return x * 0.2f; });
    }
    out0.InitTexture(8, 4);
    out1.InitTexture(8, 4);
    {
      FramebufferBinding binding;
      ShaderMan::UseShaderDescriptor(gradient.GetTexID(), angles.GetTexID(), 8, 1, n, n, c.sigma);
      DrawInto({&out0, &out1}, inputs, 8, 4);
      ShaderMan::UnloadProgram();
    }
    const std::vector<float> low = Download(out0, 8, 4, GL_RGBA);
    const std::vector<float> high = Download(out1, 8, 4, GL_RGBA);
    double border = 0, inside = 0;
    // The feature half a pixel from the left border must leave every cell of both outputs at zero.
    for (int i = 0; i < 16 * 4; ++i) border += std::abs(low[i]) + std::abs(high[i]);
    for (int i = 16 * 4; i < 32 * 4; ++i) {
      EXPECT_GE(low[i], 0.0f) << c.name;
      EXPECT_GE(high[i], 0.0f) << c.name;
      inside += low[i] + high[i];
    }
    // The inner feature must give non-negative cells with a clear total, so the zero border result
    // is not a program that writes nothing.
    EXPECT_EQ(border, 0.0) << c.name;
    EXPECT_GT(inside, 1.0) << c.name;
  }
}

// Runs the current program over the texture's draw size, reading the inputs
// on units 0, 1, ...
void Pass(GLTexImage& out, std::vector<GLTexImage*> inputs, void (GLTexImage::*draw)()) {
  // Unlike DrawInto, only one output is attached, and the viewport and quad come from the output
  // texture itself.
  FramebufferBinding binding;
  out.AttachToFramebuffer(0);
  for (size_t i = 0; i < inputs.size(); ++i) {
    glActiveTexture(GL_TEXTURE0 + GLenum(i));
    inputs[i]->BindTex();
  }
  out.FitDrawViewport();
  (out.*draw)();
  GLTexImage::UnbindMultiTex(int(inputs.size()));
  GLTexImage::DetachFromFramebuffer(0);
}

TEST_F(ShaderBags, HistogramPyramidListsTheKeypointsInTraversalOrder) {
  LoadBag(false);
  // Marks of a 4 x 4 keypoint texture, in the order the traversal visits
  // them: 2 x 2 blocks, and inside a block, left to right and top to bottom.
  const int marked[4][2] = {{1, 0}, {2, 1}, {0, 2}, {3, 3}};
  std::vector<float> marks(4 * 4 * 4, 0.0f);
  // Marks are written into channel 0 of each keypoint texel.
  for (const auto& m : marked) marks[4 * (m[1] * 4 + m[0])] = 1.0f;
  GLTexImage keypoints, flags, top, start, list;
  Upload(keypoints, 4, 4, marks, GL_RGBA);
  flags.InitTexture(2, 2);
  top.InitTexture(1, 1);
  start.InitTexture(4, 1);
  list.InitTexture(4, 1);

  ShaderMan::UseShaderGenListInit(4, 4, 0);
  Pass(flags, {&keypoints}, &GLTexImage::DrawBlockQuad);
  // Within bounds only: the last column and row are left out.
  EXPECT_EQ(Download(flags, 2, 2, GL_RGBA)[4 * 3 + 3], 0.0f);

  // Each flag texel holds the four marks of its 2 x 2 block. Block (0,0) holds pixel (1,0) in
  // channel 1, block (1,0) holds (2,1) in channel 2, block (0,1) holds (0,2) in channel 0, and
  // block (1,1) holds (3,3) in channel 3.
  ShaderMan::UseShaderGenListInit(4, 4, 1);
  Pass(flags, {&keypoints}, &GLTexImage::DrawBlockQuad);
  EXPECT_EQ(Download(flags, 2, 2, GL_RGBA),
            (std::vector<float>{0, 1, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0, 1}));
  ShaderMan::UseShaderGenListHisto();
  Pass(top, {&flags}, &GLTexImage::DrawBlockQuad);
  // The top level counts one keypoint in each of the four blocks.
  EXPECT_EQ(Download(top, 1, 1, GL_RGBA), (std::vector<float>{1, 1, 1, 1}));

  // Four list entries start from the top texture, and one step down into the flags resolves each
  // entry to its pixel.
  ShaderMan::UseShaderGenListStart(4, top.GetTexID());
  Pass(start, {&top}, &GLTexImage::DrawQuad);
  ShaderMan::UseShaderGenListStep(start.GetTexID(), flags.GetTexID());
  Pass(list, {&start, &flags}, &GLTexImage::DrawQuad);
  ShaderMan::UnloadProgram();
  const std::vector<float> out = Download(list, 4, 1, GL_RGBA);
  for (int i = 0; i < 4; ++i) {
    // Positions come out at pixel centres, which is why 0.5 is added. Channel 2 is the remaining
    // index, which reaches 0 at the bottom.
    EXPECT_EQ(out[4 * i], marked[i][0] + 0.5f) << i;
    EXPECT_EQ(out[4 * i + 1], marked[i][1] + 0.5f) << i;
    EXPECT_EQ(out[4 * i + 2], 0.0f) << i;
  }
}

TEST_F(ShaderBags, DefaultSharingMakesAFreshFramebufferForTheNextRun) {
  unsigned first = 0;
  {
    FramebufferBinding binding;
    // By default the framebuffer outlives the binding and is reused by the next one.
    first = binding.name();
  }
  {
    FramebufferBinding binding;
    EXPECT_EQ(binding.name(), first);
  }
  EXPECT_EQ(FramebufferBinding::SharedName(), first);
  // Releasing deletes the shared framebuffer and resets the name to 0. The next binding then
  // creates a new one and shares it.
  FramebufferBinding::ReleaseShared();
  EXPECT_EQ(FramebufferBinding::SharedName(), 0u);
  EXPECT_FALSE(glIsFramebufferEXT(first));
  FramebufferBinding binding;
  EXPECT_NE(binding.name(), 0u);
  EXPECT_EQ(FramebufferBinding::SharedName(), binding.name());
}

TEST_F(ShaderBags, UnsharedFramebuffersDoNotOutliveTheirPass) {
  // With sharing off, each binding creates its own framebuffer, deletes it at scope end and never
  // sets the shared name.
  GlobalParam::shared_framebuffer = 0;
  unsigned name = 0;
  {
    FramebufferBinding binding;
    name = binding.name();
    EXPECT_TRUE(glIsFramebufferEXT(name));
  }
  EXPECT_FALSE(glIsFramebufferEXT(name));
  EXPECT_EQ(FramebufferBinding::SharedName(), 0u);
}

}  // namespace
}  // namespace quellam
