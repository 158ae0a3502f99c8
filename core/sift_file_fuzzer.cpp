/*
 * Feeds arbitrary bytes to parse_sift_file and, when a parse reports success, traps unless
 * descriptors hold 128 values and locations 5 per counted feature.
 */
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "core/feature_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quellam::SiftFile file;
  std::string reason;
  if (quellam::parse_sift_file(std::span<const uint8_t>(data, size), file, reason)) {
    if (file.descriptors.size() != 128 * static_cast<size_t>(file.count) ||
        file.locations.size() != 5 * static_cast<size_t>(file.count)) {
      __builtin_trap();
    }
  }
  return 0;
}
