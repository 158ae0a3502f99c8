#pragma once

// The CUDA back end of the scale-space pyramid. It sizes the pyramid for an
// image, keeps its level images in device memory (reused for later images of
// equal or smaller size), builds the Gaussian and difference-of-Gaussian levels,
// detects keypoints, turns the keypoint maps into per-level feature lists with
// a 4-way histogram pyramid, computes orientations and descriptors and brings
// the results to the host in input-image coordinates.

#include <functional>
#include <memory>
#include <vector>

#include "engine/cuda/cu_tex_image.h"
#include "engine/sift_pyramid.h"

namespace quellam {

// Level image kinds.
enum LevelKind {
  kLevelGaussian = 0,   // L levels
  kLevelDog = 1,        // indices 1 .. L-1: level i minus level i-1
  kLevelKeypoints = 2,  // indices 2 .. L-2, 4 channels; index 2 doubles as the blur temporary
  kLevelGradient = 3,   // indices 1 .. d, 2 channels: magnitude, angle
};

class PyramidCU : public SiftPyramid {
 public:
  explicit PyramidCU(SiftParam& sift_param);
  ~PyramidCU() override;

  void GetFeatureDescriptors() override;
  void UploadFeatureList() override;
  void ExpandMultiOrientationList() override;
  // Per detection level with features: its boxes (10 vertices a feature) and
  // points (one a feature) in two OpenGL buffers. Needs an OpenGL context.
  void GenerateDisplayBuffers() override;
  void DownloadKeypoints() override;
  void TransferFeatureList() override { GenerateFeatureList(); }
  void GenerateFeatureList() override;
  // The display texture holding the level image converted for the viewer
  // (kind 4 is not shown); sized 0 x 0 for an unknown kind, a level or octave
  // the current image does not have, a failed copy or no OpenGL context.
  GLTexImage* GetLevelTexture(int octave, int level, int kind) override;
  GLTexImage* GetLevelTexture(int octave, int level) override {
    return GetLevelTexture(octave, level, 0);
  }
  void BuildPyramid(GLTexInput* input) override;
  void BuildPyramidFromDevice(GLTexInput* input) override;
  void ResizePyramid(int width, int height) override;
  void InitializePyramid(int width, int height, int downsample) override;
  void DetectKeypoints() override;
  void ComputeGradientAndDog() override;
  void GetFeatureOrientations() override;
  void GetSimplifiedOrientations() override { GetFeatureOrientations(); }
  void FinishRun() override {}
  void WaitForDevice() override;
  int UsesRectangularDescriptor() override { return keypoint_flags & kKeypointsRectangular; }
  virtual void ReleaseHistogramImages();
  virtual void ReleaseLevelLists();
  virtual void ReleaseLevelImages();

  // Level image of a kind at level index 0 of an octave (the octave's images of
  // one kind are consecutive); null outside the current image's octaves.
  CuTexImage* GetLevelImage(int octave, int kind);
  CuTexImage* GetLevelImage(int octave, int level, int kind);
  CuTexImage* input_image() { return input_.get(); }
  CuTexImage* feature_list(int level) { return &feature_lists_[level]; }
  int detection_levels() const { return param.dog_levels; }

 private:
  void FitToAllocation(int width, int height);
  // Sizes the feature storage; returns its memory estimate in KB.
  int InitializeFeatureStorage();
  void ConvertInput(GLTexInput* input, bool from_device);
  void BuildLevels(GLTexInput* input, bool from_device);
  void SizeOctaves(int width, int height);
  void MakeDogAndGradient(int octave, int last_index);
  void SetLevelFeatureCount(int level, int count);
  int InitializeHistogramLevels(CuTexImage* keymap);
  void GenerateLevelFeatureList(int octave_index, int level, int histogram_levels);
  // Scale of octave index o in input pixels.
  double OctaveScale(int octave_index) const;
  // Input coordinates of a feature of octave index o, in place (4 floats).
  void ToInputCoordinates(float* feature, int octave_index) const;
  float LevelSigma(int level) const;
  void CheckStage(const char* label);
  // Fills an OpenGL buffer with a w x h image of `channels` floats that `fill`
  // writes into the device image it is handed; false when that failed.
  bool FillDisplayBuffer(unsigned buffer, int w, int h, int channels,
                         const std::function<void(CuTexImage*)>& fill);
  void ReleaseDisplayBuffers();
  void ReleaseDisplay();

  std::unique_ptr<CuTexImage> input_;
  std::unique_ptr<CuTexImage[]> levels_;  // 5 x L x allocated octave count
  std::size_t level_image_count_ = 0;
  std::unique_ptr<CuTexImage[]> histogram_;
  std::unique_ptr<CuTexImage[]> feature_lists_;  // d x octave count, level order
  int feature_list_count_ = 0;
  std::unique_ptr<CuTexImage> descriptor_image_;
  // OpenGL buffer through which an OpenGL texture input is read; made on
  // first use.
  unsigned pixel_buffer_ = 0;
  std::vector<int> histogram_counts_;  // host scratch of the list generation
  std::vector<float> list_scratch_;    // host scratch of the downloads
  // Viewer: the buffer and texture of GetLevelTexture, and the device image
  // that stands in for a buffer CUDA cannot map.
  unsigned display_buffer_ = 0;
  GLTexImage* display_texture_ = nullptr;
  std::unique_ptr<CuTexImage> display_scratch_;
  bool display_maps_buffers_ = true;  // until a mapping failed
};

SiftPyramid* CreatePyramidCU(SiftParam& param);

}  // namespace quellam
