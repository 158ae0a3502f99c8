/*
 * Feeds arbitrary bytes to the .aff parser; whenever it accepts them, the per-tilt view counts
 * must sum to the file's count and the tilt rotations must number twice that count, else it traps.
 */
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "core/feature_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quellam::AffFile file;
  std::string reason;
  if (quellam::parse_aff_file(std::span<const uint8_t>(data, size), file, reason)) {
    int64_t total = 0;
    for (const auto& tilt : file.view_counts) {
      for (int32_t c : tilt) total += c;
    }
    if (total != file.count || file.tilt_rotations.size() != 2 * static_cast<size_t>(file.count)) {
      __builtin_trap();
    }
  }
  return 0;
}
