/*
 * Builds and runs an OpenGL scale-space pyramid whose level textures sit in flat vectors, indexed
 * by level plus levels-per-octave times octave slot. ResizePyramid creates and sizes those
 * textures, FitPyramid only updates their recorded image sizes, and LevelTexture maps an octave,
 * level and kind to one of them. The gradient and keypoint passes render a level into a scratch
 * texture through a framebuffer and then copy the result back, so each level texture is both read
 * and overwritten. Resizing must come before any pass that looks up textures.
 */
#include <GL/glew.h>

#include <algorithm>
#include <iostream>

#include "engine/gl/pyramid_gl.h"
#include "engine/gl/shader_bag.h"

namespace quellam {

PyramidNaive::PyramidNaive(SiftParam& param) : PyramidGL(param) {}

PyramidNaive::~PyramidNaive() {
  DestroyPerLevelData();
  levels_.clear();
  keys_.clear();
}

// Every kind from 0 to kGLRotation resolves to the same level texture, and only kGLKeypoints
// selects the separate key texture. An octave, level or kind out of range yields nullptr.
GLTexImage* PyramidNaive::LevelTexture(int octave, int level, int kind) {
  if (!InCurrentOctaves(octave)) return nullptr;
  const int L = param.levels_per_octave;
  const int p = level - param.level_min;
  if (p < 0 || p >= L) return nullptr;
  // For example, with 6 levels per octave, position 3 in octave slot 2 is entry 15.
  const std::size_t i = static_cast<std::size_t>(p + L * OctaveSlot(octave));
  if (kind == kGLKeypoints) return i < keys_.size() ? keys_[i].get() : nullptr;
  if (kind < 0 || kind > kGLRotation) return nullptr;
  return i < levels_.size() ? levels_[i].get() : nullptr;
}

void PyramidNaive::DropLevelTextures() {
  levels_.clear();
  keys_.clear();
}

void PyramidNaive::ResizePyramid(int w, int h) {
  const int n = StartResize(w, h);
  if (n == 0) return;
  const int L = param.levels_per_octave;
  // Textures are created only on the first resize; later calls reinitialise the existing entries
  // in place.
  if (levels_.empty()) {
    for (int i = 0; i < L * n; ++i) {
      levels_.push_back(std::make_unique<GLTexImage>());
      keys_.push_back(std::make_unique<GLTexImage>());
    }
  }
  long long kb = 0;
  for (int o = 0; o < n; ++o) {
    // Each octave halves both sides, floored at 1, so a 100x7 base gives 25x1 at octave 2.
    const int ow = std::max(1, w >> o);
    const int oh = std::max(1, h >> o);
    for (int p = 0; p < L; ++p) {
      GLTexImage* level = levels_[p + L * o].get();
      level->InitTexture(ow, oh, true);
      level->SetImageSize(ow, oh);
      // Only positions 2 through L-2 get key textures, matching the levels the keypoint pass
      // visits, each of which has a level above and below it.
      if (p >= 2 && p <= L - 2) {
        keys_[p + L * o]->InitTexture(ow, oh, false);
        keys_[p + L * o]->SetImageSize(ow, oh);
      }
    }
    // Estimated size in KB at 16 per pixel, covering L level textures plus L-3 key textures; with
    // L=6 at 64x64 this adds 384 + 192 = 576.
    kb += static_cast<long long>(L) * ow * oh * 16 / 1024 +
          static_cast<long long>(ow) * (L - 3) * oh * 16 / 1024;
  }
  FinishResize(kb);
}

// Updates only the recorded sizes of the octaves in force, starting at octave_offset, without
// reallocating any texture.
void PyramidNaive::FitPyramid(int w, int h) {
  FitOctaves(w, h);
  const int L = param.levels_per_octave;
  for (int o = 0; o < octave_count; ++o) {
    const int ow = std::max(1, w >> o);
    const int oh = std::max(1, h >> o);
    for (int p = 0; p < L; ++p) {
      const int i = p + L * (octave_offset + o);
      levels_[i]->SetImageSize(ow, oh);
      keys_[i]->SetImageSize(ow, oh);
    }
  }
}

GLTexImage* PyramidNaive::FilterScratch(int octave) {
  GLTexImage* base = LevelTexture(octave, param.level_min, kGLGaussian);
  return Scratch(base->GetImgWidth(), base->GetImgHeight());
}

void PyramidNaive::GradientPass(int position) {
  for (int oi = 0; oi < octave_count; ++oi) {
    GLTexImage* level =
        LevelTexture(first_octave_in_force + oi, position + param.level_min, kGLGaussian);
    // Octaves or positions outside the current range are skipped.
    if (level == nullptr) continue;
    const int w = level->GetDrawWidth();
    const int h = level->GetDrawHeight();
    GLTexImage* scratch = Scratch(w, h);
    FramebufferBinding binding;
    scratch->AttachToFramebuffer(0);
    glDrawBuffer(GL_COLOR_ATTACHMENT0_EXT);
    glActiveTexture(GL_TEXTURE0);
    level->BindTex();
    GlobalUtil::FitViewPort(w, h);
    ShaderMan::UseShaderGradient(0);
    level->DrawCrossQuad();
    level->UnbindTex();
    // The shader output lands in the scratch texture and is copied back, so the level texture
    // holds the gradient result for later passes.
    CopyAttachmentInto(level, w, h);
    ShaderMan::UnloadProgram();
    GLTexImage::DetachFromFramebuffer(0);
  }
}

void PyramidNaive::ComputeGradientAndDog() {
  const double start = GlobalUtil::CurrentSeconds();
  for (int p = 1; p <= param.levels_per_octave - 2; ++p) GradientPass(p);
  if (verbose && timing_details) {
    std::cout << "<Compute Gradient>\t" << GlobalUtil::CurrentSeconds() - start << "\n";
  }
}

void PyramidNaive::DetectKeypoints() {
  const int L = param.levels_per_octave;
  const double start = GlobalUtil::CurrentSeconds();
  // Levels 2 through L-2 get their gradient from the keypoint pass itself, so only level 1, and
  // level L-1 in viewer mode, need a separate gradient pass.
  GradientPass(1);
  if (viewer_mode) GradientPass(L - 1);
  const double gradient_time = GlobalUtil::CurrentSeconds() - start;
  for (int oi = 0; oi < octave_count; ++oi) {
    const int o = first_octave_in_force + oi;
    const double octave_start = BeginOctaveLine(o);
    for (int p = 2; p <= L - 2; ++p) {
      GLTexImage* level = LevelTexture(o, p + param.level_min, kGLGaussian);
      GLTexImage* above = LevelTexture(o, p + 1 + param.level_min, kGLGaussian);
      GLTexImage* below = LevelTexture(o, p - 1 + param.level_min, kGLGaussian);
      GLTexImage* keys = LevelTexture(o, p + param.level_min, kGLKeypoints);
      const int w = level->GetDrawWidth();
      const int h = level->GetDrawHeight();
      // The level with its gradient goes to the scratch texture first, as the
      // pass reads the level.
      GLTexImage* scratch = Scratch(w, h);
      FramebufferBinding binding;
      scratch->AttachToFramebuffer(0);
      // Attachment 0 receives the level with its gradient and attachment 1 the keypoint output,
      // both written in one draw through two buffers.
      keys->AttachToFramebuffer(1);
      const GLenum buffers[2] = {GL_COLOR_ATTACHMENT0_EXT, GL_COLOR_ATTACHMENT1_EXT};
      glDrawBuffers(2, buffers);
      glActiveTexture(GL_TEXTURE0);
      level->BindTex();
      glActiveTexture(GL_TEXTURE1);
      above->BindTex();
      glActiveTexture(GL_TEXTURE2);
      below->BindTex();
      GlobalUtil::FitViewPort(w, h);
      ShaderMan::UseShaderKeypoint(above->GetTexID(), below->GetTexID());
      TimedPass([&] { level->DrawNeighbourhoodQuad(); });
      GLTexImage::UnbindMultiTex(3);
      CopyAttachmentInto(level, w, h);
      ShaderMan::UnloadProgram();
      GLTexImage::DetachFromFramebuffer(1);
      GLTexImage::DetachFromFramebuffer(0);
      // Restores the single draw buffer so later passes do not write to two attachments.
      glDrawBuffer(GL_COLOR_ATTACHMENT0_EXT);
    }
    EndOctaveLine(octave_start);
  }
  // Keypoint time excludes the extra gradient passes, which are timed before the octave loop.
  if (verbose && timing_details) {
    std::cout << "<Get Keypoints ..  >\t" << GlobalUtil::CurrentSeconds() - start - gradient_time
              << "\n<Extra Gradient..  >\t" << gradient_time << "\n";
  }
}

}  // namespace quellam
