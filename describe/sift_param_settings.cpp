/*
 * Holds the one process-wide SIFT settings record and maps a -device word to ExtractionDevice,
 * leaving device unchanged for an unknown word.
 */
#include "describe/sift_param_settings.h"

namespace quellam {

SiftParamSettings sift_param_settings;

bool parse_extraction_device(const std::string& word, ExtractionDevice& device) {
  if (word == "auto") {
    device = ExtractionDevice::kAuto;
  } else if (word == "cpu") {
    device = ExtractionDevice::kCpu;
  } else if (word == "cuda") {
    device = ExtractionDevice::kCuda;
  } else {
    return false;
  }
  return true;
}

}  // namespace quellam
