// CPU descriptor matching against exact search: a query of 20000 SIFT-like
// descriptors against a batch of 10 candidates of 20000 each. Two exact
// yardsticks: the plain brute force (vectorised, one candidate at a time per
// query) and a blocked one (|q|^2 + |c|^2 - 2 q.c from matrix products).
// Prints the times, the speed-ups over both and how often the kd-trees agree
// with exact search on the ratio-test survivors.

#include <omp.h>

#include <cstdio>
#include <ctime>
#include <iostream>
#include <sstream>
#include <vector>

#include "core/candidate_pool.h"
#include "core/match_refinement.h"
#include "core/test_pool.h"
#include "platform/clock.h"
#include "tests/support/sift_like_descriptors.h"

namespace quellam {
namespace {

constexpr int kQuery = 20000;
constexpr int kCandidates = 10;
constexpr int kPerCandidate = 20000;
// Share of a candidate's descriptors that see a structure of the query again.
constexpr double kShared = 0.3;
constexpr float kNoise = 0.25f;

int run() {
  testing::SiftLikeGenerator gen(2024);
  std::vector<testing::Histogram> scene(kQuery);
  for (auto& h : scene) h = gen.histogram();
  DescriptorMatrix query(128, kQuery);
  for (int j = 0; j < kQuery; ++j) {
    query.col(j) = testing::SiftLikeGenerator::to_descriptor(gen.perturb(scene[j], kNoise));
  }

  CandidatePool pool{MatchingSettings{}};
  testing::set_test_query(pool, query, testing::plain_keypoints(kQuery));
  std::uniform_real_distribution<double> coin(0.0, 1.0);
  std::uniform_int_distribution<int> pick(0, kQuery - 1);
  for (int c = 0; c < kCandidates; ++c) {
    DescriptorMatrix d(128, kPerCandidate);
    for (int j = 0; j < kPerCandidate; ++j) {
      const testing::Histogram h = coin(gen.random()) < kShared
                                       ? gen.perturb(scene[pick(gen.random())], kNoise)
                                       : gen.histogram();
      d.col(j) = testing::SiftLikeGenerator::to_descriptor(h);
    }
    testing::add_test_candidate(pool, d, testing::plain_keypoints(kPerCandidate), c);
  }
  std::printf("query %d, %d candidates of %d descriptors, %d threads\n", kQuery, kCandidates,
              kPerCandidate, omp_get_max_threads());

  // The matching lines go to a buffer, so the figures stay readable.
  std::ostringstream log;
  std::streambuf* const out = std::cout.rdbuf(log.rdbuf());
  // CPU seconds beside wall seconds: other work on the machine slows the
  // wall time of both searches unevenly.
  const auto cpu_seconds = [] { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; };
  const WallClock flann_clock;
  const double flann_cpu_start = cpu_seconds();
  pool.match_candidates(true);
  const double flann_seconds = flann_clock.seconds();
  const double flann_cpu = cpu_seconds() - flann_cpu_start;
  std::cout.rdbuf(out);
  if (pool.candidate_count != kCandidates) {
    std::printf("matching dropped candidates:\n%s", log.str().c_str());
    return 1;
  }

  const WallClock exact_clock;
  const double exact_cpu_start = cpu_seconds();
  std::vector<testing::TwoNearest> exact;
  for (int c = 0; c < kCandidates; ++c) {
    exact.push_back(testing::brute_force_two_nearest(query, pool.candidate_descriptors[c]));
  }
  const double exact_seconds = exact_clock.seconds();
  const double exact_cpu = cpu_seconds() - exact_cpu_start;

  const WallClock blocked_clock;
  const double blocked_cpu_start = cpu_seconds();
  long blocked_differs = 0;
  for (int c = 0; c < kCandidates; ++c) {
    const testing::TwoNearest blocked =
        testing::blocked_two_nearest(query, pool.candidate_descriptors[c]);
    blocked_differs += blocked.nearest != exact[c].nearest || blocked.best != exact[c].best ||
                       blocked.second != exact[c].second;
  }
  const double blocked_seconds = blocked_clock.seconds();
  const double blocked_cpu = cpu_seconds() - blocked_cpu_start;
  if (blocked_differs != 0) {
    std::printf("the blocked search differs from the plain one on %ld candidates\n",
                blocked_differs);
    return 1;
  }

  long survivors = 0, same_nearest = 0, same_verdict = 0;
  for (int c = 0; c < kCandidates; ++c) {
    for (int k = 0; k < kQuery; ++k) {
      const float best = static_cast<float>(exact[c].best[k] / 262144.0);
      const float second = static_cast<float>(exact[c].second[k] / 262144.0);
      if (!passes_ratio_test(best, second, pool.dis_disN_threshold)) continue;
      ++survivors;
      same_nearest += pool.match_pairs[c](1, k) == exact[c].nearest[k];
      same_verdict += passes_ratio_test(pool.best_distances[c](k), pool.second_distances[c](k),
                                        pool.dis_disN_threshold);
    }
  }
  const double all = static_cast<double>(kQuery) * kCandidates;
  std::printf("             wall s    cpu s\n");
  std::printf("kd-trees     %8.3f %8.3f\n", flann_seconds, flann_cpu);
  std::printf("brute force  %8.3f %8.3f\n", exact_seconds, exact_cpu);
  std::printf("blocked      %8.3f %8.3f\n", blocked_seconds, blocked_cpu);
  std::printf("kd-trees over brute force  %6.1f %8.1f\n", exact_seconds / flann_seconds,
              exact_cpu / flann_cpu);
  std::printf("kd-trees over blocked      %6.1f %8.1f\n", blocked_seconds / flann_seconds,
              blocked_cpu / flann_cpu);
  std::printf("ratio-test survivors of the exact search: %ld (%.1f %% of all matches)\n", survivors,
              100.0 * survivors / all);
  std::printf("  same nearest descriptor: %.2f %%\n", 100.0 * same_nearest / survivors);
  std::printf("  also survive with the kd-trees: %.2f %%\n", 100.0 * same_verdict / survivors);
  return 0;
}

}  // namespace
}  // namespace quellam

int main() { return quellam::run(); }
