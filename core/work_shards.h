#pragma once

// Splitting a collection run over processes. The work of "pwis" is a list of
// units (one query image with one batch of candidates) in the order the
// one-process run does them; "full" has one unit per query and "sift" one per
// image. A shard takes one contiguous range of units, so the shard files
// concatenated in shard order hold the entries in the one-process order.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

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
};

// The units of "pwis" over n images with batches of at most `batch`
// candidates: every image against all later ones, in the one-process order.
std::vector<PairUnit> pairwise_units(int32_t n, int32_t batch);

// The range [first, last) of unit positions that belongs to `shard` when
// unit u weighs weights[u]: contiguous ranges in shard order, each holding
// about an equal part of the total weight.
std::pair<size_t, size_t> shard_range(const std::vector<int64_t>& weights, Shard shard);

// The same for units of equal weight.
std::pair<size_t, size_t> shard_range(size_t units, Shard shard);

}  // namespace quellam
