/*
 * Checks the GPU matcher and the pool's GPU matching method against exact integer dot products of
 * the same descriptor bytes, computed on the CPU. The graffiti fixtures give real descriptors and
 * a ground-truth homography. Synthetic descriptors cover slicing edges, empty candidates and
 * capacities above 4096. GpuMatchingTest prepares the matcher and resets its capacity before each
 * test. The graffiti suite computes its dot-product table once and reloads the same descriptor
 * bytes before each test. Tests that count matches or rows check the reply against brute force by
 * row, tolerating ties in the chosen candidate.
 */
#include "core/gpu_matching.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "core/candidate_pool.h"
#include "core/feature_files.h"
#include "core/match_refinement.h"
#include "core/settings.h"
#include "core/test_pool.h"
#include "describe/sift_param_settings.h"
#include "engine/sift_matcher.h"
#include "tests/support/sift_like_descriptors.h"
#include "verify/index_lists.h"
#include "verify/warp_verifier.h"

namespace quellam {
namespace {

using testing::add_test_candidate;
using testing::plain_keypoints;
using testing::set_test_query;
using testing::SiftLikeGenerator;

// QUELLAM_TEST_DATA comes from the build and must name the directory holding the feature files and
// H1to3p.xml.
const std::string kFeatures = std::string(QUELLAM_TEST_DATA) + "/features/";

// The graffiti pair at 320 x 256 as the pool loads it; query graf1, candidate graf3.
CandidatePool graffiti_pool(int32_t method) {
  // Method 1 is the GPU method and 2 the CPU one, as the agreement test below uses them; loading
  // messages are captured and dropped.
  CandidatePool pool{MatchingSettings{}};
  pool.matching_method = method;
  ::testing::internal::CaptureStdout();
  pool.load_query_features(kFeatures + "graf1.sift", kFeatures + "graf1.aff", -1);
  pool.add_candidate_features(kFeatures + "graf3.sift", kFeatures + "graf3.aff", -1, 0);
  ::testing::internal::GetCapturedStdout();
  return pool;
}

// H1to3p scaled to the fixture images (S H S^-1, S = diag(0.4, 0.4, 1)), row-major.
std::vector<float> graffiti_homography() {
  cv::FileStorage file(std::string(QUELLAM_TEST_DATA) + "/H1to3p.xml", cv::FileStorage::READ);
  cv::Mat h;
  file["H13"] >> h;
  const cv::Matx33d s(0.4, 0, 0, 0, 0.4, 0, 0, 0, 1);
  // Conjugating by S rescales the full-size homography to the fixtures: a 100-pixel translation in
  // H becomes 40 pixels.
  const cv::Matx33d scaled = s * cv::Matx33d(h) * s.inv();
  std::vector<float> out(9);
  // cv::Matx stores its values row by row, so out is row-major as homography_error reads it.
  for (int k = 0; k < 9; ++k) out[k] = static_cast<float>(scaled.val[k]);
  return out;
}

// Projects (x, y) through h with the perspective division and returns the pixel distance to (u,
// v).
float homography_error(const std::vector<float>& h, float x, float y, float u, float v) {
  const float z = h[6] * x + h[7] * y + h[8];
  return std::hypot((h[0] * x + h[1] * y + h[2]) / z - u, (h[3] * x + h[4] * y + h[5]) / z - v);
}

// The same byte conversion the matching code uses, so the matcher and the reference see identical
// bytes.
std::vector<uint8_t> bytes_of(const DescriptorMatrix& d, int32_t n) {
  std::vector<uint8_t> out(static_cast<size_t>(n) * 128);
  for (size_t k = 0; k < out.size(); ++k) out[k] = descriptor_byte(d.data()[k]);
  return out;
}

float angle(int dot) {
  // Tests compare its result with EXPECT_EQ, so it has to give exactly the matcher's float;
  // clamping at 1 keeps acos defined, and a dot of 0 gives the matcher's right angle.
  return static_cast<float>(std::acos(static_cast<double>(std::min(dot / 262144.0f, 1.0f))));
}

// Exact byte dot products, rows of the query, columns of the candidate.
struct Dots {
  int rows, columns;
  std::vector<int> values;
  int at(int r, int c) const { return values[static_cast<size_t>(r) * columns + c]; }
};

Dots exact_dots(const std::vector<uint8_t>& a, int rows, const std::vector<uint8_t>& b,
                int columns) {
  Dots d{rows, columns, std::vector<int>(static_cast<size_t>(rows) * columns)};
#pragma omp parallel for
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < columns; ++c) {
      int sum = 0;
      // Products of bytes are at most 255 * 255 * 128 = 8323200, well within int; each thread
      // writes only its own row.
      for (int k = 0; k < 128; ++k) sum += a[r * 128 + k] * b[c * 128 + k];
      d.values[static_cast<size_t>(r) * columns + c] = sum;
    }
  }
  return d;
}

