#pragma once

// The OpenGL pyramids. PyramidGL holds what both share: one feature texture per
// detection level, the histogram pyramid that turns keypoint marks into those
// lists, the multi-orientation expansion, the keypoint download and the
// descriptors. PyramidNaive keeps one pixel per texel, PyramidPacked 2 x 2
// pixels per texel (with separate DOG, gradient and rotation textures).

#include <functional>
#include <initializer_list>
#include <memory>
#include <vector>

#include "engine/gl/gl_tex_image.h"
#include "engine/gl/shader_man.h"
#include "engine/sift_pyramid.h"

namespace quellam {

// Texture kinds of LevelTexture.
enum GLLevelKind {
  kGLGaussian = 0,
  kGLDog = 1,
  kGLKeypoints = 2,
  kGLGradient = 3,
  kGLRotation = 4,
};

class PyramidGL : public SiftPyramid {
 public:
  explicit PyramidGL(SiftParam& param);
  ~PyramidGL() override;

  void GetFeatureDescriptors() override;
  void UploadFeatureList() override;
  void ExpandMultiOrientationList() override;
  // Per detection level with features, read into two OpenGL buffers: the
  // feature texture (one texel a feature) and the feature boxes drawn by the
  // display program (four corner texels a feature). Needs the display
  // programs (viewer mode); a level whose buffer cannot grow stays empty.
  void GenerateDisplayBuffers() override;
  void DownloadKeypoints() override;
  void FinishRun() override;

  void TransferFeatureList() override;
  void GenerateFeatureList() override;
  // The level's own texture, not converted; null outside the image's octaves
  // and levels and for an unknown kind.
  GLTexImage* GetLevelTexture(int octave, int level, int kind) override {
    return LevelTexture(octave, level, kind);
  }
  GLTexImage* GetLevelTexture(int octave, int level) override {
    return LevelTexture(octave, level, kGLGaussian);
  }
  void GetFeatureOrientations() override;
  void GetSimplifiedOrientations() override;
  void BuildPyramidFromDevice(GLTexInput* input) override { BuildPyramid(input); }
  void InitializePyramid(int width, int height, int downsample) override;
  // Up- or down-samples the input into the first octave, each later octave
  // from the one before, and filters every level from the one below it.
  void BuildPyramid(GLTexInput* input) override;

  // Null outside the octaves of the current image or for an unknown kind.
  virtual GLTexImage* LevelTexture(int octave, int level, int kind) = 0;
  GLTexImage* BaseTexture(int octave, int kind) {
    return LevelTexture(octave, param.level_min, kind);
  }
  virtual void FitPyramid(int width, int height) = 0;
  // Octave count and offset of an image that fits the allocation.
  void FitOctaves(int width, int height);

  int InitializeFeatureListBuffers();
  void DestroyPerLevelData();
  void DestroyHistogramData();
  void SetLevelFeatureNum(int level, int n);

  // Layout rules, public for tests: feature textures (b = feature block size)
  // and descriptor textures (t = block width).
  static void FeatureTextureLayout(int n, int& width, int& height);
  static void DescriptorTextureLayout(int n, int t, int& width, int& height);
  // Other drivers stall or fail on large float read-backs that NVIDIA's take
  // whole: above this many texels a descriptor texture is read in bands of
  // rows.
  static constexpr int kReadBandTexels = 16384;
  static std::vector<float> ReadDescriptorTexture(GLTexImage* texture, int w, int h);
  static std::vector<float> ReadInBands(GLTexImage* texture, int w, int h, int band_rows);
  GLTexImage* FeatureTexture(int level) { return feature_textures_[level].get(); }
  int DescriptorTextureCount() const { return static_cast<int>(descriptor_textures_.size()); }
  GLTexImage* DescriptorTexture(int i) { return descriptor_textures_[i].get(); }

