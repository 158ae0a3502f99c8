#include "core/descriptor_matching.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <omp.h>

#include <limits>
#include <numeric>

#include "core/candidate_pool.h"
#include "core/seeded_kd_trees.h"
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
  for (int j = 0; j < 40; ++j) identical.col(j) = query.col(39 - j);
  // Every query descriptor once more, 16 higher in one component.
  DescriptorMatrix shifted = query;
  for (int j = 0; j < 40; ++j) shifted(j % 128, j) += 16.0f;
  // Noisy copies of the first 30 query descriptors hidden among 70 others.
  DescriptorMatrix planted = gen.descriptors(100);
  std::vector<int32_t> partner(40, -1);
  for (int j = 0; j < 30; ++j) {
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
    candidate.col(j * 10) = SiftLikeGenerator::to_descriptor(gen.perturb(query.col(j), 0.15f));
  }
  CandidatePool pool = pool_with_query(query);
  add_candidate(pool, candidate, 0);
  match_quietly(pool);
  const auto exact = brute_force_two_nearest(query, candidate);
  int agree = 0;
  for (int32_t k = 0; k < 500; ++k) agree += pool.match_pairs[0](1, k) == exact.nearest[k];
  EXPECT_GE(agree, 490);
}

// The approximate search over a large candidate depends on its trees; the
// trees must come out the same on every build, whichever thread builds them,
// so that a batch of copies of one candidate and a second batch all give the
// same matches and distances.
TEST(MatchCandidates, RepeatsOnEveryBuildAndThread) {
  SiftLikeGenerator gen(9);
  const DescriptorMatrix query = gen.descriptors(1500);
  const DescriptorMatrix candidate = gen.descriptors(4000);
  std::vector<MatchPairs> pairs;
  std::vector<Eigen::VectorXf> second;
  for (int batch = 0; batch < 2; ++batch) {
    CandidatePool pool = pool_with_query(query);
    for (int32_t id = 0; id < 4; ++id) add_candidate(pool, candidate, id);
    match_quietly(pool);
    ASSERT_EQ(pool.candidate_count, 4);
    for (int32_t i = 0; i < 4; ++i) {
      pairs.push_back(pool.match_pairs[i]);
      second.push_back(pool.second_distances[i]);
    }
  }
  const auto exact = brute_force_two_nearest(query, candidate);
  int32_t approximate = 0;
  for (int32_t k = 0; k < 1500; ++k) approximate += pairs[0](1, k) != exact.nearest[k];
  EXPECT_GT(approximate, 0) << "the search must be approximate for this test to mean anything";
  for (size_t i = 1; i < pairs.size(); ++i) {
    EXPECT_EQ(pairs[i], pairs[0]) << i;
    EXPECT_EQ(second[i], second[0]) << i;
  }
}

// The batch's builds and query blocks are shared out among the cores: one
// core and all of them give the same matches, for a query that ends in a
// partial block and a batch with an empty and a one-descriptor candidate
// between large ones.
TEST(MatchCandidates, SameMatchesOnOneCoreAndOnAll) {
  SiftLikeGenerator gen(13);
  const DescriptorMatrix query = gen.descriptors(700);
  const std::vector<DescriptorMatrix> candidates = {gen.descriptors(3000), gen.descriptors(0),
                                                    gen.descriptors(1), gen.descriptors(2500)};
  std::vector<CandidatePool> pools;
  for (const int threads : {1, omp_get_max_threads()}) {
    pools.push_back(pool_with_query(query));
    for (size_t i = 0; i < candidates.size(); ++i) {
      add_candidate(pools.back(), candidates[i], static_cast<int32_t>(i));
    }
    const int before = omp_get_max_threads();
    omp_set_num_threads(threads);
    match_quietly(pools.back());
    omp_set_num_threads(before);
    ASSERT_EQ(pools.back().candidate_count, 4);
  }
  EXPECT_EQ(pools[1].match_counts, (std::vector<int32_t>{700, 0, 700, 700}));
  for (int32_t i = 0; i < 4; ++i) {
    EXPECT_EQ(pools[0].match_counts[i], pools[1].match_counts[i]) << i;
    EXPECT_EQ(pools[0].match_pairs[i], pools[1].match_pairs[i]) << i;
    EXPECT_EQ(pools[0].best_distances[i], pools[1].best_distances[i]) << i;
    EXPECT_EQ(pools[0].second_distances[i], pools[1].second_distances[i]) << i;
  }
}

