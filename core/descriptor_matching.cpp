#include "core/descriptor_matching.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include "core/candidate_pool.h"
#include "core/gpu_matching.h"
#include "core/seeded_kd_trees.h"
#include "platform/clock.h"

namespace quellam {

namespace {

constexpr size_t kDims = 128;
constexpr size_t kNeighbours = 2;

void store_no_matches(CandidatePool& pool, int32_t i) {
  pool.match_counts[i] = 0;
  pool.match_pairs[i].resize(2, 0);
  pool.best_distances[i].resize(0);
  pool.second_distances[i].resize(0);
}

// The values as bytes when every one is an integer 0..255 (the descriptors of
// feature files), else nothing.
std::vector<unsigned char> as_bytes(const float* values, size_t count) {
  std::vector<unsigned char> bytes(count);
  for (size_t k = 0; k < count; ++k) {
    const float v = values[k];
    if (!(v >= 0.0f && v <= 255.0f) || v != std::floor(v)) return {};
    bytes[k] = static_cast<unsigned char>(v);
  }
  return bytes;
}

// Two randomized kd-trees over n descriptors of 128 values, row after row.
template <typename Distance>
std::unique_ptr<flann::KDTreeIndex<Distance>> build_trees(typename Distance::ElementType* rows,
                                                          size_t n) {
  // FLANN only reads through this non-const view.
  const flann::Matrix<typename Distance::ElementType> dataset(rows, n, kDims);
  auto trees = std::make_unique<flann::KDTreeIndex<Distance>>(dataset, flann::KDTreeIndexParams(2));
  trees->buildIndex();
  return trees;
}

// One candidate's trees: over bytes when its descriptors and the query's are
// all byte values, which gives the same matches with a quarter of the memory
// to read, else over floats. None for a candidate without descriptors (FLANN
// cannot build over an empty set).
struct CandidateTrees {
  std::vector<unsigned char> bytes;  // the descriptors the byte trees read
  std::unique_ptr<flann::KDTreeIndex<SquaredL2Bytes>> over_bytes;
  std::unique_ptr<flann::KDTreeIndex<SquaredL2>> over_floats;

  bool empty() const { return !over_bytes && !over_floats; }
  void reset() {
    over_bytes.reset();
    over_floats.reset();
    std::vector<unsigned char>().swap(bytes);
  }
};

CandidateTrees build_kd_trees(CandidatePool& pool, int32_t i, bool query_as_bytes) {
  CandidateTrees trees;
  const auto nc = static_cast<size_t>(std::max(pool.candidate_counts[i], 0));
  if (nc == 0) return trees;
  // Column-major 128 x n descriptors are n rows of 128 values.
  float* descriptors = pool.candidate_descriptors[i].data();
  if (query_as_bytes) trees.bytes = as_bytes(descriptors, nc * kDims);
  if (!trees.bytes.empty()) {
    trees.over_bytes = build_trees<SquaredL2Bytes>(trees.bytes.data(), nc);
  } else {
    trees.over_floats = build_trees<SquaredL2>(descriptors, nc);
  }
  return trees;
}

// The two nearest neighbours of `rows` query descriptors from `queries` on.
template <typename Trees, typename Element>
void search_rows(const Trees& trees, Element* queries, size_t rows, size_t* neighbour_rows,
                 float* distance_rows) {
  flann::SearchParams params(128, 0.0f, true);
  params.max_neighbors = -1;
  params.use_heap = flann::FLANN_False;
  // The rows are this core's share; the cores are spread over the blocks.
  params.cores = 1;
  const flann::Matrix<Element> query_matrix(queries, rows, kDims);
  flann::Matrix<size_t> neighbours(neighbour_rows, rows, kNeighbours);
  flann::Matrix<float> distances(distance_rows, rows, kNeighbours);
  trees.knnSearch(query_matrix, neighbours, distances, kNeighbours, params);
}

// Searching is split into blocks of query rows, the unit a core takes: cores
// that finish early, or lose time to other work on the machine, take more
// blocks, where a fixed split of the rows would leave them waiting for the
// slowest.
constexpr int32_t kQueryBlock = 256;

// The two nearest candidate descriptors of each query descriptor, for every
// candidate of the batch (the CPU method). Tree builds and query blocks are
// handed out from one queue, so all cores stay busy: a core takes a block of
// a built candidate when there is one, else the next build. Every query row
// is searched alone, so the blocks give the same neighbours as one search
// over all rows.
class BatchSearch {
 public:
  BatchSearch(CandidatePool& pool)
      : pool_(pool),
        nq_(pool.query_count),
        count_(pool.candidate_count),
        blocks_((std::max(nq_, 0) + kQueryBlock - 1) / kQueryBlock),
        query_bytes_(
            as_bytes(pool.query_descriptors.data(), static_cast<size_t>(std::max(nq_, 0)) * kDims)),
        trees_(count_),
        neighbours_(count_),
        distances_(count_),
        ready_(count_),
        next_block_(count_),
        blocks_done_(count_) {}

