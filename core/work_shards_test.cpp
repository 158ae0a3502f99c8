/*
 * Checks the shard splitting against brute-force references. enumerated_units lists the pairwise
 * units as nested loops, and walked_range hands each unit to a shard by its weight. The tests
 * compare PairwisePlan's closed forms and the equal-weight shard_range with these references on
 * small sizes. At sizes too large to list, they check only that the ranges tile the units and
 * balance the pairs. The parsing of "I/N" is tested on its own, including that a refused text
 * leaves the shard unchanged.
 */
#include "core/work_shards.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <numeric>
#include <vector>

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
    // {7, 9} is not a result any listed text parses to, so a failed parse that still wrote the
    // index shows up as a value other than 7.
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

// The units as the one-process run visits them, and the shard ranges by a
// walk over every unit: the references the closed forms must equal.
std::vector<PairUnit> enumerated_units(int32_t n, int32_t batch) {
  std::vector<PairUnit> units;
  // The last image has no later image, so queries run 0..n-2, and n of 0 or 1 gives no units at
  // all.
  for (int32_t j = 0; j + 1 < n; ++j) {
    for (int32_t first = j + 1; first < n; first += batch) {
      // For n=23, batch 10 and j=0, first takes 1, 11 and 21, giving [1,11), [11,21) and [21,23).
      units.push_back({j, first, std::min(n, first + batch)});
    }
  }
  return units;
}

std::pair<size_t, size_t> walked_range(const std::vector<int64_t>& weights, Shard shard) {
  // The count is clamped to the number of units, at least 1, so any shard past the units gets an
  // empty range at the end.
  shard.count = std::min<int32_t>(shard.count, std::max<int32_t>(weights.size(), 1));
  if (shard.index >= shard.count) return {weights.size(), weights.size()};
  const int64_t total = std::accumulate(weights.begin(), weights.end(), int64_t{0});
  size_t first = weights.size(), last = weights.size();
  int64_t before = 0;
  for (size_t u = 0; u < weights.size(); ++u) {
    // A unit goes to shard floor((2*before + w) * count / (2*total)), the midpoint of its weight
    // span scaled to the count and capped at count-1. For weights {2,1} and count 2: unit 0 gives
    // 4/6, so shard 0; unit 1 gives 10/6, so shard 1.
    const int64_t s = total <= 0
                          ? 0
                          : std::min<int64_t>(shard.count - 1, (2 * before + weights[u]) *
                                                                   shard.count / (2 * total));
    if (s == shard.index && first == weights.size()) first = u;
    // Midpoints grow with u, so shard numbers never fall; the first unit past `index` ends the
    // range, and the loop stops there.
    if (s > shard.index) {
      last = u;
      break;
    }
    before += weights[u];
  }
  // A shard that received no unit gets the empty range at the position where the next shard
  // begins, or at the end.
  if (first == weights.size()) first = last;
  return {first, last};
}

// 23 images: query 0 has 22 later images, three batches (10, 10, 2); the
// last query is 21 with image 22 alone.
TEST(PairwisePlan, CoversEveryPairOnceInTheOneProcessOrder) {
  // 23 images with batches of 10; the comment above traces the first and last units.
  const PairwisePlan plan(23, 10);
  ASSERT_GE(plan.unit_count(), 3);
  EXPECT_EQ(plan.unit(0), (PairUnit{0, 1, 11}));
  EXPECT_EQ(plan.unit(2), (PairUnit{0, 21, 23}));
  EXPECT_EQ(plan.unit(plan.unit_count() - 1), (PairUnit{21, 22, 23}));
  int64_t pairs = 0;
  int32_t query = 0, next = 1;
  for (int64_t u = 0; u < plan.unit_count(); ++u) {
    const PairUnit unit = plan.unit(u);
    // A new query may start only once the previous one has reached image 23, and it must be the
    // next query in order.
    if (unit.query != query) {
      EXPECT_EQ(next, 23);
      EXPECT_EQ(unit.query, query + 1);
      query = unit.query;
      next = query + 1;
    }
    EXPECT_EQ(unit.first, next);
    EXPECT_LE(unit.last - unit.first, 10);
    next = unit.last;
    pairs += unit.last - unit.first;
  }
  // 23 * 22 / 2 = 253 pairs, each counted once.
  EXPECT_EQ(pairs, 23 * 22 / 2);
  EXPECT_EQ(plan.pairs_before(plan.unit_count()), pairs);
  EXPECT_EQ(PairwisePlan(1, 10).unit_count(), 0);
  EXPECT_EQ(PairwisePlan(0, 10).unit_count(), 0);
}

TEST(PairwisePlan, ClosedFormsEqualTheWalkOverEveryUnit) {
  // These sizes are small enough to list every unit. The shard counts 40 and 1000 exceed the units
  // for most of them, which exercises the clamp.
  for (int32_t n : {0, 1, 2, 3, 11, 12, 21, 57}) {
    for (int32_t batch : {1, 3, 10}) {
      SCOPED_TRACE(::testing::Message() << n << " images, batches of " << batch);
      const std::vector<PairUnit> units = enumerated_units(n, batch);
      const PairwisePlan plan(n, batch);
      ASSERT_EQ(plan.unit_count(), static_cast<int64_t>(units.size()));
      std::vector<int64_t> weights;
      int64_t before = 0;
      for (size_t u = 0; u < units.size(); ++u) {
        ASSERT_EQ(plan.unit(static_cast<int64_t>(u)), units[u]) << u;
        ASSERT_EQ(plan.pairs_before(static_cast<int64_t>(u)), before) << u;
        weights.push_back(units[u].last - units[u].first);
        before += weights.back();
      }
      for (int32_t count : {1, 2, 3, 7, 40, 1000}) {
        for (int32_t index = 0; index < count; ++index) {
          ASSERT_EQ(plan.shard_range(Shard{index, count}), walked_range(weights, {index, count}))
              << index << "/" << count;
        }
      }
    }
  }
}

