/*
 * Runs the OpenGL stages of the scale-space pyramid. It builds the Gaussian levels of each octave
 * with the filter programs, turns keypoint mark textures into per-level feature list textures (by
 * a GPU histogram reduction or by reading the marks back to the CPU), runs the orientation and
 * descriptor passes over those lists, and converts between level texel coordinates and image
 * coordinates. feature_textures_, orientation_textures_ and level_feature_counts share one index,
 * octave x dog_levels + level. GenerateFeatureList, TransferFeatureList and UploadFeatureList fill
 * these lists; the orientation, expansion, download and descriptor methods read them. level_order
 * maps list positions back to the caller's keypoint order.
 */
#include "engine/gl/pyramid_gl.h"

#include <GL/glew.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <iostream>

#include "engine/gl/shader_bag.h"
#include "engine/gl_tex_input.h"

namespace quellam {

namespace {

constexpr float kTwoPi = 6.28318530717958647692f;

// Rounds up for positive b: CeilDiv(10, 4) = 3.
int CeilDiv(int a, int b) { return (a + b - 1) / b; }

// The pixel that a packed keypoint mark names lies off the outermost rows and
// columns, where no back end detects.
bool PackedMarkInside(int tx, int ty, float mark, int width, int height) {
  // The mark's magnitude, clamped to 1..4, selects one of the texel's 2 x 2 pixels: r - 1 gives
  // the column (r - 1) % 2 and the row (r - 1) / 2. A mark of -3 in texel (4, 2) names pixel (8,
  // 5).
  const int r = std::clamp(static_cast<int>(std::fabs(mark)), 1, 4);
  const int x = 2 * tx + (r - 1) % 2;
  const int y = 2 * ty + (r - 1) / 2;
  return x > 0 && y > 0 && x < width - 1 && y < height - 1;
}

// Descriptor size 16 over 8 texels a row.
constexpr int kDescriptorRowsPerFeature = 2;

// Maps a to 2 pi - a, wrapped into [0, 2 pi). pi / 2 becomes 3 pi / 2, and 0 stays 0. Applying it
// twice gives back the input, so the same function converts in both directions.
float FlipAngle(float a) {
  float r = std::fmod(kTwoPi - a, kTwoPi);
  if (r < 0) r += kTwoPi;
  return r;
}

// Binds the textures to units 0, 1, ... (null: nothing on that unit).
void BindUnits(std::initializer_list<GLTexImage*> inputs) {
  // Each entry takes the next unit, so a null entry still uses up its unit. Unit 0 is left active
  // so that later single binds land there.
  int unit = 0;
  for (GLTexImage* t : inputs) {
    glActiveTexture(GL_TEXTURE0 + unit++);
    if (t) {
      t->BindTex();
    } else {
      glBindTexture(GlobalParam::texture_target, 0);
    }
  }
  glActiveTexture(GL_TEXTURE0);
}

// n is at most 3, the length of the attachment table.
void SetDrawBuffers(int n) {
  const GLenum buffers[3] = {GL_COLOR_ATTACHMENT0_EXT, GL_COLOR_ATTACHMENT1_EXT,
                             GL_COLOR_ATTACHMENT2_EXT};
  glDrawBuffers(n, buffers);
}

}  // namespace

// The descriptor block width stays 1 until InitializeFeatureListBuffers sets it. Shaders are
// loaded only when graphics_state is non-zero.
PyramidGL::PyramidGL(SiftParam& p) : SiftPyramid(p) {
  pyramid_descriptor_block_width = 1;
  // Read once here from the global that CreatePyramidGL sets.
  packed_ = packed_pyramid != 0;
  GlobalUtil::CheckGLSupport(0);
  if (graphics_state != 0) ShaderMan::InitShaderMan(param);
}

// Textures are released before the shaders.
PyramidGL::~PyramidGL() {
  DestroyPerLevelData();
  DestroyHistogramData();
  scratch_.reset();
  ShaderMan::DestroyShaders();
}

void PyramidGL::DestroyPerLevelData() {
  level_feature_counts.clear();
  feature_textures_.clear();
  orientation_textures_.clear();
  DeleteDisplayBuffers(glDeleteBuffers);
}

void PyramidGL::DestroyHistogramData() {
  histogram_textures_.clear();
  histogram_level_count = 0;
  descriptor_textures_.clear();
  histogram_readback.clear();
}

// Texel-to-image scale of octave i: 2^(first_octave_in_force + downsample_factor + i). Octave -1
// without downsampling gives 0.5, that is, two texels per image pixel.
float PyramidGL::OctaveScale(int i) const {
  return std::ldexp(1.0f, first_octave_in_force + downsample_factor + i);
}

// Chooses a width x height for n list entries. Up to b entries go in one row. Otherwise k =
// ceil(ceil(n / max_t) / b) blocks. For example, with b = 4 and max_t = 4096, n = 10000 gives k =
// 1. The narrow layout is then 4 x 2500; the other layout starts as 2500 x 4 and keeps the wider
// side as the width. When k > 1 the width is max_t, and max_t x b x k is at least n.
void PyramidGL::FeatureTextureLayout(int n, int& width, int& height) {
  const int b = std::max(1, feature_block_size);
  const int max_t = std::max(1, max_working_dimension);
  if (n <= 0) {
    width = height = 0;
    return;
  }
  if (b >= n) {
    width = n;
    height = 1;
    return;
  }
  const int k = CeilDiv(CeilDiv(n, max_t), b);
  if (narrow_feature_textures) {
    width = b * k;
    height = CeilDiv(n, width);
    return;
  }
  height = b * k;
  width = k > 1 ? max_t : CeilDiv(n, height);
  if (width < height) std::swap(width, height);
}

// A list of fewer than t x t entries fills rows of t. Otherwise it uses k blocks of t rows, and
// the non-narrow width is rounded up to a multiple of t. For example, n = 800 and t = 8 with max_t
// = 4096 give k = 1, height 8 and width ceil(100 / 8) x 8 = 104, and 104 x 8 is at least 800.
void PyramidGL::DescriptorTextureLayout(int n, int t, int& width, int& height) {
  const int max_t = std::max(1, max_working_dimension);
  t = std::max(1, t);
  if (n <= 0) {
    width = height = 0;
    return;
  }
  if (n < t * t) {
    width = t;
    height = CeilDiv(n, t);
    return;
  }
  const int k = CeilDiv(CeilDiv(n, max_t), t);
  if (narrow_feature_textures) {
    width = t * k;
    height = CeilDiv(n, width);
    return;
  }
  height = t * k;
  width = k > 1 ? max_t : CeilDiv(CeilDiv(n, height), t) * t;
}

// Sets the image size of a level's list textures to fit n entries, and reallocates a texture only
// when it is too small or not yet created, so storage only grows. Indices outside the allocated
// levels are ignored.
void PyramidGL::SetLevelFeatureNum(int level, int n) {
  if (level < 0 || level >= static_cast<int>(feature_textures_.size())) return;
  int w = 0;
  int h = 0;
  FeatureTextureLayout(n, w, h);
  int iw = 0;
  int ih = 0;
  // The image keeps the layout's fixed side and derives the other from n: the 2500 x 4 layout
  // above gives 4 rows of ceil(10000 / 4) = 2500. For n = 0 both sides stay 0, while the texture
  // is still created with at least 1 x 1.
  if (n > 0) {
    if (narrow_feature_textures || h == 0) {
      iw = w;
      ih = CeilDiv(n, w);
    } else {
      ih = h;
      iw = CeilDiv(n, h);
    }
  }
  for (auto* textures : {&feature_textures_, &orientation_textures_}) {
    // The orientation textures are empty when there are no separate orientations.
    if (level >= static_cast<int>(textures->size())) continue;
    GLTexImage* t = (*textures)[level].get();
    if (t->GetTexWidth() < iw || t->GetTexHeight() < ih || t->GetTexID() == 0) {
      t->InitTexture(std::max({iw, t->GetTexWidth(), 1}), std::max({ih, t->GetTexHeight(), 1}),
                     false);
    }
    t->SetImageSize(iw, ih);
  }
}

// Allocates the histogram, feature list and descriptor textures for the allocated size and returns
// their estimated size in kilobytes. The histogram pyramid and the list textures are rebuilt only
// when their counts change.
int PyramidGL::InitializeFeatureListBuffers() {
  const int d = param.dog_levels;
  const int levels = d * allocated_octave_count;
  if (static_cast<int>(level_feature_counts.size()) != levels)
    level_feature_counts.assign(levels, 0);
  int kb = 0;

  GLTexImage* base = LevelTexture(first_octave_in_force, param.level_min, kGLGaussian);
  const int side = base ? std::max(base->GetDrawWidth(), base->GetDrawHeight()) : 1;
  // One histogram level per power of two of the larger side of the first level: a side of 640
  // gives ceil(log2 640) = 10 levels, from 1 x 1 up to 512 x 512. Clamping the side to at least 2
  // keeps n at least 1.
  const int n = std::max(1, static_cast<int>(std::ceil(std::log2(std::max(side, 2)))));
  if (n != histogram_level_count && list_generation_on_gpu) {
    histogram_textures_.clear();
    for (int i = 0; i < n; ++i) {
      histogram_textures_.push_back(std::make_unique<GLTexImage>());
      histogram_textures_.back()->InitTexture(1 << i, 1 << i, false);
    }
    histogram_level_count = n;
    // Levels of 1, 4, 16, ... texels add up to (4^n - 1) / 3 texels, at 16 bytes each (four
    // floats).
    kb += static_cast<int>(((std::pow(4.0, n) - 1) / 3) * 16 / 1024);
  }

  // Separate orientation textures are needed only when a feature may get several orientations that
  // are not packed into its third value.
  const bool with_orientations = max_orientations > 1 && !two_orientations_packed;
  if (static_cast<int>(feature_textures_.size()) != levels) {
    feature_textures_.clear();
    orientation_textures_.clear();
    for (int i = 0; i < levels; ++i) {
      feature_textures_.push_back(std::make_unique<GLTexImage>());
      if (with_orientations) orientation_textures_.push_back(std::make_unique<GLTexImage>());
    }
  }
  for (int o = 0; o < allocated_octave_count; ++o) {
    const int w = std::max(1, allocated_width >> o);
    const int h = std::max(1, allocated_height >> o);
    // List capacity per octave: width x height x list_size_fraction, at least 32 and at most
    // list_size_limit. With a fraction of 0.02, a 640 x 480 octave gets 6144 entries.
    const double product = static_cast<double>(w) * h * list_size_fraction;
    const int count =
        product < list_size_limit ? std::max(32, static_cast<int>(product)) : list_size_limit;
    int fw = 0;
    int fh = 0;
    FeatureTextureLayout(count, fw, fh);
    for (int j = 0; j < d; ++j) {
      feature_textures_[o * d + j]->InitTexture(fw, fh, false);
      if (with_orientations) orientation_textures_[o * d + j]->InitTexture(fw, fh, false);
    }
    kb += (with_orientations ? 2 : 1) * d * fw * fh * 16 / 1024;
  }

  // Sized for the first level's features, so that the descriptor stage
  // seldom grows them; the descriptor stage reads two of them.
  const int layout = std::max(1, descriptor_size);
  // Block widths below 5 are raised to 4. The texture count is 32 / layout but at least 2: a
  // layout of 4 gives 8 textures, 16 gives 2.
  const int t = layout < 5 ? 4 : layout;
  pyramid_descriptor_block_width = t;
  const std::size_t textures = static_cast<std::size_t>(std::max(2, 32 / layout));
  while (descriptor_textures_.size() < textures) {
    descriptor_textures_.push_back(std::make_unique<GLTexImage>());
  }
  if (descriptor_size > 0 && !feature_textures_.empty()) {
    // As just allocated: the image sizes of later runs' lists do not count.
    const GLTexImage* first = feature_textures_[0].get();
    const int fw = first->GetTexWidth();
    const int fh = first->GetTexHeight();
    int dw = 0;
    int dh = 0;
    // Room for max(t, 10) texels per entry of the first level's list texture, and never smaller
    // than that texture.
    DescriptorTextureLayout(fh * std::max(t, 10) * fw, t, dw, dh);
    dw = std::max(dw, fw);
    dh = std::max(dh, fh);
    for (const auto& texture : descriptor_textures_) {
      texture->InitTexture(dw, dh, true);
      kb += dw * dh * 16 / 1024;
    }
  }
  const int m = std::max(0, list_reduction_threshold);
  // Holds 4^(m + 1) floats, with the exponent capped at 15: m = 2 gives 64.
  histogram_readback.assign(static_cast<std::size_t>(1) << (2 * std::min(m + 1, 15)), 0.0f);
  return kb;
}

GLTexImage* PyramidGL::UploadInput(GLTexInput* input) {
  // The input's texture is the first octave's source; a load that left it
  // without this input's pixels (device pixels, a refused upload) has nothing
  // to build from.
  if (input == nullptr || !input->HasTexturePixels()) return nullptr;
  // Rejects an empty image as well. On success, the input texture itself is returned and used as
  // the source.
  if (input->GetImgWidth() <= 0 || input->GetImgHeight() <= 0) return nullptr;
  return input;
}

// The scratch texture only grows. Its image size is set to the request, so callers see exactly w x
// h.
GLTexImage* PyramidGL::Scratch(int w, int h) {
  if (!scratch_) scratch_ = std::make_unique<GLTexImage>();
  if (scratch_->GetTexWidth() < w || scratch_->GetTexHeight() < h) {
    scratch_->InitTexture(std::max(w, scratch_->GetTexWidth()),
                          std::max(h, scratch_->GetTexHeight()), true);
  }
  scratch_->SetImageSize(w, h);
  return scratch_.get();
}

// Copies the lower-left w x h of colour attachment 0 of the bound framebuffer into dst. The caller
// must have drawn there first.
void PyramidGL::CopyAttachmentInto(GLTexImage* dst, int w, int h) {
  if (w <= 0 || h <= 0) return;
  glReadBuffer(GL_COLOR_ATTACHMENT0_EXT);
  glActiveTexture(GL_TEXTURE0);
  dst->BindTex();
  glCopyTexSubImage2D(texture_target, 0, 0, 0, 0, 0, w, h);
  dst->UnbindTex();
}

std::vector<float> PyramidGL::Read(GLTexImage* texture, int w, int h) {
  return ReadInBands(texture, w, h, h);
}

std::vector<float> PyramidGL::ReadDescriptorTexture(GLTexImage* texture, int w, int h) {
  // Large textures are read in bands of about kReadBandTexels texels, except on NVIDIA GPUs, where
  // one read is used.
  if (nvidia_gpu || static_cast<long long>(w) * h <= kReadBandTexels) return Read(texture, w, h);
  return ReadInBands(texture, w, h, std::max(1, kReadBandTexels / std::max(w, 1)));
}

std::vector<float> PyramidGL::ReadInBands(GLTexImage* texture, int w, int h, int band_rows) {
  // Rows come back bottom-up, band by band, each at offset y x w x 4. An empty size returns before
  // any framebuffer is bound.
  std::vector<float> out(static_cast<std::size_t>(std::max(w, 0)) * std::max(h, 0) * 4, 0.0f);
  if (out.empty()) return out;
  band_rows = std::max(1, band_rows);
  FramebufferBinding binding;
  texture->AttachToFramebuffer(0);
  glReadBuffer(GL_COLOR_ATTACHMENT0_EXT);
  // Unbinding the pack buffer makes glReadPixels write to client memory; alignment 4 fits rows of
  // RGBA floats.
  glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  for (int y = 0; y < h; y += band_rows) {
    const int rows = std::min(band_rows, h - y);
    glReadPixels(0, y, w, rows, GL_RGBA, GL_FLOAT, &out[static_cast<std::size_t>(y) * w * 4]);
  }
  GLTexImage::DetachFromFramebuffer(0);
  return out;
}

void PyramidGL::Write(GLTexImage* texture, int w, int h, const std::vector<float>& rgba) {
  // A vector shorter than w x h texels leaves the texture as it is.
  if (w <= 0 || h <= 0 || rgba.size() < static_cast<std::size_t>(w) * h * 4) return;
  texture->BindTex();
  glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
  glTexSubImage2D(texture_target, 0, 0, 0, w, h, GL_RGBA, GL_FLOAT, rgba.data());
  texture->UnbindTex();
}

// Stores a level's list, four floats per entry, and sets its count and image size first. An empty
// list only sets the count, and the old texels stay in place.
void PyramidGL::UploadLevelList(int level, const std::vector<float>& entries,
                                bool whole_texture) {
  const int n = static_cast<int>(entries.size() / 4);
  level_feature_counts[level] = n;
  SetLevelFeatureNum(level, n);
  if (n == 0) return;
  GLTexImage* t = feature_textures_[level].get();
  if (!whole_texture) {
    const int w = t->GetImgWidth();
    const int h = t->GetImgHeight();
    std::vector<float> texels(static_cast<std::size_t>(w) * h * 4, 0.0f);
    // Entries fill the image area row by row; the rest of the image is zeroed.
    std::copy(entries.begin(), entries.end(), texels.begin());
    Write(t, w, h, texels);
    return;
  }
  // Passes over the whole texture (the multi-orientation passes) then read
  // no stale texels beyond the list.
  const int w = t->GetTexWidth();
  const int h = t->GetTexHeight();
  const int row = std::max(1, t->GetImgWidth());
  std::vector<float> texels(static_cast<std::size_t>(w) * h * 4, 0.0f);
  for (int i = 0; i < n; ++i) {
    // The rows of the image are placed at the texture's own width: with a row of 2500, entry 2600
    // lands at row 1, column 100.
    const std::size_t at = static_cast<std::size_t>(i / row) * w + i % row;
    std::copy_n(&entries[4 * static_cast<std::size_t>(i)], 4, &texels[4 * at]);
  }
  // The whole zero-padded texture goes up through a temporary pixel unpack buffer, which is
  // deleted right after the copy.
  GLuint buffer = 0;
  glGenBuffers(1, &buffer);
  glBindBuffer(GL_PIXEL_UNPACK_BUFFER, buffer);
  glBufferData(GL_PIXEL_UNPACK_BUFFER, static_cast<GLsizeiptr>(texels.size() * sizeof(float)),
               texels.data(), GL_STREAM_DRAW);
  glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
  t->CopyFromPBO(buffer, w, h, GL_RGBA);
  glDeleteBuffers(1, &buffer);
  SetLevelFeatureNum(level, n);
}

// The pass draws into the scratch texture and copies the result back into the list texture,
// because that texture is also one of the inputs being read. A second target, if given, is written
// directly as attachment 1. use() runs after the textures are bound, so it can select the shader
// and set its uniforms.
void PyramidGL::FeaturePass(GLTexImage* features, GLTexImage* second_target,
                            std::initializer_list<GLTexImage*> inputs,
                            const std::function<void()>& use) {
  const int w = features->GetDrawWidth();
  const int h = features->GetDrawHeight();
  GLTexImage* scratch = Scratch(w, h);
  FramebufferBinding binding;
  scratch->AttachToFramebuffer(0);
  if (second_target) second_target->AttachToFramebuffer(1);
  SetDrawBuffers(second_target ? 2 : 1);
  BindUnits(inputs);
  GlobalUtil::FitViewPort(w, h);
  use();
  GLTexImage::DrawRect(0, float(w), 0, float(h));
  GLTexImage::UnbindMultiTex(static_cast<int>(inputs.size()));
  CopyAttachmentInto(features, w, h);
  ShaderMan::UnloadProgram();
  if (second_target) GLTexImage::DetachFromFramebuffer(1);
  GLTexImage::DetachFromFramebuffer(0);
  SetDrawBuffers(1);
}

void PyramidGL::GenerateFeatureList() {
  const int d = param.dog_levels;
  feature_count = 0;
  if (histogram_textures_.empty()) return;
  SizeHistogramLevels();
  // Method 1 walks the levels from the last octave down. So in reverse order an octave starts at
  // level d - 1 and ends at 0.
  const bool reverse = feature_limiting_method == 1;
  double octave_start = 0;
  int octave_sum = 0;
  for (int step = 0; step < octave_count * d; ++step) {
    const int index = reverse ? octave_count * d - 1 - step : step;
    const int oi = index / d;
    const int j = index % d;
    const int octave = first_octave_in_force + oi;
    if (stage_begin_lines && j == (reverse ? d - 1 : 0)) {
      octave_start = GlobalUtil::CurrentSeconds();
      octave_sum = 0;
      std::cout << "#" << octave + downsample_factor << ":\t";
    }
    int n = 0;
    // Once the running total passes a positive threshold under any limiting method, the remaining
    // levels get empty lists.
    if (feature_limiting_method != 0 && feature_count_threshold > 0 &&
        feature_count_threshold < feature_count) {
      level_feature_counts[index] = 0;
      SetLevelFeatureNum(index, 0);
    } else {
      n = GenerateLevelList(index, octave, j);
    }
    feature_count += n;
    if (stage_begin_lines) {
      octave_sum += n;
      std::cout << n << "\t";
      if (j == (reverse ? 0 : d - 1)) {
        std::cout << "| \t" << octave_sum << " :\t(" << GlobalUtil::CurrentSeconds() - octave_start
                  << ")\n";
      }
    }
  }
  if (verbose) std::cout << "#Features:\t" << feature_count << "\n";
}

// Sets the image size of histogram levels m to finest from the first octave's keypoint texture:
// each histogram texel covers 2 x 2 key texels, and a packed key texel covers 2 x 2 pixels.
// Unpacked 640 x 480 keys give 320 x 240, then 160 x 120, 80 x 60, and so on, rounding up, each
// clamped to its texture. Margins are refilled only when a size changes.
void PyramidGL::SizeHistogramLevels() {
  const int finest = histogram_level_count - 1;
  const int m = std::clamp(list_reduction_threshold, 0, finest);
  const GLTexImage* keys = LevelTexture(first_octave_in_force, param.level_min + 2, kGLKeypoints);
  if (keys == nullptr || finest < 0) return;
  // A packed texel holds 2 x 2 pixels, a histogram texel 2 x 2 texels.
  const int shift = packed() ? 2 : 1;
  const int extra = packed() ? 2 : 0;
  int w = (keys->GetImgWidth() + extra) >> shift;
  int h = (keys->GetImgHeight() + extra) >> shift;
  for (int i = finest; i >= m; --i) {
    GLTexImage* level = histogram_textures_[i].get();
    const int lw = std::clamp(w, 1, level->GetTexWidth());
    const int lh = std::clamp(h, 1, level->GetTexHeight());
    if (lw != level->GetImgWidth() || lh != level->GetImgHeight()) {
      level->SetImageSize(lw, lh);
      level->FillMargin();
    }
    w = (w + 1) >> 1;
    h = (h + 1) >> 1;
  }
}

bool PyramidGL::FlagsWithoutBounds(const GLTexImage* keys, const GLTexImage* finest) const {
  // Without bounds the histogram must reach no pixel beyond the image but the
  // outermost one, or only texels outside the texture (read as 0).
  auto fits = [&](int side, int histogram, int texture) {
    // Unpacked 641 pixels over 320 histogram texels fit as 2 x 320 + 1. So does an image as wide
    // as its texture, whose only overhang lies outside the texture.
    if (packed()) return side == 4 * histogram + 1 || side == 2 * texture;
    return side == 2 * histogram + 1 || side == texture;
  };
  return fits(keys->GetImgWidth(), finest->GetImgWidth(), keys->GetTexWidth()) &&
         fits(keys->GetImgHeight(), finest->GetImgHeight(), keys->GetTexHeight());
}

// Builds one level's list by a reduction. The init shader writes per-cell key counts into the
// finest histogram, and each coarser level is drawn from the level below it. At the top level m,
// channel k of texel (cx, cy) counts the keys of child cell (2cx + k & 1, 2cy + k >> 1). Each step
// pass then moves the entries one level finer, down to the finest level.
int PyramidGL::GenerateLevelList(int index, int octave, int j) {
  const int finest = histogram_level_count - 1;
  const int m = std::clamp(list_reduction_threshold, 0, finest);
  GLTexImage* keys = LevelTexture(octave, j + param.level_min + 2, kGLKeypoints);
  if (keys == nullptr) return 0;
  {
    FramebufferBinding binding;
    SetDrawBuffers(1);
    GLTexImage* fine = histogram_textures_[finest].get();
    fine->AttachToFramebuffer(0);
    BindUnits({keys});
    fine->FitDrawViewport();
    ShaderMan::UseShaderGenListInit(keys->GetImgWidth(), keys->GetImgHeight(),
                                    FlagsWithoutBounds(keys, fine) ? 1 : 0);
    fine->DrawBlockQuad();
    for (int i = finest - 1; i >= m; --i) {
      GLTexImage* level = histogram_textures_[i].get();
      level->AttachToFramebuffer(0);
      BindUnits({histogram_textures_[i + 1].get()});
      level->FitDrawViewport();
      ShaderMan::UseShaderGenListHisto();
      level->DrawBlockQuad();
    }
    GLTexImage::UnbindMultiTex(1);
    ShaderMan::UnloadProgram();
    GLTexImage::DetachFromFramebuffer(0);
  }

  GLTexImage* top = histogram_textures_[m].get();
  const std::vector<float> counts = Read(top, top->GetImgWidth(), top->GetImgHeight());
  int first_step = m + 1;
  // With m = 0, the single top texel's four channels add up to the level's total, which is rounded
  // to the nearest integer; the GPU then seeds the list. With finest = 0, the else branch runs
  // instead, and no steps follow.
  if (m == 0 && finest > 0) {
    const float sum = counts[0] + counts[1] + counts[2] + counts[3];
    const int n = sum < 1 ? 0 : static_cast<int>(sum + 0.5f);
    level_feature_counts[index] = n;
    SetLevelFeatureNum(index, n);
    if (n > 0) {
      GLTexImage* features = feature_textures_[index].get();
      FramebufferBinding binding;
      SetDrawBuffers(1);
      features->AttachToFramebuffer(0);
      BindUnits({top});
      features->FitDrawViewport();
      ShaderMan::UseShaderGenListStart(float(features->GetImgWidth()), top->GetTexID());
      features->DrawQuad();
      GLTexImage::UnbindMultiTex(1);
      ShaderMan::UnloadProgram();
      GLTexImage::DetachFromFramebuffer(0);
    }
  } else {
    std::vector<float> entries;
    const int tw = top->GetImgWidth();
    for (int cy = 0; cy < top->GetImgHeight(); ++cy) {
      for (int cx = 0; cx < tw; ++cx) {
        for (int k = 0; k < 4; ++k) {
          const int c = static_cast<int>(counts[4 * (cy * tw + cx) + k] + 0.5f);
          const float x = 2.0f * cx + (k & 1) + 0.5f;
          const float y = 2.0f * cy + (k >> 1) + 0.5f;
          // A child cell with count 2, for example (cx, cy) = (1, 0), channel 3, becomes two
          // entries at (3.5, 1.5), numbered 0 and 1 in the third value.
          for (int e = 0; e < c; ++e) entries.insert(entries.end(), {x, y, float(e), 1.0f});
        }
      }
    }
    UploadLevelList(index, entries, max_orientations > 1);
  }
  const int n = level_feature_counts[index];
  if (n > 0) {
    GLTexImage* features = feature_textures_[index].get();
    for (int i = first_step; i <= finest; ++i) {
      FeaturePass(features, nullptr, {features, histogram_textures_[i].get()},
                  [] { ShaderMan::UseShaderGenListStep(0, 0); });
    }
    // Packed lists lose the entries whose pixel lies on the image border, before the end pass
    // refines the rest against the key texture.
    if (packed()) {
      DropBorderFeatures(index, keys);
      if (level_feature_counts[index] > 0) {
        FeaturePass(features, nullptr, {features, keys},
                    [] { ShaderMan::UseShaderGenListEnd(0); });
      }
    }
  }
  return level_feature_counts[index];
}

double PyramidGL::BeginOctaveLine(int octave) const {
  if (stage_begin_lines) std::cout << "#" << octave + downsample_factor << "\t";
  return GlobalUtil::CurrentSeconds();
}

void PyramidGL::EndOctaveLine(double start) const {
  if (stage_begin_lines) std::cout << "|\t" << GlobalUtil::CurrentSeconds() - start << "\n";
}

// glFinish makes the printed time include the GPU work of the pass. Without detailed verbose
// output the pass just runs.
void PyramidGL::TimedPass(const std::function<void()>& pass) const {
  if (!(detail_output && verbose)) {
    pass();
    return;
  }
  const double start = GlobalUtil::CurrentSeconds();
  pass();
  glFinish();
  std::cout << GlobalUtil::CurrentSeconds() - start << "\t";
}

// Each entry's floored position names a key texel. Entries outside the key texture, or whose
// mark's pixel lies on the outermost rows or columns, are dropped. The list is uploaded again only
// when an entry was removed.
void PyramidGL::DropBorderFeatures(int level, GLTexImage* keys) {
  const int n = level_feature_counts[level];
  GLTexImage* features = feature_textures_[level].get();
  const std::vector<float> f = Read(features, features->GetImgWidth(), features->GetImgHeight());
  const int tw = keys->GetDrawWidth();
  const int th = keys->GetDrawHeight();
  const std::vector<float> marks = Read(keys, tw, th);
  std::vector<float> kept;
  kept.reserve(4 * static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    const float* t = &f[4 * static_cast<std::size_t>(i)];
    const int tx = static_cast<int>(std::floor(t[0]));
    const int ty = static_cast<int>(std::floor(t[1]));
    if (tx < 0 || ty < 0 || tx >= tw || ty >= th) continue;
    const float mark = marks[4 * (static_cast<std::size_t>(ty) * tw + tx)];
    if (!PackedMarkInside(tx, ty, mark, keys->GetImgWidth(), keys->GetImgHeight())) continue;
    kept.insert(kept.end(), t, t + 4);
  }
  if (static_cast<int>(kept.size() / 4) != n) UploadLevelList(level, kept, max_orientations > 1);
}

// CPU path: reads every keypoint texture back and turns each non-zero mark into an entry. Unpacked
// marks sit at the texel centre, and border texels are skipped.
void PyramidGL::TransferFeatureList() {
  const int d = param.dog_levels;
  feature_count = 0;
  for (int index = 0; index < octave_count * d; ++index) {
    const int octave = first_octave_in_force + index / d;
    GLTexImage* keys = LevelTexture(octave, index % d + param.level_min + 2, kGLKeypoints);
    if (keys == nullptr) continue;
    const int tw = keys->GetDrawWidth();
    const int th = keys->GetDrawHeight();
    const int iw = keys->GetImgWidth();
    const int ih = keys->GetImgHeight();
    const std::vector<float> marks = Read(keys, tw, th);
    std::vector<float> entries;
    for (int ty = 0; ty < th; ++ty) {
      for (int tx = 0; tx < tw; ++tx) {
        const float* k = &marks[4 * (static_cast<std::size_t>(ty) * tw + tx)];
        if (k[0] == 0) continue;
        if (!packed()) {
          if (tx == 0 || ty == 0 || tx >= iw - 1 || ty >= ih - 1) continue;
          entries.insert(entries.end(), {tx + 0.5f, ty + 0.5f, 0.0f, 1.0f});
          continue;
        }
        if (!PackedMarkInside(tx, ty, k[0], iw, ih)) continue;
        // A packed mark of 4 in texel (3, 2) gives pixel (7, 5), so x = 7.5 plus the sub-pixel
        // offset in the second channel.
        const int r = std::clamp(static_cast<int>(std::fabs(k[0])), 1, 4);
        const int x = 2 * tx + (r - 1) % 2;
        const int y = 2 * ty + (r - 1) / 2;
        // A negative mark gives -1 in the third value only when the extremum sign is kept.
        const float third = keep_extremum_sign && k[0] < 0 ? -1.0f : 1.0f;
        entries.insert(entries.end(), {x + 0.5f + k[1], y + 0.5f + k[2], third, k[3]});
      }
    }
    if (detail_output && verbose) std::cout << entries.size() / 4 << ".";
    UploadLevelList(index, entries);
    feature_count += level_feature_counts[index];
  }
  if (verbose) std::cout << "#Features:\t" << feature_count << "\n";
}

// Sorts caller-given keypoints into levels and converts them to texel coordinates. owners records
// each entry's input index, so that level_order lists the input indices in upload order for the
// download and descriptor passes.
void PyramidGL::UploadFeatureList() {
  const int d = param.dog_levels;
  const int levels = octave_count * d;
  if (levels <= 0) return;
  std::vector<std::vector<float>> lists(levels);
  std::vector<std::vector<int>> owners(levels);
  const float u0 = OctaveScale(0);
  const float c = centre_origin ? 0.0f : 0.5f;
  const bool rectangular = keypoint_flags & kKeypointsRectangular;
  // Uses no more than feature_count keypoints, and no more than the array holds.
  const std::size_t n = std::min<std::size_t>(std::max(feature_count, 0), keypoints.size() / 4);
  for (std::size_t i = 0; i < n; ++i) {
    const float* k = &keypoints[4 * i];
    // A rectangular keypoint's scale is its smaller side over 12.
    const float scale = rectangular ? std::min(k[2], k[3]) / 12 : k[2];
    // Bands are centred on the level sigmas, so the nearest level in log scale.
    const double position = std::log2(std::max(scale, 1e-20f) / (param.sigma0 * u0)) * d;
    int level = static_cast<int>(std::floor(position + 0.5));
    // With keypoints_first_octave set, every keypoint goes to the first octave's levels.
    level = std::clamp(level, 0, keypoints_first_octave ? d - 1 : levels - 1);
    // Uses the octave's own scale: 2 x u0 for levels d to 2d - 1.
    const float u = u0 * std::ldexp(1.0f, level / d);
    if (rectangular) {
      lists[level].insert(lists[level].end(),
                          {(k[0] - c) / u + 0.5f, (k[1] - c) / u + 0.5f, k[2] / u, k[3] / u});
    } else {
      lists[level].insert(lists[level].end(), {(k[0] - c) / u + 0.5f, (k[1] - c) / u + 0.5f,
                                               FlipAngle(k[3]), k[2] / u});
    }
    owners[level].push_back(static_cast<int>(i));
  }
  level_order.clear();
  for (int level = 0; level < levels; ++level) {
    UploadLevelList(level, lists[level]);
    level_order.insert(level_order.end(), owners[level].begin(), owners[level].end());
  }
}

// Runs the orientation shader over every non-empty list. It reads the list, the level's gradient
// (packed) or Gaussian texture, and a rotation or keypoint texture where needed. It writes the
// list back, plus extra orientations into the orientation texture when one exists. The level sigma
// is sigma0 x 2^((j + level_min + 1) / d).
void PyramidGL::GetFeatureOrientations() {
  const int d = param.dog_levels;
  const float step = std::pow(2.0f, 1.0f / d);
  const bool given = keypoint_flags & kKeypointsGiven;
  for (int index = 0; index < octave_count * d; ++index) {
    if (level_feature_counts[index] <= 0) continue;
    const int octave = first_octave_in_force + index / d;
    const int j = index % d;
    GLTexImage* features = feature_textures_[index].get();
    GLTexImage* orientations = index < static_cast<int>(orientation_textures_.size())
                                   ? orientation_textures_[index].get()
                                   : nullptr;
    GLTexImage* gradient =
        LevelTexture(octave, j + param.level_min + 1, packed() ? kGLGradient : kGLGaussian);
    GLTexImage* aux = nullptr;
    if (packed()) {
      aux = LevelTexture(octave, j + param.level_min + 1, kGLRotation);
    } else if ((subpixel_localisation || keep_extremum_sign) && !given) {
      aux = LevelTexture(octave, j + param.level_min + 2, kGLKeypoints);
    }
    if (gradient == nullptr) continue;
    const float sigma = param.sigma0 * std::pow(2.0f, float(j + param.level_min + 1) / d);
    FeaturePass(features, orientations, {features, gradient, aux}, [&] {
      ShaderMan::UseShaderOrientation(gradient->GetTexID(), gradient->GetImgWidth(),
                                      gradient->GetImgHeight(), sigma, aux ? aux->GetTexID() : 0,
                                      step, given);
    });
  }
}

// Single-target variant: only the list texture is rewritten, and no separate orientations are
// produced.
void PyramidGL::GetSimplifiedOrientations() {
  const int d = param.dog_levels;
  const float step = std::pow(2.0f, 1.0f / d);
  for (int index = 0; index < octave_count * d; ++index) {
    if (level_feature_counts[index] <= 0) continue;
    const int octave = first_octave_in_force + index / d;
    const int j = index % d;
    GLTexImage* features = feature_textures_[index].get();
    GLTexImage* source =
        LevelTexture(octave, j + param.level_min + 2, packed() ? kGLRotation : kGLGaussian);
    if (source == nullptr) continue;
    const float sigma = param.sigma0 * std::pow(2.0f, float(j + param.level_min + 1) / d);
    FeaturePass(features, nullptr, {features, source},
                [&] { ShaderMan::UseShaderSimpleOrientation(source->GetTexID(), sigma, step); });
  }
}

// Reads each list back and builds one entry per orientation. It uploads the expanded list as the
// level's list, then rebuilds keypoints in image coordinates, appended in level order. Counts and
// feature_count follow the expanded lists.
void PyramidGL::ExpandMultiOrientationList() {
  const int d = param.dog_levels;
  const float c = centre_origin ? 0.0f : 0.5f;
  const bool given = keypoint_flags & kKeypointsGiven;
  keypoints.clear();
  feature_count = 0;
  for (int index = 0; index < octave_count * d; ++index) {
    const int n = level_feature_counts[index];
    if (n <= 0) continue;
    GLTexImage* features = feature_textures_[index].get();
    GLTexImage* orientations = index < static_cast<int>(orientation_textures_.size())
                                   ? orientation_textures_[index].get()
                                   : nullptr;
    const int w = features->GetImgWidth();
    const int h = features->GetImgHeight();
    const std::vector<float> f = Read(features, w, h);
    const std::vector<float> o = orientations ? Read(orientations, w, h) : std::vector<float>();
    std::vector<float> entries;
    for (int i = 0; i < n; ++i) {
      const float* t = &f[4 * static_cast<std::size_t>(i)];
      if (two_orientations_packed) {
        // Two 16-bit codes in the bits of the third value, the low half first.
        std::uint32_t bits = 0;
        std::memcpy(&bits, &t[2], sizeof bits);
        // Each 16-bit code spans 0..2 pi in steps of 2 pi / 65535, and 0xffff means no
        // orientation. Given keypoints keep only the first code.
        const std::uint32_t first = bits & 0xffffu;
        const std::uint32_t second = bits >> 16;
        constexpr float kStep = kTwoPi / 65535.0f;
        if (given) {
          entries.insert(entries.end(), {t[0], t[1], first * kStep, t[3]});
          continue;
        }
        if (first == 0xffffu) continue;
        entries.insert(entries.end(), {t[0], t[1], first * kStep, t[3]});
        if (second != 0xffffu) entries.insert(entries.end(), {t[0], t[1], second * kStep, t[3]});
        continue;
      }
      if (!orientations) {
        entries.insert(entries.end(), {t[0], t[1], t[2], t[3]});
        continue;
      }
      const std::size_t at = 4 * static_cast<std::size_t>(i);
      if (given) {
        entries.insert(entries.end(), {t[0], t[1], o[at], t[3]});
        continue;
      }
      // The third value is the number of orientations found, between 0 and 4, read from the
      // channels of the same texel.
      const int count = std::clamp(static_cast<int>(t[2]), 0, 4);
      for (int k = 0; k < count; ++k) {
        entries.insert(entries.end(), {t[0], t[1], o[at + k], t[3]});
      }
    }
    UploadLevelList(index, entries, true);
    const float s = OctaveScale(index / d);
    for (std::size_t e = 0; e < entries.size(); e += 4) {
      keypoints.insert(keypoints.end(),
                       {(entries[e] - 0.5f) * s + c, (entries[e + 1] - 0.5f) * s + c,
                        entries[e + 3] * s, FlipAngle(entries[e + 2])});
    }
    feature_count += level_feature_counts[index];
  }
  if (verbose) std::cout << "#Features MO:\t" << feature_count << "\n";
}

// Writes every listed feature back into keypoints in image coordinates. Through level_order, the
// n-th downloaded feature goes to its caller index; without an order it goes to position n.
// Indices outside 0..feature_count - 1 are skipped.
void PyramidGL::DownloadKeypoints() {
  const int d = param.dog_levels;
  const float c = centre_origin ? 0.0f : 0.5f;
  if (keypoints.size() < 4 * static_cast<std::size_t>(feature_count)) {
    keypoints.resize(4 * static_cast<std::size_t>(feature_count));
  }
  int next = 0;
  for (int index = 0; index < octave_count * d; ++index) {
    const int n = level_feature_counts[index];
    if (n <= 0) continue;
    GLTexImage* features = feature_textures_[index].get();
    const std::vector<float> f = Read(features, features->GetImgWidth(), features->GetImgHeight());
    const float s = OctaveScale(index / d);
    for (int i = 0; i < n && next < feature_count; ++i, ++next) {
      const int at = level_order.empty() ? next : level_order[next];
      if (at < 0 || at >= feature_count) continue;
      const float* t = &f[4 * static_cast<std::size_t>(i)];
      float* k = &keypoints[4 * static_cast<std::size_t>(at)];
      k[0] = (t[0] - 0.5f) * s + c;
      k[1] = (t[1] - 0.5f) * s + c;
      k[2] = t[3] * s;
      k[3] = FlipAngle(t[2]);
    }
  }
}

// Draws each level's descriptors into two textures at once, reads both back, and assembles 128
// floats per feature in caller order through level_order. A level without a source texture still
// consumes its n positions, so later levels stay aligned.
void PyramidGL::GetFeatureDescriptors() {
  const int d = param.dog_levels;
  const std::size_t total = static_cast<std::size_t>(std::max(feature_count, 0));
  if (descriptors.size() < 128 * total) descriptors.resize(128 * total);
  if (descriptor_textures_.size() < 2) return;
  const bool rectangular = UsesRectangularDescriptor() != 0;
  int next = 0;
  for (int index = 0; index < octave_count * d; ++index) {
    const int n = level_feature_counts[index];
    if (n <= 0) continue;
    const int octave = first_octave_in_force + index / d;
    const int j = index % d;
    GLTexImage* features = feature_textures_[index].get();
    GLTexImage* gradient =
        LevelTexture(octave, j + param.level_min + 1, packed() ? kGLGradient : kGLGaussian);
    GLTexImage* rotation =
        packed() ? LevelTexture(octave, j + param.level_min + 1, kGLRotation) : nullptr;
    if (gradient == nullptr) {
      next += n;
      continue;
    }
    // A feature owns 8 texels in two consecutive rows of each texture (cells
    // 0-7, then 8-15); texture 0 holds bins 0-3 of a cell, texture 1 bins 4-7.
    int dw = 0;
    int unused = 0;
    DescriptorTextureLayout(8 * n, 8, dw, unused);
    // Features per row of the descriptor textures: the 8n texels laid out 8 wide. Each feature
    // takes a block of two rows.
    const int per_row = std::max(1, dw / 8);
    const int dh = CeilDiv(n, per_row) * kDescriptorRowsPerFeature;
    GLTexImage* low = descriptor_textures_[0].get();
    GLTexImage* high = descriptor_textures_[1].get();
    for (GLTexImage* t : {low, high}) {
      if (t->GetTexWidth() < dw || t->GetTexHeight() < dh) {
        t->InitTexture(std::max(dw, t->GetTexWidth()), std::max(dh, t->GetTexHeight()), true);
      }
      t->SetImageSize(dw, dh);
    }
    {
      FramebufferBinding binding;
      low->AttachToFramebuffer(0);
      high->AttachToFramebuffer(1);
      SetDrawBuffers(2);
      BindUnits({features, gradient, rotation});
      GlobalUtil::FitViewPort(dw, dh);
      // Rectangular descriptors get sigma 0.
      const float sigma =
          rectangular ? 0.0f : param.sigma0 * std::pow(2.0f, float(j + param.level_min + 1) / d);
      ShaderMan::UseShaderDescriptor(gradient->GetTexID(), rotation ? rotation->GetTexID() : 0, dw,
                                     features->GetImgWidth(), gradient->GetImgWidth(),
                                     gradient->GetImgHeight(), sigma);
      GLTexImage::DrawRect(0, float(dw), 0, float(dh));
      GLTexImage::UnbindMultiTex(3);
      ShaderMan::UnloadProgram();
      GLTexImage::DetachFromFramebuffer(1);
      GLTexImage::DetachFromFramebuffer(0);
      SetDrawBuffers(1);
    }
    const std::vector<float> a = ReadDescriptorTexture(low, dw, dh);
    const std::vector<float> b = ReadDescriptorTexture(high, dw, dh);
    const std::vector<float>* by_texture[2] = {&a, &b};
    for (int i = 0; i < n && next < feature_count; ++i, ++next) {
      const int at = level_order.empty() ? next : level_order[next];
      if (at < 0 || at >= feature_count) continue;
      float* out = &descriptors[128 * static_cast<std::size_t>(at)];
      // With 13 features per row, feature 27 lies in row pair 2, block 1: texel rows 4 and 5,
      // columns 8 to 15.
      const std::size_t r = static_cast<std::size_t>(i / per_row);
      const std::size_t q = static_cast<std::size_t>(i % per_row);
      for (int k = 0; k < kDescriptorRowsPerFeature; ++k) {
        for (int e = 0; e < 8; ++e) {
          const std::size_t texel = (kDescriptorRowsPerFeature * r + k) * dw + 8 * q + e;
          for (int t = 0; t < 2; ++t) {
            for (int c = 0; c < 4; ++c) {
              // Value 64k + 8e + 4t + c: cell 8k + e, bin 4t + c.
              out[64 * k + 8 * e + 4 * t + c] = (*by_texture[t])[4 * texel + c];
            }
          }
        }
      }
      if (!normalised_descriptors) continue;
      // Normalises, clamps each value at 0.2, and normalises again. A zero vector is left
      // unchanged.
      for (int pass = 0; pass < 2; ++pass) {
        double norm = 0;
        for (int v = 0; v < 128; ++v) norm += double(out[v]) * out[v];
        if (norm <= 0) break;
        const float scale = static_cast<float>(1.0 / std::sqrt(norm));
        for (int v = 0; v < 128; ++v) {
          out[v] *= scale;
          if (pass == 0) out[v] = std::min(out[v], 0.2f);
        }
      }
    }
  }
}

// Leaves no texture, program or shared framebuffer bound, and unit 0 active.
void PyramidGL::FinishRun() {
  GLTexImage::UnbindMultiTex(3);
  ShaderMan::UnloadProgram();
  FramebufferBinding::ReleaseShared();
  GlobalUtil::SelectTextureUnit0();
}

// Works out the working size and first octave, then fits or resizes the allocated pyramid. For
// example, 4000 x 3000 with first octave -1 becomes 8000 x 6000; with a dimension limit of 3200 it
// is halved twice, to 2000 x 1500, at octave 1.
void PyramidGL::InitializePyramid(int width, int height, int downsample) {
  long long w = width;
  long long h = height;
  if (downsample > 0) {
    first_octave_in_force = 0;
    downsample_factor = downsample;
    w >>= downsample;
    h >>= downsample;
  } else {
    downsample_factor = 0;
    first_octave_in_force = first_octave;
    if (first_octave >= 0) {
      w >>= first_octave;
      h >>= first_octave;
    } else {
      w <<= -first_octave;
      h <<= -first_octave;
    }
  }
  bool dimension_limit = false;
  while (w > max_working_dimension || h > max_working_dimension) {
    ++first_octave_in_force;
    w >>= 1;
    h >>= 1;
    dimension_limit = true;
  }
  bool memory_limit = false;
  // Limit = sqrt(MB / c) x 1024: 1024 MB, packed, gives about 3344. The loop does not shrink an
  // image that the allocated pyramid already covers, and stops before a side reaches 1.
  if (gpu_memory_mb > 0 && memory_cap) {
    const double c = packed() ? 96.0 : 140.0;
    const double limit = std::sqrt(gpu_memory_mb / c) * 1024;
    while (!(allocated && allocated_width >= w && allocated_height >= h) &&
           std::max<long long>({w, h, allocated_width, allocated_height}) > limit && w > 1 &&
           h > 1) {
      ++first_octave_in_force;
      w >>= 1;
      h >>= 1;
      memory_limit = true;
    }
  }
  if (verbose && memory_limit) {
    std::cout << "[**SKIP OCTAVES**]:\tExceeding Memory Cap (-nomc)\n";
  } else if (verbose && dimension_limit) {
    std::cout << "[**SKIP OCTAVES**]:\tReaching the dimension limit (-maxd)!\n";
  }
  const int iw = static_cast<int>(w);
  const int ih = static_cast<int>(h);
  // A same-size image reuses the pyramid. A larger one grows it to the union of both sizes and
  // then fits the smaller side. A smaller one only fits, unless tight_pyramid is set.
  if (allocated && iw == allocated_width && ih == allocated_height) {
    FitPyramid(iw, ih);
  } else if (tight_pyramid || !allocated) {
    ResizePyramid(iw, ih);
  } else if (allocated_width < iw || allocated_height < ih) {
    ResizePyramid(std::max(iw, allocated_width), std::max(ih, allocated_height));
    if (iw < allocated_width || ih < allocated_height) FitPyramid(iw, ih);
  } else {
    FitPyramid(iw, ih);
  }
  // The input filter is selected for the octave actually in force, including any downsampling.
  ShaderMan::SelectInputFilter(downsample_factor + first_octave_in_force, param);
}

// Records a new allocation size and returns its octave count, or 0 when nothing needs allocating
// or the size is out of range. A change in the octave count drops the per-level data and level
// textures first.
int PyramidGL::StartResize(int w, int h) {
  if (allocated && w == allocated_width && h == allocated_height) return 0;
  if (w > max_working_dimension || h > max_working_dimension || w <= 0 || h <= 0) return 0;
  if (verbose && timing_details) std::cout << "[Allocate Pyramid]:\t" << w << "x" << h << "\n";
  octave_offset = 0;
  allocated_width = w;
  allocated_height = h;
  const int n = max_octaves >= 1 ? max_octaves : OctaveCountForSize(std::min(w, h));
  if (n != allocated_octave_count) {
    if (allocated_octave_count) {
      DestroyPerLevelData();
      DropLevelTextures();
    }
    allocated_octave_count = n;
  }
  octave_count = n;
  return n;
}

void PyramidGL::FinishResize(long long kb) {
  kb += InitializeFeatureListBuffers();
  allocated = 1;
  // kb >> 10 prints whole megabytes.
  if (verbose && timing_details) std::cout << "[Allocate Pyramid]:\t" << (kb >> 10) << "MB\n";
}

// Skips allocated octaves that are still large enough for the image. With an allocated width of
// 1024 and w = 400, 512 still fits, 256 does not, so the offset is 1. The count is then limited to
// the octaves left after the offset.
void PyramidGL::FitOctaves(int w, int h) {
  octave_offset = 0;
  const int count = OctaveCountForSize(std::min(w, h));
  octave_count = max_octaves >= 1 && max_octaves <= count ? max_octaves : count;
  while (octave_count + octave_offset < allocated_octave_count &&
         (allocated_width >> (octave_offset + 1)) >= w &&
         (allocated_height >> (octave_offset + 1)) >= h) {
    ++octave_offset;
  }
  octave_count = std::min(octave_count, allocated_octave_count - octave_offset);
}

void PyramidGL::BuildPyramid(GLTexInput* input) {
  GLTexImage* in = UploadInput(input);
  // Without a usable input or shaders, the run is marked failed and nothing is drawn.
  if (in == nullptr || !ShaderMan::HaveShaderMan()) {
    error_flag = 1;
    return;
  }
  ShaderBag* bag = ShaderMan::CurrentBag();
  const int L = param.levels_per_octave;
  // A packed texel holds 2 x 2 pixels: its sampling factors are one step
  // smaller.
  const int shift = packed() ? 1 : 0;
  for (int oi = 0; oi < octave_count; ++oi) {
    const int o = first_octave_in_force + oi;
    GLTexImage* base = LevelTexture(o, param.level_min, kGLGaussian);
    GLTexImage* scratch = FilterScratch(o);
    const double start = BeginOctaveLine(o);
    TimedPass([&] {
      FramebufferBinding binding;
      glDrawBuffer(GL_COLOR_ATTACHMENT0_EXT);
      // Later octaves start from the previous octave's level_ds, halved.
      if (oi > 0) {
        base->DownsampleFrom(LevelTexture(o - 1, param.level_ds, kGLGaussian), 2);
      } else if (o < 0) {
        base->UpsampleFrom(in, 1 << (-o - shift));
      } else {
        base->DownsampleFrom(in, 1 << (o + shift));
      }
    });
    TimedPass([&] {
      if (oi == 0) {
        ShaderMan::FilterInputImage(base, scratch);
      } else {
        ShaderMan::FilterOctaveStart(base, scratch);
      }
    });
    // Each level is the previous one filtered again. There are at most levels_per_octave - 1
    // filters, and no more than the bag provides.
    for (int p = 0; p + 1 < L && p < static_cast<int>(bag->level_filters.size()); ++p) {
      GLTexImage* src = LevelTexture(o, p + param.level_min, kGLGaussian);
      GLTexImage* dst = LevelTexture(o, p + 1 + param.level_min, kGLGaussian);
      TimedPass([&] { ShaderMan::FilterImage(bag->level_filters[p], dst, src, scratch); });
    }
    EndOctaveLine(start);
  }
  if (timing_details) glFinish();
  ShaderMan::UnloadProgram();
}

// Sets the global packed flag before construction, because the constructor reads it. The returned
// object is created with new, and the caller owns it.
SiftPyramid* CreatePyramidGL(SiftParam& param, bool packed) {
  GlobalParam::packed_pyramid = packed ? 1 : 0;
  if (packed) return new PyramidPacked(param);
  return new PyramidNaive(param);
}

}  // namespace quellam
