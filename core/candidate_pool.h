#pragma once

// The working object of matching and verification: one query image's
// features, a batch of candidate images, their matches against the query,
// the refinement results and the validation verdict.
//
// Keypoint layout (query and candidates): one column of 6 floats per keypoint,
// rows x, y, scale * t, -orientation, t, rotation in radians (factor
// 3.14159 / 180); descriptors one column of 128 floats per keypoint.
//
// The operations are methods; each is defined beside the stage it belongs to
// (loading, matching, refinement, re-tilting, pair files in core; validation
// and the warp branch in verify).

#include <Eigen/Dense>
#include <cstdint>
#include <iosfwd>
#include <set>
#include <string>
#include <vector>

#include "core/array_utils.h"
#include "core/settings.h"
#include "describe/asift_keypoint.h"

namespace cv {
class Mat;
}

namespace quellam {

class WarpVerifier;
class UnitSink;

using KeypointMatrix = Eigen::Matrix<float, 6, Eigen::Dynamic>;
using DescriptorMatrix = Eigen::Matrix<float, 128, Eigen::Dynamic>;

// Per tilt, the keypoint count of each of its rotations.
using ViewCounts = std::vector<std::vector<int32_t>>;

// Match indices of one verified candidate, strictly increasing; one list per
// verified candidate, in the order of the candidates left in the pool.
using InlierList = IndexRow;
using InlierLists = std::vector<InlierList>;

// One candidate's verification outcome, held until the candidates before it
// are reported.
struct PairVerdict {
  bool passed = false;
  InlierList inliers;
  std::string log;  // its console lines
};

// Refinement result of one candidate.
struct AffineMatchRecord {
  IndexList strong_matches;   // matches that passed the ratio test, ascending
  IndexList exclusion_flags;  // per match: 1 when its local affine map is degenerate
  Matrix4Xf local_affines;    // per match: 2 x 2 local map, column-major
};

class CandidatePool {
 public:
  explicit CandidatePool(const MatchingSettings& settings);

  // batch_first/batch_last = ids of the first and last candidate. Needs at
  // least one candidate.
  void set_batch_range();
  // Removes candidate i (0 <= i < candidate_count); candidate_tilts_left and
  // the query stay.
  void erase_candidate(int32_t i);
  // One more candidate's result slots: not passed, no matches, no refinement.
  void append_result_slots();
  // Removes every candidate and empties candidate_tilts_left.
  void clear_candidates();

  // Removes the candidates failing a stage: 0 too few matches, 1 too few
  // ratio-test survivors, 2 not verified. Reports when none is left.
  void prune_candidates(int32_t stage);

  // Feature loading.
  void load_query_features(const std::string& sift_name, const std::string& aff_name,
                           int32_t tilt_limit);
  void add_candidate_features(const std::string& sift_name, const std::string& aff_name,
                              int32_t tilt_limit, int32_t id);
  void set_query_keypoints(int32_t n, int32_t width, int32_t height, const std::string& path,
                           const AsiftViewKeypoints& keypoints);
  void set_database_candidates(int32_t k, const std::vector<int32_t>& indices,
                               const std::vector<int32_t>& widths,
                               const std::vector<int32_t>& heights,
                               const std::vector<int32_t>& counts,
                               const std::vector<std::string>& names,
                               const std::vector<AsiftViewKeypoints>& database);

  // Matching and refinement.
  void match_candidates(bool slice);
  void refine_matches();

  // Pair match files.
  void save_pair_matches(const std::string& path, int32_t i);
  void load_pair_matches(const std::string& path, int32_t i);

  // Re-tilting re-runs after a batch.
  void retilt_batch_full(WarpVerifier& verifier, InlierLists& inlier_lists,
                         const std::vector<std::string>& sift_names,
                         const std::vector<std::string>& aff_names,
                         const std::vector<std::string>& image_paths, int32_t q, bool display,
                         UnitSink& sink);
  void retilt_batch_pairwise(WarpVerifier& verifier, InlierLists& inlier_lists,
                             const std::vector<std::string>& sift_names,
                             const std::vector<std::string>& aff_names, int32_t q, bool display,
                             UnitSink& sink);
  int32_t retilt_pair(WarpVerifier& verifier, InlierLists& inlier_lists,
                      const std::string& query_sift, const std::string& query_aff,
                      const std::string& candidate_sift, const std::string& candidate_aff,
                      bool display, UnitSink& sink);

