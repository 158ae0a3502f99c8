/*
 * Stands in for the CUDA back end: each stage appends its name to calls, detection reports
 * detect_counts, and keypoints and descriptors follow a fixed rule, so tests can check stage order
 * and output exactly. Every pyramid made becomes last.
 */
#include "engine/test_pyramid.h"

#include <algorithm>
#include <cstdio>
#include <numeric>

#include "engine/back_ends.h"
#include "engine/gl_tex_input.h"

namespace quellam::testing {

TestPyramid::TestPyramid(SiftParam& p) : SiftPyramid(p) {
  // As the CUDA pyramid does: no OpenGL context is needed.
  if (graphics_state < 1) graphics_state = 1;
  last = this;
}

void TestPyramid::Install(bool device_ok) {
  BackEnds& back_ends = EngineBackEnds();
  back_ends.check_cuda_device = device_ok ? [](int) { return 1; } : [](int) { return 0; };
  back_ends.create_cuda_pyramid = [](SiftParam& p) -> SiftPyramid* { return new TestPyramid(p); };
}

void TestPyramid::InitializePyramid(int width, int height, int downsample) {
  ++initialize_calls;
  calls.push_back("initialize");
  // Width is rounded down to a multiple of 4 before the shift: 641 x 480 with downsample 1 gives
  // 320 x 240.
  ResizePyramid((width & ~3) >> downsample, height >> downsample);
}

void TestPyramid::ResizePyramid(int width, int height) {
  // Too large a size leaves the previous allocation, and allocated, unchanged.
  if (width > max_working_dimension || height > max_working_dimension) return;
  allocated_width = width;
  allocated_height = height;
  octave_count = 2;
  allocated = 1;
}

void TestPyramid::Build(GLTexInput* input, const char* call) {
  calls.push_back(call);
  built_width = input->GetImgWidth();
  built_height = input->GetImgHeight();
  const std::size_t n = static_cast<std::size_t>(built_width) * built_height;
  // A null data pointer records an empty input; otherwise width x height values are copied.
  built_input.assign(input->data, input->data + (input->data ? n : 0));
}

void TestPyramid::BuildPyramid(GLTexInput* input) { Build(input, "build"); }

void TestPyramid::BuildPyramidFromDevice(GLTexInput* input) { Build(input, "build device"); }

void TestPyramid::DetectKeypoints() {
  calls.push_back("detect");
  level_feature_counts = detect_counts;
  // feature_count is the sum of the per-level counts: 3+2+1+2+1+1 = 9 by default.
  feature_count = std::accumulate(detect_counts.begin(), detect_counts.end(), 0);
}

// Feature i sits at (i, 2i) with scale i + 1 and orientation i / 10 unless a
// list was given; its descriptor is i + j / 1000 at entry j.
void TestPyramid::FillKeypoints() {
  // Any flag set means a given list already fills keypoints, which are left as they are.
  if (keypoint_flags) return;
  for (int i = 0; i < feature_count; ++i) {
    float* k = &keypoints[4 * static_cast<std::size_t>(i)];
    k[0] = static_cast<float>(i);
    k[1] = 2.0f * i;
    k[2] = i + 1.0f;
    k[3] = i / 10.0f;
  }
}

void TestPyramid::ExpandMultiOrientationList() {
  calls.push_back("multi");
  if (double_in_multi) {
    // Doubling every level keeps feature_count equal to their sum.
    for (int& c : level_feature_counts) c *= 2;
    feature_count *= 2;
  }
  keypoints.resize(4 * static_cast<std::size_t>(feature_count + max_working_dimension));
  FillKeypoints();
}

void TestPyramid::WaitForDevice() {
  if (show_waits) std::printf("(wait)\n");
}

void TestPyramid::DownloadKeypoints() {
  calls.push_back("download");
  FillKeypoints();
}

void TestPyramid::GetFeatureDescriptors() {
  calls.push_back("descriptors");
  // descriptors must already hold 128 floats a feature; this method does not size it.
  for (int i = 0; i < feature_count; ++i) {
    for (int j = 0; j < 128; ++j)
      descriptors[128 * static_cast<std::size_t>(i) + j] = i + j / 1000.0f;
  }
}

}  // namespace quellam::testing
