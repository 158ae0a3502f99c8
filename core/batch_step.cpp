/*
 * Runs matching, refinement and validation on a loaded batch, stopping as soon as a stage leaves
 * no candidate, then hands the verified pairs to the sink's current unit as one text block.
 */
#include "core/batch_step.h"

#include <opencv2/core/mat.hpp>
#include <sstream>

#include "core/match_list.h"
#include "core/unit_sink.h"

namespace quellam {

bool match_verify_append(CandidatePool& pool, WarpVerifier& verifier, const cv::Mat& query_image,
                         InlierLists& inlier_lists, bool show_results, UnitSink& sink) {
  // Each stage can drop candidates, so the count is checked after every one of them.
  pool.match_candidates(true);
  if (pool.candidate_count == 0) return false;
  pool.refine_matches();
  if (pool.candidate_count == 0) return false;
  pool.nova_validation(verifier, query_image, inlier_lists, false, show_results);
  if (pool.candidate_count == 0) return false;
  // The entries wait in the unit, which lands whole once its steps are done.
  std::ostringstream entries;
  write_matchings_all(entries, pool, inlier_lists, -1);
  sink.add(entries.str());
  return true;
}

void run_batch_step(CandidatePool& pool, WarpVerifier& verifier, const cv::Mat& image_slot,
                    InlierLists& inlier_lists, UnitSink& sink) {
  // The batch's id range is set before any stage reads the pool.
  pool.set_batch_range();
  match_verify_append(pool, verifier, image_slot, inlier_lists, true, sink);
}

}  // namespace quellam
