/*
 * Checks the Gaussian taps and the float literals on the CPU, then, with a GL context from the
 * fixtures, program compiling and linking and both filter programs against a CPU convolution using
 * the same taps. The filter tests select the unpacked or packed shader bag with LoadBag, and run
 * every engine sigma twice: once with one statement per tap and once with loops
 * (GlobalParam::shader_loops).
 */
#include "engine/gl/program_glsl.h"

#include <GL/glew.h>
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "describe/image_filters.h"
#include "describe/test_images.h"
#include "engine/gl/gl_test_support.h"
#include "engine/gl/shader_bag.h"
#include "engine/gl/shader_man.h"
#include "engine/sift_param.h"

namespace quellam {
namespace {

using testing::Channel;
using testing::Download;
using testing::GLTest;
using testing::Upload;

TEST(GaussianFilterTaps, HalfWidthFollowsTheWidthFactor) {
  struct Case {
    float sigma, factor;
    int half;
  };
  for (const Case c : {Case{1.6f, 4.0f, 6}, Case{0.5f, 4.0f, 2}, Case{2.0f, 2.0f, 4},
                       Case{0.1f, 4.0f, 0}, Case{0.0f, 4.0f, 0}}) {
    // Starts at -1 so that the check below also proves the function wrote the half width.
    int half = -1;
    const std::vector<float> taps = GaussianFilterTaps(c.sigma, c.factor, half);
    EXPECT_EQ(half, c.half) << c.sigma;
    ASSERT_EQ(taps.size(), size_t(2 * c.half + 1));
    // The sum is taken in double because the initial value is 0.0, so rounding in the accumulation
    // does not eat into the 1e-6 margin.
    EXPECT_NEAR(std::accumulate(taps.begin(), taps.end(), 0.0), 1.0, 1e-6) << c.sigma;
    // Taps mirror around the centre, exactly rather than nearly.
    for (int i = 0; i < c.half; ++i) EXPECT_EQ(taps[i], taps[taps.size() - 1 - i]);
  }
}

TEST(FloatLiteral, AlwaysReadsAsAFloatInGlsl) {
  EXPECT_EQ(FloatLiteral(1.0f), "1.0");
  EXPECT_EQ(FloatLiteral(0.0f), "0.0");
  EXPECT_EQ(FloatLiteral(-3.0f), "-3.0");
  EXPECT_EQ(FloatLiteral(0.25f), "0.25");
  // 2^-17 comes back in exponent form, and 0.123456789f comes back with eight significant digits:
  // both are still float literals in GLSL.
  EXPECT_EQ(FloatLiteral(std::ldexp(1.0f, -17)), "7.6293945e-06");
  EXPECT_EQ(FloatLiteral(0.123456789f), "0.12345679");
}

// A failed compile prints "Compile Log", then the log, then the source text at the very end; the
// length check proves that there is log text between the two.
TEST_F(GLTest, FailingSourceIsReportedWithItsLogAndText) {
  const char* source = "void main(){ gl_FragColor = vec4(1.0) * undeclared; }\n";
  ::testing::internal::CaptureStdout();
  ProgramGLSL program(source);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(program.IsLinked());
  // An unlinked program refuses to be made current.
  EXPECT_EQ(program.UseProgram(), 0);
  EXPECT_EQ(out.rfind("Compile Log\n", 0), 0u) << out;
  EXPECT_GT(out.size(), std::string("Compile Log\n").size() + std::strlen(source));
  EXPECT_EQ(out.substr(out.size() - std::strlen(source)), source);
}

TEST_F(GLTest, ProgramBindsItsTextureToUnitZero) {
  ProgramGLSL program(
      "uniform sampler2DRect tex; void main(){ gl_FragColor = texture2DRect(tex, "
      "gl_TexCoord[0].st); }");
  ASSERT_TRUE(program.IsLinked());
  // UseProgram returns 1 when it succeeds and points "tex" at unit 0, which the uniform query
  // below reads back.
  EXPECT_EQ(program.UseProgram(), 1);
  GLint unit = -1;
  glGetUniformiv(program.ProgramId(), program.Uniform("tex"), &unit);
  EXPECT_EQ(unit, 0);
  EXPECT_EQ(program.Uniform("missing"), -1);
  // Unbinds the program so that no later test inherits it.
  glUseProgram(0);
}

// A real photograph, grey in 0..1, small enough for the software renderer.
cv::Mat TestImage() {
  // The division by 255 turns the 0..255 grey values into floats in 0..1.
  cv::Mat grey = testing::load_grey_test_image("graf1.png", 96, 72);
  return grey / 255.0f;
}

// The CPU image library's convolution with the same taps; the edges are
// replicated first, as the GL filters read beyond the image.
cv::Mat CpuBlur(const cv::Mat& image, const std::vector<float>& taps) {
  // For 13 taps, half is 6: each side gets 6 padded pixels.
  const int half = int(taps.size()) / 2;
  cv::Mat padded;
  // With half replicated pixels on each side, the boundary mode of the convolutions reaches only
  // the padding, which the final crop discards.
  cv::copyMakeBorder(image, padded, half, half, half, half, cv::BORDER_REPLICATE);
  cv::Mat rows(padded.size(), CV_32F), both(padded.size(), CV_32F);
  convolve_rows(padded.ptr<float>(), rows.ptr<float>(), padded.cols, padded.rows, taps.data(),
                int(taps.size()), kMirrorBoundary);
  convolve_columns(rows.ptr<float>(), both.ptr<float>(), padded.cols, padded.rows, taps.data(),
                   int(taps.size()), kMirrorBoundary);
  return both(cv::Rect(half, half, image.cols, image.rows)).clone();
}

// The blurs of the engine's scale space at its default settings; the
// octave-start blur is 0 there, which must copy.
std::vector<float> EngineSigmas() {
  // ParamSetup(0) fills in the level sigmas and the skip and input blurs that are collected here.
  SiftParam param;
  param.ParamSetup(0);
  std::vector<float> sigmas = param.level_sigmas;
  sigmas.push_back(param.sigma_skip0);
  sigmas.push_back(param.sigma_skip1);
  sigmas.push_back(param.InputBlur(-1));
  return sigmas;
}

// Reports at most five bad pixels, but counts every one of them; the negated comparison also
// counts NaN as bad.
void ExpectNear(const std::vector<float>& actual, const cv::Mat& expected, float tolerance,
                const std::string& what) {
  ASSERT_EQ(actual.size(), expected.total()) << what;
  int bad = 0;
  for (int y = 0; y < expected.rows; ++y)
    for (int x = 0; x < expected.cols; ++x) {
      const float a = actual[size_t(y) * expected.cols + x], e = expected.at<float>(y, x);
      if (!(std::abs(a - e) <= tolerance) && bad++ < 5)
        ADD_FAILURE() << what << " at " << x << "," << y << ": " << a << " vs " << e;
    }
  EXPECT_EQ(bad, 0) << what;
}

using GLFilter = testing::GLBagTest;

// The input is the image with every channel equal to the grey value, inside a margin filled with
// 9.0. Because the CPU reference replicates the edges, any texel the filter reads from the margin
// would show up as an error at the border.
TEST_F(GLFilter, UnpackedFilterMatchesTheCpuBlurAtTheEngineSigmas) {
  LoadBag(false);
  const cv::Mat image = TestImage();
  const int w = image.cols, h = image.rows, margin = 12;
  // Room for the margins, filled with a value the filters must never read.
  std::vector<float> texels(size_t(w + margin) * (h + margin) * 4, 9.0f);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 4; ++c)
        texels[(size_t(y) * (w + margin) + x) * 4 + c] = image.at<float>(y, x);
  for (const bool loops : {false, true}) {
    GlobalParam::shader_loops = loops;
    for (const float sigma : EngineSigmas()) {
      const std::string what = "sigma " + std::to_string(sigma) + (loops ? " loops" : "");
      FilterGLSL filter(sigma);
      ASSERT_NE(filter.horizontal, nullptr);
      // The product is 1 only when both passes can be made current.
      ASSERT_EQ(filter.horizontal->UseProgram() * filter.vertical->UseProgram(), 1) << what;
      int half = 0;
      const std::vector<float> taps =
          GaussianFilterTaps(sigma, GlobalParam::filter_width_factor, half);
      EXPECT_EQ(filter.half_width, half);
      // A half width larger than the margin would let the taps run beyond the allocated texture.
      ASSERT_LE(half, margin);
      const cv::Mat expected = CpuBlur(image, taps);

      GLTexImage src, dst, tmp;
      Upload(src, w + margin, h + margin, texels, GL_RGBA);
      src.SetImageSize(w, h);
      dst.InitTexture(w + margin, h + margin);
      dst.SetImageSize(w, h);
      tmp.InitTexture(w + margin, h + margin);
      tmp.SetImageSize(w, h);
      ShaderMan::FilterImage(&filter, &dst, &src, &tmp);
      const std::vector<float> out = Download(dst, w, h, GL_RGBA);
      ExpectNear(Channel(out, 0), expected, 1e-5f, what + " level");
      // Green must hold the blurred level minus the input, which is what the OpenCV matrix
      // subtraction computes.
      ExpectNear(Channel(out, 1), expected - image, 1e-5f, what + " difference");

      // In place, without an intermediate texture: the same result.
      ShaderMan::FilterImage(&filter, &src, &src, nullptr);
      const std::vector<float> in_place = Download(src, w, h, GL_RGBA);
      EXPECT_EQ(Channel(in_place, 0), Channel(out, 0)) << what;
      EXPECT_EQ(Channel(in_place, 1), Channel(out, 1)) << what;
    }
  }
}

// The image goes into the red channel of an unpacked texture. DownsampleFrom with factor 2 then
// packs each 2 x 2 block into one packed texel, and the filtered texels are unpacked again for
// comparison.
TEST_F(GLFilter, PackedFilterMatchesTheCpuBlurAtTheEngineSigmas) {
  LoadBag(true);
  const cv::Mat image = TestImage();
  const int w = image.cols, h = image.rows;
  std::vector<float> rgba(size_t(w) * h * 4);
  for (int i = 0; i < w * h; ++i) rgba[4 * i] = image.ptr<float>()[i];
  GLTexImage unpacked;
  Upload(unpacked, w, h, rgba, GL_RGBA);
  for (const bool loops : {false, true}) {
    GlobalParam::shader_loops = loops;
    for (const float sigma : EngineSigmas()) {
      const std::string what = "sigma " + std::to_string(sigma) + (loops ? " loops" : "");
      FilterGLSL filter(sigma);
      ASSERT_EQ(filter.horizontal->UseProgram() * filter.vertical->UseProgram(), 1) << what;
      int half = 0;
      const cv::Mat expected =
          CpuBlur(image, GaussianFilterTaps(sigma, GlobalParam::filter_width_factor, half));
      GLTexPacked src, dst, tmp;
      // All three packed textures are sized from the pixel size.
      for (GLTexPacked* t : {&src, &dst, &tmp}) t->InitTexture(w, h);
      {
        FramebufferBinding binding;
        src.DownsampleFrom(&unpacked, 2);
      }
      ShaderMan::FilterImage(&filter, &dst, &src, &tmp);
      const int tw = dst.GetDrawWidth(), th = dst.GetDrawHeight();
      const std::vector<float> texels = Download(dst, tw, th, GL_RGBA);
      std::vector<float> pixels(size_t(w) * h);
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
          pixels[size_t(y) * w + x] = texels[4 * ((y / 2) * tw + x / 2) + (x & 1) + 2 * (y & 1)];
      ExpectNear(pixels, expected, 1e-5f, what);
    }
  }
}

}  // namespace
}  // namespace quellam
