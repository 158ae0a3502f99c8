#pragma once

#include <fstream>
#include <string>

#include "core/candidate_pool.h"

namespace quellam {

// The stages after a batch is loaded: matching, refinement, validation, each
// only while a candidate is left, then the verified pairs appended to the
// match list, whole or not at all (a failed append ends the run with the
// list as it was). Returns whether a candidate was left to write.
bool match_verify_append(CandidatePool& pool, WarpVerifier& verifier, const cv::Mat& query_image,
                         InlierLists& inlier_lists, bool show_results,
                         const std::string& matchings_path);

// The batch step of the batch modes: the batch's id range, then the stages
// above with the mode's image slot, the results shown.
void run_batch_step(CandidatePool& pool, WarpVerifier& verifier, const cv::Mat& image_slot,
                    InlierLists& inlier_lists, const std::string& matchings_path);

}  // namespace quellam
