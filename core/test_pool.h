#pragma once

// Pools filled field by field, for the tests of the stages after loading.

#include "core/candidate_pool.h"

namespace quellam::testing {

inline void set_test_query(CandidatePool& pool, const DescriptorMatrix& descriptors,
                           const KeypointMatrix& keypoints) {
  pool.query_descriptors = descriptors;
  pool.query_keypoints = keypoints;
  pool.query_count = static_cast<int32_t>(keypoints.cols());
}

// Keypoints with scale 1, no orientation, tilt 1 and no rotation: every local
// map between two of them is the identity.
inline KeypointMatrix plain_keypoints(Eigen::Index count) {
  KeypointMatrix k = KeypointMatrix::Zero(6, count);
  k.row(2).setOnes();
  k.row(4).setOnes();
  return k;
}

// Appends a candidate as the loaders do: empty result slots, not passed.
inline void add_test_candidate(CandidatePool& pool, const DescriptorMatrix& descriptors,
                               const KeypointMatrix& keypoints, int32_t id,
                               int32_t tilts_left = 0) {
  ++pool.candidate_count;
  pool.candidate_ids.push_back(id);
  pool.candidate_widths.push_back(640);
  pool.candidate_heights.push_back(480);
  pool.append_result_slots();
  pool.candidate_tilts_left.push_back(tilts_left);
  pool.candidate_paths.push_back("candidate" + std::to_string(id) + ".jpg");
  pool.candidate_descriptors.push_back(descriptors);
  pool.candidate_keypoints.push_back(keypoints);
  pool.candidate_view_counts.push_back({{static_cast<int32_t>(keypoints.cols())}});
  pool.candidate_counts.push_back(static_cast<int32_t>(keypoints.cols()));
}

}  // namespace quellam::testing
