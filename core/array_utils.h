#pragma once

// Matrix-language style indexing over Eigen's column-major dense types, shared
// by matching and verification. Indices are 0-based int32 and are not
// checked: callers pass valid ones.

#include <Eigen/Dense>
#include <cstdint>

namespace quellam {

using IndexList = Eigen::Matrix<int32_t, Eigen::Dynamic, 1>;
using IndexRow = Eigen::Matrix<int32_t, 1, Eigen::Dynamic>;
using MatchPairs = Eigen::Matrix<int32_t, 2, Eigen::Dynamic>;

// (first, first + 1, ..., last); empty when last < first.
IndexList index_range(int32_t first, int64_t last);

// y(a, b) = x(r[a], c[b]); y takes |r| x |c| (a fixed-row y keeps its rows,
// so r lists exactly that many).
template <typename X, typename R, typename C, typename Y>
void slice(const Eigen::DenseBase<X>& x, const R& r, const C& c, Eigen::PlainObjectBase<Y>& y) {
  if (r.size() == 0 || c.size() == 0) {
    constexpr Eigen::Index kRows = Y::RowsAtCompileTime, kCols = Y::ColsAtCompileTime;
    y.resize(kRows == Eigen::Dynamic ? Eigen::Index(r.size()) : kRows,
             kCols == Eigen::Dynamic ? Eigen::Index(c.size()) : kCols);
    return;
  }
  y = x.derived()(r, c);
}

// dim 1 picks rows i of all columns, dim 2 columns i of all rows; any other
// dim leaves y unchanged.
template <typename X, typename I, typename Y>
void slice(const Eigen::DenseBase<X>& x, const I& i, int dim, Eigen::PlainObjectBase<Y>& y) {
  if (dim == 1) {
    slice(x, i, index_range(0, x.cols() - 1), y);
  } else if (dim == 2) {
    slice(x, index_range(0, x.rows() - 1), i, y);
  }
}

// z(r[0], c[k]) = x[k] for every k of x; z keeps its size.
template <typename X, typename R, typename C, typename Z>
void slice_into(const Eigen::DenseBase<X>& x, const R& r, const C& c, Eigen::DenseBase<Z>& z) {
  for (Eigen::Index k = 0; k < x.size(); ++k) z(r[0], c[k]) = x[k];
}

// dim 1: x into the first |x| entries of row i[0]; dim 2: z(0, i[k]) = x[k].
template <typename X, typename I, typename Z>
void slice_into(const Eigen::DenseBase<X>& x, const I& i, int dim, Eigen::DenseBase<Z>& z) {
  if (dim == 1) {
    for (Eigen::Index k = 0; k < x.size(); ++k) z(i[0], k) = x[k];
  } else if (dim == 2) {
    for (Eigen::Index k = 0; k < x.size(); ++k) z(0, i[k]) = x[k];
  }
}

using Matrix4Xf = Eigen::Matrix<float, 4, Eigen::Dynamic>;
using Matrix4Xi = Eigen::Matrix<int32_t, 4, Eigen::Dynamic>;

// Sorts every column (dim 1) or every row (any other dim) of x, ascending or
// descending; i receives the position each value had in its line. Equal
// values keep their order when ascending and come out reversed when
// descending, except in the two-column row case (sort_two), where they keep
// their order in both directions.
void sort_with_indices(const Matrix4Xf& x, int dim, bool ascending, Matrix4Xf& y, Matrix4Xi& i);
void sort_two(const Matrix4Xf& x, bool ascending, Matrix4Xf& y, Matrix4Xi& i);

}  // namespace quellam
