/*
 * Index helpers over Eigen types: an inclusive integer range, and sorting of every column or row
 * of a four-row float matrix that also returns where each value came from. The general sort copies
 * one line at a time into a buffer, sorts positions stably and writes values and positions back; a
 * two-column row sort takes a shorter path with its own handling of ties.
 */
#include "core/array_utils.h"

#include <algorithm>
#include <numeric>
#include <vector>

namespace quellam {

IndexList index_range(int32_t first, int64_t last) {
  // Equal ends still give one entry, so (5, 5) is {5}.
  if (last < first) return IndexList();
  // last is 64-bit, so the length is computed without int32 overflow.
  IndexList out(static_cast<Eigen::Index>(last - first + 1));
  std::iota(out.data(), out.data() + out.size(), first);
  return out;
}

void sort_two(const Matrix4Xf& x, bool ascending, Matrix4Xf& y, Matrix4Xi& i) {
  y = x;
  i.resize(4, 2);
  for (int r = 0; r < 4; ++r) {
    i(r, 0) = 0;
    i(r, 1) = 1;
    // Only a strict comparison swaps, so equal values stay in order for either direction.
    const bool swap = ascending ? x(r, 1) < x(r, 0) : x(r, 0) < x(r, 1);
    if (swap) {
      std::swap(y(r, 0), y(r, 1));
      std::swap(i(r, 0), i(r, 1));
    }
  }
}

void sort_with_indices(const Matrix4Xf& x, int dim, bool ascending, Matrix4Xf& y, Matrix4Xi& i) {
  const Eigen::Index n = x.cols();
  if (dim != 1 && n == 2) {
    sort_two(x, ascending, y, i);
    return;
  }
  y.resize(4, n);
  i.resize(4, n);
  const bool by_column = dim == 1;
  // dim 1 sorts each of the n columns, four values long; any other dim sorts each of the four
  // rows, n values long.
  const Eigen::Index lines = by_column ? n : 4;
  const Eigen::Index length = by_column ? 4 : n;
  std::vector<double> values(static_cast<size_t>(length));
  std::vector<int32_t> order(static_cast<size_t>(length));
  for (Eigen::Index line = 0; line < lines; ++line) {
    auto at = [&](Eigen::Index k) -> std::pair<Eigen::Index, Eigen::Index> {
      return by_column ? std::pair{k, line} : std::pair{line, k};
    };
    for (Eigen::Index k = 0; k < length; ++k) {
      auto [r, c] = at(k);
      values[k] = x(r, c);
    }
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&](int32_t a, int32_t b) { return values[a] < values[b]; });
    // Reversing a stable ascending order puts equal values in reverse, e.g. column (3, -1, 3, 2)
    // descending gives positions (2, 0, 3, 1).
    if (!ascending) std::reverse(order.begin(), order.end());
    for (Eigen::Index k = 0; k < length; ++k) {
      auto [r, c] = at(k);
      y(r, c) = static_cast<float>(values[order[k]]);
      i(r, c) = order[k];
    }
  }
}

}  // namespace quellam
