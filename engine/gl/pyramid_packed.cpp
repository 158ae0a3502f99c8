/*
 * Keeps the textures of a packed SIFT pyramid in one flat vector and runs the gradient/DOG and
 * keypoint passes over them. Each octave has up to five kinds of texture, each with one slot per
 * level position, stored at p + L * octave_slot + L * octave_count * kind. ResizePyramid creates
 * the textures that exist for each kind and octave, and FitPyramid later shrinks only their image
 * sizes. GradientPasses writes the DOG, gradient and rotation textures of each position from its
 * Gaussian level and the level below. DetectKeypoints runs those passes, then compares each DOG
 * level with its neighbours above and below, so the gradient pass must come first.
 */
#include <GL/glew.h>

#include <algorithm>
#include <iostream>

#include "engine/gl/pyramid_gl.h"
#include "engine/gl/shader_bag.h"

namespace quellam {

namespace {

constexpr int kKinds = 5;

// Positions (0 .. L-1) at which a kind has a texture, and its clamp mode.
bool KindAt(int kind, int p, int L) {
  if (kind == kGLGaussian) return true;
  // A keypoint test reads the DOG levels above and below, and DOG textures exist only from
  // position 1 on. So keypoints exist only at positions 2 .. L-2: with L = 6 that is positions 2,
  // 3 and 4.
  if (kind == kGLKeypoints) return p >= 2 && p <= L - 2;
  return p >= 1;
}

// InitTexture gets true for every kind except keypoints and gradient.
bool ClampToEdge(int kind) { return kind != kGLKeypoints && kind != kGLGradient; }

}  // namespace

PyramidPacked::PyramidPacked(SiftParam& param) : PyramidGL(param) {}

PyramidPacked::~PyramidPacked() {
  DestroyPerLevelData();
  textures_.clear();
}

GLTexImage* PyramidPacked::LevelTexture(int octave, int level, int kind) {
  // Returns null for an octave outside those in force, an unknown kind, a level outside the
  // octave, or any slot past the end of the vector (for example before the first resize).
  if (!InCurrentOctaves(octave) || kind < 0 || kind >= kKinds) return nullptr;
  const int L = param.levels_per_octave;
  const int p = level - param.level_min;
  if (p < 0 || p >= L) return nullptr;
  // Example: with L = 6, allocated_octave_count = 4, octave slot 1, position 3 and kind 2, the
  // index is 3 + 6 + 48 = 57.
  const std::size_t i =
      static_cast<std::size_t>(p + L * OctaveSlot(octave) + L * allocated_octave_count * kind);
  return i < textures_.size() ? textures_[i].get() : nullptr;
}

void PyramidPacked::DropLevelTextures() { textures_.clear(); }

void PyramidPacked::ResizePyramid(int w, int h) {
  const int n = StartResize(w, h);
  if (n == 0) return;
  const int L = param.levels_per_octave;
  // The vector is sized only when empty, so a later resize keeps its slots and re-initialises the
  // textures already in them.
  if (textures_.empty()) textures_.resize(static_cast<std::size_t>(kKinds) * L * n);
  long long kb = 0;
  for (int o = 0; o < n; ++o) {
    const int ow = std::max(1, w >> o);
    const int oh = std::max(1, h >> o);
    GLTexPacked* last = nullptr;
    for (int kind = 0; kind < kKinds; ++kind) {
      for (int p = 0; p < L; ++p) {
        if (!KindAt(kind, p, L)) continue;
        auto& t = textures_[p + L * o + L * n * kind];
        if (!t) t = std::make_unique<GLTexPacked>();
        t->InitTexture(ow, oh, ClampToEdge(kind));
        t->SetImageSize(ow, oh);
        last = t.get();
      }
    }
    // Every texture of an octave shares one size, so the last one stands for all of them. An
    // octave holds L Gaussian, L - 3 keypoint and 3 x (L - 1) other textures, which is 5L - 6 in
    // all (24 when L = 6). Each texel counts as 16 bytes, and the total is divided by 1024 to give
    // kilobytes.
    if (last) {
      kb += static_cast<long long>(last->GetTexWidth()) * last->GetTexHeight() * (5 * L - 6) * 16 /
            1024;
    }
  }
  FinishResize(kb);
}

void PyramidPacked::FitPyramid(int w, int h) {
  FitOctaves(w, h);
  const int L = param.levels_per_octave;
  for (int o = 0; o < octave_count; ++o) {
    const int ow = std::max(1, w >> o);
    const int oh = std::max(1, h >> o);
    for (int kind = 0; kind < kKinds; ++kind) {
      for (int p = 0; p < L; ++p) {
        // The slots are indexed without a bounds check, so ResizePyramid must have sized textures_
        // first. Only the image size changes; the allocated texture size stays.
        auto& t = textures_[p + L * (octave_offset + o) + L * allocated_octave_count * kind];
        if (t) t->SetImageSize(ow, oh);
      }
    }
  }
}

GLTexImage* PyramidPacked::FilterScratch(int octave) {
  // The DOG texture of position 2 is free until the DOG pass.
  return LevelTexture(octave, param.level_min + 2, kGLDog);
}

void PyramidPacked::GradientPasses(int first, int last) {
  const GLenum buffers[3] = {GL_COLOR_ATTACHMENT0_EXT, GL_COLOR_ATTACHMENT1_EXT,
                             GL_COLOR_ATTACHMENT2_EXT};
  FramebufferBinding binding;
  glDrawBuffers(3, buffers);
  for (int oi = 0; oi < octave_count; ++oi) {
    const int o = first_octave_in_force + oi;
    for (int p = first; p <= last; ++p) {
      const int level = p + param.level_min;
      GLTexImage* dog = LevelTexture(o, level, kGLDog);
      GLTexImage* gradient = LevelTexture(o, level, kGLGradient);
      GLTexImage* rotation = LevelTexture(o, level, kGLRotation);
      GLTexImage* gaussian = LevelTexture(o, level, kGLGaussian);
      GLTexImage* previous = LevelTexture(o, level - 1, kGLGaussian);
      // Positions without all five textures are skipped; position 0, for example, has no level
      // below it.
      if (!dog || !gradient || !rotation || !gaussian || !previous) continue;
      dog->AttachToFramebuffer(0);
      gradient->AttachToFramebuffer(1);
      rotation->AttachToFramebuffer(2);
      glActiveTexture(GL_TEXTURE0);
      gaussian->BindTex();
      glActiveTexture(GL_TEXTURE1);
      previous->BindTex();
      dog->FitDrawViewport();
      // One draw writes attachments 0, 1 and 2 at once. It reads the current Gaussian level on
      // unit 0 and the level below on unit 1.
      ShaderMan::UseShaderGradient(previous->GetTexID());
      dog->DrawCrossQuad();
    }
  }
  GLTexImage::UnbindMultiTex(2);
  ShaderMan::UnloadProgram();
  // Attachments are detached, and the single draw buffer restored, so that later one-output passes
  // do not write to stale targets.
  for (int i = 2; i >= 0; --i) GLTexImage::DetachFromFramebuffer(i);
  glDrawBuffer(GL_COLOR_ATTACHMENT0_EXT);
}

void PyramidPacked::ComputeGradientAndDog() {
  const double start = GlobalUtil::CurrentSeconds();
  GradientPasses(1, param.dog_levels);
  if (verbose && timing_details) {
    std::cout << "<Gradient, DOG  >\t" << GlobalUtil::CurrentSeconds() - start << "\n";
  }
}

void PyramidPacked::DetectKeypoints() {
  const int L = param.levels_per_octave;
  const double start = GlobalUtil::CurrentSeconds();
  // The keypoint pass needs DOG levels at positions 1 .. L-1, so all of them are computed here,
  // not only the first dog_levels.
  GradientPasses(1, L - 1);
  const double gradient_time = GlobalUtil::CurrentSeconds() - start;
  {
    FramebufferBinding binding;
    glDrawBuffer(GL_COLOR_ATTACHMENT0_EXT);
    for (int oi = 0; oi < octave_count; ++oi) {
      const int o = first_octave_in_force + oi;
      const double octave_start = BeginOctaveLine(o);
      // Keypoint textures exist only at positions 2 .. L-2; see KindAt.
      for (int p = 2; p <= L - 2; ++p) {
        const int level = p + param.level_min;
        GLTexImage* keys = LevelTexture(o, level, kGLKeypoints);
        GLTexImage* dog = LevelTexture(o, level, kGLDog);
        GLTexImage* above = LevelTexture(o, level + 1, kGLDog);
        GLTexImage* below = LevelTexture(o, level - 1, kGLDog);
        if (!keys || !dog || !above || !below) continue;
        keys->AttachToFramebuffer(0);
        glActiveTexture(GL_TEXTURE0);
        dog->BindTex();
        glActiveTexture(GL_TEXTURE1);
        above->BindTex();
        glActiveTexture(GL_TEXTURE2);
        below->BindTex();
        // When the adaptive threshold is on, unit 3 also gets the Gaussian level of the same
        // position, so four units are unbound afterwards.
        if (adaptive_dog_threshold) {
          glActiveTexture(GL_TEXTURE3);
          LevelTexture(o, level, kGLGaussian)->BindTex();
        }
        keys->FitDrawViewport();
        ShaderMan::UseShaderKeypoint(above->GetTexID(), below->GetTexID());
        TimedPass([&] { keys->DrawNeighbourhoodQuad(); });
      }
      EndOctaveLine(octave_start);
    }
    GLTexImage::UnbindMultiTex(4);
    ShaderMan::UnloadProgram();
    GLTexImage::DetachFromFramebuffer(0);
  }
  if (verbose && timing_details) {
    std::cout << "<Gradient, DOG  >\t" << gradient_time << "\n<Get Keypoints  >\t"
              << GlobalUtil::CurrentSeconds() - start - gradient_time << "\n";
  }
}

}  // namespace quellam
