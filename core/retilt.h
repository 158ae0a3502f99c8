#pragma once

#include <cstdint>
#include <vector>

#include "core/candidate_pool.h"

namespace quellam {

// The ids of the last batch (batch_first..batch_last, ascending) whose pairs
// were loaded with tilts left and are matched again with all of them: with
// candidates left, the ones that did not survive; with none left, all of
// them when the query has tilts left, else those whose candidate has.
std::vector<int32_t> retilt_ids(const CandidatePool& pool);

}  // namespace quellam
