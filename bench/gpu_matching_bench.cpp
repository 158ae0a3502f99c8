// The pool's GPU matching method (the CUDA matcher; on a machine without a
// GPU, the device stand-in on all cores) against its CPU method (FLANN
// kd-trees) on the same pools: the graffiti fixture pair, and a query of 8000
// SIFT-like descriptors against two candidates of 8000. Prints both times and
// their ratio, measured in the same run.

#include <omp.h>

#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

#include "core/candidate_pool.h"
#include "core/gpu_matching.h"
#include "core/test_pool.h"
#include "describe/sift_param_settings.h"
#include "platform/clock.h"
#include "tests/support/sift_like_descriptors.h"

namespace quellam {
namespace {

const std::string kFeatures = std::string(QUELLAM_TEST_DATA) + "/features/";

CandidatePool graffiti_pool() {
  CandidatePool pool{MatchingSettings{}};
  pool.load_query_features(kFeatures + "graf1.sift", kFeatures + "graf1.aff", -1);
  pool.add_candidate_features(kFeatures + "graf3.sift", kFeatures + "graf3.aff", -1, 0);
  return pool;
}

CandidatePool synthetic_pool() {
  constexpr int kCount = 8000;
  testing::SiftLikeGenerator gen(2025);
  MatchingSettings settings;
  settings.minimum_matching_num = 0;
  CandidatePool pool(settings);
  const DescriptorMatrix query = gen.descriptors(kCount);
  testing::set_test_query(pool, query, testing::plain_keypoints(kCount));
  for (int c = 0; c < 2; ++c) {
    DescriptorMatrix d = gen.descriptors(kCount);
    d.leftCols(kCount / 4) = query.middleCols(c * kCount / 4, kCount / 4);
    testing::add_test_candidate(pool, d, testing::plain_keypoints(kCount), c);
  }
  return pool;
}

// Seconds of one match_candidates call with the given method; the pool's
// own lines go to a buffer.
double seconds_to_match(CandidatePool pool, int32_t method) {
  pool.matching_method = method;
  std::ostringstream log;
  std::streambuf* const out = std::cout.rdbuf(log.rdbuf());
  const WallClock clock;
  pool.match_candidates(true);
  const double seconds = clock.seconds();
  std::cout.rdbuf(out);
  return seconds;
}

int run() {
  sift_param_settings.use_cuda = true;
  {
    std::ostringstream log;
    std::streambuf* const out = std::cout.rdbuf(log.rdbuf());
    ensure_gpu_matcher();
    std::cout.rdbuf(out);
  }
  std::printf("%d threads\n", omp_get_max_threads());
  struct Case {
    const char* name;
    CandidatePool (*make)();
  };
  for (const Case& c : {Case{"graffiti fixtures", &graffiti_pool},
                        Case{"8000 x 2 x 8000 SIFT-like", &synthetic_pool}}) {
    std::ostringstream log;
    std::streambuf* const out = std::cout.rdbuf(log.rdbuf());
    const CandidatePool pool = c.make();
    std::cout.rdbuf(out);
    const double gpu = seconds_to_match(pool, 1);
    const double cpu = seconds_to_match(pool, 2);
    std::printf("%-28s query %6d: GPU method %.3f s, CPU method %.3f s, GPU / CPU %.2f\n", c.name,
                pool.query_count, gpu, cpu, gpu / cpu);
  }
  return 0;
}

}  // namespace
}  // namespace quellam

int main() { return quellam::run(); }
