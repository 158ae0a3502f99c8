/*
 * Runs one clustering round of the pair check for candidate i. The working matches that are not
 * excluded become match vectors, are grouped by k-means and are scored by a kernel model fitted on
 * them. Matches scoring above likelihood_threshold stay in w. Every match of the pair is then
 * scored with the same model to fill the global list s, and a short w is topped up with random
 * entries from s. On any failure both lists come back empty, which callers read as a failed
 * checkpoint.
 */
#include <algorithm>

#include "core/candidate_pool.h"
#include "verify/gaussian_kernel.h"
#include "verify/index_lists.h"
#include "verify/kernel_fits.h"
#include "verify/kmeans_match_vectors.h"
#include "verify/match_positions.h"
#include "verify/match_vectors.h"

namespace quellam {
namespace {

// Keeps the entries of list whose flag is zero, in their order; the buffer is sized for the worst
// case and shrunk once at the end.
InlierList unflagged(const InlierList& list, const IndexList& flags) {
  InlierList out(list.size());
  Eigen::Index n = 0;
  for (Eigen::Index k = 0; k < list.size(); ++k) {
    if (flags[list[k]] == 0) out[n++] = list[k];
  }
  out.conservativeResize(n);
  return out;
}

// Returns the column indices of pairs whose second row is not negative, in increasing order.
InlierList matches_with_candidates(const MatchPairs& pairs) {
  InlierList out(pairs.cols());
  Eigen::Index n = 0;
  for (Eigen::Index k = 0; k < pairs.cols(); ++k) {
    if (pairs(1, k) >= 0) out[n++] = static_cast<int32_t>(k);
  }
  out.conservativeResize(n);
  return out;
}

}  // namespace

void CandidatePool::nova_cluster_pass(InlierList& w, InlierList& s, float lambda, int32_t i) {
  const MatchPairs& pairs = match_pairs[i];
  const AffineMatchRecord& record = affine_records[i];
  const auto fail = [&] {
    w.resize(0);
    s.resize(0);
  };

  const InlierList f = unflagged(w, record.exclusion_flags);
  if (f.size() == 0) return fail();
  const Matrix4Xf affines = record.local_affines(Eigen::all, f);
  Eigen::MatrixXf x;
  Eigen::Matrix3f t1, t2;
  if (!build_match_vectors(match_positions(query_keypoints, pairs, 0, f),
                           match_positions(candidate_keypoints[i], pairs, 1, f), affines, x, t1,
                           t2)) {
    return fail();
  }
  Eigen::MatrixXf centres;
  kmeans_match_vectors(x, num_of_centroids, minimum_required_samples, centres);
  if (centres.cols() == 0) return fail();

  Eigen::VectorXf coefficients;
  float mean_kernel = 0.0f;
  bool fitted;
  // Past p_all_truncate_limit matches, the model is fitted on a random subset of that many
  // columns, while the likelihoods below still cover every match of f.
  if (f.size() > p_all_truncate_limit) {
    const IndexRow r = random_indices(static_cast<int32_t>(f.size()), p_all_truncate_limit);
    fitted = fit_cluster_model(x(Eigen::all, r), centres, Eigen::VectorXf::Ones(r.size()),
                               grad_des_threshold, lambda, coefficients, mean_kernel);
  } else {
    fitted = fit_cluster_model(x, centres, Eigen::VectorXf::Ones(f.size()), grad_des_threshold,
                               lambda, coefficients, mean_kernel);
  }
  if (!fitted) return fail();

  // The model was fitted with width 1; it is evaluated with dist_scale.
  const Eigen::VectorXf likelihood = gaussian_kernel_matrix(x, centres, dist_scale) * coefficients;
  InlierList kept(f.size());
  Eigen::Index n = 0;
  for (Eigen::Index k = 0; k < f.size(); ++k) {
    if (likelihood[k] > likelihood_threshold) kept[n++] = f[k];
  }
  kept.conservativeResize(n);
  w = kept;

  // Every match of the pair that names a candidate keypoint (a GPU row may
  // have none), in the frame of the working matches.
  const InlierList all = matches_with_candidates(pairs);
  Eigen::MatrixXf x_all;
  build_match_vectors(match_positions(query_keypoints, pairs, 0, all),
                      match_positions(candidate_keypoints[i], pairs, 1, all),
                      record.local_affines(Eigen::all, all), t1, t2, x_all);
  // A mean kernel under one raises the global cut when lambda is not zero: with global_threshold
  // 0.5 and mean_kernel 0.25 the cut becomes 2.
  const float threshold =
      mean_kernel < 1.0f && lambda != 0.0f ? global_threshold / mean_kernel : global_threshold;
  const Eigen::VectorXf global = gaussian_kernel_matrix(x_all, centres, dist_scale) * coefficients;
  s.resize(global.size());
  n = 0;
  for (Eigen::Index j = 0; j < global.size(); ++j) {
    if (global[j] > threshold) s[n++] = all[j];
  }
  s.conservativeResize(n);

  // Example: a limit of 100, with 60 kept and 25 in s, gives count 25 and 85 merged entries before
  // unique_indices rewrites w.
  if (w.size() < ind_chosen_compensate_limit) {
    const auto count = static_cast<int32_t>(
        std::min<Eigen::Index>(ind_chosen_compensate_limit - w.size(), s.size()));
    InlierList merged(w.size() + count);
    merged.head(w.size()) = w;
    const IndexRow drawn = random_indices(static_cast<int32_t>(s.size()), count);
    for (int32_t k = 0; k < count; ++k) merged[w.size() + k] = s[drawn[k]];
    InlierList first;
    unique_indices(merged, w, first);
  }
  // s comes from every match, flagged or not, so the top-up can bring excluded matches back; this
  // filter removes them again.
  w = unflagged(w, record.exclusion_flags);
}

}  // namespace quellam
