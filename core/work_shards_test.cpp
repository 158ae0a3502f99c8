#include "core/work_shards.h"

#include <gtest/gtest.h>

#include <numeric>

namespace quellam {
namespace {

TEST(ParseShard, AcceptsIndexBelowCountOnly) {
  struct Case {
    const char* text;
    bool ok;
    int32_t index, count;
  };
  const Case cases[] = {{"0/1", true, 0, 1},   {"2/3", true, 2, 3},  {"3/3", false, 0, 0},
                        {"-1/3", false, 0, 0}, {"1/0", false, 0, 0}, {"1", false, 0, 0},
                        {"1/3x", false, 0, 0}, {"/3", false, 0, 0},  {"1/", false, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Shard shard{7, 9};
    std::string reason;
    EXPECT_EQ(parse_shard(c.text, shard, reason), c.ok);
    if (c.ok) {
      EXPECT_EQ(shard.index, c.index);
      EXPECT_EQ(shard.count, c.count);
    } else {
      EXPECT_FALSE(reason.empty());
      EXPECT_EQ(shard.index, 7);
    }
  }
}

// 23 images: query 0 has 22 later images, three batches (10, 10, 2); the
// last query is 21 with image 22 alone.
TEST(PairwiseUnits, CoverEveryPairOnceInTheOneProcessOrder) {
  const std::vector<PairUnit> units = pairwise_units(23, 10);
  ASSERT_GE(units.size(), 3u);
  EXPECT_EQ(units[0].query, 0);
  EXPECT_EQ(units[0].first, 1);
  EXPECT_EQ(units[0].last, 11);
  EXPECT_EQ(units[2].first, 21);
  EXPECT_EQ(units[2].last, 23);
  EXPECT_EQ(units.back().query, 21);
  int64_t pairs = 0;
  int32_t query = 0, next = 1;
  for (const PairUnit& u : units) {
    if (u.query != query) {
      EXPECT_EQ(next, 23);
      EXPECT_EQ(u.query, query + 1);
      query = u.query;
      next = query + 1;
    }
    EXPECT_EQ(u.first, next);
    EXPECT_LE(u.last - u.first, 10);
    next = u.last;
    pairs += u.last - u.first;
  }
  EXPECT_EQ(pairs, 23 * 22 / 2);
  EXPECT_TRUE(pairwise_units(1, 10).empty());
  EXPECT_TRUE(pairwise_units(0, 10).empty());
}

// The shards' ranges tile the units in order, whatever the weights, and
// split the pairs about evenly.
TEST(ShardRange, TilesTheUnitsInOrderWithEvenWeight) {
  for (int32_t n : {0, 2, 6, 12, 40}) {
    std::vector<int64_t> pairs;
    for (const PairUnit& u : pairwise_units(n, 10)) pairs.push_back(u.last - u.first);
    const int64_t total = std::accumulate(pairs.begin(), pairs.end(), int64_t{0});
    for (int32_t count : {1, 3, 4, 7}) {
      SCOPED_TRACE(::testing::Message() << n << " images, " << count << " shards");
      size_t next = 0;
      for (int32_t index = 0; index < count; ++index) {
        const auto [first, last] = shard_range(pairs, Shard{index, count});
        EXPECT_EQ(first, next);
        EXPECT_LE(first, last);
        next = last;
        const int64_t share = std::accumulate(pairs.begin() + first, pairs.begin() + last, 0);
        // One unit of at most ten pairs either way of the even share.
        if (pairs.size() >= static_cast<size_t>(count) * 3) {
          EXPECT_LE(std::abs(share * count - total), 10 * count) << index;
        }
      }
      EXPECT_EQ(next, pairs.size());
    }
  }
}

TEST(ShardRange, EqualUnitsSplitByCount) {
  EXPECT_EQ(shard_range(6, Shard{0, 3}), (std::pair<size_t, size_t>{0, 2}));
  EXPECT_EQ(shard_range(6, Shard{2, 3}), (std::pair<size_t, size_t>{4, 6}));
  // More shards than units: some shards are empty, none holds a unit twice.
  size_t held = 0;
  for (int32_t i = 0; i < 5; ++i) {
    const auto [first, last] = shard_range(2, Shard{i, 5});
    held += last - first;
  }
  EXPECT_EQ(held, 2u);
}

}  // namespace
}  // namespace quellam
