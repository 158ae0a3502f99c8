// Re-running the pairs of a batch that were loaded with a tilt limit, with
// all their tilts. Every run mode loads all tilts, so here these steps only
// empty the inlier lists and the pool between batches.

#include "core/retilt.h"

#include <algorithm>
#include <iostream>
#include <opencv2/core/mat.hpp>
#include <string>

#include "core/batch_step.h"
#include "core/match_list.h"
#include "io/image_list.h"

namespace quellam {

namespace {

bool query_has_tilts_left(const CandidatePool& pool) { return pool.query_tilts_left > 0; }

// candidate_tilts_left is kept in order of addition, so the entry of id d
// sits at d - batch_first for a batch of consecutive ids.
bool candidate_has_tilts_left(const CandidatePool& pool, int32_t id) {
  const int64_t at = int64_t{id} - pool.batch_first;
  return at >= 0 && at < static_cast<int64_t>(pool.candidate_tilts_left.size()) &&
         pool.candidate_tilts_left[at] > 0;
}

void empty_batch(CandidatePool& pool, InlierLists& inlier_lists) {
  inlier_lists.clear();
  pool.clear_candidates();
}

struct FeatureNames {
  std::string sift;
  std::string aff;
};

// The batch forms differ only in where the feature names come from.
template <typename QueryNames, typename CandidateNames>
void retilt_batch(CandidatePool& pool, WarpVerifier& verifier, InlierLists& inlier_lists,
                  QueryNames query_names, CandidateNames candidate_names, bool display,
                  UnitSink& sink) {
  const std::vector<int32_t> ids = retilt_ids(pool);
  empty_batch(pool, inlier_lists);
  if (ids.empty()) return;
  std::cout << "Warning: " << ids.size() << " image(s) need to be up tilting ..." << std::endl;
  if (query_has_tilts_left(pool)) {
    const FeatureNames q = query_names();
    pool.load_query_features(q.sift, q.aff, -1);
  }
  for (int32_t d : ids) {
    const FeatureNames c = candidate_names(d);
    pool.add_candidate_features(c.sift, c.aff, -1, d);
  }
  match_verify_append(pool, verifier, cv::Mat(), inlier_lists, display, sink);
  empty_batch(pool, inlier_lists);
}

}  // namespace

std::vector<int32_t> retilt_ids(const CandidatePool& pool) {
  std::vector<int32_t> ids;
  const bool query_tilts = query_has_tilts_left(pool);
  for (int32_t d = pool.batch_first; d <= pool.batch_last; ++d) {
    bool redo;
    if (pool.candidate_count > 0) {
      const bool survived = std::find(pool.candidate_ids.begin(), pool.candidate_ids.end(), d) !=
                            pool.candidate_ids.end();
      redo = !survived && (candidate_has_tilts_left(pool, d) || query_tilts);
    } else {
      redo = query_tilts || candidate_has_tilts_left(pool, d);
    }
    if (redo) ids.push_back(d);
  }
  return ids;
}

void CandidatePool::retilt_batch_full(WarpVerifier& verifier, InlierLists& inlier_lists,
                                      const std::vector<std::string>& sift_names,
                                      const std::vector<std::string>& aff_names,
                                      const std::vector<std::string>& image_paths, int32_t q,
                                      bool display, UnitSink& sink) {
  retilt_batch(
      *this, verifier, inlier_lists,
      [&] {
        return FeatureNames{sift_names.at(q), aff_names.at(q)};
      },
      [&](int32_t d) {
        FeatureNames names;
        sift_path(image_paths.at(d), names.sift);
        aff_path(image_paths.at(d), names.aff);
        return names;
      },
      display, sink);
}

void CandidatePool::retilt_batch_pairwise(WarpVerifier& verifier, InlierLists& inlier_lists,
                                          const std::vector<std::string>& sift_names,
                                          const std::vector<std::string>& aff_names, int32_t q,
                                          bool display, UnitSink& sink) {
  const auto names_at = [&](int32_t k) { return FeatureNames{sift_names.at(k), aff_names.at(k)}; };
  retilt_batch(
      *this, verifier, inlier_lists, [&] { return names_at(q); }, names_at, display, sink);
}

int32_t CandidatePool::retilt_pair(WarpVerifier& verifier, InlierLists& inlier_lists,
                                   const std::string& query_sift, const std::string& query_aff,
                                   const std::string& candidate_sift,
                                   const std::string& candidate_aff, bool display, UnitSink& sink) {
  // The pair is candidate 0 of its own batch.
  const bool candidate_tilts = !candidate_tilts_left.empty() && candidate_tilts_left[0] > 0;
  if (!query_has_tilts_left(*this) && !candidate_tilts) {
    empty_batch(*this, inlier_lists);
    return 0;
  }
  // A pair verified with enough matches from its lower tilts is kept.
  if (candidate_count == 1 && !inlier_lists.empty() &&
      inlier_lists[0].size() >= kMatchListMinInliers) {
    empty_batch(*this, inlier_lists);
    return 1;
  }
  empty_batch(*this, inlier_lists);
  std::cout << "Warning: images need to be up tilting ..." << std::endl;
  if (query_has_tilts_left(*this)) load_query_features(query_sift, query_aff, -1);
  add_candidate_features(candidate_sift, candidate_aff, -1, 0);
  const bool verified =
      match_verify_append(*this, verifier, cv::Mat(), inlier_lists, display, sink);
  empty_batch(*this, inlier_lists);
  return verified ? 1 : 0;
}

}  // namespace quellam