struct Best {
  int best = 0, second = 0;
};

// Starts at zero, so an all-zero row gives best and second 0, the right angle. A tie keeps the
// value as second: products 5, 9, 9 give best 9 and second 9.
Best best_of_row(const Dots& d, int r) {
  Best b;
  for (int c = 0; c < d.columns; ++c) {
    const int v = d.at(r, c);
    if (v > b.best) {
      b.second = b.best;
      b.best = v;
    } else {
      b.second = std::max(b.second, v);
    }
  }
  return b;
}

// Largest product in a column; the mutual test checks pairs against it.
int best_of_column(const Dots& d, int c) {
  int best = 0;
  for (int r = 0; r < d.rows; ++r) best = std::max(best, d.at(r, c));
  return best;
}

class GpuMatchingTest : public ::testing::Test {
 protected:
  // Capacity goes back to 4096 because match_pair_gpu leaves it at whatever it last set.
  void SetUp() override {
    sift_param_settings.use_cuda = true;
    ::testing::internal::CaptureStdout();
    ensure_gpu_matcher();
    ::testing::internal::GetCapturedStdout();
    // Without a GPU implementation the test stops here.
    ASSERT_TRUE(gpu_matcher->HasImplementation());
    gpu_matcher->SetFeatureCapacity(4096);
  }
};

// The matcher on real descriptors: the first 600 query descriptors of graf1
// against all of graf3, checked against exact dot products of the same bytes.
class GpuMatcherOnGraffitiTest : public GpuMatchingTest {
 protected:
  static constexpr int kRows = 600;

  // The pool, bytes and dot-product table are built once for the suite and freed in
  // TearDownTestSuite.
  static void SetUpTestSuite() {
    const CandidatePool pool = graffiti_pool(1);
    columns_ = pool.candidate_counts[0];
    query_ = new std::vector<uint8_t>(bytes_of(pool.query_descriptors, kRows));
    candidate_ = new std::vector<uint8_t>(bytes_of(pool.candidate_descriptors[0], columns_));
    dots_ = new Dots(exact_dots(*query_, kRows, *candidate_, columns_));
  }
  static void TearDownTestSuite() {
    delete query_;
    delete candidate_;
    delete dots_;
  }
  void SetUp() override {
    GpuMatchingTest::SetUp();
    gpu_matcher->LoadDescriptorBytes(0, kRows, query_->data());
    gpu_matcher->LoadDescriptorBytes(1, columns_, candidate_->data());
  }

  static inline int columns_ = 0;
  static inline std::vector<uint8_t>* query_ = nullptr;
  static inline std::vector<uint8_t>* candidate_ = nullptr;
  static inline Dots* dots_ = nullptr;
};

