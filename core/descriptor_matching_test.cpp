/*
 * Tests CandidatePool::match_candidates on its default CPU kd-tree path with generated SIFT-like
 * descriptors. Small candidates are compared with an exact brute-force two-nearest search,
 * including the stored distances divided by 262144. A large candidate is searched for planted
 * near-copies, with room for misses by the approximate search. Other tests check the printed lines
 * together with stage-0 pruning by candidate size and match minimum. A death test shows that an
 * unknown matching method ends the process.
 */
#include "core/descriptor_matching.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <numeric>

#include "core/candidate_pool.h"
#include "core/test_pool.h"
#include "tests/support/sift_like_descriptors.h"

namespace quellam {
namespace {

using testing::add_test_candidate;
using testing::brute_force_two_nearest;
using ::testing::MatchesRegex;
using testing::plain_keypoints;
using testing::set_test_query;
using testing::SiftLikeGenerator;

// The default minimum of 0 lets stage-0 pruning keep every candidate, even one with no matches,
// since 0 < 0 is false.
CandidatePool pool_with_query(const DescriptorMatrix& query, int32_t minimum_matches = 0) {
  MatchingSettings s;
  s.minimum_matching_num = minimum_matches;
  CandidatePool pool(s);
  set_test_query(pool, query, plain_keypoints(query.cols()));
  return pool;
}

void add_candidate(CandidatePool& pool, const DescriptorMatrix& d, int32_t id) {
  add_test_candidate(pool, d, plain_keypoints(d.cols()), id);
}

// The slice flag only matters to the GPU method, so it has no effect on these CPU runs.
std::string match_quietly(CandidatePool& pool) {
  ::testing::internal::CaptureStdout();
  pool.match_candidates(true);
  return ::testing::internal::GetCapturedStdout();
}

// Small sets, where the kd-tree search with 128 checks visits every
// candidate and must equal the exact search.
TEST(MatchCandidates, EqualsBruteForceOnSmallSets) {
  SiftLikeGenerator gen(7);
  const DescriptorMatrix query = gen.descriptors(40);

  // The query in reverse order.
  DescriptorMatrix identical(128, 40);
  // Column j holds query descriptor 39 - j, so query k's exact partner is column 39 - k at
  // distance 0.
  for (int j = 0; j < 40; ++j) identical.col(j) = query.col(39 - j);
  // Every query descriptor once more, 16 higher in one component.
  DescriptorMatrix shifted = query;
  // Query k's own copy then lies 16^2 = 256 away in squared distance, which is stored as 256 /
  // 262144 = 0.0009765625.
  for (int j = 0; j < 40; ++j) shifted(j % 128, j) += 16.0f;
  // Noisy copies of the first 30 query descriptors hidden among 70 others.
  DescriptorMatrix planted = gen.descriptors(100);
  std::vector<int32_t> partner(40, -1);
  for (int j = 0; j < 30; ++j) {
    // Since 37 and 100 share no factor, the 30 positions are distinct; for example, j = 3 lands at
    // 11.
    const int at = (j * 37) % 100;
    partner[j] = at;
    planted.col(at) = SiftLikeGenerator::to_descriptor(gen.perturb(query.col(j), 0.15f));
  }

  CandidatePool pool = pool_with_query(query);
  add_candidate(pool, identical, 0);
  add_candidate(pool, shifted, 1);
  add_candidate(pool, planted, 2);
  match_quietly(pool);
  ASSERT_EQ(pool.candidate_count, 3);

  for (int32_t i = 0; i < 3; ++i) {
    // With at most 100 candidate descriptors and 128 checks, the kd-tree search visits every one,
    // so it must agree exactly with the brute force.
    const auto exact = brute_force_two_nearest(query, pool.candidate_descriptors[i]);
    ASSERT_EQ(pool.match_counts[i], 40);
    for (int32_t k = 0; k < 40; ++k) {
      EXPECT_EQ(pool.match_pairs[i](1, k), exact.nearest[k]) << i << " " << k;
      EXPECT_EQ(pool.best_distances[i](k), static_cast<float>(exact.best[k] / 262144.0));
      EXPECT_EQ(pool.second_distances[i](k), static_cast<float>(exact.second[k] / 262144.0));
    }
  }
  for (int32_t k = 0; k < 40; ++k) {
    EXPECT_EQ(pool.match_pairs[0](1, k), 39 - k);
    EXPECT_EQ(pool.best_distances[0](k), 0.0f);
    EXPECT_EQ(pool.match_pairs[1](1, k), k);
    EXPECT_EQ(pool.best_distances[1](k), 0.0009765625f);  // 16^2 / 512^2
  }
  for (int32_t k = 0; k < 30; ++k) EXPECT_EQ(pool.match_pairs[2](1, k), partner[k]) << k;
}

// Row 0 names the query keypoint of every match, whatever the candidate's
// size; a lone candidate descriptor is everyone's nearest and leaves no
// second.
TEST(MatchCandidates, MatchKBelongsToQueryKeypointK) {
  SiftLikeGenerator gen(11);
  const DescriptorMatrix query = gen.descriptors(300);
  CandidatePool pool = pool_with_query(query);
  // Sizes 1, 60 and 2000 double as the ids; the lone descriptor, ordinary sets and a larger tree
  // all keep one match per query keypoint.
  for (int32_t nc : {1, 60, 2000}) add_candidate(pool, gen.descriptors(nc), nc);
  match_quietly(pool);
  ASSERT_EQ(pool.candidate_count, 3);
  for (int32_t i = 0; i < 3; ++i) {
    ASSERT_EQ(pool.match_counts[i], 300);
    ASSERT_EQ(pool.match_pairs[i].cols(), 300);
    ASSERT_EQ(pool.best_distances[i].size(), 300);
    ASSERT_EQ(pool.second_distances[i].size(), 300);
    for (int32_t k = 0; k < 300; ++k) {
      EXPECT_EQ(pool.match_pairs[i](0, k), k);
      EXPECT_GE(pool.match_pairs[i](1, k), 0);
      EXPECT_LT(pool.match_pairs[i](1, k), pool.candidate_counts[i]);
      EXPECT_LE(pool.best_distances[i](k), pool.second_distances[i](k));
    }
  }
  // With one candidate descriptor, every nearest is index 0, and the second distance keeps the
  // infinity it was filled with before the search.
  EXPECT_TRUE((pool.match_pairs[0].row(1).array() == 0).all());
  EXPECT_TRUE((pool.second_distances[0].array() == std::numeric_limits<float>::infinity()).all());
}

// Planted partners in a candidate larger than one search visits: the
// approximate search still finds nearly all of them.
TEST(MatchCandidates, FindsPlantedPartnersInLargeCandidates) {
  SiftLikeGenerator gen(5);
  const DescriptorMatrix query = gen.descriptors(500);
  DescriptorMatrix candidate = gen.descriptors(5000);
  for (int j = 0; j < 500; ++j) {
    // Partners sit at every tenth column, among 4500 unrelated descriptors.
    candidate.col(j * 10) = SiftLikeGenerator::to_descriptor(gen.perturb(query.col(j), 0.15f));
  }
  CandidatePool pool = pool_with_query(query);
  add_candidate(pool, candidate, 0);
  match_quietly(pool);
  const auto exact = brute_force_two_nearest(query, candidate);
  int agree = 0;
  for (int32_t k = 0; k < 500; ++k) agree += pool.match_pairs[0](1, k) == exact.nearest[k];
  // Up to 10 of the 500 may miss, which allows for the approximate search.
  EXPECT_GE(agree, 490);
}

// Output lines and prune stage 0, by candidate sizes and the match minimum.
TEST(MatchCandidates, ReportsEveryCandidateThenTimeThenPrunes) {
  // The timing value is matched loosely, since it varies between runs.
  const std::string kTime = "Matching Time is: [0-9.e-]+\n";
  const std::string kNoneLeft =
      "Matching validation failed \\.\\.\\.\nNo appropriate candidates in the database, "
      "returning \\.\\.\\.\n";
  struct Case {
    std::vector<int32_t> sizes;
    int32_t minimum;
    std::string out;
    std::vector<int32_t> kept;  // ids
  };
  // With no candidates, only the timing line and the stage-0 report appear. A 0-descriptor
  // candidate gets no tree and 0 matches, so it is pruned at minimum 5. Exactly 20 matches meet a
  // minimum of 20, while 21 removes the candidate.
  const Case cases[] = {
      {{}, 0, kTime + kNoneLeft, {}},
      // A candidate without keypoints gets no matches instead of an empty tree.
      {{0, 20}, 5, "Number of matches: 0\nNumber of matches: 20\n" + kTime, {1}},
      {{20}, 20, "Number of matches: 20\n" + kTime, {0}},
      {{20}, 21, "Number of matches: 20\n" + kTime + kNoneLeft, {}},
  };
  SiftLikeGenerator gen(3);
  const DescriptorMatrix query = gen.descriptors(20);
  for (const Case& c : cases) {
    CandidatePool pool = pool_with_query(query, c.minimum);
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      add_candidate(pool, gen.descriptors(c.sizes[i]), static_cast<int32_t>(i));
    }
    EXPECT_THAT(match_quietly(pool), MatchesRegex(c.out));
    EXPECT_EQ(pool.candidate_ids, c.kept);
  }
}

TEST(MatchCandidatesDeathTest, UndefinedMethodEndsTheProcess) {
  // The threadsafe style re-runs the test binary in the child process, which googletest advises
  // when threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  SiftLikeGenerator gen(3);
  CandidatePool pool = pool_with_query(gen.descriptors(4));
  // With method 3, no kd-trees are built, and the first candidate reaches the branch that calls
  // std::exit(-1), seen as exit code 255.
  pool.matching_method = 3;
  add_candidate(pool, gen.descriptors(4), 0);
  EXPECT_EXIT(pool.match_candidates(true), ::testing::ExitedWithCode(255), "");
}

}  // namespace
}  // namespace quellam
