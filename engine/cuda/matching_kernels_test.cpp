#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "engine/cuda/cu_tex_image.h"
#include "engine/cuda/cuda_kernels.h"
#include "tests/support/sift_like_descriptors.h"

namespace quellam {
namespace {

using testing::sift_like_bytes;

using Bytes = std::vector<uint8_t>;

void upload(CuTexImage& image, const Bytes& bytes) {
  image.InitTexture(static_cast<int>(bytes.size() / 128) * 8, 1, 4);
  image.UploadFromHost(bytes.data());
}

template <class T>
std::vector<T> download(const CuTexImage& image) {
  std::vector<T> out(image.value_count());
  image.DownloadToHost(out.data());
  return out;
}

int exact_dot(const Bytes& a, int i, const Bytes& b, int j) {
  int sum = 0;
  for (int k = 0; k < 128; ++k) sum += a[i * 128 + k] * b[j * 128 + k];
  return sum;
}

float angle(int dot) {
  return static_cast<float>(std::acos(static_cast<double>(std::min(dot / 262144.0f, 1.0f))));
}

// Per row of a dot matrix: the best value, its (lowest) index and the second.
struct Best {
  int best = 0;
  int second = 0;
  int index = -1;
};

Best best_of(const std::vector<int>& values) {
  Best b;
  for (int j = 0; j < static_cast<int>(values.size()); ++j) {
    if (values[j] > b.best) {
      b.second = b.best;
      b.best = values[j];
      b.index = j;
    } else {
      b.second = std::max(b.second, values[j]);
    }
  }
  return b;
}

// Sizes that leave partial row groups, partial blocks and a partial last
// column block, on descriptors with SIFT's statistics.
class MatchingKernelsTest : public ::testing::Test {
 protected:
  static constexpr int kRows = 203;
  static constexpr int kColumns = 261;

  void SetUp() override {
    rows_ = sift_like_bytes(kRows, 11);
    columns_ = sift_like_bytes(kColumns, 12);
    // A few rows seen again among the columns, so that matches pass limits.
    for (int r = 0; r < 40; ++r) {
      std::copy_n(rows_.begin() + r * 128, 128, columns_.begin() + (r * 6) * 128);
    }
    upload(des1_, rows_);
    upload(des2_, columns_);
  }

  std::vector<int> exact_row(int r) const {
    std::vector<int> out(kColumns);
    for (int c = 0; c < kColumns; ++c) out[c] = exact_dot(rows_, r, columns_, c);
    return out;
  }

