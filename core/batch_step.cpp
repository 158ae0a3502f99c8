#include "core/batch_step.h"

#include <opencv2/core/mat.hpp>

#include "core/end_run.h"
#include "core/match_list.h"

namespace quellam {

bool match_verify_append(CandidatePool& pool, WarpVerifier& verifier, const cv::Mat& query_image,
                         InlierLists& inlier_lists, bool show_results,
                         const std::string& matchings_path) {
  pool.match_candidates(true);
  if (pool.candidate_count == 0) return false;
  pool.refine_matches();
  if (pool.candidate_count == 0) return false;
  pool.nova_validation(verifier, query_image, inlier_lists, false, show_results);
  if (pool.candidate_count == 0) return false;
  // The list is reopened for every batch, so that it is complete on disk
  // after every batch. It is the run's output: losing a batch ends the run.
  std::string reason;
  if (!append_match_list(matchings_path, pool, inlier_lists, reason)) {
    end_run("Cannot write file " + matchings_path + ": " + reason + ", exiting ...\n");
  }
  return true;
}

void run_batch_step(CandidatePool& pool, WarpVerifier& verifier, const cv::Mat& image_slot,
                    InlierLists& inlier_lists, const std::string& matchings_path) {
  pool.set_batch_range();
  match_verify_append(pool, verifier, image_slot, inlier_lists, true, matchings_path);
}

}  // namespace quellam
