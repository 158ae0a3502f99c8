// Seconds per candidate of the Nova validation on synthetic candidates: 60 %
// of the matches follow a known homography (with 1 pixel of noise), 40 % are
// outliers. Runs on one core.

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

struct Outcome {
  double seconds = 0.0;
  double precision = 0.0;
  double recall = 0.0;
  bool passed = false;
};

Outcome validate_once(int32_t matches, uint32_t seed) {
  using namespace quellam;
  const MatchingSettings settings;
  CandidatePool pool(settings);
  const int32_t width = 800, height = 600;
  set_synthetic_query(pool, matches, width, height, seed);
  const std::vector<bool> truth = add_synthetic_candidate(pool, synthetic_homography(width, height),
                                                          0.6, 1.0, width, height, seed + 1);
  WarpVerifier verifier(settings);
  InlierLists lists;

  // The validation's messages are not part of the figure.
  std::ostringstream quiet;
  std::streambuf* const console = std::cout.rdbuf(quiet.rdbuf());
  const WallClock clock;
  pool.nova_validation(verifier, cv::Mat(), lists, false, false);
  const double seconds = clock.seconds();
  std::cout.rdbuf(console);

  Outcome outcome;
  outcome.seconds = seconds;
  outcome.passed = !lists.empty();
  if (outcome.passed) {
    int64_t correct = 0, total = 0;
    for (const bool t : truth) total += t;
    for (Eigen::Index k = 0; k < lists[0].size(); ++k) correct += truth[lists[0][k]];
    outcome.precision = static_cast<double>(correct) / static_cast<double>(lists[0].size());
    outcome.recall = static_cast<double>(correct) / static_cast<double>(total);
  }
  return outcome;
}

}  // namespace

int main(int argc, char** argv) {
  const int repeats = argc > 1 ? std::atoi(argv[1]) : 5;
  cv::setNumThreads(1);
  quellam::seed_verification_random(1);
  for (const int32_t matches : {2000, 10000}) {
    double total = 0.0, best = 1e30;
    Outcome last;
    for (int r = 0; r < repeats; ++r) {
      last = validate_once(matches, 100 + r);
      total += last.seconds;
      best = std::min(best, last.seconds);
    }
    std::printf(
        "%6d matches: %.4f s per candidate (mean of %d, best %.4f); last run %s, "
        "precision %.3f, recall %.3f\n",
        matches, total / repeats, repeats, best, last.passed ? "passed" : "failed", last.precision,
        last.recall);
  }
  return 0;
}
