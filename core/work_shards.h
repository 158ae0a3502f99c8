#pragma once

// Splitting a collection run over processes. The work of "pwis" is a list of
// units (one query image with one batch of candidates) in the order the
// one-process run does them; "full" has one unit per query and "sift" one per
// image. A shard takes one contiguous range of units, so the shard files
// concatenated in shard order hold the entries in the one-process order.
// Ranges are computed in closed form: no shard lists the units of the run.
// A shard count above the number of units is taken as one shard per unit;
// the shards past the units have none.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

namespace quellam {

// Shard `index` of `count` (0 <= index < count); 0/1 is the whole run.
struct Shard {
  int32_t index = 0;
  int32_t count = 1;
};

// Parses "I/N". False, with `reason` set, for anything else or I >= N.
bool parse_shard(const std::string& text, Shard& shard, std::string& reason);

// One "pwis" unit: query image `query` with candidates [first, last).
struct PairUnit {
  int32_t query = 0;
  int32_t first = 0;
  int32_t last = 0;
  bool operator==(const PairUnit&) const = default;
};

// The units of "pwis" over n images with batches of at most `batch`
// candidates: every image against all later ones, in the one-process order.
class PairwisePlan {
 public:
  PairwisePlan(int32_t images, int32_t batch);

  int64_t unit_count() const { return units_; }
  // Unit u, 0 <= u < unit_count().
  PairUnit unit(int64_t u) const;
  // The pairs of units [0, u).
  int64_t pairs_before(int64_t u) const;
  // The range of unit positions of `shard`: contiguous ranges in shard
  // order, each holding about an equal part of the pairs.
  std::pair<size_t, size_t> shard_range(Shard shard) const;

 private:
  // The units of the queries before query j.
  int64_t units_before_query(int64_t j) const;
  // The pairs of the queries before query j.
  int64_t pairs_before_query(int64_t j) const;

  int64_t n_;
  int64_t batch_;
  int64_t units_;
};

// The range of unit positions of `shard` when all `units` weigh the same.
std::pair<size_t, size_t> shard_range(size_t units, Shard shard);

}  // namespace quellam
