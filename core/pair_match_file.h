#pragma once

// The ".mat" file: the raw two-nearest-neighbour matches of one image pair,
// so that matching and verification can run in separate runs. The pool's
// save_pair_matches / load_pair_matches write and read it.

#include <Eigen/Dense>
#include <cstdint>
#include <span>
#include <string>

#include "core/array_utils.h"

namespace quellam {

struct PairMatches {
  MatchPairs pairs;  // row 0 query keypoint, row 1 candidate keypoint
  Eigen::VectorXf best_distances;
  Eigen::VectorXf second_distances;
};

// The file image of the first n matches.
std::string encode_pair_matches(const MatchPairs& pairs, const Eigen::VectorXf& best_distances,
                                const Eigen::VectorXf& second_distances, int32_t n);

// Parses a file image. Every query index must lie in 0..query_count-1 and
// every candidate index in 0..candidate_count-1, no query index may appear
// twice, and every distance is finite and not negative; on failure `reason` says what is wrong and
// `out` is unspecified.
bool parse_pair_matches(std::span<const uint8_t> bytes, int32_t query_count,
                        int32_t candidate_count, PairMatches& out, std::string& reason);

}  // namespace quellam