// Byte-valued descriptors are searched as bytes: the trees and the search
// make the same choices as over floats, so the matches and distances equal
// those of float trees built and searched the same way.
TEST(MatchCandidates, ByteDescriptorsMatchAsFloatsDo) {
  SiftLikeGenerator gen(19);
  const DescriptorMatrix query = gen.descriptors(1200);
  DescriptorMatrix candidate = gen.descriptors(4000);
  CandidatePool pool = pool_with_query(query);
  add_candidate(pool, candidate, 0);
  match_quietly(pool);
  ASSERT_EQ(pool.candidate_count, 1);

  flann::KDTreeIndex<SquaredL2> floats(flann::Matrix<float>(candidate.data(), 4000, 128),
                                       flann::KDTreeIndexParams(2));
  floats.buildIndex();
  flann::SearchParams params(128, 0.0f, true);
  params.use_heap = flann::FLANN_False;
  params.cores = 1;
  std::vector<size_t> neighbours(1200 * 2);
  std::vector<float> distances(1200 * 2);
  flann::Matrix<size_t> n(neighbours.data(), 1200, 2);
  flann::Matrix<float> d(distances.data(), 1200, 2);
  floats.knnSearch(flann::Matrix<float>(const_cast<float*>(query.data()), 1200, 128), n, d, 2,
                   params);
  const auto exact = brute_force_two_nearest(query, candidate);
  int32_t approximate = 0;
  for (int32_t k = 0; k < 1200; ++k) {
    ASSERT_EQ(pool.match_pairs[0](1, k), static_cast<int32_t>(neighbours[2 * k])) << k;
    ASSERT_EQ(pool.best_distances[0](k), static_cast<float>(distances[2 * k] / 262144.0)) << k;
    ASSERT_EQ(pool.second_distances[0](k), static_cast<float>(distances[2 * k + 1] / 262144.0))
        << k;
    approximate += pool.match_pairs[0](1, k) != exact.nearest[k];
  }
  EXPECT_GT(approximate, 0) << "the search must be approximate for this test to mean anything";
}

// The blocked yardstick of the matching benchmark is exact: it equals the
// plain search, ties to the lower index included, across block edges.
TEST(BlockedTwoNearest, EqualsThePlainSearch) {
  SiftLikeGenerator gen(17);
  const DescriptorMatrix query = gen.descriptors(300);
  DescriptorMatrix candidate = gen.descriptors(2100);
  // Every tenth query twice among the candidates, on both sides of a block
  // edge: a tie of distance 0.
  for (int j = 0; j < 300; j += 10) {
    candidate.col(1000 + j / 10) = query.col(j);
    candidate.col(2050 + j / 10 % 50) = query.col(j);
  }
  const auto plain = testing::brute_force_two_nearest(query, candidate);
  const auto blocked = testing::blocked_two_nearest(query, candidate);
  EXPECT_EQ(blocked.nearest, plain.nearest);
  EXPECT_EQ(blocked.best, plain.best);
  EXPECT_EQ(blocked.second, plain.second);
  EXPECT_EQ(plain.nearest[10], 1001);
  EXPECT_EQ(plain.second[10], 0.0);
}

// Output lines and prune stage 0, by candidate sizes and the match minimum.
TEST(MatchCandidates, ReportsEveryCandidateThenTimeThenPrunes) {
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
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  SiftLikeGenerator gen(3);
  CandidatePool pool = pool_with_query(gen.descriptors(4));
  pool.matching_method = 3;
  add_candidate(pool, gen.descriptors(4), 0);
  EXPECT_EXIT(pool.match_candidates(true), ::testing::ExitedWithCode(255), "");
}

}  // namespace
}  // namespace quellam
