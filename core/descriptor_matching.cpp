#include "core/descriptor_matching.h"

#include <cstdlib>
#include <flann/flann.hpp>
#include <iostream>
#include <limits>
#include <memory>
#include <type_traits>
#include <vector>

#include "core/candidate_pool.h"
#include "core/gpu_matching.h"
#include "platform/clock.h"

namespace quellam {

namespace {

constexpr size_t kDims = 128;
constexpr size_t kNeighbours = 2;

// FLANN's L2 distance with the descriptor length fixed, so that it unrolls
// into vector instructions: FLANN's own functor sums four values at a time in
// a fixed order, which the compiler may not reorder. Byte-valued descriptors
// give the same distances either way, every partial sum being an integer
// below 2^24. (flann::Index also instantiates index types over double
// centres, which take the plain loop; the kd-trees never do.)
struct SquaredL2 {
  using is_kdtree_distance = bool;
  using ElementType = float;
  using ResultType = float;

  template <typename A, typename B>
  ResultType operator()(A a, B b, size_t size, ResultType = -1) const {
    constexpr bool kFloats = std::is_same_v<std::remove_cv_t<std::remove_pointer_t<A>>, float> &&
                             std::is_same_v<std::remove_cv_t<std::remove_pointer_t<B>>, float>;
    if constexpr (kFloats) {
      if (size == kDims) {
        using Descriptor = Eigen::Map<const Eigen::Matrix<float, kDims, 1>>;
        return (Descriptor(a) - Descriptor(b)).squaredNorm();
      }
    }
    ResultType sum = 0;
    for (size_t k = 0; k < size; ++k) {
      const ResultType d = a[k] - b[k];
      sum += d * d;
    }
    return sum;
  }
  template <typename U, typename V>
  ResultType accum_dist(const U& a, const V& b, int) const {
    return (a - b) * (a - b);
  }
};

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
void CandidatePool::match_candidates(bool slice) {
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
      if (ensure_gpu_matcher() == 0)
        std::cout << "GPU matcher initialization failed ..." << std::endl;
      SiftConfig settings;
      init_sift_config(settings);
      settings.gpu_ratio_limit = 1.0f;
      settings.gpu_distance_limit = 1.0f;
      match_pair_gpu(nq, candidate_counts[i], *this, settings, i, slice);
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
