#pragma once

#include <cstdint>

#include "core/candidate_pool.h"

namespace quellam {

// Shows the verified matches of candidate i: the count, the two images side
// by side with a line per match, and the motion vectors when both images
// have the same size. thin draws only every 70th match.
void show_improved_matches(const CandidatePool& pool, const InlierList& inliers, int32_t i,
                           bool thin);

}  // namespace quellam
