#include "core/match_refinement.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/candidate_pool.h"

namespace quellam {

namespace {

// Rows 2 to 5 of a keypoint column: scale * t, -orientation, t, rotation.
Eigen::Vector4f keypoint_parameters(const KeypointMatrix& keypoints, int32_t column) {
  return keypoints.block<4, 1>(2, column);
}

bool in_range(int32_t index, int32_t count) { return index >= 0 && index < count; }

// The largest tilt among the first `count` keypoints, at least 1 (no view is
// stretched); non-finite entries are left to the map's own test.
float largest_tilt(const KeypointMatrix& keypoints, Eigen::Index count) {
  float largest = 1.0f;
  for (Eigen::Index k = 0; k < std::min(count, keypoints.cols()); ++k) {
    const float t = keypoints(4, k);
    if (std::isfinite(t)) largest = std::max(largest, t);
  }
  return largest;
}

}  // namespace

bool passes_ratio_test(float best, float second, float threshold) {
  return second * second > best * best * threshold;
}

void CandidatePool::refine_matches() {
  for (int32_t i = 0; i < candidate_count; ++i) {
    const int32_t m = match_counts[i];
    MatchPairs& pairs = match_pairs[i];
    const KeypointMatrix& candidate = candidate_keypoints[i];
    const int32_t nc = static_cast<int32_t>(candidate.cols());

    // Matches loaded from a pair file name arbitrary query keypoints; they
    // get their own query keypoints below, zero of them for a pair file
    // without matches. Beside other candidates one without matches keeps
    // the query: its zero keypoints would leave the others none.
    const bool replace_query = m != query_count && (m > 0 || candidate_count == 1);

    // A match naming no keypoint (a GPU row without an acceptable candidate,
    // or a stored index past the loaded keypoints) is never looked up: it
    // fails the ratio test and is excluded.
    std::vector<bool> usable(m);
    for (int32_t k = 0; k < m; ++k) {
      usable[k] =
          in_range(pairs(1, k), nc) && (!replace_query || in_range(pairs(0, k), query_count));
    }

    std::vector<int32_t> strong;
    for (int32_t k = 0; k < m; ++k) {
      if (usable[k] &&
          passes_ratio_test(best_distances[i](k), second_distances[i](k), dis_disN_threshold)) {
        strong.push_back(k);
      }
    }

    // Match k uses query keypoint k from here on: the later stages index the
    // query by match.
    if (replace_query) {
      KeypointMatrix query = KeypointMatrix::Zero(6, m);
      for (int32_t k = 0; k < m; ++k) {
        if (usable[k]) query.col(k) = query_keypoints.col(pairs(0, k));
        pairs(0, k) = k;
      }
      query_keypoints = std::move(query);
      query_count = m;
    }

    Matrix4Xf q_params(4, m), c_params(4, m);
    for (int32_t k = 0; k < m; ++k) {
      if (!usable[k]) {
        // Identity parameters keep the arithmetic below finite.
        q_params.col(k) << 1.0f, 0.0f, 1.0f, 0.0f;
        c_params.col(k) = q_params.col(k);
        continue;
      }
      q_params.col(k) = keypoint_parameters(query_keypoints, k);
      c_params.col(k) = keypoint_parameters(candidate, pairs(1, k));
    }
    Matrix4Xf q_maps, c_maps;
    build_keypoint_affines(q_params, q_maps);
    build_keypoint_affines(c_params, c_maps);
    AffineMatchRecord& record = affine_records[i];
    record.strong_matches = Eigen::Map<const IndexList>(strong.data(), strong.size());
    record.local_affines.resize(4, m);
    for (int32_t k = 0; k < m; ++k) {
      Eigen::Map<Eigen::Matrix2f>(record.local_affines.col(k).data()) =
          local_affine_from_keypoint_maps(Eigen::Map<const Eigen::Matrix2f>(q_maps.col(k).data()),
                                          Eigen::Map<const Eigen::Matrix2f>(c_maps.col(k).data()),
                                          c_params(0, k) / q_params(0, k));
    }

    // Only a map that no two simulated views could produce is excluded. A
    // test on the ratio of its largest entries would also throw out the right
    // map of a squeeze by t along an image axis, diag(1, 1/t), and so the
    // strong tilts the views are there for.
    const float largest_ratio =
        largest_tilt(query_keypoints, query_count) * largest_tilt(candidate, nc);
    record.exclusion_flags.resize(m);
    for (int32_t k = 0; k < m; ++k) {
      const Eigen::Map<const Eigen::Matrix2f> map(record.local_affines.col(k).data());
      const bool degenerate = is_degenerate_local_affine(map, largest_ratio);
      record.exclusion_flags(k) = (degenerate || !usable[k]) ? 1 : 0;
    }
  }
  prune_candidates(1);
}

}  // namespace quellam
