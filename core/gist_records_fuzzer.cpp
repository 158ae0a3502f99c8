// Feeds arbitrary bytes to the "./gist.dat" and ".gist" readers: they refuse
// or return exactly the records asked for, every value finite, so nothing
// reaches the kd-tree search that would abort it.
#include <cmath>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "core/gist_retrieval.h"
#include "describe/gist_files.h"

namespace {

bool finite(const quellam::GistDescriptor& d) {
  for (const float v : d) {
    if (!std::isfinite(v)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int32_t n = data[0] % 4;  // the record count comes from the file's size
  const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::istringstream in(bytes);
  std::vector<quellam::GistDescriptor> records;
  std::string reason;
  if (quellam::parse_gist_records(in, n, records, reason)) {
    if (records.size() != static_cast<size_t>(n)) __builtin_trap();
    for (const auto& r : records) {
      if (!finite(r)) __builtin_trap();
    }
  }
  std::istringstream one(bytes);
  quellam::GistDescriptor d;
  if (quellam::parse_gist_record(one, d, reason) && !finite(d)) __builtin_trap();
  return 0;
}
