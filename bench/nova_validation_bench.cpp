// Wall seconds per candidate of the Nova validation on synthetic candidates:
// 60 % of the matches follow a known homography (with 1 pixel of noise), 40 %
// are outliers. Three figures per size: one candidate on one core, one
// candidate on all cores (its x and y warp solves side by side) and a batch
// of candidates on all cores (the candidates side by side), per candidate.

#include <omp.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <opencv2/core.hpp>
#include <sstream>
#include <vector>

#include "core/candidate_pool.h"
#include "platform/clock.h"
#include "verify/index_lists.h"
#include "verify/synthetic_candidate.h"
#include "verify/warp_verifier.h"

namespace {

constexpr int32_t kBatch = 8;

struct Outcome {
  double seconds = 0.0;  // wall, per candidate
  double precision = 0.0;
  double recall = 0.0;
  int32_t passed = 0;
};

Outcome validate_once(int32_t matches, int32_t candidates, int threads, uint32_t seed) {
  using namespace quellam;
  const MatchingSettings settings;
  CandidatePool pool(settings);
  const int32_t width = 800, height = 600;
  set_synthetic_query(pool, matches, width, height, seed);
  std::vector<std::vector<bool>> truth;
  for (int32_t c = 0; c < candidates; ++c) {
    truth.push_back(add_synthetic_candidate(pool, synthetic_homography(width, height), 0.6, 1.0,
                                            width, height, seed + 1 + c));
  }
  WarpVerifier verifier(settings);
  InlierLists lists;

  // The validation's messages are not part of the figure.
  std::ostringstream quiet;
  std::streambuf* const console = std::cout.rdbuf(quiet.rdbuf());
  const int before = omp_get_max_threads();
  omp_set_num_threads(threads);
  const WallClock clock;
  pool.nova_validation(verifier, cv::Mat(), lists, false, false);
  const double seconds = clock.seconds();
  omp_set_num_threads(before);
  std::cout.rdbuf(console);

  Outcome outcome;
  outcome.seconds = seconds / candidates;
  outcome.passed = pool.candidate_count;
  int64_t correct = 0, found = 0, total = 0;
  for (int32_t c = 0; c < pool.candidate_count; ++c) {
    const std::vector<bool>& t = truth[pool.candidate_ids[c]];
    for (const bool is_true : t) total += is_true;
    for (Eigen::Index k = 0; k < lists[c].size(); ++k) correct += t[lists[c][k]];
    found += lists[c].size();
  }
  if (found > 0) {
    outcome.precision = static_cast<double>(correct) / static_cast<double>(found);
    outcome.recall = static_cast<double>(correct) / static_cast<double>(total);
  }
  return outcome;
}

}  // namespace

int main(int argc, char** argv) {
  const int repeats = argc > 1 ? std::atoi(argv[1]) : 5;
  const int cores = omp_get_max_threads();
  cv::setNumThreads(1);
  std::printf("%d cores; seconds of wall time per candidate, mean and best of %d\n", cores,
              repeats);
  for (const int32_t matches : {2000, 10000}) {
    struct Setting {
      const char* name;
      int32_t candidates;
      int threads;
    };
    const Setting settings[] = {{"1 candidate, 1 core  ", 1, 1},
                                {"1 candidate, all     ", 1, cores},
                                {"batch of 8, all cores", kBatch, cores}};
    for (const Setting& s : settings) {
      double total = 0.0, best = 1e30;
      Outcome last;
      for (int r = 0; r < repeats; ++r) {
        last = validate_once(matches, s.candidates, s.threads, 100 + r);
        total += last.seconds;
        best = std::min(best, last.seconds);
      }
      std::printf(
          "%6d matches, %s: %.4f s (best %.4f); last run %d of %d passed, precision %.3f, "
          "recall %.3f\n",
          matches, s.name, total / repeats, best, last.passed, s.candidates, last.precision,
          last.recall);
    }
  }
  return 0;
}
