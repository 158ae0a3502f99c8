/*
 * Tests of the index helpers: inclusive ranges and their empty cases, gathering and scattering by
 * index lists along one or both dimensions, and how the sort orders values and their ties in each
 * direction, including the two-column row path.
 */
#include "core/array_utils.h"

#include <gtest/gtest.h>

#include <vector>

namespace quellam {
namespace {

template <typename V>
std::vector<int32_t> to_vector(const V& v) {
  return std::vector<int32_t>(v.data(), v.data() + v.size());
}

TEST(IndexRange, Cases) {
  EXPECT_EQ(to_vector(index_range(3, 7)), (std::vector<int32_t>{3, 4, 5, 6, 7}));
  EXPECT_EQ(to_vector(index_range(5, 5)), (std::vector<int32_t>{5}));
  EXPECT_EQ(index_range(5, 4).size(), 0);
  EXPECT_EQ(index_range(0, -1).size(), 0);
}

// Column 4 picked twice gives two copies of it; indices may repeat.
TEST(Slice, ColumnsByIndexListMayRepeat) {
  MatchPairs pairs(2, 5);
  pairs << 0, 1, 2, 3, 4, 10, 11, 12, 13, 14;
  MatchPairs out;
  IndexList rows(2), cols(3);
  rows << 0, 1;
  cols << 4, 0, 4;
  slice(pairs, rows, cols, out);
  MatchPairs expected(2, 3);
  expected << 4, 0, 4, 14, 10, 14;
  EXPECT_EQ(out, expected);
}

TEST(Slice, AlongOneDimension) {
  Eigen::Matrix<float, 10, Eigen::Dynamic> vectors = Eigen::Matrix<float, 10, 4>::Random();
  Eigen::Matrix<float, 10, Eigen::Dynamic> out;
  // An empty list keeps the ten fixed rows and leaves zero columns.
  slice(vectors, IndexList(), 2, out);
  EXPECT_EQ(out.rows(), 10);
  EXPECT_EQ(out.cols(), 0);

  IndexList cols(2);
  cols << 3, 1;
  slice(vectors, cols, 2, out);
  ASSERT_EQ(out.cols(), 2);
  EXPECT_EQ(out.col(0), vectors.col(3));
  EXPECT_EQ(out.col(1), vectors.col(1));

  Eigen::MatrixXf m(3, 2);
  m << 1, 2, 3, 4, 5, 6;
  Eigen::MatrixXf rows_out;
  IndexList rows(2);
  rows << 2, 0;
  // dim 1 takes rows 2 and 0 of every column: (5, 6) then (1, 2).
  slice(m, rows, 1, rows_out);
  Eigen::MatrixXf expected(2, 2);
  expected << 5, 6, 1, 2;
  EXPECT_EQ(rows_out, expected);

  Eigen::MatrixXf untouched = expected;
  // A dim other than 1 or 2 leaves the target as it was.
  slice(m, rows, 3, untouched);
  EXPECT_EQ(untouched, expected);

  // A row vector: its one row, picked entries.
  Eigen::RowVectorXf values(4);
  values << 9, 8, 7, 6;
  Eigen::RowVectorXf picked;
  // Entries 2 and 0 of the single row are 7 and 9.
  slice(values, rows, 2, picked);
  EXPECT_EQ(picked, (Eigen::RowVectorXf(2) << 7, 9).finished());
}

TEST(SliceInto, ScatterIntoRowVector) {
  Eigen::RowVectorXf z = Eigen::RowVectorXf::Zero(6);
  Eigen::VectorXf x(2);
  x << 1.5f, 2.5f;
  IndexList i(2);
  i << 4, 1;
  // x[0] lands at column 4 and x[1] at column 1.
  slice_into(x, i, 2, z);
  EXPECT_EQ(z, (Eigen::RowVectorXf(6) << 0, 2.5f, 0, 0, 1.5f, 0).finished());

  Eigen::RowVectorXf w = Eigen::RowVectorXf::Zero(4);
  IndexList row0(1);
  row0 << 0;
  slice_into(x, row0, 1, w);
  EXPECT_EQ(w, (Eigen::RowVectorXf(4) << 1.5f, 2.5f, 0, 0).finished());

  Eigen::RowVectorXf v = Eigen::RowVectorXf::Zero(4);
  IndexList cols(3);
  cols << 3, 2, 0;
  // Only as many columns are written as x has entries: 1.5 at column 3, 2.5 at column 2, and
  // column 0 stays zero.
  slice_into(x, row0, cols, v);
  EXPECT_EQ(v, (Eigen::RowVectorXf(4) << 0, 0, 2.5f, 1.5f).finished());
}

TEST(SortWithIndices, ColumnsAscendingAndDescending) {
  Matrix4Xf x(4, 1);
  x << 3, -1, 3, 2;
  Matrix4Xf y;
  Matrix4Xi i;
  // The two 3s at positions 0 and 2 keep that order ascending and come out as 2, 0 descending.
  sort_with_indices(x, 1, true, y, i);
  EXPECT_EQ(y, (Matrix4Xf(4, 1) << -1, 2, 3, 3).finished());
  EXPECT_EQ(i, (Matrix4Xi(4, 1) << 1, 3, 0, 2).finished());
  sort_with_indices(x, 1, false, y, i);
  EXPECT_EQ(y, (Matrix4Xf(4, 1) << 3, 3, 2, -1).finished());
  EXPECT_EQ(i, (Matrix4Xi(4, 1) << 2, 0, 3, 1).finished());
}

TEST(SortWithIndices, RowsAndTheTwoColumnCase) {
  Matrix4Xf two(4, 2);
  two << 7, 7, 1, 2, 2, 1, 5, 5;
  Matrix4Xf y;
  Matrix4Xi i;
  // Row-major fill gives rows (7, 7), (1, 2), (2, 1), (5, 5); only the rows whose values differ
  // are swapped, and the tied rows keep 0, 1 even when descending.
  sort_with_indices(two, 2, false, y, i);
  EXPECT_EQ(i, (Matrix4Xi(4, 2) << 0, 1, 1, 0, 0, 1, 0, 1).finished());
  EXPECT_EQ(y, (Matrix4Xf(4, 2) << 7, 7, 2, 1, 2, 1, 5, 5).finished());
  sort_with_indices(two, 2, true, y, i);
  EXPECT_EQ(i, (Matrix4Xi(4, 2) << 0, 1, 0, 1, 1, 0, 0, 1).finished());

  Matrix4Xf three(4, 3);
  three << 7, 7, 1, 1, 2, 3, 3, 2, 1, 0, 0, 0;
  // With three columns the general sort runs: row (7, 7, 1) descending gives 1, 0, 2, the tie
  // reversed.
  sort_with_indices(three, 2, false, y, i);
  EXPECT_EQ(i.row(0), (Eigen::RowVector3i() << 1, 0, 2).finished());
  EXPECT_EQ(i.row(1), (Eigen::RowVector3i() << 2, 1, 0).finished());
  EXPECT_EQ(y.row(1), (Eigen::RowVector3f() << 3, 2, 1).finished());
  sort_with_indices(three, 2, true, y, i);
  // The all-zero row keeps 0, 1, 2 ascending, and row (3, 2, 1) gives 2, 1, 0.
  EXPECT_EQ(i.row(3), (Eigen::RowVector3i() << 0, 1, 2).finished());
  EXPECT_EQ(i.row(2), (Eigen::RowVector3i() << 2, 1, 0).finished());
}

}  // namespace
}  // namespace quellam
