#pragma once

#include <fstream>
#include <string>

#include "core/candidate_pool.h"
#include "core/unit_sink.h"

namespace quellam {

// The stages after a batch is loaded: matching, refinement, validation, each
// only while a candidate is left, then the verified pairs added to the unit
// being done in `sink`. Returns whether a candidate was left to write.
bool match_verify_append(CandidatePool& pool, WarpVerifier& verifier, const cv::Mat& query_image,
                         InlierLists& inlier_lists, bool show_results, UnitSink& sink);

// The batch step of the batch modes: the batch's id range, then the stages
// above with the mode's image slot, the results shown.
void run_batch_step(CandidatePool& pool, WarpVerifier& verifier, const cv::Mat& image_slot,
                    InlierLists& inlier_lists, UnitSink& sink);

}  // namespace quellam