TEST_F(GpuMatcherOnGraffitiTest, EveryRowEqualsExactBruteForce) {
  MatchReply reply;
  // Limits of 1.0 and 1.0 return every row in query order, as the next assertion checks.
  reply.Fetch(*gpu_matcher, kRows, 1.0f, 1.0f);
  ASSERT_EQ(reply.rows, kRows);
  int matched = 0;
  for (int i = 0; i < kRows; ++i) {
    const Best b = best_of_row(*dots_, i);
    EXPECT_EQ(reply.pairs[0][i], i);
    EXPECT_EQ(reply.best[i], angle(b.best)) << i;
    EXPECT_EQ(reply.second[i], angle(b.second)) << i;
    const int j = reply.pairs[1][i];
    // A row whose best angle exceeds the 1.0 distance limit still appears, but with -1 as its
    // candidate.
    if (reply.best[i] <= 1.0f) {
      ASSERT_GE(j, 0) << i;
      // With ties the matcher may pick any column holding the best product, so only the product
      // value is compared.
      EXPECT_EQ(dots_->at(i, j), b.best) << i;  // any column holding the best (ties)
      ++matched;
    } else {
      EXPECT_EQ(j, -1) << i;
    }
  }
  // More than half the rows have a candidate within the limit.
  EXPECT_GT(matched, kRows / 2);
}

TEST_F(GpuMatcherOnGraffitiTest, LimitsKeepExactlyTheRowsThatPassThem) {
  struct Limits {
    float distmax, ratiomax;
  };
  for (const Limits l : {Limits{0.5f, 0.8f}, Limits{0.3f, 1.0f}, Limits{1.0f, 0.6f}}) {
    MatchReply reply;
    reply.Fetch(*gpu_matcher, kRows, l.distmax, l.ratiomax);
    int k = 0;
    for (int i = 0; i < kRows; ++i) {
      const Best b = best_of_row(*dots_, i);
      const float d1 = angle(b.best), d2 = angle(b.second);
      // The reference keeps a row only if d1 <= distmax and d1 <= d2 * ratiomax; kept rows come
      // back in query order, so k walks the reply.
      if (!(d1 <= l.distmax && d1 <= d2 * l.ratiomax)) continue;
      ASSERT_LT(k, reply.rows);
      EXPECT_EQ(reply.pairs[0][k], i);
      EXPECT_EQ(dots_->at(i, reply.pairs[1][k]), b.best);
      ++k;
    }
    EXPECT_EQ(reply.rows, k) << l.distmax << " " << l.ratiomax;
    // Each limit pair must drop some rows but not all of them.
    EXPECT_GT(k, 0);
    EXPECT_LT(k, kRows);
  }
}

TEST_F(GpuMatcherOnGraffitiTest, MutualMatchingKeepsOnlyEachOthersBest) {
  std::vector<int> out(2 * kRows);
  // The int buffer is read as kRows pairs of (query, candidate).
  int(*pairs)[2] = reinterpret_cast<int(*)[2]>(out.data());
  const int plain = gpu_matcher->MatchDescriptors(kRows, pairs, 0.7f, 0.8f, 0);
  // The last argument switches to mutual matching, which must keep fewer pairs than the plain run
  // with the same limits.
  const int mutual = gpu_matcher->MatchDescriptors(kRows, pairs, 0.7f, 0.8f, 1);
  EXPECT_GT(mutual, 0);
  EXPECT_LT(mutual, plain);
  for (int k = 0; k < mutual; ++k) {
    const int i = pairs[k][0], j = pairs[k][1];
    // A mutual pair holds the best product both of its row and of its column.
    EXPECT_EQ(dots_->at(i, j), best_of_row(*dots_, i).best);
    EXPECT_EQ(dots_->at(i, j), best_of_column(*dots_, j));
  }
}

