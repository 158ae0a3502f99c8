#include "core/descriptor_matching.h"

#include <cstdlib>
#include <iostream>
#include <limits>
#include <memory>
#include <vector>

#include "core/candidate_pool.h"
#include "core/seeded_kd_trees.h"
#include "platform/clock.h"

namespace quellam {

namespace {

constexpr size_t kDims = 128;
constexpr size_t kNeighbours = 2;

using KdTrees = flann::Index<SquaredL2>;

void store_no_matches(CandidatePool& pool, int32_t i) {
  pool.match_counts[i] = 0;
  pool.match_pairs[i].resize(2, 0);
  pool.best_distances[i].resize(0);
  pool.second_distances[i].resize(0);
}

// Two randomized kd-trees over candidate i's descriptors; none for a
// candidate without descriptors (FLANN cannot build over an empty set).
std::unique_ptr<KdTrees> build_kd_trees(CandidatePool& pool, int32_t i) {
  const int32_t nc = pool.candidate_counts[i];
  if (nc <= 0) return nullptr;
  // Column-major 128 x n descriptors are n rows of 128 floats; FLANN only
  // reads through this non-const view.
  const flann::Matrix<float> dataset(pool.candidate_descriptors[i].data(), nc, kDims);
  auto trees = std::make_unique<KdTrees>(dataset, flann::KDTreeIndexParams(2));
  trees->buildIndex();
  return trees;
}

// The CPU method for candidate i: the two nearest candidate descriptors of
// each of the nq query descriptors. One match per query keypoint, match k
// belonging to query keypoint k.
void match_pair_flann(int32_t nq, CandidatePool& pool, int32_t i, const KdTrees* trees) {
  if (trees == nullptr || nq <= 0) {
    store_no_matches(pool, i);
    return;
  }
  flann::SearchParams params(128, 0.0f, true);
  params.max_neighbors = -1;
  params.use_heap = flann::FLANN_False;
  params.cores = 0;  // all cores
  const flann::Matrix<float> queries(pool.query_descriptors.data(), nq, kDims);
  // A candidate with a single descriptor has no second neighbour: its slot
  // keeps an infinite distance.
  std::vector<size_t> neighbour_storage(nq * kNeighbours, 0);
  std::vector<float> distance_storage(nq * kNeighbours, std::numeric_limits<float>::infinity());
  flann::Matrix<size_t> neighbours(neighbour_storage.data(), nq, kNeighbours);
  flann::Matrix<float> distances(distance_storage.data(), nq, kNeighbours);
  trees->knnSearch(queries, neighbours, distances, kNeighbours, params);

  MatchPairs& pairs = pool.match_pairs[i];
  Eigen::VectorXf& best = pool.best_distances[i];
  Eigen::VectorXf& second = pool.second_distances[i];
  pairs.resize(2, nq);
  best.resize(nq);
  second.resize(nq);
  for (int32_t k = 0; k < nq; ++k) {
    pairs(0, k) = k;
    pairs(1, k) = static_cast<int32_t>(neighbours[k][0]);
    best(k) = static_cast<float>(distances[k][0] / kDescriptorDistanceScale);
    second(k) = static_cast<float>(distances[k][1] / kDescriptorDistanceScale);
  }
  pool.match_counts[i] = nq;
}

}  // namespace

// The slice flag sizes the slices of the GPU method only.
void CandidatePool::match_candidates([[maybe_unused]] bool slice) {
  const WallClock clock;
  const int32_t nq = query_count;
  // A tree build runs on one core while a search uses all of them, so the
  // batch's trees are built side by side first.
  std::vector<std::unique_ptr<KdTrees>> trees(candidate_count);
  if (matching_method == 2) {
#pragma omp parallel for schedule(dynamic, 1)
    for (int32_t i = 0; i < candidate_count; ++i) trees[i] = build_kd_trees(*this, i);
  }
  for (int32_t i = 0; i < candidate_count; ++i) {
    if (matching_method == 1) {
      // The GPU matcher is not part of this build yet.
      std::cout << "GPU matcher is not available in this build, no matches ..." << std::endl;
      store_no_matches(*this, i);
    } else if (matching_method == 2) {
      match_pair_flann(nq, *this, i, trees[i].get());
      trees[i].reset();
    } else {
      std::cout << "Undefined matching method ..." << std::endl;
      std::exit(-1);
    }
    std::cout << "Number of matches: " << match_counts[i] << std::endl;
  }
  std::cout << "Matching Time is: " << clock.seconds() << std::endl;
  prune_candidates(0);
}

}  // namespace quellam
