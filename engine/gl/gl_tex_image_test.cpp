/*
 * Checks GLTexImage and its packed subclass GLTexPacked against a live OpenGL context. Each test
 * uploads known floats through the Upload helper, runs one texture operation, reads the result
 * back with Download and compares it texel by texel. Tests that render call LoadBag first, passing
 * true for the packed layout and false otherwise, and run each draw inside a FramebufferBinding
 * scope that ends before the read-back. Ramp supplies data in which every texel and channel
 * differs, so a misplaced value shows up in the comparison.
 */
#include "engine/gl/gl_tex_image.h"

#include <GL/glew.h>
#include <gtest/gtest.h>

#include <vector>

#include "engine/gl/gl_test_support.h"
#include "engine/gl/shader_man.h"
#include "engine/sift_param.h"

namespace quellam {
namespace {

using testing::Channel;
using testing::Download;
using testing::GLTest;
using testing::Upload;

// Distinct values per texel and channel: 1000 y + 10 x + channel.
std::vector<float> Ramp(int w, int h, int channels) {
  // Example: texel x = 3, y = 2, channel 1 gets 2031. All values are small integers that floats
  // hold exactly, so EXPECT_EQ can compare them without tolerance.
  std::vector<float> v(size_t(w) * h * channels);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < channels; ++c)
        v[(size_t(y) * w + x) * channels + c] = 1000.0f * y + 10.0f * x + c;
  return v;
}

using GLTexture = testing::GLBagTest;

TEST_F(GLTexture, RoundTripsThroughPixelBuffers) {
  struct Case {
    GLenum format;
    int channels;
  };
  // Both formats use the 7 x 5 size, whose sides are odd and unequal, so swapped axes or a lost
  // row or column change the compared vector.
  for (const Case c : {Case{GL_RGBA, 4}, Case{GL_LUMINANCE, 1}}) {
    GLTexImage texture;
    const std::vector<float> values = Ramp(7, 5, c.channels);
    Upload(texture, 7, 5, values, c.format);
    EXPECT_EQ(texture.GetImgWidth(), 7);
    // The format is streamed into the failure message so that a mismatch names its case.
    EXPECT_EQ(Download(texture, 7, 5, c.format), values) << c.format;
  }
}

TEST_F(GLTexture, LuminanceReadBackIsTheRedChannel) {
  GLTexImage texture;
  const std::vector<float> rgba = Ramp(4, 3, 4);
  Upload(texture, 4, 3, rgba, GL_RGBA);
  // A luminance read-back yields one float per texel, 12 here, equal to the red channel of the
  // RGBA upload.
  EXPECT_EQ(Download(texture, 4, 3, GL_LUMINANCE), Channel(rgba, 0));
}

TEST_F(GLTexture, CopyToPBORefusesOtherFormatsAndGrowsSmallBuffers) {
  GLTexImage texture;
  texture.InitTexture(4, 4);
  GLuint buffer = 0;
  glGenBuffers(1, &buffer);
  // GL_RGB is refused, and the buffer keeps the size 0 checked below.
  EXPECT_FALSE(texture.CopyToPBO(buffer, 4, 4, GL_RGB));
  glBindBuffer(GL_PIXEL_PACK_BUFFER, buffer);
  GLint size = -1;
  glGetBufferParameteriv(GL_PIXEL_PACK_BUFFER, GL_BUFFER_SIZE, &size);
  EXPECT_EQ(size, 0);
  // A 16-byte store is too small for 4 x 4 RGBA floats, so CopyToPBO has to enlarge it.
  glBufferData(GL_PIXEL_PACK_BUFFER, 16, nullptr, GL_STATIC_DRAW);
  glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
  EXPECT_TRUE(texture.CopyToPBO(buffer, 4, 4, GL_RGBA));
  glBindBuffer(GL_PIXEL_PACK_BUFFER, buffer);
  glGetBufferParameteriv(GL_PIXEL_PACK_BUFFER, GL_BUFFER_SIZE, &size);
  glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
  // 4 x 4 texels times 4 channels times 4 bytes per float gives 256 bytes.
  EXPECT_EQ(size, 4 * 4 * 4 * 4);
  glDeleteBuffers(1, &buffer);
}

TEST_F(GLTexture, InitTextureReallocatesOnlyForAnotherSize) {
  GLTexImage texture;
  texture.InitTexture(8, 6);
  const unsigned name = texture.GetTexID();
  // SetImageSize changes only the image and draw sizes. The same-size InitTexture that follows
  // keeps the texture name and those sizes.
  texture.SetImageSize(5, 3);
  texture.InitTexture(8, 6);
  EXPECT_EQ(texture.GetTexID(), name);
  EXPECT_EQ(texture.GetImgWidth(), 5);
  EXPECT_EQ(texture.GetDrawHeight(), 3);
  // A new size still reuses the texture name, but every width becomes 10 and every height 4.
  texture.InitTexture(10, 4);
  EXPECT_EQ(texture.GetTexID(), name);
  for (int size : {texture.GetImgWidth(), texture.GetTexWidth(), texture.GetDrawWidth()})
    EXPECT_EQ(size, 10);
  for (int size : {texture.GetImgHeight(), texture.GetTexHeight(), texture.GetDrawHeight()})
    EXPECT_EQ(size, 4);
}

TEST_F(GLTexture, PackedSizesHoldTwoByTwoPixelsPerTexel) {
  GLTexPacked texture;
  // Draw size is half the image size rounded up: (5 + 1) / 2 = 3 and (3 + 1) / 2 = 2.
  texture.SetImageSize(5, 3);
  EXPECT_EQ(texture.GetDrawWidth(), 3);
  EXPECT_EQ(texture.GetDrawHeight(), 2);
  texture.InitTexture(5, 3);
  // One spare texel column and row.
  EXPECT_EQ(texture.GetTexWidth(), 3);
  EXPECT_EQ(texture.GetTexHeight(), 2);
  // Texture size is half the image size rounded down plus one texel: 8 / 2 + 1 = 5 wide, against a
  // draw width of 4. For 5 x 3 both rules give 3 x 2.
  texture.InitTexture(8, 8);
  EXPECT_EQ(texture.GetTexWidth(), 5);
  EXPECT_EQ(texture.GetDrawWidth(), 4);
}

TEST_F(GLTexture, FillMarginZeroesOneColumnAndRowOfAnOddImage) {
  LoadBag(false);
  GLTexImage texture;
  Upload(texture, 8, 6, std::vector<float>(8 * 6 * 4, 1.0f), GL_RGBA);
  texture.SetImageSize(5, 3);
  texture.FillMargin();
  const std::vector<float> red = Channel(Download(texture, 8, 6, GL_RGBA), 0);
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 8; ++x) {
      // The margin is the column just right of the 5 x 3 image and the row just below it,
      // including their shared corner (5, 3). Texels further out, at x 6 and 7 or y 4 and 5, keep
      // their ones.
      const bool margin = (x == 5 && y < 4) || (y == 3 && x < 5);
      EXPECT_EQ(red[y * 8 + x], margin ? 0.0f : 1.0f) << x << "," << y;
    }
}