// Guided by the true homography every pair agrees with it; a wrong one
// (shifted by 40 pixels) leaves almost nothing.
TEST_F(GpuMatchingTest, GuidedPairsAgreeWithTheGraffitiHomography) {
  const CandidatePool pool = graffiti_pool(1);
  const int nq = pool.query_count, nc = pool.candidate_counts[0];
  gpu_matcher->LoadDescriptorBytes(0, nq, bytes_of(pool.query_descriptors, nq).data());
  gpu_matcher->LoadDescriptorBytes(1, nc, bytes_of(pool.candidate_descriptors[0], nc).data());
  // Keypoint columns: x, y, then 4 more values.
  gpu_matcher->LoadFeatureLocations(0, pool.query_keypoints.data(), 4);
  gpu_matcher->LoadFeatureLocations(1, pool.candidate_keypoints[0].data(), 4);

  const std::vector<float> h = graffiti_homography();
  std::vector<float> wrong = h;
  // The wrong map differs from h only by that 40-pixel shift in x, so the guided search window
  // misses the true positions.
  for (int k = 0; k < 3; ++k) wrong[k] += 40.0f * h[6 + k];  // x + 40 after the division
  std::vector<int> out(2 * nq);
  int(*pairs)[2] = reinterpret_cast<int(*)[2]>(out.data());

  const int right = gpu_matcher->MatchGuided(nq, pairs, h.data(), nullptr, 0.7f, 0.9f, 3.0f, 0, 0);
  EXPECT_GT(right, 200);
  for (int k = 0; k < right; ++k) {
    const auto p = pool.query_keypoints.col(pairs[k][0]);
    const auto q = pool.candidate_keypoints[0].col(pairs[k][1]);
    // Each guided pair must land within 3 * sqrt(2) pixels of where h sends its query keypoint.
    EXPECT_LT(homography_error(h, p(0), p(1), q(0), q(1)), 3.0f * std::sqrt(2.0f));
  }
  const int shifted =
      gpu_matcher->MatchGuided(nq, pairs, wrong.data(), nullptr, 0.7f, 0.9f, 3.0f, 0, 0);
  // The shifted map keeps fewer than a tenth of the pairs the true one keeps.
  EXPECT_LT(shifted, right / 10);
}

// Ratio-test survivors of the two methods on the graffiti pair. The GPU
// method stores squared angles where the CPU one stores squared distances
// of descriptors that are not quite unit length, so the ratio test is a
// little stricter on the GPU: nearly every GPU survivor is a CPU survivor
// with the same candidate, and most CPU survivors are GPU survivors.
TEST_F(GpuMatchingTest, PoolMethodsAgreeOnTheGraffitiSurvivors) {
  CandidatePool cpu = graffiti_pool(2);
  CandidatePool gpu = graffiti_pool(1);
  ::testing::internal::CaptureStdout();
  // Both graffiti sets exceed 2000 descriptors, so the GPU pool takes the sliced path and gets one
  // row per query descriptor.
  cpu.match_candidates(true);
  gpu.match_candidates(true);
  ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(gpu.match_counts[0], gpu.query_count);

  // Pairs are added in row order, so the list is sorted as set_intersection needs.
  const auto survivors = [](const CandidatePool& pool) {
    std::vector<std::pair<int32_t, int32_t>> out;
    for (int32_t k = 0; k < pool.match_counts[0]; ++k) {
      if (pool.match_pairs[0](1, k) >= 0 &&
          passes_ratio_test(pool.best_distances[0](k), pool.second_distances[0](k),
                            pool.dis_disN_threshold)) {
        out.emplace_back(k, pool.match_pairs[0](1, k));
      }
    }
    return out;
  };
  const auto c = survivors(cpu), g = survivors(gpu);
  std::vector<std::pair<int32_t, int32_t>> common;
  std::set_intersection(c.begin(), c.end(), g.begin(), g.end(), std::back_inserter(common));
  EXPECT_GT(c.size(), 300u);
  // At least 97% of GPU survivors and 85% of CPU survivors are in the shared set.
  EXPECT_GT(common.size(), 0.97 * g.size());
  EXPECT_GT(common.size(), 0.85 * c.size());

  // Against the ground truth the GPU survivors are as good as the CPU ones.
  const std::vector<float> h = graffiti_homography();
  // Fraction of a survivor list within 3 pixels of the ground truth.
  const auto correct = [&](const CandidatePool& pool, const auto& list) {
    int n = 0;
    for (const auto& [k, j] : list) {
      const auto p = pool.query_keypoints.col(k);
      const auto q = pool.candidate_keypoints[0].col(j);
      n += homography_error(h, p(0), p(1), q(0), q(1)) < 3.0f;
    }
    return static_cast<double>(n) / static_cast<double>(list.size());
  };
  // The GPU list's fraction may be at most 0.03 below the CPU list's.
  EXPECT_GT(correct(gpu, g), correct(cpu, c) - 0.03);
}

