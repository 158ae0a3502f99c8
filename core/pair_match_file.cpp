#include "core/pair_match_file.h"

#include <cmath>
#include <sstream>
#include <utility>
#include <vector>

#include "core/candidate_pool.h"
#include "core/end_run.h"
#include "io/byte_io.h"
#include "io/replacing_file.h"

namespace quellam {

// ".mat" file, n matches, little-endian, 4 + 16 n bytes:
//   int32 n
//   n x int32    query keypoint indices (row 0 of the candidate's match pairs)
//   n x int32    candidate keypoint indices (row 1)
//   n x float32  distances to the nearest candidate descriptor
//   n x float32  distances to the second-nearest
// One match (query 3, candidate 7, distances 0.5 and 1):
//   01 00 00 00 03 00 00 00 07 00 00 00 00 00 00 3F 00 00 80 3F
std::string encode_pair_matches(const MatchPairs& pairs, const Eigen::VectorXf& best_distances,
                                const Eigen::VectorXf& second_distances, int32_t n) {
  ByteWriter out;
  out.reserve(4 + 16 * static_cast<size_t>(n));
  out.put_int32(n);
  for (int row = 0; row < 2; ++row) {
    for (int32_t k = 0; k < n; ++k) out.put_int32(pairs(row, k));
  }
  for (int32_t k = 0; k < n; ++k) out.put_float(best_distances(k));
  for (int32_t k = 0; k < n; ++k) out.put_float(second_distances(k));
  return out.bytes();
}

bool parse_pair_matches(std::span<const uint8_t> bytes, int32_t query_count,
                        int32_t candidate_count, PairMatches& out, std::string& reason) {
  ByteReader in(bytes);
  int32_t n = 0;
  if (!in.get_int32(n)) {
    reason = "shorter than its 4-byte count";
    return false;
  }
  if (n < 0) {
    reason = "negative match count " + std::to_string(n);
    return false;
  }
  if (in.remaining() / 16 < static_cast<size_t>(n)) {
    reason = "match count " + std::to_string(n) + " larger than the file";
    return false;
  }
  out.pairs.resize(2, n);
  const int32_t limits[2] = {query_count, candidate_count};
  const char* const sides[2] = {"query", "candidate"};
  for (int row = 0; row < 2; ++row) {
    for (int32_t k = 0; k < n; ++k) {
      int32_t index = 0;
      in.get_int32(index);
      if (index < 0 || index >= limits[row]) {
        reason = std::string(sides[row]) + " keypoint index " + std::to_string(index) +
                 " of match " + std::to_string(k) + " outside 0.." + std::to_string(limits[row]) +
                 " keypoints";
        return false;
      }
      out.pairs(row, k) = index;
    }
  }
  // The matcher gives each query keypoint one match at most; a repeated one
  // would be counted and written twice.
  std::vector<int32_t> match_of(static_cast<size_t>(n > 0 ? query_count : 0), -1);
  for (int32_t k = 0; k < n; ++k) {
    int32_t& first = match_of[static_cast<size_t>(out.pairs(0, k))];
    if (first >= 0) {
      reason = "query keypoint " + std::to_string(out.pairs(0, k)) + " in matches " +
               std::to_string(first) + " and " + std::to_string(k);
      return false;
    }
    first = k;
  }
  out.best_distances.resize(n);
  out.second_distances.resize(n);
  for (int32_t k = 0; k < n; ++k) in.get_float(out.best_distances(k));
  for (int32_t k = 0; k < n; ++k) in.get_float(out.second_distances(k));
  // The matcher's distances are finite and never negative; the ratio test
  // would drop a NaN match in silence and keep a negative one first.
  const std::pair<const char*, const Eigen::VectorXf*> distances[] = {
      {"nearest", &out.best_distances}, {"second-nearest", &out.second_distances}};
  for (const auto& [name, values] : distances) {
    for (int32_t k = 0; k < n; ++k) {
      const float d = (*values)(k);
      if (!(d >= 0.0f && std::isfinite(d))) {
        std::ostringstream text;
        text << name << " distance " << d << " of match " << k << " negative or not finite";
        reason = text.str();
        return false;
      }
    }
  }
  return true;
}

namespace {

void check_candidate_index(const CandidatePool& pool, int32_t i) {
  if (i < 0 || i >= pool.candidate_count) end_run("Index out of bound ...");
}

}  // namespace

void CandidatePool::save_pair_matches(const std::string& path, int32_t i) {
  check_candidate_index(*this, i);
  const std::string bytes =
      encode_pair_matches(match_pairs[i], best_distances[i], second_distances[i], match_counts[i]);
  // The pair's matches are the only output of the run that saves them.
  std::string reason;
  if (!replace_file(path, bytes, reason)) {
    end_run(cannot_write_message(path, reason) + ", exiting ...\n");
  }
}

void CandidatePool::load_pair_matches(const std::string& path, int32_t i) {
  check_candidate_index(*this, i);
  std::vector<uint8_t> bytes;
  if (!read_file_bytes(path, bytes)) {
    end_run("Cannot find match file " + path + ", exiting ...\n");
  }
  PairMatches matches;
  std::string reason;
  if (!parse_pair_matches(bytes, query_count, candidate_counts[i], matches, reason)) {
    end_run("Bad match file " + path + ": " + reason + ", exiting ...\n");
  }
  match_counts[i] = static_cast<int32_t>(matches.pairs.cols());
  match_pairs[i] = std::move(matches.pairs);
  best_distances[i] = std::move(matches.best_distances);
  second_distances[i] = std::move(matches.second_distances);
}

}  // namespace quellam
