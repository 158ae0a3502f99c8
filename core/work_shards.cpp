#include "core/work_shards.h"

#include <algorithm>
#include <charconv>

namespace quellam {

namespace {

bool parse_count(const char* first, const char* last, int32_t& value) {
  if (first == last) return false;
  const auto [end, error] = std::from_chars(first, last, value);
  return error == std::errc() && end == last;
}

// Products of pair counts and shard counts need more than 64 bits for
// absurd collections.
using Wide = __int128;

// The shard a unit goes to: the one its weight's midpoint falls in, doubled
// to stay in integers. Never decreases along the units.
int64_t owner(int64_t before, int64_t weight, int64_t total, int32_t count) {
  if (total <= 0) return 0;
  const Wide shard = (Wide{2} * before + weight) * count / (Wide{2} * total);
  return static_cast<int64_t>(std::min<Wide>(count - 1, shard));
}

// The units [first, last) whose owner is `shard.index`, by binary search
// over the owner of unit u. `owner_of` takes the shard count in force: at
// most one shard per unit, the shards past the units get none.
template <typename OwnerOf>
std::pair<size_t, size_t> owned_range(int64_t units, Shard shard, OwnerOf owner_of) {
  const int32_t count =
      static_cast<int32_t>(std::min<int64_t>(shard.count, std::max<int64_t>(units, 1)));
  if (shard.index >= count) return {static_cast<size_t>(units), static_cast<size_t>(units)};
  shard.count = count;
  const auto first_owned_by = [&](int64_t s) {
    int64_t low = 0, high = units;
    while (low < high) {
      const int64_t mid = low + (high - low) / 2;
      if (owner_of(mid, count) >= s) {
        high = mid;
      } else {
        low = mid + 1;
      }
    }
    return low;
  };
  const int64_t first = shard.index == 0 ? 0 : first_owned_by(shard.index);
  const int64_t last = shard.index + 1 >= shard.count ? units : first_owned_by(shard.index + 1);
  return {static_cast<size_t>(first), static_cast<size_t>(std::max(first, last))};
}

// 1 + 2 + ... + m.
int64_t triangle(int64_t m) { return static_cast<int64_t>(Wide{m} * (m + 1) / 2); }

// ceil(1 / b) + ceil(2 / b) + ... + ceil(m / b): b terms of each value q.
int64_t ceil_sum(int64_t m, int64_t b) {
  const int64_t q = m / b, r = m % b;
  return static_cast<int64_t>(Wide{b} * q * (q + 1) / 2 + Wide{r} * (q + 1));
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

// Query j has m = n - 1 - j later images in ceil(m / batch) units.
PairwisePlan::PairwisePlan(int32_t images, int32_t batch)
    : n_(std::max(images, 0)), batch_(std::max(batch, 1)), units_(0) {
  units_ = n_ < 2 ? 0 : units_before_query(n_ - 1);
}

int64_t PairwisePlan::units_before_query(int64_t j) const {
  return ceil_sum(n_ - 1, batch_) - ceil_sum(n_ - 1 - j, batch_);
}

int64_t PairwisePlan::pairs_before_query(int64_t j) const {
  return triangle(n_ - 1) - triangle(n_ - 1 - j);
}

PairUnit PairwisePlan::unit(int64_t u) const {
  // The last query whose units start at or before u.
  int64_t low = 0, high = n_ - 2;
  while (low < high) {
    const int64_t mid = low + (high - low + 1) / 2;
    if (units_before_query(mid) <= u) {
      low = mid;
    } else {
      high = mid - 1;
    }
  }
  const int64_t first = low + 1 + (u - units_before_query(low)) * batch_;
  return {static_cast<int32_t>(low), static_cast<int32_t>(first),
          static_cast<int32_t>(std::min(n_, first + batch_))};
}

int64_t PairwisePlan::pairs_before(int64_t u) const {
  if (u >= units_) return pairs_before_query(std::max<int64_t>(n_ - 1, 0));
  const PairUnit at = unit(u);
  return pairs_before_query(at.query) + (at.first - at.query - 1);
}

std::pair<size_t, size_t> PairwisePlan::shard_range(Shard shard) const {
  const int64_t total = pairs_before(units_);
  return owned_range(units_, shard, [&](int64_t u, int32_t count) {
    const PairUnit at = unit(u);
    return owner(pairs_before(u), at.last - at.first, total, count);
  });
}

std::pair<size_t, size_t> shard_range(size_t units, Shard shard) {
  const auto n = static_cast<int64_t>(units);
  return owned_range(n, shard, [&](int64_t u, int32_t count) { return owner(u, 1, n, count); });
}

}  // namespace quellam
