// The OpenGL pyramids' display buffers for the viewer.

#include <GL/glew.h>

#include <algorithm>

#include "engine/gl/pyramid_gl.h"
#include "engine/gl/shader_bag.h"

namespace quellam {
namespace {

constexpr int kCornersPerBox = 4;

// True only when a shader bag is current and its display list has a non-null entry at the box
// program's index.
bool HaveDisplayListProgram() {
  const ShaderBag* bag = ShaderMan::CurrentBag();
  return bag != nullptr && bag->display.size() > kDisplayBoxProgram &&
         bag->display[kDisplayBoxProgram] != nullptr;
}

}  // namespace

void PyramidGL::GenerateDisplayBuffers() {
  if (!HaveDisplayListProgram()) return;
  // One display slot per DOG level of every octave; the loop below also stops at the number of
  // feature textures.
  const std::size_t levels = static_cast<std::size_t>(param.dog_levels) * octave_count;
  GrowDisplayBuffers(levels, glGenBuffers);
  if (!display_boxes_texture_) display_boxes_texture_ = std::make_unique<GLTexImage>();
  GLTexImage* boxes = display_boxes_texture_.get();
  for (std::size_t level = 0; level < levels && level < feature_textures_.size(); ++level) {
    const int n = level_feature_counts[level];
    if (n <= 0) continue;
    GLTexImage* features = feature_textures_[level].get();
    const int fw = features->GetImgWidth();
    const int fh = features->GetImgHeight();
    // If the read into the point buffer fails, the level is skipped and its box buffer is not
    // filled.
    if (!features->CopyToPBO(display_points[level], fw, fh, GL_RGBA)) continue;

    // The corners of a row of boxes side by side, as many rows as needed.
    const int per_row = std::clamp(texture_size_limit / kCornersPerBox, 1, n);
    const int bw = kCornersPerBox * per_row;
    const int bh = (n + per_row - 1) / per_row;
    // The box texture only grows, each side to the larger of the need and the current size, so it
    // fits every level.
    if (boxes->GetTexWidth() < bw || boxes->GetTexHeight() < bh) {
      boxes->InitTexture(std::max(bw, boxes->GetTexWidth()), std::max(bh, boxes->GetTexHeight()),
                         true);
    }
    boxes->SetImageSize(bw, bh);
    {
      FramebufferBinding binding;
      boxes->AttachToFramebuffer(0);
      glDrawBuffer(GL_COLOR_ATTACHMENT0_EXT);
      glActiveTexture(GL_TEXTURE0);
      features->BindTex();
      GlobalUtil::FitViewPort(bw, bh);
      ShaderMan::UseShaderDisplayList(float(fw), float(bw), 1.0f);
      GLTexImage::DrawRect(0, float(bw), 0, float(bh));
      features->UnbindTex();
      ShaderMan::UnloadProgram();
      GLTexImage::DetachFromFramebuffer(0);
    }
    // The boxes are read back after the drawing block has detached the texture.
    boxes->CopyToPBO(display_boxes[level], bw, bh, GL_RGBA);
  }
}

}  // namespace quellam
