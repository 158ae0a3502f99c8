#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quellam {

// Where the image modes extract features: "auto" takes a real CUDA device
// when there is one and the CPU otherwise.
enum class ExtractionDevice { kAuto, kCpu, kCuda };

// Process-wide options of the GPU SIFT engine and the ASIFT tilt count. The
// settings reader fills it; the extraction drivers configure the engine from
// it.
struct SiftParamSettings {
  bool use_cuda = false;
  std::vector<std::string> option_words;  // argument list for the engine's parser
  int32_t option_count = 0;
  int32_t tilts = 0;
  ExtractionDevice device = ExtractionDevice::kAuto;  // "-device"
};

// The process-wide record; zero until main fills it.
extern SiftParamSettings sift_param_settings;

// "auto", "cpu", "cuda"; false for any other word.
bool parse_extraction_device(const std::string& word, ExtractionDevice& device);

}  // namespace quellam
