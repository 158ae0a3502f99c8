/*
 * Second stage of each cycle: fits a smooth warp on the working matches w, then uses it to pick,
 * from the global list s, the matches whose query point it carries close enough to their candidate
 * point. Both lists are put into the frame t1, t2 taken from w, so the threshold is compared in
 * that frame.
 */
#include "verify/nova_transform_pass.h"

#include "verify/gaussian_kernel.h"
#include "verify/kernel_fits.h"
#include "verify/match_positions.h"
#include "verify/match_vectors.h"

namespace quellam {

void nova_select_inliers(const Eigen::MatrixXf& c, const Eigen::MatrixXf& vs,
                         const Eigen::Matrix2Xf& ps, const Eigen::Matrix2Xf& qs,
                         const Eigen::VectorXf& wx, const Eigen::VectorXf& wy,
                         const Eigen::Vector3f& ax, const Eigen::Vector3f& ay, float threshold,
                         InlierList& w, const InlierList& s) {
  // g has one row per match of s and one column per centre, so wx and wy must each hold 3K values,
  // read column by column.
  const Eigen::Index k = c.cols();
  const Eigen::MatrixXf g = gaussian_kernel_matrix(vs, c, 1.0f);
  // Per match, the three coefficients (of u, of v, constant) of each warped
  // coordinate: its kernel row times the weights read as K x 3, plus the
  // global part.
  Eigen::MatrixXf cx = g * Eigen::Map<const Eigen::MatrixXf>(wx.data(), k, 3);
  Eigen::MatrixXf cy = g * Eigen::Map<const Eigen::MatrixXf>(wy.data(), k, 3);
  cx.rowwise() += ax.transpose();
  cy.rowwise() += ay.transpose();
  w.resize(s.size());
  Eigen::Index n = 0;
  for (Eigen::Index j = 0; j < s.size(); ++j) {
    const float u = ps(0, j), v = ps(1, j);
    const float dx = cx(j, 0) * u + cx(j, 1) * v + cx(j, 2) - qs(0, j);
    const float dy = cy(j, 0) * u + cy(j, 1) * v + cy(j, 2) - qs(1, j);
    if (dx * dx + dy * dy < threshold) w[n++] = s[j];
  }
  w.conservativeResize(n);
}

void CandidatePool::nova_transform_pass(InlierList& w, const InlierList& s, int32_t i,
                                        float threshold) const {
  const MatchPairs& pairs = match_pairs[i];
  Eigen::Matrix2Xf p = match_positions(query_keypoints, pairs, 0, w);
  Eigen::Matrix2Xf q = match_positions(candidate_keypoints[i], pairs, 1, w);
  Eigen::Matrix2Xf ps = match_positions(query_keypoints, pairs, 0, s);
  Eigen::Matrix2Xf qs = match_positions(candidate_keypoints[i], pairs, 1, s);

  Eigen::MatrixXf vw, vs;
  Eigen::Matrix3f t1, t2;
  if (!build_match_vectors(p, q, vw, t1, t2)) {
    w.resize(0);
    return;
  }
  // vs reuses the t1 and t2 of w rather than its own, so its kernel distances to the centres
  // fitted on w stay comparable.
  build_match_vectors(ps, qs, t1, t2, vs);
  transform_point_sets(p, q, t1, t2);
  transform_point_sets(ps, qs, t1, t2);

  Eigen::VectorXf wx, wy;
  Eigen::Vector3f ax, ay;
  if (!fit_transform_model(p, q, vw, minimum_required_samples_verify, minimum_required_samples,
                           minimum_truncate_verify, num_of_centroids, grad_thresh_affine_verify,
                           false, wx, wy, ax, ay)) {
    w.resize(0);
    return;
  }
  // vw now holds the centres of the warp.
  nova_select_inliers(vw, vs, ps, qs, wx, wy, ax, ay, threshold, w, s);
}

}  // namespace quellam
