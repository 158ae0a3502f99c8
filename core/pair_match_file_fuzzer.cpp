#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "core/pair_match_file.h"

// A pool of 4 query and 8 candidate keypoints; what parses must be in range,
// name each query keypoint once, hold finite distances of 0 or more and
// encode back to the same bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr int32_t query_count = 4;
  constexpr int32_t candidate_count = 8;
  quellam::PairMatches matches;
  std::string reason;
  if (quellam::parse_pair_matches(std::span<const uint8_t>(data, size), query_count,
                                  candidate_count, matches, reason)) {
    const auto n = matches.pairs.cols();
    if (matches.best_distances.size() != n || matches.second_distances.size() != n) {
      __builtin_trap();
    }
    bool seen[query_count] = {};
    for (Eigen::Index k = 0; k < n; ++k) {
      if (matches.pairs(0, k) < 0 || matches.pairs(0, k) >= query_count ||
          matches.pairs(1, k) < 0 || matches.pairs(1, k) >= candidate_count ||
          seen[matches.pairs(0, k)]) {
        __builtin_trap();
      }
      seen[matches.pairs(0, k)] = true;
      for (const float d : {matches.best_distances(k), matches.second_distances(k)}) {
        if (!(d >= 0.0f && std::isfinite(d))) __builtin_trap();
      }
    }
    const std::string again = quellam::encode_pair_matches(
        matches.pairs, matches.best_distances, matches.second_distances, static_cast<int32_t>(n));
    if (again.size() != 4 + 16 * static_cast<size_t>(n) ||
        again.compare(0, again.size(), reinterpret_cast<const char*>(data), again.size()) != 0) {
      __builtin_trap();
    }
  }
  return 0;
}
