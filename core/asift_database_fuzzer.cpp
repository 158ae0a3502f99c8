// Feeds arbitrary bytes to the "./asift.dat" reader: whatever the counts say,
// it must refuse or read within the bytes it was given.
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "core/gist_retrieval.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int32_t n = data[0] % 4;  // the record count comes from "./gist.dat"
  std::istringstream in(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
  std::vector<quellam::AsiftViewKeypoints> images;
  std::vector<int32_t> widths, heights, counts;
  if (quellam::parse_asift_database(in, n, images, widths, heights, counts) &&
      (images.size() != static_cast<size_t>(n) || widths.size() != static_cast<size_t>(n))) {
    __builtin_trap();
  }
  return 0;
}
