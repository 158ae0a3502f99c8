#pragma once

#include <Eigen/Dense>

#include "core/candidate_pool.h"

namespace quellam {

// (x, y) of the keypoint on side `row` (0 query, 1 candidate) of every match
// named by `matches`, one column per entry.
inline Eigen::Matrix2Xf match_positions(const KeypointMatrix& keypoints, const MatchPairs& pairs,
                                        int row, const InlierList& matches) {
  Eigen::Matrix2Xf out(2, matches.size());
  for (Eigen::Index k = 0; k < matches.size(); ++k) {
    out.col(k) = keypoints.block<2, 1>(0, pairs(row, matches[k]));
  }
  return out;
}

}  // namespace quellam
