/*
 * Implements the list routines. unique_indices sorts positions stably by value and keeps the head
 * of each run; keep_one_to_one applies it to the candidate keypoints of w. All random draws come
 * from one generator per thread, restarted from a shared atomic seed.
 */
#include "verify/index_lists.h"

#include <algorithm>
#include <atomic>
#include <numeric>
#include <opencv2/core.hpp>
#include <vector>

namespace quellam {

void unique_indices(const IndexRow& values, IndexRow& unique, IndexRow& first) {
  std::vector<int32_t> order(values.size());
  std::iota(order.begin(), order.end(), 0);
  // Stable, so that of equal values the earliest position heads its run.
  std::stable_sort(order.begin(), order.end(),
                   [&values](int32_t a, int32_t b) { return values[a] < values[b]; });
  std::vector<int32_t> u, f;
  for (size_t k = 0; k < order.size(); ++k) {
    // Example {4, 1, 4, 0}: sorted positions are 3, 1, 0, 2, giving unique {0, 1, 4} and first {3,
    // 1, 0}.
    if (k == 0 || values[order[k]] != values[order[k - 1]]) {
      u.push_back(values[order[k]]);
      f.push_back(order[k]);
    }
  }
  unique = Eigen::Map<const IndexRow>(u.data(), static_cast<Eigen::Index>(u.size()));
  first = Eigen::Map<const IndexRow>(f.data(), static_cast<Eigen::Index>(f.size()));
}

void keep_one_to_one(const MatchPairs& pairs, IndexRow& w) {
  IndexRow keys(w.size());
  for (Eigen::Index k = 0; k < w.size(); ++k) keys[k] = pairs(1, w[k]);
  IndexRow unique, first;
  unique_indices(keys, unique, first);
  IndexRow kept(first.size());
  // first holds positions into w, so each kept entry is the earliest match of its candidate
  // keypoint.
  for (Eigen::Index k = 0; k < first.size(); ++k) kept[k] = w[first[k]];
  w = kept;
}

namespace {

// Shared by all threads; 5489 is std::mt19937's own default seed.
std::atomic<uint32_t> verification_seed{5489};

}  // namespace

std::mt19937& verification_random() {
  // Constructed on each thread's first call with the seed current at that moment.
  thread_local std::mt19937 generator(verification_seed.load());
  return generator;
}

void seed_verification_random(uint32_t seed) {
  verification_seed = seed;
  restart_verification_draws();
}

void restart_verification_draws() {
  const uint32_t seed = verification_seed.load();
  verification_random().seed(seed);
  // OpenCV's generator is given the same seed, so its draws restart as well.
  cv::theRNG().state = seed;
}

IndexRow random_indices(int32_t n, int32_t count) {
  // No position exists in an empty range.
  IndexRow out(n > 0 ? std::max(count, 0) : 0);
  if (out.size() == 0) return out;
  std::uniform_int_distribution<int32_t> position(0, n - 1);
  for (Eigen::Index k = 0; k < out.size(); ++k) out[k] = position(verification_random());
  return out;
}

}  // namespace quellam
