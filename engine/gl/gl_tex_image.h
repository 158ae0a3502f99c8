#pragma once

// Rectangle textures of the OpenGL back end. GLTexImage holds one pixel per
// texel; GLTexPacked holds the 2 x 2 pixels (2x, 2y), (2x+1, 2y), (2x, 2y+1),
// (2x+1, 2y+1) in the R, G, B, A channels of texel (x, y). Passes draw into a
// texture attached to the framebuffer of a FramebufferBinding.

#include "engine/gl/global_util.h"

namespace quellam {

class GLTexImage : public GlobalUtil {
 public:
  GLTexImage() = default;
  GLTexImage(const GLTexImage&) = delete;
  GLTexImage& operator=(const GLTexImage&) = delete;

  // Draws the bound source enlarged (reduced) f times: output pixel i samples
  // source pixel i / f (f i).
  virtual void DrawUpscaled(int f);
  virtual void DrawDownscaled(int f);
  // One quad over the draw size, texture coordinates equal to positions.
  virtual void DrawQuad();
  // Turns the texture's colour content into grey in place.
  virtual void RedrawToFit();
  // Zeroes the pixels beyond the image up to an even size.
  virtual void FillMargin();
  virtual void SetImageSize(int width, int height);
  // Allocates w x h texels unless the texture already has that size.
  virtual void InitTexture(int width, int height, bool clampToEdge = true);
  // Replicates the last image column (row) into up to mx (my) margin pixels.
  virtual void ExtendMargin(int mx, int my);
  virtual ~GLTexImage();

  void BindTex();
  void UnbindTex();
  void FitDrawViewport();
  void FitTextureViewport();
  void AttachToFramebuffer(int i);
  static void DetachFromFramebuffer(int i);
  // Quads over the strips beyond the draw size, up to w x h.
  void DrawMargin(int w, int h);
  // Quads over the draw size with the texture coordinates of the centre and
  // its neighbours on successive texture units: 5 for the cross (centre, x-1,
  // x+1, y-1, y+1), 8 for the neighbourhood (the cross and three diagonals).
  void DrawCrossQuad();
  void DrawNeighbourhoodQuad();
  // Quad over the draw size addressing each texel's 2 x 2 source block on
  // units 0 to 3.
  void DrawBlockQuad();
  static void DrawRect(float x0, float x1, float y0, float y1);
  static void UnbindMultiTex(int n);
  // Reads the texture (GL_RGBA, or GL_LUMINANCE: its red channel) as floats
  // into a pixel pack buffer, growing the buffer when it is too small.
  // False for any other format.
  bool CopyToPBO(unsigned buffer, int w, int h, unsigned format = 0x1908);
  // Fills the texture from a pixel unpack buffer of floats.
  void CopyFromPBO(unsigned buffer, int w, int h, unsigned format);
  void InitTexture(int width, int height, bool clampToEdge, unsigned internalFormat);
  void DownsampleFrom(GLTexImage* src, int f);
  void UpsampleFrom(GLTexImage* src, int f);

  unsigned GetTexID() const { return texture_; }
  int GetImgWidth() const { return image_width_; }
  int GetImgHeight() const { return image_height_; }
  int GetTexWidth() const { return texture_width_; }
  int GetTexHeight() const { return texture_height_; }
  int GetDrawWidth() const { return draw_width_; }
  int GetDrawHeight() const { return draw_height_; }

 protected:
  unsigned texture_ = 0;
  int image_width_ = 0;
  int image_height_ = 0;
  int texture_width_ = 0;
  int texture_height_ = 0;
  int draw_width_ = 0;
  int draw_height_ = 0;
};

class GLTexPacked : public GLTexImage {
 public:
  void DrawUpscaled(int f) override;
  void DrawDownscaled(int f) override;
  // Unpacks: one quad over the image size sampling half the positions.
  void DrawQuad() override;
  void RedrawToFit() override;
  // Zeroes the pixels beyond the image up to a multiple of 4.
  void FillMargin() override;
  void SetImageSize(int width, int height) override;
  void InitTexture(int width, int height, bool clampToEdge = true) override;
  void ExtendMargin(int mx, int my) override;
  void DrawPackedMargin(int w, int h, int right, int bottom);
};

}  // namespace quellam
