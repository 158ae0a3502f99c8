/*
 * Tests the list routines: distinct values with their first positions, one match per candidate
 * keypoint, the range of random draws and their repetition only after reseeding. Small helpers
 * convert between IndexRow and std::vector so gmock matchers can check contents.
 */
#include "verify/index_lists.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

namespace quellam {
namespace {

using ::testing::AllOf;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::Ge;
using ::testing::Lt;

std::vector<int32_t> to_vector(const IndexRow& row) {
  return std::vector<int32_t>(row.data(), row.data() + row.size());
}

IndexRow row(std::initializer_list<int32_t> values) {
  IndexRow out(static_cast<Eigen::Index>(values.size()));
  Eigen::Index k = 0;
  for (const int32_t v : values) out[k++] = v;
  return out;
}

TEST(UniqueIndices, DistinctValuesAscendingWithTheirFirstPosition) {
  IndexRow unique, first;
  // Of the two 4s, position 0 is reported, being the earlier one.
  unique_indices(row({4, 1, 4, 0}), unique, first);
  EXPECT_THAT(to_vector(unique), ElementsAre(0, 1, 4));
  EXPECT_THAT(to_vector(first), ElementsAre(3, 1, 0));

  unique_indices(IndexRow(), unique, first);
  EXPECT_EQ(unique.size(), 0);
  EXPECT_EQ(first.size(), 0);
}

TEST(KeepOneToOne, OneMatchPerCandidateKeypointOrderedByKeypoint) {
  MatchPairs pairs = MatchPairs::Zero(2, 10);
  pairs(1, 5) = 7;
  pairs(1, 2) = 3;
  pairs(1, 9) = 7;
  IndexRow w = row({5, 2, 9});
  // Keys are 7, 3, 7: keypoint 3 keeps entry 2, keypoint 7 keeps entry 5 over 9, ordered by
  // keypoint.
  keep_one_to_one(pairs, w);
  EXPECT_THAT(to_vector(w), ElementsAre(2, 5));

  IndexRow empty;
  keep_one_to_one(pairs, empty);
  EXPECT_EQ(empty.size(), 0);
}

TEST(RandomIndices, DrawsWithReplacementInRange) {
  seed_verification_random(3);
  EXPECT_EQ(random_indices(5, 0).size(), 0);
  EXPECT_EQ(random_indices(0, 3).size(), 0);
  // With n = 1 the only position is 0.
  EXPECT_THAT(to_vector(random_indices(1, 4)), ElementsAre(0, 0, 0, 0));
  // Two hundred draws would very likely reach both ends if the range were off by one.
  EXPECT_THAT(to_vector(random_indices(7, 200)), Each(AllOf(Ge(0), Lt(7))));
}

TEST(RandomIndices, OneGeneratorSeededOnceRepeatsOnlyWhenReseeded) {
  seed_verification_random(11);
  const std::vector<int32_t> first = to_vector(random_indices(1000000, 8));
  const std::vector<int32_t> second = to_vector(random_indices(1000000, 8));
  // Two calls in the same second draw different positions.
  EXPECT_NE(first, second);
  // Reseeding restarts this thread's generator, so the first eight draws repeat.
  seed_verification_random(11);
  EXPECT_EQ(to_vector(random_indices(1000000, 8)), first);
}

}  // namespace
}  // namespace quellam