  Bytes rows_, columns_;
  CuTexImage des1_, des2_, dot_, cand_, match_, dist1_, dist2_;
};

TEST_F(MatchingKernelsTest, DotProductsAndRowMatchesEqualBruteForce) {
  CudaKernels::MultiplyDescriptors(&des1_, &des2_, &dot_, nullptr);
  ASSERT_EQ(dot_.width(), kColumns);
  ASSERT_EQ(dot_.height(), kRows);
  const std::vector<int> dot = download<int>(dot_);

  const float distmax = 0.7f, ratiomax = 0.8f;
  CudaKernels::MatchRows(&dot_, &match_, distmax, ratiomax);
  const std::vector<int> strict = download<int>(match_);
  CudaKernels::LaunchRowMatchWithDistances(&dot_, &match_, &dist1_, &dist2_, distmax, ratiomax);
  const std::vector<int> inclusive = download<int>(match_);
  const std::vector<float> d1 = download<float>(dist1_), d2 = download<float>(dist2_);

  int accepted = 0;
  for (int r = 0; r < kRows; ++r) {
    const std::vector<int> exact = exact_row(r);
    ASSERT_TRUE(std::equal(exact.begin(), exact.end(), dot.begin() + r * kColumns)) << "row " << r;
    const Best b = best_of(exact);
    EXPECT_EQ(d1[r], angle(b.best)) << r;
    EXPECT_EQ(d2[r], angle(b.second)) << r;
    const bool pass = d1[r] < distmax && d1[r] < d2[r] * ratiomax;
    if (pass) {
      ++accepted;
      // Ties may go to any column holding the best value.
      ASSERT_GE(strict[r], 0);
      EXPECT_EQ(exact[strict[r]], b.best);
      EXPECT_EQ(inclusive[r], strict[r]);
    } else {
      EXPECT_EQ(strict[r], -1) << r;
    }
  }
  EXPECT_GE(accepted, 40);
  EXPECT_LT(accepted, kRows);
}

TEST_F(MatchingKernelsTest, ColumnMatchesEqualBruteForceOverRows) {
  CudaKernels::MultiplyDescriptors(&des1_, &des2_, &dot_, &cand_);
  ASSERT_EQ(cand_.width(), kColumns);
  ASSERT_EQ(cand_.height(), (kRows + 7) / 8);
  const float distmax = 0.7f, ratiomax = 0.8f;
  CudaKernels::MatchColumns(&cand_, &match_, distmax, ratiomax);
  const std::vector<int> columns = download<int>(match_);
  ASSERT_EQ(columns.size(), static_cast<size_t>(kColumns));
  int accepted = 0;
  for (int c = 0; c < kColumns; ++c) {
    std::vector<int> exact(kRows);
    for (int r = 0; r < kRows; ++r) exact[r] = exact_dot(rows_, r, columns_, c);
    const Best b = best_of(exact);
    const float a1 = angle(b.best), a2 = angle(b.second);
    if (a1 < distmax && a1 < a2 * ratiomax) {
      ++accepted;
      EXPECT_EQ(columns[c], b.index) << c;
    } else {
      EXPECT_EQ(columns[c], -1) << c;
    }
  }
  EXPECT_EQ(accepted, 40);
}

// Rows built so that the angles sit exactly on the limits.
TEST(MatchingKernelLimitsTest, InclusiveRowMatchAcceptsAtEqualityOnly) {
  const auto bytes = [](int first, int second) {
    Bytes b(128, 0);
    b[0] = static_cast<uint8_t>(first);
    b[1] = static_cast<uint8_t>(second);
    return b;
  };
  // Columns: 0 and 1 the same, 2 another.
  Bytes columns = bytes(255, 0);
  for (const Bytes& b : {bytes(255, 0), bytes(0, 255)})
    columns.insert(columns.end(), b.begin(), b.end());
  // Rows: 0 with two equal bests, 1 with no product, 2 with a distinct best (column 2).
  Bytes rows = bytes(255, 0);
  for (const Bytes& b : {bytes(0, 0), bytes(50, 200)}) rows.insert(rows.end(), b.begin(), b.end());

  CuTexImage des1, des2, dot, match, dist1, dist2;
  upload(des1, rows);
  upload(des2, columns);
  CudaKernels::MultiplyDescriptors(&des1, &des2, &dot, nullptr);

  const float row2_angle = angle(200 * 255);
  ASSERT_LT(angle(255 * 255), row2_angle);
  struct Case {
    float distmax, ratiomax;
    int strict_row0, inclusive_row0, strict_row2, inclusive_row2;
  };
  const Case cases[] = {
      {3.0f, 1.0f, -1, 0, 2, 2},         // ratio 1: equal bests pass only inclusively
      {row2_angle, 1.0f, -1, 0, -1, 2},  // distance limit exactly at row 2's angle
  };
  for (const Case& c : cases) {
    CudaKernels::MatchRows(&dot, &match, c.distmax, c.ratiomax);
    const std::vector<int> strict = download<int>(match);
    CudaKernels::LaunchRowMatchWithDistances(&dot, &match, &dist1, &dist2, c.distmax, c.ratiomax);
    const std::vector<int> inclusive = download<int>(match);
    const std::vector<float> d1 = download<float>(dist1), d2 = download<float>(dist2);
    EXPECT_EQ(strict[0], c.strict_row0);
    EXPECT_EQ(inclusive[0], c.inclusive_row0);
    EXPECT_EQ(strict[2], c.strict_row2);
    EXPECT_EQ(inclusive[2], c.inclusive_row2);
    EXPECT_EQ(d1[0], d2[0]);
    EXPECT_EQ(d1[2], row2_angle);
    EXPECT_EQ(d2[2], angle(50 * 255));
    // No positive product: no match, both angles a right angle.
    EXPECT_EQ(strict[1], -1);
    EXPECT_EQ(inclusive[1], -1);
    EXPECT_FLOAT_EQ(d1[1], static_cast<float>(M_PI / 2));
    EXPECT_FLOAT_EQ(d2[1], static_cast<float>(M_PI / 2));
  }
}

TEST(MatchingKernelLimitsTest, ProductAboveFullScaleGivesZeroAngle) {
  Bytes full(128, 0);
  for (int k = 0; k < 5; ++k) full[k] = 255;  // 5 * 255^2 > 512^2
  CuTexImage des1, des2, dot, match, dist1, dist2;
  upload(des1, full);
  upload(des2, full);
  CudaKernels::MultiplyDescriptors(&des1, &des2, &dot, nullptr);
  CudaKernels::LaunchRowMatchWithDistances(&dot, &match, &dist1, &dist2, 1.0f, 1.0f);
  EXPECT_EQ(download<int>(match)[0], 0);
  EXPECT_EQ(download<float>(dist1)[0], 0.0f);
}

// Locations on a line; set 2 is set 1 moved by (10, 0) and in reverse order,
// so descriptor j of set 1 equals descriptor n-1-j of set 2, and the
// homography of the shift agrees with exactly those pairs.
TEST(MatchingKernelGuidedTest, PairsAgainstTheHomographyCannotMatch) {
  const int n = 50;
  const Bytes d1 = sift_like_bytes(n, 21);
  Bytes d2(d1.size());
  std::vector<float> loc1(2 * n), loc2(2 * n);
  for (int j = 0; j < n; ++j) {
    std::copy_n(d1.begin() + j * 128, 128, d2.begin() + (n - 1 - j) * 128);
    loc1[2 * j] = 4.0f * j;
    loc1[2 * j + 1] = 7.0f;
    loc2[2 * (n - 1 - j)] = 4.0f * j + 10.0f;
    loc2[2 * (n - 1 - j) + 1] = 7.0f;
  }
  CuTexImage des1, des2, l1, l2, dot, cand, match, columns;
  upload(des1, d1);
  upload(des2, d2);
  l1.InitTexture(n, 1, 2);
  l1.UploadFromHost(loc1.data());
  l2.InitTexture(n, 1, 2);
  l2.UploadFromHost(loc2.data());

  const float identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  const float shift[9] = {1, 0, 10, 0, 1, 0, 0, 0, 1};
  const float wrong[9] = {1, 0, -10, 0, 1, 0, 0, 0, 1};

  // The true shift: every row finds its pair, even with a loose ratio.
  CudaKernels::MultiplyDescriptorsGuided(&des1, &des2, &l1, &l2, &dot, &cand, shift, 1.0f, identity,
                                         1e20f);
  const std::vector<int> dots = download<int>(dot);
  for (int r = 0; r < n; ++r) {
    for (int c = 0; c < n; ++c) {
      const int exact = exact_dot(d1, r, d2, c);
      EXPECT_EQ(dots[r * n + c], c == n - 1 - r ? exact : std::max(exact - 262144, 0));
    }
  }
  CudaKernels::MatchRows(&dot, &match, 1.0f, 1.0f);
  CudaKernels::MatchColumns(&cand, &columns, 1.0f, 1.0f);
  const std::vector<int> rows = download<int>(match), cols = download<int>(columns);
  for (int r = 0; r < n; ++r) {
    EXPECT_EQ(rows[r], n - 1 - r);
    EXPECT_EQ(cols[n - 1 - r], r);
  }

  // A wrong shift: no true pair survives; what matches agrees with the shift.
  CudaKernels::MultiplyDescriptorsGuided(&des1, &des2, &l1, &l2, &dot, &cand, wrong, 1.0f, identity,
                                         1e20f);
  CudaKernels::MatchRows(&dot, &match, 1.0f, 1.0f);
  const std::vector<int> wrong_rows = download<int>(match);
  for (int r = 0; r < n; ++r) {
    if (wrong_rows[r] < 0) continue;
    EXPECT_NE(wrong_rows[r], n - 1 - r);
    EXPECT_EQ(loc2[2 * wrong_rows[r]], 4.0f * r - 10.0f);
  }
}

TEST(MatchingKernelGuidedTest, FundamentalMatrixOfAHorizontalShiftKeepsSameRowPairs) {
  // F of a pure x translation: epipolar lines are image rows (y2 = y1).
  const float identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  const float f[9] = {0, 0, 0, 0, 0, -1, 0, 1, 0};
  const Bytes d = sift_like_bytes(2, 31);
  Bytes d2 = d;  // the same two descriptors
  const float loc1[4] = {5, 10, 5, 30};
  const float loc2[4] = {50, 30, 50, 10};  // swapped rows: no pair agrees in y
  CuTexImage des1, des2, l1, l2, dot, match;
  upload(des1, d);
  upload(des2, d2);
  l1.InitTexture(2, 1, 2);
  l1.UploadFromHost(loc1);
  l2.InitTexture(2, 1, 2);
  l2.UploadFromHost(loc2);
  CudaKernels::MultiplyDescriptorsGuided(&des1, &des2, &l1, &l2, &dot, nullptr, identity, 1e20f, f,
                                         1.0f);
  CudaKernels::MatchRows(&dot, &match, 3.0f, 1.0f);
  const std::vector<int> rows = download<int>(match);
  // Row 0 (y 10) may only pair with column 1 (y 10), row 1 with column 0.
  EXPECT_EQ(rows[0], 1);
  EXPECT_EQ(rows[1], 0);
  const std::vector<int> dots = download<int>(dot);
  EXPECT_EQ(dots[0 * 2 + 1], exact_dot(d, 0, d2, 1));
  EXPECT_EQ(dots[1 * 2 + 0], exact_dot(d, 1, d2, 0));
  EXPECT_EQ(dots[0 * 2 + 0], std::max(exact_dot(d, 0, d2, 0) - 262144, 0));
}

}  // namespace
}  // namespace quellam
