#include "core/match_list.h"

#include <iostream>
#include <sstream>

#include "io/append_guard.h"
#include "io/replacing_file.h"

namespace quellam {

namespace {

// One entry, six lines: query path, candidate path, n, the n query keypoint
// indices, the n candidate keypoint indices (each index followed by a blank),
// an empty line. Candidate with inliers (2, 0) over matches (5, 17), (9, 40),
// (12, 3):
//   q.jpg
//   c.jpg
//   2
//   12 5
//   3 17
//   (empty)
void write_entry(std::ostream& out, const CandidatePool& pool, const InlierList& inliers,
                 int32_t i) {
  MatchPairs picked;
  slice(pool.match_pairs[i], index_range(0, 1), inliers, picked);
  out << pool.query_path << '\n' << pool.candidate_paths[i] << '\n' << picked.cols() << '\n';
  for (int row = 0; row < 2; ++row) {
    for (Eigen::Index k = 0; k < picked.cols(); ++k) out << picked(row, k) << ' ';
    out << '\n';
  }
  out << '\n';
}

void write_all(std::ostream& out, const CandidatePool& pool, const InlierLists& inlier_lists) {
  for (int32_t i = 0; i < pool.candidate_count; ++i) write_entry(out, pool, inlier_lists[i], i);
  out.flush();
}

// The batch's candidates with few inliers whose pair still has tilts to load
// (the re-tilting step gives them another chance).
bool droppable(const CandidatePool& pool, const InlierLists& inlier_lists, int32_t k) {
  const int32_t id = pool.candidate_ids[k];
  if (id < pool.batch_first || id > pool.batch_last) return false;
  if (inlier_lists[k].size() >= kMatchListMinInliers) return false;
  if (pool.query_tilts_left > 0) return true;
  const int64_t slot = int64_t{id} - pool.batch_first;
  return slot < static_cast<int64_t>(pool.candidate_tilts_left.size()) &&
         pool.candidate_tilts_left[slot] > 0;
}

}  // namespace

bool rewrite_match_list(const std::string& path, std::string_view text) {
  std::string reason;
  if (replace_file(path, text, reason)) return true;
  std::cout << cannot_write_message(path, reason) << std::endl;
  return false;
}

void write_matchings_all(std::ostream& out, CandidatePool& pool, InlierLists& inlier_lists,
                         int32_t drop_flag) {
  if (drop_flag > 0) {
    // From the back, so the positions still to visit stay valid.
    for (int32_t k = pool.candidate_count - 1; k >= 0; --k) {
      if (!droppable(pool, inlier_lists, k)) continue;
      pool.erase_candidate(k);
      inlier_lists.erase(inlier_lists.begin() + k);
    }
  }
  write_all(out, pool, inlier_lists);
}

void write_matchings_block(std::ostream& out, const CandidatePool& pool,
                           const InlierLists& inlier_lists) {
  if (pool.candidate_count == 0 || inlier_lists.empty() ||
      inlier_lists[0].size() < kMatchListMinInliers) {
    return;
  }
  write_all(out, pool, inlier_lists);
}

}  // namespace quellam