// Counts whose products pass 64 bits: the ranges still tile the units and
// split the pairs evenly, without listing any unit.
TEST(PairwisePlan, AbsurdCountsStillTileTheUnits) {
  // With 2^31-1 images the total of about 2.3e18 pairs still fits in int64, but pairs times count
  // does not.
  constexpr int32_t kMost = std::numeric_limits<int32_t>::max();
  const PairwisePlan plan(kMost, 10);
  const int64_t total = plan.pairs_before(plan.unit_count());
  EXPECT_EQ(total, int64_t{kMost} * (kMost - 1) / 2);
  for (int32_t count : {3, 1000, kMost}) {
    SCOPED_TRACE(count);
    for (int32_t index : {0, 1, 2, count / 2, count - 2, count - 1}) {
      if (index < 0 || index >= count) continue;
      const auto [first, last] = plan.shard_range(Shard{index, count});
      EXPECT_LE(first, last);
      if (index == 0) {
        EXPECT_EQ(first, 0u);
      }
      if (index == count - 1) {
        EXPECT_EQ(last, static_cast<size_t>(plan.unit_count()));
      }
      // Adjacent shards meet.
      if (index + 1 < count) {
        EXPECT_EQ(plan.shard_range(Shard{index + 1, count}).first, last);
      }
      const int64_t share = plan.pairs_before(static_cast<int64_t>(last)) -
                            plan.pairs_before(static_cast<int64_t>(first));
      // The allowance is one unit of at most 10 pairs, plus a relative term for double rounding on
      // a total this large.
      EXPECT_LE(std::abs(static_cast<double>(share) - static_cast<double>(total) / count),
                10.0 + 1e-9 * static_cast<double>(total));
    }
  }
}

// The shards' ranges tile the units in order, whatever the weights, and
// split the pairs about evenly.
TEST(ShardRange, TilesTheUnitsInOrderWithEvenWeight) {
  for (int32_t n : {0, 2, 6, 12, 40}) {
    const PairwisePlan plan(n, 10);
    const int64_t total = plan.pairs_before(plan.unit_count());
    for (int32_t count : {1, 3, 4, 7}) {
      SCOPED_TRACE(::testing::Message() << n << " images, " << count << " shards");
      size_t next = 0;
      for (int32_t index = 0; index < count; ++index) {
        const auto [first, last] = plan.shard_range(Shard{index, count});
        EXPECT_EQ(first, next);
        EXPECT_LE(first, last);
        next = last;
        const int64_t share = plan.pairs_before(static_cast<int64_t>(last)) -
                              plan.pairs_before(static_cast<int64_t>(first));
        // One unit of at most ten pairs either way of the even share.
        if (plan.unit_count() >= count * 3) {
          EXPECT_LE(std::abs(share * count - total), 10 * count) << index;
        }
      }
      EXPECT_EQ(next, static_cast<size_t>(plan.unit_count()));
    }
  }
}

TEST(ShardRange, EqualUnitsSplitByCount) {
  // 6 equal units over 3 shards: two units each.
  EXPECT_EQ(shard_range(6, Shard{0, 3}), (std::pair<size_t, size_t>{0, 2}));
  EXPECT_EQ(shard_range(6, Shard{2, 3}), (std::pair<size_t, size_t>{4, 6}));
  // More shards than units: some shards are empty, none holds a unit twice.
  size_t held = 0;
  for (int32_t i = 0; i < 5; ++i) {
    const auto [first, last] = shard_range(2, Shard{i, 5});
    held += last - first;
  }
  EXPECT_EQ(held, 2u);
  // The count is bounded by the units: one unit each, the rest empty at the end.
  for (int32_t i = 0; i < 5; ++i) {
    const size_t unit = std::min<size_t>(static_cast<size_t>(i), 2);
    // i=0 gives {0,1}, i=1 gives {1,2}, and i=2..4 each give the empty {2,2}.
    EXPECT_EQ(shard_range(2, Shard{i, 5}), (std::pair<size_t, size_t>{unit, i < 2 ? unit + 1 : 2}));
  }
  const PairwisePlan three(3, 10);  // units {0: 1..3}, {1: 2..3}
  // This plan has two units, so 1000 shards clamp to 2, and shard 999 is empty at {2,2}.
  EXPECT_EQ(three.shard_range(Shard{0, 1000}), (std::pair<size_t, size_t>{0, 1}));
  EXPECT_EQ(three.shard_range(Shard{1, 1000}), (std::pair<size_t, size_t>{1, 2}));
  EXPECT_EQ(three.shard_range(Shard{999, 1000}), (std::pair<size_t, size_t>{2, 2}));
  // Equal units are the walk's too.
  for (size_t units : {0u, 1u, 5u, 23u}) {
    for (int32_t count : {1, 2, 6, 50}) {
      for (int32_t index = 0; index < count; ++index) {
        EXPECT_EQ(shard_range(units, Shard{index, count}),
                  walked_range(std::vector<int64_t>(units, 1), {index, count}));
      }
    }
  }
  // A unit count near the top of size_t, checked only for meeting and closing ends.
  const size_t most = std::numeric_limits<size_t>::max() / 4;
  EXPECT_EQ(shard_range(most, Shard{0, 3}).second, shard_range(most, Shard{1, 3}).first);
  EXPECT_EQ(shard_range(most, Shard{2, 3}).second, most);
}

}  // namespace
}  // namespace quellam