// graf1 (about 2500 descriptors) against graf3 (about 2800) in slices of 2000
// gives what one slice gives.
TEST_F(GpuMatchingTest, SlicesGiveTheResultOfOneSlice) {
  CandidatePool sliced = graffiti_pool(1);
  CandidatePool whole = graffiti_pool(1);
  ASSERT_GT(sliced.query_count, 2000);
  ASSERT_GT(sliced.candidate_counts[0], 2000);
  ::testing::internal::CaptureStdout();
  sliced.match_candidates(true);
  // With slice false the limit is 13000, so this pool matches in one call and prints no warning.
  whole.match_candidates(false);
  const std::string out = ::testing::internal::GetCapturedStdout();
  // The first warning found is also the last, so no second warning was printed.
  EXPECT_EQ(out.find("Warning: Engaging sliced matchings ..."), out.rfind("Warning"));

  const int32_t nq = whole.query_count;
  ASSERT_EQ(sliced.match_counts[0], nq);
  ASSERT_EQ(whole.match_counts[0], nq);
  const Dots dots = exact_dots(bytes_of(whole.query_descriptors, nq), nq,
                               bytes_of(whole.candidate_descriptors[0], whole.candidate_counts[0]),
                               whole.candidate_counts[0]);
  for (int32_t k = 0; k < nq; ++k) {
    EXPECT_EQ(sliced.match_pairs[0](0, k), k);
    // Merging slices must reproduce the one-call angles exactly, not within a tolerance.
    EXPECT_EQ(sliced.best_distances[0](k), whole.best_distances[0](k)) << k;
    EXPECT_EQ(sliced.second_distances[0](k), whole.second_distances[0](k)) << k;
    const int32_t a = sliced.match_pairs[0](1, k), b = whole.match_pairs[0](1, k);
    // Both runs must agree on which rows have a candidate; differing candidates must be ties.
    ASSERT_EQ(a < 0, b < 0) << k;
    if (a >= 0 && a != b) {
      EXPECT_EQ(dots.at(k, a), dots.at(k, b)) << k;  // a tie
    }
  }
}

// 2001 query descriptors take the sliced path with query slices of 2000 and 1.
TEST_F(GpuMatchingTest, AQueryOneAboveTheSliceGetsAllItsRows) {
  SiftLikeGenerator gen(5);
  const DescriptorMatrix candidates = gen.descriptors(10);
  DescriptorMatrix query = gen.descriptors(2001);
  // Query 2000, alone in the one-row slice, is a copy of candidate 7; query 3, in the first slice,
  // copies candidate 2.
  query.col(2000) = candidates.col(7);
  query.col(3) = candidates.col(2);
  MatchReply reply;
  const int rows = sliced_gpu_match(2001, 10, bytes_of(query, 2001).data(),
                                    bytes_of(candidates, 10).data(), true, reply);
  ASSERT_EQ(rows, 2001);
  EXPECT_EQ(reply.pairs[0][2000], 2000);
  EXPECT_EQ(reply.pairs[1][2000], 7);
  EXPECT_EQ(reply.pairs[1][3], 2);
}