  // Geometric verification.
  void nova_validation(WarpVerifier& verifier, const cv::Mat& query_image,
                       InlierLists& inlier_lists, bool fundamental_mode, bool show_results);
  // The mean local affine map of candidate i over the named matches, as a
  // 2 x 3 map with zero translation.
  void mean_match_affine(const InlierList& inliers, int32_t i,
                         Eigen::Matrix<float, 2, 3>& affine) const;
  // One candidate's verification against the spatial threshold `threshold`:
  // returns whether it passed and leaves its inlier list in w; its console
  // lines go to log. It only reads the pool, so that the candidates of a
  // batch can be verified side by side. The passes rewrite the working list
  // w; the cluster pass replaces the global list s, from which the transform
  // pass selects.
  bool nova_validate_pair(int32_t i, InlierList& w, float threshold, std::ostream& log) const;
  // The spatial threshold of candidate i from the smaller of the two image
  // areas and the configured base, never below floor when scaled.
  float spatial_threshold(int32_t i, double base, double floor) const;
  // Every candidate verified side by side, each with its spatial threshold
  // (printed first in its log); the verdicts in candidate order.
  std::vector<PairVerdict> validate_side_by_side(double base, double floor) const;
  // The selectable branch of nova_validation: the same pipeline, plus a
  // fundamental matrix printed per candidate and, per verified candidate,
  // the query image warped by its mean local affine map, kept in `verifier`.
  void nova_validation_fundamental(WarpVerifier& verifier, const cv::Mat& query_image,
                                   InlierLists& inlier_lists, bool show_results, double base);
  void nova_cluster_pass(InlierList& w, InlierList& s, float lambda, int32_t i) const;
  void nova_transform_pass(InlierList& w, const InlierList& s, int32_t i, float threshold) const;

  // Tuning values copied from the settings.
  float dis_disN_threshold;
  float thres_spatial;
  float likelihood_threshold;
  float global_threshold;
  float min_lambda_one;
  float min_lambda_two;
  float grad_des_threshold;
  float dist_scale;
  float grad_thresh_affine_verify;
  int32_t minimum_matching_num;
  int32_t minimum_strong_ind_num;
  int32_t minimum_unique_num;
  int32_t num_of_centroids;
  int32_t minimum_required_samples;
  int32_t p_all_truncate_limit;
  int32_t ind_chosen_compensate_limit;
  int32_t ind_chosen_compensate_limit_high;
  int32_t minimum_required_samples_verify;
  int32_t minimum_truncate_verify;
  std::string picture_folder;  // where verified pairs' pictures go; empty for none
  // Stems that several images of the run share: their pictures' names say
  // which image they are (verify/match_display.h).
  std::set<std::string> shared_picture_stems;

  // 1 = GPU matcher, 2 = CPU kd-trees.
  int32_t matching_method = 2;

  // The query.
  int32_t query_tilts_left = 0;
  int32_t query_count = 0;
  int32_t query_width = 0;
  int32_t query_height = 0;
  std::string query_path;
  ViewCounts query_view_counts;
  DescriptorMatrix query_descriptors;
  KeypointMatrix query_keypoints;

  // The candidates of the current batch; every list but candidate_tilts_left
  // has candidate_count entries.
  int32_t candidate_count = 0;
  int32_t batch_first = 0;
  int32_t batch_last = 0;
  std::vector<bool> passed;
  std::vector<int32_t> candidate_ids;
  std::vector<int32_t> candidate_tilts_left;  // one per candidate added since the last clear
  std::vector<int32_t> candidate_counts;
  std::vector<int32_t> candidate_widths;
  std::vector<int32_t> candidate_heights;
  std::vector<int32_t> match_counts;
  std::vector<std::string> candidate_paths;
  std::vector<AffineMatchRecord> affine_records;
  std::vector<ViewCounts> candidate_view_counts;
  std::vector<DescriptorMatrix> candidate_descriptors;
  std::vector<KeypointMatrix> candidate_keypoints;
  std::vector<MatchPairs> match_pairs;          // row 0 query keypoint, row 1 candidate keypoint
  std::vector<Eigen::VectorXf> best_distances;  // to the nearest candidate descriptor
  std::vector<Eigen::VectorXf> second_distances;
};

}  // namespace quellam
