/*
 * Verifies each candidate with two rounds of cluster pass then transform pass, gating every step
 * on minimum_unique_num one-to-one matches and logging the checkpoint where a candidate stops.
 * Candidates run side by side, each writing only its own verdict and log. The logs are printed
 * afterwards in index order, so the output does not depend on thread count. Passing candidates add
 * their inlier list, and failing ones are pruned.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <iostream>
#include <sstream>

#include "core/candidate_pool.h"
#include "verify/index_lists.h"
#include "verify/match_display.h"
#include "verify/side_by_side.h"
#include "verify/warp_verifier.h"

namespace quellam {

bool CandidatePool::nova_validate_pair(int32_t i, InlierList& w, float threshold,
                                       std::ostream& log) const {
  const MatchPairs& pairs = match_pairs[i];
  const IndexList& strong = affine_records[i].strong_matches;
  const auto terminated = [&](const char* checkpoint) {
    log << checkpoint << ": Terminated!" << std::endl;
    return false;
  };

  // Restarted before any random draw of this pair; the one-thread-versus-all test relies on this
  // to get the same lists.
  restart_verification_draws();
  w = strong.transpose();
  keep_one_to_one(pairs, w);
  if (w.size() < minimum_unique_num) return terminated("P1");

  InlierList s;
  nova_cluster_pass(w, s, min_lambda_one, i);
  keep_one_to_one(pairs, w);
  if (w.size() < minimum_unique_num || s.size() == 0) return terminated("P2");

  // The transform pass keeps s unchanged and replaces w by a subset of it.
  nova_transform_pass(w, s, i, threshold);
  if (w.size() < minimum_unique_num || s.size() == 0) return terminated("P3");

  // Random ratio-test matches give the second cycle a chance to recover
  // matches the first one lost.
  if (w.size() < ind_chosen_compensate_limit_high) {
    // Adds floor(0.2 |w|) ratio-test matches, capped at their count: 40 working matches draw 8,
    // before the one-to-one filter below.
    const auto count = static_cast<int32_t>(std::min<Eigen::Index>(
        static_cast<Eigen::Index>(std::floor(0.2 * static_cast<double>(w.size()))), strong.size()));
    const IndexRow drawn = random_indices(static_cast<int32_t>(strong.size()), count);
    const Eigen::Index kept = w.size();
    w.conservativeResize(kept + count);
    for (int32_t k = 0; k < count; ++k) w[kept + k] = strong[drawn[k]];
  }
  keep_one_to_one(pairs, w);

  nova_cluster_pass(w, s, min_lambda_two, i);
  keep_one_to_one(pairs, w);
  if (w.size() < minimum_unique_num || s.size() == 0) return terminated("P4");

  nova_transform_pass(w, s, i, threshold);
  if (w.size() < minimum_unique_num) return terminated("P5");
  return true;
}

float CandidatePool::spatial_threshold(int32_t i, double base, double floor) const {
  // Pixel counts are multiplied in int64, and the smaller count decides. Example: 1000x800 against
  // 800x600 gives 480000 and a factor sqrt(0.64) = 0.8, so base 0.01 becomes 0.008, while base
  // 0.001 becomes 0.0008 and is lifted to a floor of 0.003. At or below 307200 pixels, base is
  // returned without the floor.
  const int64_t area = std::min(int64_t{query_width} * query_height,
                                int64_t{candidate_widths[i]} * candidate_heights[i]);
  // Images larger than 640 x 480 get a threshold scaled down with the square
  // root of their pixel count.
  return area > 307200 ? static_cast<float>(std::max(
                             std::sqrt(307200.0 / static_cast<double>(area)) * base, floor))
                       : static_cast<float>(base);
}

std::vector<PairVerdict> CandidatePool::validate_side_by_side(double base, double floor) const {
  std::vector<PairVerdict> verdicts(candidate_count);
  // Exceptions are caught inside the body, so run_side_by_side has none to rethrow and the other
  // candidates finish.
  run_side_by_side(candidate_count, [&](int i) {
    std::ostringstream log;
    const float threshold = spatial_threshold(i, base, floor);
    log << "Actual spatial threshold:\n" << threshold << "\n";
    try {
      verdicts[i].passed = nova_validate_pair(i, verdicts[i].inliers, threshold, log);
    } catch (const std::exception& e) {
      // A library call that gives up on extreme values (k-means throws when
      // its distances overflow) fails this candidate only.
      log << "Verification of candidate " << i << " failed: " << e.what() << std::endl;
      verdicts[i].passed = false;
      verdicts[i].inliers.resize(0);
    }
    verdicts[i].log = log.str();
  });
  return verdicts;
}

void CandidatePool::nova_validation(WarpVerifier& verifier, const cv::Mat& query_image,
                                    InlierLists& inlier_lists, bool fundamental_mode,
                                    bool show_results) {
  if (candidate_count == 0) return;
  std::cout << "Image 1 size:\n"
            << query_height << "\n"
            << query_width << "\nImage 2 size:\n"
            << candidate_heights[0] << "\n"
            << candidate_widths[0] << std::endl;
  const double base = thres_spatial;

  // The fundamental branch gets base without the floor of the default branch.
  if (fundamental_mode) {
    nova_validation_fundamental(verifier, query_image, inlier_lists, show_results, base);
    return;
  }
  // Never below 0.003 in this branch.
  const std::vector<PairVerdict> verdicts = validate_side_by_side(base, 0.003);
  // inlier_lists grows only for passed candidates, in index order, which keeps it aligned with the
  // candidates left after prune_candidates.
  for (int32_t i = 0; i < candidate_count; ++i) {
    std::cout << verdicts[i].log << std::flush;
    passed[i] = verdicts[i].passed;
    if (!passed[i]) continue;
    if (show_results) show_improved_matches(*this, verdicts[i].inliers, i, false);
    inlier_lists.push_back(verdicts[i].inliers);
  }
  prune_candidates(2);
}

}  // namespace quellam