  void run() {
#pragma omp parallel
    work();
    for (int32_t i = 0; i < count_; ++i) store(i);
  }

 private:
  void work() {
    for (;;) {
      if (search_some_block()) continue;
      const int32_t i = next_build_.fetch_add(1);
      if (i < count_) {
        build(i);
        continue;
      }
      // Every build is taken: wait for the running ones, or end when all
      // are built and no block is left.
      if (built_.load() == count_) return;
      std::this_thread::yield();
    }
  }

  void build(int32_t i) {
    if (nq_ > 0) trees_[i] = build_kd_trees(pool_, i, !query_bytes_.empty());
    if (!trees_[i].empty()) {
      // A candidate with a single descriptor has no second neighbour: its
      // slot keeps an infinite distance.
      neighbours_[i].assign(static_cast<size_t>(nq_) * kNeighbours, 0);
      distances_[i].assign(static_cast<size_t>(nq_) * kNeighbours,
                           std::numeric_limits<float>::infinity());
    } else {
      next_block_[i].store(blocks_);  // nothing to search
    }
    ready_[i].store(true);
    built_.fetch_add(1);
  }

  bool search_some_block() {
    for (int32_t i = 0; i < count_; ++i) {
      // The load first, so that waiting cores do not count the claims on.
      if (!ready_[i].load() || next_block_[i].load() >= blocks_) continue;
      const int32_t b = next_block_[i].fetch_add(1);
      if (b >= blocks_) continue;
      search_block(i, b);
      // The last block's core releases the trees.
      if (blocks_done_[i].fetch_add(1) + 1 == blocks_) trees_[i].reset();
      return true;
    }
    return false;
  }

  void search_block(int32_t i, int32_t b) {
    const size_t first = static_cast<size_t>(b) * kQueryBlock;
    const size_t rows = std::min<size_t>(kQueryBlock, static_cast<size_t>(nq_) - first);
    size_t* neighbours = neighbours_[i].data() + first * kNeighbours;
    float* distances = distances_[i].data() + first * kNeighbours;
    if (trees_[i].over_bytes) {
      search_rows(*trees_[i].over_bytes, query_bytes_.data() + first * kDims, rows, neighbours,
                  distances);
    } else {
      search_rows(*trees_[i].over_floats, pool_.query_descriptors.data() + first * kDims, rows,
                  neighbours, distances);
    }
  }

  // One match per query keypoint, match k belonging to query keypoint k.
  void store(int32_t i) {
    if (neighbours_[i].empty()) {
      store_no_matches(pool_, i);
      return;
    }
    MatchPairs& pairs = pool_.match_pairs[i];
    Eigen::VectorXf& best = pool_.best_distances[i];
    Eigen::VectorXf& second = pool_.second_distances[i];
    pairs.resize(2, nq_);
    best.resize(nq_);
    second.resize(nq_);
    for (int32_t k = 0; k < nq_; ++k) {
      pairs(0, k) = k;
      pairs(1, k) = static_cast<int32_t>(neighbours_[i][k * kNeighbours]);
      best(k) = static_cast<float>(distances_[i][k * kNeighbours] / kDescriptorDistanceScale);
      second(k) = static_cast<float>(distances_[i][k * kNeighbours + 1] / kDescriptorDistanceScale);
    }
    pool_.match_counts[i] = nq_;
    std::vector<size_t>().swap(neighbours_[i]);
    std::vector<float>().swap(distances_[i]);
  }

  CandidatePool& pool_;
  const int32_t nq_;
  const int32_t count_;
  const int32_t blocks_;
  std::vector<unsigned char> query_bytes_;  // empty when not all byte values
  std::vector<CandidateTrees> trees_;
  std::vector<std::vector<size_t>> neighbours_;
  std::vector<std::vector<float>> distances_;
  std::vector<std::atomic<bool>> ready_;
  std::vector<std::atomic<int32_t>> next_block_;
  std::vector<std::atomic<int32_t>> blocks_done_;
  std::atomic<int32_t> next_build_{0};
  std::atomic<int32_t> built_{0};
};

}  // namespace

// The slice flag sizes the slices of the GPU method only.
void CandidatePool::match_candidates(bool slice) {
  const WallClock clock;
  if (matching_method == 2) BatchSearch(*this).run();
  for (int32_t i = 0; i < candidate_count; ++i) {
    if (matching_method == 1) {
      if (ensure_gpu_matcher() == 0)
        std::cout << "GPU matcher initialization failed ..." << std::endl;
      SiftConfig settings;
      init_sift_config(settings);
      settings.gpu_ratio_limit = 1.0f;
      settings.gpu_distance_limit = 1.0f;
      match_pair_gpu(query_count, candidate_counts[i], *this, settings, i, slice);
    } else if (matching_method != 2) {
      std::cout << "Undefined matching method ..." << std::endl;
      std::exit(-1);
    }
    std::cout << "Number of matches: " << match_counts[i] << std::endl;
  }
  std::cout << "Matching Time is: " << clock.seconds() << std::endl;
  prune_candidates(0);
}

}  // namespace quellam
