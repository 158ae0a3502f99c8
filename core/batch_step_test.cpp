#include "core/batch_step.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <numeric>
#include <random>
#include <sstream>

#include "core/test_pool.h"
#include "core/unit_sink.h"
#include "tests/support/sift_like_descriptors.h"
#include "tests/support/temp_dir.h"
#include "verify/warp_verifier.h"

namespace quellam {
namespace {

using testing::SiftLikeGenerator;
using testing::TempDir;

// A batch of two: candidate 4 sees the query's scene shifted by (25, -15)
// with its keypoints in another order, candidate 5 an unrelated scene. Sets
// `order` to the position in candidate 4 of each query keypoint.
void fill_batch(CandidatePool& pool, std::vector<int32_t>& order) {
  constexpr int kCount = 600;
  SiftLikeGenerator gen(17);
  std::uniform_real_distribution<float> x(0.0f, 640.0f), y(0.0f, 480.0f);
  KeypointMatrix query_keypoints = testing::plain_keypoints(kCount);
  for (int k = 0; k < kCount; ++k) {
    query_keypoints(0, k) = x(gen.random());
    query_keypoints(1, k) = y(gen.random());
  }
  const DescriptorMatrix query_descriptors = gen.descriptors(kCount);

  order.resize(kCount);
  std::iota(order.begin(), order.end(), 0);
  std::shuffle(order.begin(), order.end(), gen.random());
  KeypointMatrix shifted(6, kCount);
  DescriptorMatrix same(128, kCount);
  for (int k = 0; k < kCount; ++k) {
    shifted.col(order[k]) = query_keypoints.col(k);
    shifted(0, order[k]) += 25.0f;
    shifted(1, order[k]) -= 15.0f;
    same.col(order[k]) = query_descriptors.col(k);
  }
  KeypointMatrix elsewhere = testing::plain_keypoints(kCount);
  for (int k = 0; k < kCount; ++k) {
    elsewhere(0, k) = x(gen.random());
    elsewhere(1, k) = y(gen.random());
  }
  testing::set_test_query(pool, query_descriptors, query_keypoints);
  pool.query_width = 640;
  pool.query_height = 480;
  pool.query_path = "query.jpg";
  testing::add_test_candidate(pool, same, shifted, 4);
  testing::add_test_candidate(pool, gen.descriptors(kCount), elsewhere, 5);
}

// What a batch step works on, with the batch above.
struct Batch {
  Batch() { fill_batch(pool, order); }
  // The batch step as unit 0 of a one-process run appending to `list`;
  // whether the unit landed.
  bool run(const std::string& list) {
    UnitSink sink(list);
    run_batch_step(pool, verifier, cv::Mat(), inliers, sink);
    return sink.end_unit(0);
  }

  const MatchingSettings settings;
  CandidatePool pool{settings};
  std::vector<int32_t> order;
  WarpVerifier verifier{settings};
  InlierLists inliers;
};

// Only candidate 4 reaches the match list, and only with true pairs;
// candidate 5 falls at the ratio test.
TEST(BatchStep, AppendsTheVerifiedPairWithTruePairsOnly) {
  Batch batch;
  CandidatePool& pool = batch.pool;
  const std::vector<int32_t>& order = batch.order;
  TempDir dir;
  const std::string list = dir.file("matchings.txt");

  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(batch.run(list));
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(pool.batch_first, 4);
  EXPECT_EQ(pool.batch_last, 5);
  ASSERT_EQ(pool.candidate_ids, std::vector<int32_t>{4}) << out;

  std::istringstream entry(testing::read_file(list));
  std::string query_path, candidate_path;
  int n = 0;
  entry >> query_path >> candidate_path >> n;
  EXPECT_EQ(query_path, "query.jpg");
  EXPECT_EQ(candidate_path, "candidate4.jpg");
  EXPECT_GE(n, 500);
  std::vector<int32_t> q(n), c(n);
  for (int& v : q) entry >> v;
  for (int& v : c) entry >> v;
  for (int k = 0; k < n; ++k) EXPECT_EQ(c[k], order[q[k]]) << k;
  std::string rest;
  entry >> rest;
  EXPECT_TRUE(rest.empty()) << "a second entry: " << rest;
}

// The match list is the run's output: a unit that cannot be appended is
// refused, naming the list, and the mode ends the run.
TEST(BatchStep, UnwritableListFailsTheUnit) {
  TempDir dir;
  std::filesystem::create_symlink("/dev/full", dir.file("matchings.txt"));
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(Batch().run(dir.file("matchings.txt")));
  EXPECT_THAT(
      ::testing::internal::GetCapturedStdout(),
      ::testing::ContainsRegex(
          "Cannot write file .*matchings\\.txt: No space left on device, exiting \\.\\.\\.\n$"));
}

// A run killed after a unit's batch step, before its re-tilting step, leaves
// no part of the unit in the list; the same unit run on lands whole.
TEST(BatchStepDeathTest, KilledBetweenTheStepsOfAUnitLeavesNoPartOfIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const bool killed : {true, false}) {
    SCOPED_TRACE(killed ? "killed" : "run on");
    TempDir dir;
    const std::string list =
        (std::filesystem::path(testing::death_test_folder(dir, killed ? "killed" : "run on")) /
         "matchings.txt")
            .string();
    std::ofstream(list) << "earlier entry\n";
    auto unit = [&] {
      std::cout.rdbuf(std::cerr.rdbuf());
      Batch batch;
      UnitSink sink(list);
      run_batch_step(batch.pool, batch.verifier, cv::Mat(), batch.inliers, sink);
      if (killed) ::raise(SIGKILL);
      const std::vector<std::string> none;
      batch.pool.retilt_batch_pairwise(batch.verifier, batch.inliers, none, none, 0, true, sink);
      std::exit(sink.end_unit(0) ? 0 : 1);
    };
    if (killed) {
      EXPECT_EXIT(unit(), ::testing::KilledBySignal(SIGKILL), "");
      EXPECT_EQ(testing::read_file(list), "earlier entry\n");
    } else {
      EXPECT_EXIT(unit(), ::testing::ExitedWithCode(0), "");
      EXPECT_THAT(testing::read_file(list),
                  ::testing::StartsWith("earlier entry\nquery.jpg\ncandidate4.jpg\n"));
    }
  }
}

}  // namespace
}  // namespace quellam
