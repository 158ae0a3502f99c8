/*
 * Wraps OpenGL textures for image passes: allocation, quads carrying texture coordinates on one or
 * more units, zeroing and replicating margins, pixel-buffer transfers and rescaling. A pass opens
 * a FramebufferBinding (or relies on the caller's), attaches the destination to colour attachment
 * 0, fits the viewport, binds the source, selects a ShaderMan program, draws and then unloads and
 * detaches in reverse. Three sizes are tracked: image pixels, allocated texels, and the drawn
 * texels that cover the image. GLTexPacked overrides sizing, drawing and margins so that each
 * texel carries a 2 x 2 pixel block, which halves the texel counts.
 */
#include "engine/gl/gl_tex_image.h"

#include <GL/glew.h>

#include <algorithm>

#include "engine/gl/shader_man.h"

namespace quellam {

namespace {

// Packed textures keep one spare texel column and row, so that margins of an
// odd size always fit.
constexpr int kPackedSpare = 1;

void Vertex(float x, float y) { glVertex2f(x, y); }

}  // namespace

// A zero name means no texture was ever generated, so nothing is deleted.
GLTexImage::~GLTexImage() {
  if (texture_) glDeleteTextures(1, &texture_);
}

// One pixel per texel, so the draw size equals the image size; the allocated texture size is left
// alone and may be larger.
void GLTexImage::SetImageSize(int width, int height) {
  image_width_ = draw_width_ = width;
  image_height_ = draw_height_ = height;
}

void GLTexImage::InitTexture(int width, int height, bool clampToEdge) {
  InitTexture(width, height, clampToEdge, internal_format);
}

void GLTexImage::InitTexture(int width, int height, bool clampToEdge, unsigned internalFormat) {
  // A matching size returns before the format or wrap mode are applied, so those keep their
  // earlier values; any other size reallocates under the same name.
  if (texture_ && texture_width_ == width && texture_height_ == height) return;
  if (!texture_) glGenTextures(1, &texture_);
  image_width_ = texture_width_ = draw_width_ = width;
  image_height_ = texture_height_ = draw_height_ = height;
  BindTex();
  SetTextureParamNearest(clampToEdge);
  // The null pointer with GL_RGBA/GL_FLOAT only allocates storage; the contents stay undefined.
  glTexImage2D(texture_target, 0, internalFormat, width, height, 0, GL_RGBA, GL_FLOAT, nullptr);
  UnbindTex();
}

void GLTexImage::BindTex() { glBindTexture(texture_target, texture_); }
void GLTexImage::UnbindTex() { glBindTexture(texture_target, 0); }
void GLTexImage::FitDrawViewport() { FitViewPort(draw_width_, draw_height_); }
void GLTexImage::FitTextureViewport() { FitViewPort(texture_width_, texture_height_); }

// Attaches to whichever framebuffer is currently bound; the passes below bind one through
// FramebufferBinding first.
void GLTexImage::AttachToFramebuffer(int i) {
  glFramebufferTexture2DEXT(GL_FRAMEBUFFER_EXT, GL_COLOR_ATTACHMENT0_EXT + i, texture_target,
                            texture_, 0);
}

void GLTexImage::DetachFromFramebuffer(int i) {
  glFramebufferTexture2DEXT(GL_FRAMEBUFFER_EXT, GL_COLOR_ATTACHMENT0_EXT + i, texture_target, 0, 0);
}

// Texture coordinates equal vertex positions, so each fragment reads the texel at its own
// position; the flush follows every quad.
void GLTexImage::DrawRect(float x0, float x1, float y0, float y1) {
  glBegin(GL_QUADS);
  glTexCoord2f(x0, y0);
  Vertex(x0, y0);
  glTexCoord2f(x0, y1);
  Vertex(x0, y1);
  glTexCoord2f(x1, y1);
  Vertex(x1, y1);
  glTexCoord2f(x1, y0);
  Vertex(x1, y0);
  glEnd();
  glFlush();
}

void GLTexImage::DrawQuad() { DrawRect(0, float(draw_width_), 0, float(draw_height_)); }

// The right strip spans the full height h, while the bottom strip stops at the draw width, so the
// corner is covered once. Draw size 5 x 3 with w = 7, h = 4 gives (5..7, 0..4) and (0..5, 3..4).
void GLTexImage::DrawMargin(int w, int h) {
  if (w > draw_width_ && h > 0) DrawRect(float(draw_width_), float(w), 0, float(h));
  if (h > draw_height_ && draw_width_ > 0)
    DrawRect(0, float(draw_width_), float(draw_height_), float(h));
}

namespace {

// One quad over (0, 0)-(w, h) whose texture coordinates on unit i are the
// vertex position times scale plus offsets[i].
void DrawOffsetQuad(float w, float h, float scale, const float (*offsets)[2], int units) {
  const float corners[4][2] = {{0, 0}, {0, h}, {w, h}, {w, 0}};
  glBegin(GL_QUADS);
  for (const auto& v : corners) {
    // Coordinates for every unit must be set before each glVertex2f, which emits the vertex with
    // the current values.
    for (int i = 0; i < units; ++i)
      glMultiTexCoord2f(GL_TEXTURE0 + i, v[0] * scale + offsets[i][0],
                        v[1] * scale + offsets[i][1]);
    glVertex2f(v[0], v[1]);
  }
  glEnd();
  glFlush();
}

}  // namespace

void GLTexImage::DrawCrossQuad() {
  // Offsets in the order given in the header: centre, x-1, x+1, y-1, y+1 on units 0 to 4.
  const float offsets[5][2] = {{0, 0}, {-1, 0}, {1, 0}, {0, -1}, {0, 1}};
  DrawOffsetQuad(float(draw_width_), float(draw_height_), 1, offsets, 5);
}

void GLTexImage::DrawNeighbourhoodQuad() {
  // The cross plus (-1,-1), (-1,1) and (1,-1); (1,1) is not sampled.
  const float offsets[8][2] = {{0, 0}, {-1, 0},  {1, 0},  {0, -1},
                               {0, 1}, {-1, -1}, {-1, 1}, {1, -1}};
  DrawOffsetQuad(float(draw_width_), float(draw_height_), 1, offsets, 8);
}

void GLTexImage::DrawBlockQuad() {
  // With scale 2 the centre of texel x maps to 2x + 1, and the offsets of plus and minus 0.5 land
  // on source centres 2x + 0.5 and 2x + 1.5. Texel 3 (centre 3.5) reads 6.5 and 7.5, the centres
  // of source texels 6 and 7.
  const float offsets[4][2] = {{-0.5f, -0.5f}, {0.5f, -0.5f}, {-0.5f, 0.5f}, {0.5f, 0.5f}};
  DrawOffsetQuad(float(draw_width_), float(draw_height_), 2, offsets, 4);
}

void GLTexImage::DrawUpscaled(int f) {
  const float k = 1.0f / f;
  // Fragment centre i + 0.5 maps to (i + 0.5) / f + 0.5 - 1/(2f) = i / f + 0.5. For f = 2 and i =
  // 3 that is 2.0, halfway between the centres of source texels 1 and 2.
  const float offset[1][2] = {{0.5f - k / 2, 0.5f - k / 2}};
  DrawOffsetQuad(float(image_width_), float(image_height_), k, offset, 1);
}

void GLTexImage::DrawDownscaled(int f) {
  const float k = float(f);
  // Fragment centre i + 0.5 maps to f i + 0.5, the centre of source texel f i. For f = 2 and i = 3
  // that is 6.5, texel 6.
  const float offset[1][2] = {{0.5f - k / 2, 0.5f - k / 2}};
  DrawOffsetQuad(float(image_width_), float(image_height_), k, offset, 1);
}

void GLTexImage::UnbindMultiTex(int n) {
  // Going down from the highest unit leaves unit 0 active afterwards.
  for (int i = n - 1; i >= 0; --i) {
    glActiveTexture(GL_TEXTURE0 + i);
    glBindTexture(texture_target, 0);
  }
}

void GLTexImage::RedrawToFit() {
  FramebufferBinding binding;
  FitDrawViewport();
  AttachToFramebuffer(0);
  // Each texel is read only by the fragment that rewrites it.
  BindTex();
  ShaderMan::UseShaderRGB2Gray();
  glDrawBuffer(GL_COLOR_ATTACHMENT0_EXT);
  DrawQuad();
  ShaderMan::UnloadProgram();
  DetachFromFramebuffer(0);
}

void GLTexImage::FillMargin() {
  if ((image_width_ & 1) == 0 && (image_height_ & 1) == 0) return;
  // Rounds up to even: a 7 x 5 image gives 8 x 6.
  const int w2 = (image_width_ + 1) & ~1;
  const int h2 = (image_height_ + 1) & ~1;
  FramebufferBinding binding;
  FitViewPort(w2, h2);
  AttachToFramebuffer(0);
  ShaderMan::UseShaderZero();
  // Each strip is drawn only when the even size fits inside the allocated texture; the right strip
  // spans the full even height, and the bottom one stops at the image width.
  if (w2 > image_width_ && w2 <= texture_width_)
    DrawRect(float(image_width_), float(w2), 0, float(h2));
  if (h2 > image_height_ && h2 <= texture_height_)
    DrawRect(0, float(image_width_), float(image_height_), float(h2));
  ShaderMan::UnloadProgram();
  DetachFromFramebuffer(0);
}

void GLTexImage::ExtendMargin(int mx, int my) {
  // The margin is limited to the allocated texels beyond the image: a 10-texel width holding a
  // 7-pixel image allows e = 3 even for mx = 5.
  const int e = std::min(texture_width_ - image_width_, mx);
  const int f = std::min(texture_height_ - image_height_, my);
  if (e < 1 && f < 1) return;
  FramebufferBinding binding;
  FitViewPort(image_width_ + e, image_height_ + f);
  AttachToFramebuffer(0);
  BindTex();
  ShaderMan::UseShaderTruncate(image_width_, image_height_);
  // Negative values are clamped to 0 so that DrawMargin gets no strip on that side.
  DrawMargin(image_width_ + std::max(e, 0), image_height_ + std::max(f, 0));
  UnbindTex();
  ShaderMan::UnloadProgram();
  DetachFromFramebuffer(0);
}

bool GLTexImage::CopyToPBO(unsigned buffer, int w, int h, unsigned format) {
  if (format != GL_RGBA && format != GL_LUMINANCE) return false;
  FramebufferBinding binding;
  AttachToFramebuffer(0);
  glReadBuffer(GL_COLOR_ATTACHMENT0_EXT);
  glBindBuffer(GL_PIXEL_PACK_BUFFER, buffer);
  // Bytes needed: texels times channels times 4 bytes per float, e.g. 16 x 8 RGBA needs 2048.
  const GLint needed = w * h * (format == GL_RGBA ? 4 : 1) * 4;
  GLint size = 0;
  glGetBufferParameteriv(GL_PIXEL_PACK_BUFFER, GL_BUFFER_SIZE, &size);
  if (size < needed) {
    glBufferData(GL_PIXEL_PACK_BUFFER, needed, nullptr, GL_STATIC_DRAW);
    // The size is queried again to confirm that the allocation actually grew the buffer; when it
    // did not, nothing is read and false is returned.
    glGetBufferParameteriv(GL_PIXEL_PACK_BUFFER, GL_BUFFER_SIZE, &size);
  }
  const bool large_enough = size >= needed;
  // A luminance read of an RGBA attachment sums R, G and B; the grey value
  // of every engine texture is its red channel.
  if (large_enough)
    glReadPixels(0, 0, w, h, format == GL_RGBA ? GL_RGBA : GL_RED, GL_FLOAT, nullptr);
  glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
  DetachFromFramebuffer(0);
  return large_enough;
}

void GLTexImage::CopyFromPBO(unsigned buffer, int w, int h, unsigned format) {
  // The texture only grows: it is sized to the larger of the request and the current texture, then
  // the image and draw sizes are set to w x h.
  InitTexture(std::max(w, texture_width_), std::max(h, texture_height_), true);
  SetImageSize(w, h);
  // An empty request still leaves the image size at w x h but uploads nothing.
  if (w <= 0 || h <= 0) return;
  BindTex();
  glBindBuffer(GL_PIXEL_UNPACK_BUFFER, buffer);
  glTexSubImage2D(texture_target, 0, 0, 0, w, h, format, GL_FLOAT, nullptr);
  glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
  UnbindTex();
}

void GLTexImage::DownsampleFrom(GLTexImage* src, int f) {
  // No FramebufferBinding is opened here, so the caller must have the framebuffer bound; the
  // virtual DrawDownscaled gives a packed destination its four-unit offsets.
  AttachToFramebuffer(0);
  src->BindTex();
  FitDrawViewport();
  ShaderMan::UseShaderDownsample();
  DrawDownscaled(f);
  src->UnbindTex();
  ShaderMan::UnloadProgram();
  DetachFromFramebuffer(0);
}

void GLTexImage::UpsampleFrom(GLTexImage* src, int f) {
  AttachToFramebuffer(0);
  src->BindTex();
  // Filtering is set to linear, with the source bound, for the draw and set back to nearest after
  // it.
  SetTextureParamLinear();
  FitDrawViewport();
  // Without a packed pyramid this call selects no program.
  if (packed_pyramid) ShaderMan::UseShaderDownsample();
  DrawUpscaled(f);
  SetTextureParamNearest();
  src->UnbindTex();
  ShaderMan::UnloadProgram();
  DetachFromFramebuffer(0);
}

void GLTexPacked::SetImageSize(int width, int height) {
  image_width_ = width;
  image_height_ = height;
  // Draw texels are half the pixels rounded up: 7 pixels give 4.
  draw_width_ = (width + 1) >> 1;
  draw_height_ = (height + 1) >> 1;
}

void GLTexPacked::InitTexture(int width, int height, bool clampToEdge) {
  // The early return compares image sizes, unlike the base class, which compares texel sizes.
  if (texture_ && image_width_ == width && image_height_ == height) return;
  if (!texture_) glGenTextures(1, &texture_);
  image_width_ = width;
  image_height_ = height;
  // The spare adds room: width 7 gives (7 + 2) / 2 = 4 texels with 4 drawn, and width 8 gives 5
  // texels with 4 drawn.
  texture_width_ = (width + 1 + kPackedSpare) >> 1;
  texture_height_ = (height + 1 + kPackedSpare) >> 1;
  draw_width_ = (width + 1) >> 1;
  draw_height_ = (height + 1) >> 1;
  BindTex();
  SetTextureParamNearest(clampToEdge);
  glTexImage2D(texture_target, 0, internal_format, texture_width_, texture_height_, 0, GL_RGBA,
               GL_FLOAT, nullptr);
  UnbindTex();
}

void GLTexPacked::DrawQuad() {
  // Vertices span the full image size while coordinates span half, so output pixels 2x and 2x + 1
  // both fall inside texel x.
  const float w = float(image_width_), h = float(image_height_);
  glBegin(GL_QUADS);
  glTexCoord2f(0, 0);
  glVertex2f(0, 0);
  glTexCoord2f(0, h * 0.5f);
  glVertex2f(0, h);
  glTexCoord2f(w * 0.5f, h * 0.5f);
  glVertex2f(w, h);
  glTexCoord2f(w * 0.5f, 0);
  glVertex2f(w, 0);
  glEnd();
  glFlush();
}

void GLTexPacked::DrawUpscaled(int f) {
  // Output pixel 2i + a samples the source at (2i + a) / (2f) + 0.5; the
  // fragment centre i + 0.5 scaled by 1/f needs base 0.5 - 1/(2f) for that.
  const float k = 1.0f / f;
  const float base = 0.5f - k / 2;
  // Output pixel 2i + 1 lies 1/(2f) further in packed source units than pixel 2i. For f = 2: k =
  // 0.5, base = 0.25, d = 0.25, so texel 1 reads 1.0 and 1.25, matching (2i + a) / (2f) + 0.5.
  const float d = 0.5f / f;
  const float offsets[4][2] = {
      {base, base}, {base + d, base}, {base, base + d}, {base + d, base + d}};
  DrawOffsetQuad(float(draw_width_), float(draw_height_), k, offsets, 4);
}

void GLTexPacked::DrawDownscaled(int f) {
  const float base = 0.5f - f / 2.0f;
  // Unit 0 reads texel f i; the +e units read texel f i + f/2, the texel holding output pixel 2i +
  // 1's source. For f = 2, texel i reads source texels 2i and 2i + 1 in each axis; f / 2 rounds
  // down, so f = 1 gives e = 0.
  const float e = float(f / 2);
  const float offsets[4][2] = {
      {base, base}, {base + e, base}, {base, base + e}, {base + e, base + e}};
  DrawOffsetQuad(float(draw_width_), float(draw_height_), float(f), offsets, 4);
}

void GLTexPacked::RedrawToFit() {
  // The draw size is reset from the image size before the viewport is fitted for the new texture.
  draw_width_ = (image_width_ + 1) >> 1;
  draw_height_ = (image_height_ + 1) >> 1;
  GLuint fresh = 0;
  glGenTextures(1, &fresh);
  glBindTexture(texture_target, fresh);
  // The new texture gets the same texel size; with no data, the upload type does not matter.
  glTexImage2D(texture_target, 0, internal_format, texture_width_, texture_height_, 0, GL_RGBA,
               GL_UNSIGNED_BYTE, nullptr);
  SetTextureParamNearest();
  // The old texture stays the bound source while the new one is drawn.
  BindTex();
  FramebufferBinding binding;
  FitDrawViewport();
  // The fresh texture is the attachment, so the current one is read through the 2 x 2 offsets of
  // DrawDownscaled(2) and written as grey.
  glFramebufferTexture2DEXT(GL_FRAMEBUFFER_EXT, GL_COLOR_ATTACHMENT0_EXT, texture_target, fresh, 0);
  ShaderMan::UseShaderRGB2Gray();
  DrawDownscaled(2);
  ShaderMan::UnloadProgram();
  UnbindTex();
  // The old texture is deleted only after the draw, and the object then takes over the fresh name.
  glDeleteTextures(1, &texture_);
  texture_ = fresh;
  DetachFromFramebuffer(0);
}

void GLTexPacked::FillMargin() {
  // Pads the image to a multiple of 4 pixels: 7 gives mx = 1 and 5 gives my = 3.
  const int mx = (image_width_ + 3) / 4 * 4 - image_width_;
  const int my = (image_height_ + 3) / 4 * 4 - image_height_;
  if (mx <= 0 && my <= 0) return;
  const int w2 = std::min((image_width_ + mx) >> 1, texture_width_);
  // Texel extents of the padded image, limited to the allocation. For a 7 x 5 image (4 x 3
  // texels): w2 = min(4, 4) = 4 and h2 = min(4, 3) = 3.
  const int h2 = std::min((image_height_ + my) >> 1, texture_height_);
  FramebufferBinding binding;
  FitViewPort(w2, h2);
  AttachToFramebuffer(0);
  BindTex();
  ShaderMan::UseShaderZero();
  // With an odd width (height) the texel column (row) at the edge still holds
  // the last image pixels in its first channels; only its second pixel column
  // (row) is cleared.
  const int cx = image_width_ >> 1, cy = image_height_ >> 1;
  int full_x = cx, full_y = cy;
  if ((image_width_ & 1) && cx < w2) {
    // G and A hold the odd pixel column 2x + 1, so for 7 x 5 only texel column 3's second column
    // is zeroed.
    glColorMask(GL_FALSE, GL_TRUE, GL_FALSE, GL_TRUE);
    DrawRect(float(cx), float(cx + 1), 0, float(h2));
    full_x = cx + 1;
  }
  if ((image_height_ & 1) && cy < h2) {
    // B and A hold the odd pixel row 2y + 1; for 7 x 5 that is texel row 2, after which full_y = 3
    // = h2 and no full rows remain.
    glColorMask(GL_FALSE, GL_FALSE, GL_TRUE, GL_TRUE);
    DrawRect(0, float(w2), float(cy), float(cy + 1));
    full_y = cy + 1;
  }
  // The mask must be restored before the full-texel strips and for later passes.
  glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
  if (full_x < w2) DrawRect(float(full_x), float(w2), 0, float(h2));
  if (full_y < h2) DrawRect(0, float(w2), float(full_y), float(h2));
  UnbindTex();
  ShaderMan::UnloadProgram();
  DetachFromFramebuffer(0);
}

void GLTexPacked::ExtendMargin(int mx, int my) {
  // The spare room is counted in pixels, two per texel: 4 texels holding 7 pixels leave e = 1 even
  // for mx = 4, and w2 = (7 + 1 + 1) / 2 = 4.
  const int e = std::min(2 * texture_width_ - image_width_, mx);
  const int f = std::min(2 * texture_height_ - image_height_, my);
  if (e < 1 && f < 1) return;
  const int w2 = (image_width_ + std::max(e, 0) + 1) >> 1;
  const int h2 = (image_height_ + std::max(f, 0) + 1) >> 1;
  FramebufferBinding binding;
  FitViewPort(w2, h2);
  BindTex();
  AttachToFramebuffer(0);
  ShaderMan::UseShaderTruncate(image_width_, image_height_);
  DrawPackedMargin(w2, h2, e, f);
  UnbindTex();
  ShaderMan::UnloadProgram();
  DetachFromFramebuffer(0);
}

void GLTexPacked::DrawPackedMargin(int w, int h, int right, int bottom) {
  const int cx = image_width_ >> 1;
  const int cy = image_height_ >> 1;
  // Strips start at texel image_width / 2, so an odd width redraws the edge texel that also holds
  // the last image column. The right strip spans the full height and the bottom one stops at cx,
  // so the corner is drawn once.
  if (cx < w && right != 0) DrawRect(float(cx), float(w), 0, float(h));
  if (cy < h && bottom != 0) DrawRect(0, float(cx), float(cy), float(h));
}

}  // namespace quellam