TEST_F(GLTexture, PackedFillMarginPadsToAMultipleOfFourPixels) {
  LoadBag(true);
  GLTexImage ones;
  Upload(ones, 6, 6, std::vector<float>(6 * 6 * 4, 1.0f), GL_RGBA);
  GLTexPacked texture;
  texture.InitTexture(5, 5);  // 3 x 3 texels hold 6 x 6 pixels
  {
    FramebufferBinding binding;
    // Packs the 6 x 6 ones into the 3 x 3 texels before the margin pass.
    texture.DownsampleFrom(&ones, 2);
  }
  texture.FillMargin();
  const std::vector<float> texels = Download(texture, 3, 3, GL_RGBA);
  for (int py = 0; py < 6; ++py)
    for (int px = 0; px < 6; ++px) {
      const int texel = (py / 2) * 3 + px / 2;
      // Pixel (px, py) sits in texel (px / 2, py / 2) at channel (px & 1) + 2 (py & 1): red top
      // left, green top right, blue bottom left, alpha bottom right. For (3, 4) that is texel 7,
      // green.
      const float value = texels[4 * texel + (px & 1) + 2 * (py & 1)];
      EXPECT_EQ(value, px >= 5 || py >= 5 ? 0.0f : 1.0f) << px << "," << py;
    }
}

TEST_F(GLTexture, ExtendMarginRepeatsTheLastColumnAndRow) {
  LoadBag(false);
  GLTexImage texture;
  const std::vector<float> values = Ramp(8, 6, 4);
  Upload(texture, 8, 6, values, GL_RGBA);
  texture.SetImageSize(5, 4);
  texture.ExtendMargin(2, 1);
  const std::vector<float> red = Channel(Download(texture, 8, 6, GL_RGBA), 0);
  const std::vector<float> before = Channel(values, 0);
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 8; ++x) {
      // The margin is two columns (x 5 and 6) right of the 5 x 4 image and one row (y 4) below it,
      // corner included. Pixels at x 7 or y 5 lie outside it and keep their ramp values.
      const bool margin = (x < 7 && y < 5) && (x >= 5 || y >= 4);
      // Margin pixels copy the nearest image pixel: (6, 4) takes (4, 3), whose red is 3040.
      const int sx = margin ? std::min(x, 4) : x, sy = margin ? std::min(y, 3) : y;
      EXPECT_EQ(red[y * 8 + x], before[sy * 8 + sx]) << x << "," << y;
    }
}

TEST_F(GLTexture, DownsampleTakesEveryOtherPixel) {
  LoadBag(false);
  GLTexImage src, dst;
  const std::vector<float> values = Ramp(8, 6, 4);
  Upload(src, 8, 6, values, GL_RGBA);
  dst.InitTexture(4, 3);
  {
    FramebufferBinding binding;
    dst.DownsampleFrom(&src, 2);
  }
  const std::vector<float> red = Channel(Download(dst, 4, 3, GL_RGBA), 0);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 4; ++x) EXPECT_EQ(red[y * 4 + x], values[4 * (2 * y * 8 + 2 * x)]);
}