 protected:
  bool packed() const { return packed_; }
  // Intermediate texture of the filters of an octave.
  virtual GLTexImage* FilterScratch(int octave) = 0;
  // Deletes the scale-space textures (the octave count changed).
  virtual void DropLevelTextures() = 0;
  // Shared steps of ResizePyramid: the allocated size and octave count (0:
  // nothing to allocate), then the feature storage and the memory line.
  int StartResize(int width, int height);
  void FinishResize(long long kilobytes);
  // Octave index in the allocation of octave `octave` of the current image.
  int OctaveSlot(int octave) const { return octave_offset + octave - first_octave_in_force; }
  bool InCurrentOctaves(int octave) const {
    return octave >= first_octave_in_force && octave < first_octave_in_force + octave_count;
  }
  // Scale of octave i of the current image relative to the input.
  float OctaveScale(int i) const;
  // The input's texture when it holds the pixels of the current load.
  GLTexImage* UploadInput(GLTexInput* input);
  // A texture of at least w x h for passes whose target is also a source.
  GLTexImage* Scratch(int w, int h);
  // Runs `use`'s program over the feature texture's draw size with the inputs
  // on units 0, 1, ...; the result replaces the feature texture (drawn via the
  // scratch texture, as the pass reads it) and, when given, second_target
  // receives the second output.
  void FeaturePass(GLTexImage* features, GLTexImage* second_target,
                   std::initializer_list<GLTexImage*> inputs, const std::function<void()>& use);
  // Copies the first w x h texels of the texture attached at colour 0 into dst.
  static void CopyAttachmentInto(GLTexImage* dst, int w, int h);
  // Host round trips: RGBA floats of the first w x h texels.
  static std::vector<float> Read(GLTexImage* texture, int w, int h);
  static void Write(GLTexImage* texture, int w, int h, const std::vector<float>& rgba);
  // Fills a level's feature texture with entries (4 floats each), zeros up to
  // the image size or, with whole_texture, through a pixel buffer up to the
  // texture size; the count becomes the level's count.
  void UploadLevelList(int level, const std::vector<float>& entries, bool whole_texture = false);
  // The packed keypoint pass mirrors the image at its border, which lets the
  // outermost pixels pass as extrema: their features are dropped, as the
  // other back ends never detect there. Runs on the listed texels, before the
  // sub-pixel offsets can move a feature across the border.
  void DropBorderFeatures(int level, GLTexImage* keys);
  // With the stage-begin setting: "#" octave "\t" before an octave's passes and
  // "|\t" seconds "\n" after them.
  double BeginOctaveLine(int octave) const;
  void EndOctaveLine(double start) const;
  // One pass; with the detail output its seconds (the GPU waited for) and "\t".
  void TimedPass(const std::function<void()>& pass) const;
  // The list of detection level `index` (octave, level j); returns its count.
  int GenerateLevelList(int index, int octave, int j);
  // The used histogram levels take the size the first octave's keypoint
  // textures need; the smaller octaves' lists are bounded by their image.
  void SizeHistogramLevels();
  // Whether the first reduction of `keys` into the finest level can do
  // without the image bounds.
  bool FlagsWithoutBounds(const GLTexImage* keys, const GLTexImage* finest) const;

  std::vector<std::unique_ptr<GLTexImage>> feature_textures_;
  std::vector<std::unique_ptr<GLTexImage>> orientation_textures_;
  std::vector<std::unique_ptr<GLTexImage>> descriptor_textures_;
  std::vector<std::unique_ptr<GLTexImage>> histogram_textures_;
  std::unique_ptr<GLTexImage> scratch_;
  std::unique_ptr<GLTexImage> display_boxes_texture_;
  bool packed_ = false;
};

class PyramidNaive : public PyramidGL {
 public:
  explicit PyramidNaive(SiftParam& param);
  ~PyramidNaive() override;

  GLTexImage* LevelTexture(int octave, int level, int kind) override;
  void ResizePyramid(int width, int height) override;
  void FitPyramid(int width, int height) override;
  void DetectKeypoints() override;
  void ComputeGradientAndDog() override;

 protected:
  GLTexImage* FilterScratch(int octave) override;
  void DropLevelTextures() override;

 private:
  // Gradient pass over position p of every octave.
  void GradientPass(int position);
  std::vector<std::unique_ptr<GLTexImage>> levels_;
  std::vector<std::unique_ptr<GLTexImage>> keys_;
};

class PyramidPacked : public PyramidGL {
 public:
  explicit PyramidPacked(SiftParam& param);
  ~PyramidPacked() override;

  GLTexImage* LevelTexture(int octave, int level, int kind) override;
  void ResizePyramid(int width, int height) override;
  void FitPyramid(int width, int height) override;
  void DetectKeypoints() override;
  void ComputeGradientAndDog() override;
  int UsesRectangularDescriptor() override { return keypoint_flags & kKeypointsRectangular; }

 protected:
  GLTexImage* FilterScratch(int octave) override;
  void DropLevelTextures() override;

 private:
  void GradientPasses(int first, int last);
  // Kind-major: 5 x L x allocated octaves.
  std::vector<std::unique_ptr<GLTexPacked>> textures_;
};

// The front's factory for the OpenGL back end.
SiftPyramid* CreatePyramidGL(SiftParam& param, bool packed);

}  // namespace quellam
