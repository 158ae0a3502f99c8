#pragma once

// Texts of the shader bags' generated programs. Settings are passed in and
// written into the texts as #define constants.

#include <string>

namespace quellam {

struct ShaderOptions {
  bool packed = false;
  bool nvidia = false;
  bool dynamic_indexing = false;
  bool subpixel = true;
  bool keep_sign = false;
  bool adaptive_dog = false;
  int max_orientations = 2;
  float orientation_gaussian_factor = 1.5f;
  float orientation_window_factor = 2.0f;
  float orientation_peak_threshold = 0.8f;
};

std::string GraySource(bool packed);
std::string TexCoordSource();
std::string CopySource();
std::string PackSource();
std::string GradientSource(bool packed);
std::string TruncateSource(bool packed);
std::string ZeroSource();
// full = false gives the reduced program: gradient output and the in-level test.
std::string KeypointSource(const ShaderOptions& options, float t0, float t1, float t2, bool full);
std::string OrientationSource(const ShaderOptions& options);
std::string SimpleOrientationSource(bool packed);
// rect: the axis-aligned grid over a window given by the feature (packed bag).
std::string DescriptorSource(const ShaderOptions& options, bool rect);
std::string GenListFlagSource(bool bounds, bool packed);
std::string GenListHistoSource();
std::string GenListStartSource();
std::string GenListStepSource();
std::string GenListEndSource(bool keep_sign);
// The viewer's programs: copy, grey level, DOG, gradient, keypoints, and the
// feature layout box.
std::string DisplaySource(int which, bool packed);
constexpr int kDisplayProgramCount = 6;

}  // namespace quellam