TEST_F(GpuMatchingTest, ACandidateWithoutDescriptorsGetsNoRows) {
  SiftLikeGenerator gen(7);
  MatchingSettings settings;
  settings.minimum_matching_num = 1;
  CandidatePool pool(settings);
  pool.matching_method = 1;
  set_test_query(pool, gen.descriptors(20), plain_keypoints(20));
  // A candidate with zero descriptors must yield zero rows without stopping the next candidate.
  add_test_candidate(pool, DescriptorMatrix(128, 0), plain_keypoints(0), 0);
  add_test_candidate(pool, gen.descriptors(20), plain_keypoints(20), 1);
  ::testing::internal::CaptureStdout();
  pool.match_candidates(true);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, ::testing::HasSubstr("Number of matches: 0\nNumber of matches: 20\n"));
  // minimum_matching_num 1 prunes the empty candidate, leaving only id 1.
  ASSERT_EQ(pool.candidate_count, 1);  // pruned for too few matches
  EXPECT_EQ(pool.candidate_ids[0], 1);
}

// Above the matcher's 4096 the unsliced path raises the capacity for the
// set; a larger query after it gets all its rows too.
TEST_F(GpuMatchingTest, QueriesAboveTheInitialCapacityKeepAllRows) {
  SiftLikeGenerator gen(6);
  const DescriptorMatrix candidates = gen.descriptors(100);
  // Both sizes exceed 4096 but stay below 13000, so the unsliced path must raise the capacity;
  // 9000 follows 5000.
  for (const int32_t nq : {5000, 9000}) {
    MatchingSettings settings;
    settings.minimum_matching_num = 0;
    CandidatePool pool(settings);
    pool.matching_method = 1;
    DescriptorMatrix query = gen.descriptors(nq);
    // Copies of the 100 candidates sit at rows nq - 1, nq - 38, ... down to nq - 3664, most of
    // them beyond row 4096.
    for (int32_t j = 0; j < 100; ++j) query.col(nq - 1 - 37 * j) = candidates.col(j);
    set_test_query(pool, query, plain_keypoints(nq));
    add_test_candidate(pool, candidates, plain_keypoints(100), 0);
    ::testing::internal::CaptureStdout();
    pool.match_candidates(false);
    ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(pool.match_counts[0], nq);
    for (int32_t j = 0; j < 100; ++j) EXPECT_EQ(pool.match_pairs[0](1, nq - 1 - 37 * j), j);
  }
}

// The whole chain with the GPU method: match, refine, verify. Query
// descriptors without any positive product get rows of -1, which no later
// stage may look up.
TEST_F(GpuMatchingTest, GraffitiPairIsVerifiedWithRowsWithoutCandidates) {
  seed_verification_random(1);
  CandidatePool pool = graffiti_pool(1);
  // Every 50th query descriptor is zeroed, so it has no positive product and its row gets -1.
  for (int32_t k = 0; k < pool.query_count; k += 50) pool.query_descriptors.col(k).setZero();
  WarpVerifier verifier{MatchingSettings{}};
  InlierLists inliers;
  ::testing::internal::CaptureStdout();
  pool.match_candidates(true);
  int32_t without = 0;
  for (int32_t k = 0; k < pool.match_counts[0]; ++k) without += pool.match_pairs[0](1, k) < 0;
  pool.refine_matches();
  pool.nova_validation(verifier, cv::Mat(), inliers, false, false);
  ::testing::internal::GetCapturedStdout();
  // At least the zeroed rows lack a candidate.
  EXPECT_GE(without, pool.query_count / 50);

  ASSERT_EQ(pool.candidate_count, 1);
  ASSERT_EQ(inliers.size(), 1u);
  const std::vector<float> h = graffiti_homography();
  int correct = 0;
  for (const int32_t m : inliers[0]) {
    // No inlier may refer to a row without a candidate.
    ASSERT_GE(pool.match_pairs[0](1, m), 0);
    const auto p = pool.query_keypoints.col(pool.match_pairs[0](0, m));
    const auto q = pool.candidate_keypoints[0].col(pool.match_pairs[0](1, m));
    correct += homography_error(h, p(0), p(1), q(0), q(1)) < 3.0f;
  }
  EXPECT_GT(inliers[0].size(), 100);
  // More than 90% of at least 100 inliers agree with the ground truth within 3 pixels.
  EXPECT_GT(correct, 0.9 * inliers[0].size());
}

}  // namespace
}  // namespace quellam
