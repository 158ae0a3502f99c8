/*
 * Keeps the pool's per-candidate lists in step. The constructor copies the tuning values from the
 * settings. The edit methods remove, append or clear entries across every per-candidate list at
 * once, so index i names the same candidate in each of them. prune_candidates is the stage filter
 * that match_candidates runs as stage 0. It gathers the failing indices first and erases them
 * afterwards, then prints a failure report whenever the pool ends up empty.
 */
#include "core/candidate_pool.h"

#include <iostream>

namespace quellam {

CandidatePool::CandidatePool(const MatchingSettings& s)
    : dis_disN_threshold(s.dis_disN_threshold),
      thres_spatial(s.thres_spatial),
      likelihood_threshold(s.likelihood_threshold),
      global_threshold(s.global_threshold),
      min_lambda_one(s.min_lambda_one),
      min_lambda_two(s.min_lambda_two),
      grad_des_threshold(s.grad_des_threshold),
      dist_scale(s.dist_scale),
      grad_thresh_affine_verify(s.grad_thresh_affine_verify),
      minimum_matching_num(s.minimum_matching_num),
      minimum_strong_ind_num(s.minimum_strong_ind_num),
      minimum_unique_num(s.minimum_unique_num),
      num_of_centroids(s.num_of_centroids),
      minimum_required_samples(s.minimum_required_samples),
      p_all_truncate_limit(s.p_all_truncate_limit),
      ind_chosen_compensate_limit(s.ind_chosen_compensate_limit),
      ind_chosen_compensate_limit_high(s.ind_chosen_compensate_limit_high),
      minimum_required_samples_verify(s.minimum_required_samples_verify),
      minimum_truncate_verify(s.minimum_truncate_verify),
      picture_folder(s.picture_folder) {}

void CandidatePool::set_batch_range() {
  // Needs at least one candidate, with candidate_count equal to the size of candidate_ids; the
  // range is the first and last id in pool order, not the smallest and largest.
  batch_first = candidate_ids.front();
  batch_last = candidate_ids[candidate_count - 1];
}

namespace {

template <typename List>
void erase_at(List& list, int32_t i) {
  list.erase(list.begin() + i);
}

}  // namespace

void CandidatePool::erase_candidate(int32_t i) {
  // candidate_tilts_left is not touched here, so after an erase it can hold more entries than
  // candidate_count.
  --candidate_count;
  erase_at(candidate_ids, i);
  erase_at(passed, i);
  erase_at(candidate_paths, i);
  erase_at(candidate_counts, i);
  erase_at(candidate_widths, i);
  erase_at(candidate_heights, i);
  erase_at(match_counts, i);
  erase_at(affine_records, i);
  erase_at(candidate_view_counts, i);
  erase_at(candidate_descriptors, i);
  erase_at(candidate_keypoints, i);
  erase_at(match_pairs, i);
  erase_at(best_distances, i);
  erase_at(second_distances, i);
}

void CandidatePool::append_result_slots() {
  passed.push_back(false);
  match_counts.push_back(0);
  // A 2 x 0 pair matrix: both rows (query keypoint, candidate keypoint) exist but hold no matches
  // yet.
  match_pairs.emplace_back(2, 0);
  best_distances.emplace_back();
  second_distances.emplace_back();
  affine_records.emplace_back();
}

void CandidatePool::clear_candidates() {
  candidate_count = 0;
  passed.clear();
  candidate_ids.clear();
  candidate_tilts_left.clear();
  candidate_counts.clear();
  candidate_widths.clear();
  candidate_heights.clear();
  match_counts.clear();
  candidate_paths.clear();
  affine_records.clear();
  candidate_view_counts.clear();
  candidate_descriptors.clear();
  candidate_keypoints.clear();
  match_pairs.clear();
  best_distances.clear();
  second_distances.clear();
}

void CandidatePool::prune_candidates(int32_t stage) {
  std::vector<int32_t> failing;
  // All failing indices are gathered before any erase, so each test reads the lists as they were
  // on entry.
  for (int32_t i = 0; i < candidate_count; ++i) {
    const bool fails =
        (stage == 0 && match_counts[i] < minimum_matching_num) ||
        (stage == 1 && affine_records[i].strong_matches.size() < minimum_strong_ind_num) ||
        (stage == 2 && !passed[i]);
    if (fails) failing.push_back(i);
  }
  for (size_t j = 0; j < failing.size(); ++j) {
    // Each earlier erase moves the later candidates down by one, so the j-th failing index is
    // reduced by j; for example, failing {0, 2} erases 0 and then 2 - 1 = 1, which leaves the
    // survivors in their original order.
    erase_candidate(failing[j] - static_cast<int32_t>(j));
  }
  // The report also appears when the pool was already empty on entry, since only the final count
  // is checked.
  if (candidate_count != 0) return;
  static const char* const kFailures[] = {"Matching validation failed ...",
                                          "Affine computation validation failed ...",
                                          "Final nova validation failed ..."};
  // A stage outside 0..2 removes nothing and prints only the closing line below.
  if (stage >= 0 && stage <= 2) std::cout << kFailures[stage] << std::endl;
  std::cout << "No appropriate candidates in the database, returning ..." << std::endl;
}

}  // namespace quellam
