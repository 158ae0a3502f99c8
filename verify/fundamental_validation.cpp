/*
 * Implements CandidatePool::nova_validation_fundamental. It runs side-by-side validation, and for
 * each candidate prints the log, records the verdict and prints a RANSAC fundamental-matrix
 * estimate from the truncated inlier points. Candidates that pass may be shown, and get a mean
 * affine map and an inlier list. After prune_candidates(2) the query image is warped by each
 * affine into the verifier's image slots, affines[i] being read for the i-th remaining candidate.
 */
#include <cmath>
#include <iostream>
#include <limits>
#include <opencv2/calib3d.hpp>
#include <string>
#include <vector>

#include "core/candidate_pool.h"
#include "verify/match_display.h"
#include "verify/warp_verifier.h"

namespace quellam {

namespace {

// The eight-point estimate needs at least eight correspondences.
constexpr size_t kFewestFundamentalPairs = 8;

}  // namespace

void CandidatePool::nova_validation_fundamental(WarpVerifier& verifier, const cv::Mat& query_image,
                                                InlierLists& inlier_lists, bool show_results,
                                                double base) {
  if (query_image.empty()) {
    // The warps need the query image; without it no candidate is verified,
    // but the run goes on.
    std::cout << "Function \"Nova\", query_image is empty ..." << std::endl;
    // Every candidate fails and is pruned; inlier_lists is left as it was.
    std::fill(passed.begin(), passed.end(), false);
    prune_candidates(2);
    return;
  }
  std::vector<AffineMap> affines;
  // No lower bound in this branch.
  const std::vector<PairVerdict> verdicts =
      validate_side_by_side(base, -std::numeric_limits<double>::infinity());
  for (int32_t i = 0; i < candidate_count; ++i) {
    std::cout << verdicts[i].log << std::flush;
    passed[i] = verdicts[i].passed;
    const InlierList& working = verdicts[i].inliers;

    std::vector<cv::Point2f> q, c;
    for (Eigen::Index k = 0; k < working.size(); ++k) {
      const int32_t m = working(k);
      const auto qk = query_keypoints.col(match_pairs[i](0, m));
      const auto ck = candidate_keypoints[i].col(match_pairs[i](1, m));
      // Coordinates are truncated toward zero, e.g. 12.7 becomes 12, before estimation.
      q.emplace_back(std::trunc(qk(0)), std::trunc(qk(1)));
      c.emplace_back(std::trunc(ck(0)), std::trunc(ck(1)));
    }
    if (q.size() >= kFewestFundamentalPairs) {
      // The estimate is only printed; its failure ends nothing.
      try {
        // RANSAC with a 3-pixel distance threshold and 0.99 confidence.
        const cv::Mat f = cv::findFundamentalMat(q, c, cv::FM_RANSAC, 3.0, 0.99);
        std::cout << f << "\n";
      } catch (const cv::Exception& e) {
        std::cout << "Fundamental matrix of candidate " << i << " failed: " << e.what()
                  << std::endl;
      }
    } else {
      std::cout << "Too few matches for a fundamental matrix ..." << std::endl;
    }

    // Only passed candidates add an affine and an inlier list, so both stay in step with the
    // candidates kept.
    if (!passed[i]) continue;
    if (show_results) show_improved_matches(*this, working, i, false);
    AffineMap affine;
    mean_match_affine(working, i, affine);
    affines.push_back(affine);
    inlier_lists.push_back(working);
  }
  prune_candidates(2);
  if (candidate_count == 0) return;

  // The slots must exist before the loop writes images[i].
  verifier.resize_images(candidate_count);
  for (int32_t i = 0; i < candidate_count; ++i) {
    cv::Mat warped;
    bool warped_ok = false;
    // The reason used when the warp reports failure without throwing.
    std::string why = "its mean affine map is degenerate";
    try {
      warped_ok = warp_image_affine(query_image, affines[i], warped);
    } catch (const cv::Exception& e) {
      why = e.what();
    }
    if (!warped_ok) {
      std::cout << "Warp of candidate " << i << " refused: " << why << " ..." << std::endl;
      // The slot may still hold an earlier call's image.
      verifier.images[i] = WarpedImageRecord{};
      continue;
    }
    verifier.images[i].set(warped.cols, warped.rows, warped);
  }
}

}  // namespace quellam
