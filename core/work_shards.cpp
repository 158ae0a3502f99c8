#include "core/work_shards.h"

#include <algorithm>
#include <charconv>
#include <numeric>

namespace quellam {

namespace {

bool parse_count(const char* first, const char* last, int32_t& value) {
  if (first == last) return false;
  const auto [end, error] = std::from_chars(first, last, value);
  return error == std::errc() && end == last;
}

}  // namespace

bool parse_shard(const std::string& text, Shard& shard, std::string& reason) {
  const size_t slash = text.find('/');
  Shard parsed;
  const char* begin = text.data();
  const char* end = begin + text.size();
  if (slash == std::string::npos || !parse_count(begin, begin + slash, parsed.index) ||
      !parse_count(begin + slash + 1, end, parsed.count)) {
    reason = "\"" + text + "\" is not of the form I/N";
    return false;
  }
  if (parsed.count < 1 || parsed.index < 0 || parsed.index >= parsed.count) {
    reason = "\"" + text + "\" needs 0 <= I < N";
    return false;
  }
  shard = parsed;
  return true;
}

std::vector<PairUnit> pairwise_units(int32_t n, int32_t batch) {
  std::vector<PairUnit> units;
  for (int32_t j = 0; j + 1 < n; ++j) {
    for (int32_t first = j + 1; first < n; first += batch) {
      units.push_back({j, first, std::min(n, first + batch)});
    }
  }
  return units;
}

std::pair<size_t, size_t> shard_range(const std::vector<int64_t>& weights, Shard shard) {
  const int64_t total = std::accumulate(weights.begin(), weights.end(), int64_t{0});
  // A unit goes to the shard its weight's midpoint falls in; doubled to stay
  // in integers.
  auto owner = [&](int64_t before, int64_t weight) {
    if (total <= 0) return int64_t{0};
    return std::min<int64_t>(shard.count - 1, (2 * before + weight) * shard.count / (2 * total));
  };
  size_t first = weights.size(), last = weights.size();
  int64_t before = 0;
  for (size_t u = 0; u < weights.size(); ++u) {
    const int64_t s = owner(before, weights[u]);
    if (s == shard.index && first == weights.size()) first = u;
    if (s > shard.index) {
      last = u;
      break;
    }
    before += weights[u];
  }
  if (first == weights.size()) first = last;
  return {first, last};
}

std::pair<size_t, size_t> shard_range(size_t units, Shard shard) {
  return shard_range(std::vector<int64_t>(units, 1), shard);
}

}  // namespace quellam
