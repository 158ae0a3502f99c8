#pragma once

// The engine's abstract scale-space pyramid. It fixes the stage order of one
// SIFT run and holds the run's results on the host; each back end (the CUDA
// pyramid, the OpenGL pyramids) implements the stages.

#include <string>
#include <vector>

#include "engine/global_param.h"
#include "engine/sift_param.h"

namespace quellam {

class GLTexImage;
class GLTexInput;

// Bits of SiftPyramid::keypoint_flags.
inline constexpr int kKeypointsBuilt = 1;        // pyramid of the current image is built: skip
inline constexpr int kKeypointsGiven = 2;        // a keypoint list is set
inline constexpr int kKeypointsOriented = 4;     // the list carries orientations
inline constexpr int kKeypointsRectangular = 8;  // (x, y, width, height) descriptor windows

// Indices into SiftPyramid::stage_times.
enum PyramidStage {
  kStageBuild = 0,
  kStageDetect = 1,
  kStageList = 2,  // feature list, or upload of a given list
  kStageOrientations = 3,
  kStageMultiOrientation = 4,
  kStageDownload = 5,
  kStageDescriptors = 6,
  kStageDisplay = 7,
  kStageCount = 8,
};

class SiftPyramid : public GlobalParam {
 public:
  explicit SiftPyramid(SiftParam& sift_param);
  SiftPyramid(const SiftPyramid&) = delete;
  SiftPyramid& operator=(const SiftPyramid&) = delete;

  // Slots in order.
  virtual void ProcessImage(GLTexInput* input);
  virtual void ProcessDeviceImage(GLTexInput* input);
  // Text form, or the binary form with "-b"; nothing when there are no
  // features. Returns false when the file could not be written completely.
  virtual bool WriteFeatureFile(const char* path);
  // 4 floats a keypoint (x, y, scale, orientation) into keys and 128 floats a
  // feature into descriptors; a null pointer is skipped.
  virtual void CopyFeatures(float* keys, float* descriptors);
  virtual void UseKeypoints(int count, const float* keys, int skip_build, int orientation_mode);
  virtual void GetFeatureDescriptors() = 0;
  virtual void UploadFeatureList() = 0;
  virtual void ExpandMultiOrientationList() = 0;
  virtual void GenerateDisplayBuffers() = 0;
  virtual void DownloadKeypoints() = 0;
  virtual void TransferFeatureList() = 0;
  virtual void GenerateFeatureList() = 0;
  // The viewer's picture of a level (level_min .. level_max) of an octave of
  // the current image; kinds: 0 Gaussian, 1 DOG, 2 keypoints, 3 gradient, 4
  // rotation. The second form is kind 0.
  virtual GLTexImage* GetLevelTexture(int octave, int level, int kind) = 0;
  virtual GLTexImage* GetLevelTexture(int octave, int level) = 0;
  virtual void BuildPyramid(GLTexInput* input) = 0;
  virtual void BuildPyramidFromDevice(GLTexInput* input) = 0;
  virtual void ResizePyramid(int width, int height) = 0;
  virtual void InitializePyramid(int width, int height, int downsample) = 0;
  virtual void DetectKeypoints() = 0;
  virtual void ComputeGradientAndDog() = 0;
  virtual void GetFeatureOrientations() = 0;
  virtual void GetSimplifiedOrientations() = 0;
  virtual void FinishRun() {}
  // Returns once the device has finished the work queued so far; with timing
  // details every stage waits before its timer starts, so that no stage's time
  // holds work an earlier stage left running.
  virtual void WaitForDevice() {}
  virtual int UsesRectangularDescriptor() { return 0; }
  virtual ~SiftPyramid();

  // max(1, floor(log2(2 x dimension / min octave size))).
  static int OctaveCountForSize(int dimension);

  // Trims the features to the feature-count limit ("-tc..."); list_on_host
  // tells whether the keypoint buffer already holds the features.
  void LimitFeatureCount(int list_on_host);

  // Display buffer names up to `levels` of each kind, made in pairs (box,
  // point) by `generate`, and all given back by `remove`: glGenBuffers and
  // glDeleteBuffers, passed in by the back ends as this layer has no OpenGL.
  void GrowDisplayBuffers(std::size_t levels, void (*generate)(int, unsigned*));
  void DeleteDisplayBuffers(void (*remove)(int, const unsigned*));

  int FeatureCount() const { return feature_count; }
  int IsAllocated() const { return allocated; }
  int HasError() const { return error_flag; }

  SiftParam& param;
  int histogram_level_count = 0;
  // One entry per detection level: d per octave, first octave first.
  std::vector<int> level_feature_counts;
  int feature_count = 0;
  std::vector<float> histogram_readback;  // OpenGL pyramids only
  int keypoint_flags = 0;                 // kKeypoints* bits; 0 = the run finds its own
  // With a given list distributed over the levels: entry j is the caller's
  // index of the j-th feature in level order.
  std::vector<int> level_order;
  std::vector<unsigned> display_boxes;  // OpenGL buffer names, one per level
  std::vector<unsigned> display_points;
  float stage_times[kStageCount] = {};  // seconds
  // Octave geometry, set by InitializePyramid and ResizePyramid.
  int first_octave_in_force = 0;
  int octave_count = 0;
  int allocated_octave_count = 0;
  int octave_offset = 0;  // allocated octaves above the current image's first one
  int allocated_width = 0;
  int allocated_height = 0;
  int downsample_factor = 0;
  int allocated = 0;                       // the front runs the stages only while nonzero
  int pyramid_descriptor_block_width = 1;  // OpenGL pyramids
  int error_flag = 0;              // a back-end stage's CUDA error check failed during this run
  std::vector<float> keypoints;    // 4 a feature: x, y, scale, orientation (radians)
  std::vector<float> descriptors;  // 128 a feature

 private:
  void RunStages(GLTexInput* input, bool from_device);
};

}  // namespace quellam
