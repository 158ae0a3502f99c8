#pragma once

// A pyramid for the front object's tests: it records the stages it is asked
// to run and makes features by a fixed rule, so that the front's logic runs
// without a back end.

#include <string>
#include <vector>

#include "engine/sift_pyramid.h"

namespace quellam::testing {

class TestPyramid : public SiftPyramid {
 public:
  explicit TestPyramid(SiftParam& param);

  // Installs this class as the CUDA back end, with a device check answering
  // `device_ok`; the last pyramid made is `last`.
  static void Install(bool device_ok = true);
  static inline TestPyramid* last = nullptr;

  // Features per detection level that DetectKeypoints reports; two octaves.
  std::vector<int> detect_counts = {3, 2, 1, 2, 1, 1};
  std::vector<std::string> calls;
  // The grey input as the last build saw it.
  std::vector<float> built_input;
  int built_width = 0;
  int built_height = 0;
  int initialize_calls = 0;
  // The expansion gives every feature a second orientation.
  bool double_in_multi = false;
  bool show_waits = false;

  void GetFeatureDescriptors() override;
  void UploadFeatureList() override { calls.push_back("upload"); }
  void ExpandMultiOrientationList() override;
  void GenerateDisplayBuffers() override { calls.push_back("display"); }
  void DownloadKeypoints() override;
  void TransferFeatureList() override { calls.push_back("transfer"); }
  void GenerateFeatureList() override { calls.push_back("list"); }
  GLTexImage* GetLevelTexture(int, int, int) override { return nullptr; }
  GLTexImage* GetLevelTexture(int, int) override { return nullptr; }
  void BuildPyramid(GLTexInput* input) override;
  void BuildPyramidFromDevice(GLTexInput* input) override;
  void ResizePyramid(int width, int height) override;
  void InitializePyramid(int width, int height, int downsample) override;
  void DetectKeypoints() override;
  void ComputeGradientAndDog() override { calls.push_back("gradient"); }
  void GetFeatureOrientations() override { calls.push_back("orientations"); }
  void GetSimplifiedOrientations() override { calls.push_back("simplified"); }
  // With show_waits, printed as "(wait)" on a line of its own, among the
  // timer lines.
  void WaitForDevice() override;

 private:
  void Build(GLTexInput* input, const char* call);
  void FillKeypoints();
};

}  // namespace quellam::testing