TEST_F(GLTexture, UpsampleInterpolatesBetweenSourcePixels) {
  LoadBag(false);
  GLTexImage src, dst;
  const std::vector<float> values = Ramp(4, 2, 4);
  Upload(src, 4, 2, values, GL_RGBA);
  dst.InitTexture(8, 4);
  {
    FramebufferBinding binding;
    dst.UpsampleFrom(&src, 2);
  }
  const std::vector<float> red = Channel(Download(dst, 8, 4, GL_RGBA), 0);
  // Output pixel i samples source position i / 2: even pixels hit a source
  // pixel, odd ones lie halfway to the next (the last repeats the edge).
  auto source = [&](float x, float y) {
    // Source coordinates clamp to the last column 3 and the last row 1, matching edge clamping of
    // the texture.
    auto at = [&](int sx, int sy) { return values[4 * (std::min(sy, 1) * 4 + std::min(sx, 3))]; };
    const int x0 = int(x), y0 = int(y);
    const float fx = x - x0, fy = y - y0;
    // Bilinear weights: output x 3 maps to source 1.5 and expects 15, halfway between 10 and 20.
    // Output x 7 maps to 3.5 and, after clamping, expects 30.
    return (1 - fy) * ((1 - fx) * at(x0, y0) + fx * at(x0 + 1, y0)) +
           fy * ((1 - fx) * at(x0, y0 + 1) + fx * at(x0 + 1, y0 + 1));
  };
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 8; ++x)
      EXPECT_NEAR(red[y * 8 + x], source(x / 2.0f, y / 2.0f), 1e-2f) << x << "," << y;
}

TEST_F(GLTexture, PackingPutsTheTwoByTwoBlockIntoOneTexel) {
  LoadBag(true);
  GLTexImage src;
  const std::vector<float> values = Ramp(6, 4, 4);
  Upload(src, 6, 4, values, GL_RGBA);
  GLTexPacked dst;
  // The 6 x 4 image needs only 3 x 2 of the allocated texels, and only those are read back.
  dst.InitTexture(6, 4);
  {
    FramebufferBinding binding;
    dst.DownsampleFrom(&src, 2);
  }
  const std::vector<float> texels = Download(dst, 3, 2, GL_RGBA);
  for (int ty = 0; ty < 2; ++ty)
    for (int tx = 0; tx < 3; ++tx)
      for (int c = 0; c < 4; ++c) {
        // Channel c of texel (tx, ty) holds pixel (2 tx + (c & 1), 2 ty + (c >> 1)). For example,
        // texel (1, 1) channel 3 holds pixel (3, 3), value 3030.
        const int px = 2 * tx + (c & 1), py = 2 * ty + (c >> 1);
        EXPECT_EQ(texels[4 * (ty * 3 + tx) + c], values[4 * (py * 6 + px)]);
      }
}

TEST_F(GLTexture, RedrawToFitTurnsColourIntoGrey) {
  LoadBag(false);
  GLTexImage texture;
  std::vector<float> rgba(4 * 3 * 4);
  for (size_t i = 0; i < rgba.size(); i += 4) {
    rgba[i] = 1.0f;
    rgba[i + 1] = 0.5f;
    rgba[i + 2] = 0.25f;
    rgba[i + 3] = 7.0f;
  }
  Upload(texture, 4, 3, rgba, GL_RGBA);
  texture.RedrawToFit();
  // The weighted sum 0.299 r + 0.587 g + 0.114 b with r = 1, g = 0.5 and b = 0.25 gives 0.621.
  const float grey = 0.299f + 0.587f * 0.5f + 0.114f * 0.25f;
  const std::vector<float> out = Download(texture, 4, 3, GL_RGBA);
  // Only red and blue are compared with the grey value, and alpha, uploaded as 7, must come back
  // as 1.
  for (size_t i = 0; i < out.size(); i += 4) {
    EXPECT_NEAR(out[i], grey, 1e-6f);
    EXPECT_NEAR(out[i + 2], grey, 1e-6f);
    EXPECT_EQ(out[i + 3], 1.0f);
  }
}

TEST_F(GLTexture, DrawRectCoversExactlyItsPixels) {
  LoadBag(false);
  GLTexImage texture;
  Upload(texture, 6, 5, std::vector<float>(6 * 5 * 4, 1.0f), GL_RGBA);
  {
    FramebufferBinding binding;
    // Drawing needs the texture attached and the viewport fitted first. Unloading the program and
    // detaching both happen before the binding scope ends.
    texture.AttachToFramebuffer(0);
    texture.FitTextureViewport();
    ShaderMan::UseShaderZero();
    GLTexImage::DrawRect(1, 4, 2, 5);
    ShaderMan::UnloadProgram();
    GLTexImage::DetachFromFramebuffer(0);
  }
  const std::vector<float> red = Channel(Download(texture, 6, 5, GL_RGBA), 0);
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 6; ++x)
      EXPECT_EQ(red[y * 6 + x], x >= 1 && x < 4 && y >= 2 ? 0.0f : 1.0f) << x << "," << y;
}

}  // namespace
}  // namespace quellam
