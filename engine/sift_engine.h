#pragma once

// The front object of the GPU SIFT engine: the one object through which the
// system configures the engine, hands it an image, runs SIFT on it and copies
// the features out. It chooses the back end (CUDA or OpenGL) on first use.

#include <cstddef>
#include <string>
#include <vector>

#include "engine/global_param.h"
#include "engine/sift_param.h"

namespace quellam {

class GLTexInput;
class SiftPyramid;

// One keypoint as CopyFeatures writes it.
struct SiftKeypoint {
  float x, y, s, o;
};

// Paths, list entries included, are limited to this many characters.
inline constexpr std::size_t kMaxPathLength = 259;

class SiftEngine : public SiftParam {
 public:
  // Engine objects come from malloc; an exhausted heap throws std::bad_alloc
  // ("bad allocation").
  static void* operator new(std::size_t size);
  static void operator delete(void* p);

  explicit SiftEngine(int unused = 0);
  SiftEngine(const SiftEngine&) = delete;
  SiftEngine& operator=(const SiftEngine&) = delete;

  // Slots in order.
  virtual void ReplaceImageList(int count, const char* const* paths);
  virtual int FeatureCount();
  virtual void WriteFeatureFile(const char* path);
  virtual void CopyFeatures(float* keys, float* descriptors);
  virtual void CopyFeatures(SiftKeypoint* keys, float* descriptors);
  virtual void UseKeypoints(int count, const float* keys, int orientation_mode);
  virtual int CreateGraphicsContext();
  virtual int CheckGraphicsContext();
  virtual int HasFullSupport();
  virtual void SetVerbosityLevel(int level);
  virtual void ParseArguments(int argc, const char* const* argv);
  virtual int RunWithKeypoints(int count, const float* keys, int orientation_mode);
  virtual int RunOnCurrentInput();
  virtual int RunOnHostPixels(int width, int height, const void* data, unsigned format,
                              unsigned type);
  virtual int RunOnListEntry(int index);
  virtual int RunOnImageFile(const char* path);
  virtual int RunOnCurrentDeviceInput();
  virtual int RunOnDevicePixels(int width, int height, const void* device_data, unsigned format,
                                unsigned type);
  virtual ~SiftEngine();
  virtual void NoOp() {}
  virtual int ImageCount();
  virtual void EnableTightPyramid(int flag);
  virtual int ReservePyramid(int width, int height);
  virtual int LimitWorkingDimension(int dimension);

  void InitializeOnFirstUse();
  // "-il": appends the white-space separated entries of a list file; an entry
  // that is not an absolute path is taken relative to the list's folder.
  void LoadImageList(const char* path);
  int FirstOctave();
  static void PrintUsage();
  // The words ParseArguments walks; defined beside it.
  struct OptionWords;

  // For tests and the extraction glue.
  int IsInitialized() const { return initialized; }
  int InputState() const { return input_state; }
  const std::string& CurrentPath() const { return current_path; }
  const std::string& OutputPath() const { return output_path; }
  const std::vector<std::string>& ImageList() const { return image_list; }
  int ListIndex() const { return list_index; }
  GLTexInput* Input() { return input; }
  SiftPyramid* Pyramid() { return pyramid; }

  // The first CUDA device's global memory in MiB; written and read only by
  // the extraction glue.
  int device_memory_mb = 0;

 private:
  int RunOnInput();
  int LoadPixels(int width, int height, const void* data, unsigned format, unsigned type,
                 bool device_data);
  // False, with a message, when the input leaves the pyramid no pixels; the
  // input is then dropped.
  bool CheckFirstOctave(int width, int height);
  // The option groups of ParseArguments that set the engine's own fields;
  // false for a key of another group.
  bool ParsePathOption(const std::string& key, OptionWords& words);
  bool ParseScaleSpaceOption(const std::string& key, OptionWords& words);
  // Sets a path, refusing one longer than kMaxPathLength.
  static bool SetPath(std::string& target, const char* path, const char* what);

  int list_index = 0;
  int initialized = 0;
  int input_state = 0;  // 0 path pending, 1 loaded and sized, 2 pixels just handed over
  std::string current_path;
  std::string output_path;
  std::vector<std::string> image_list;
  GLTexInput* input = nullptr;
  SiftPyramid* pyramid = nullptr;
};

}  // namespace quellam
