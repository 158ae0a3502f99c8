/*
 * Tests retilt_ids on hand-built batch states, and runs the three retilt steps of CandidatePool
 * end to end. batch_pool recreates what a loaded batch leaves behind: a query of three keypoints,
 * the surviving candidates, and the tilts left for each id. Each step is then judged by its
 * standard output, and by the pool losing its candidates while keeping the query. Feature files
 * exist only for the ids a test expects to be reloaded, so loading any other id would make the
 * test fail.
 */
#include "core/retilt.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/test_pool.h"
#include "core/unit_sink.h"
#include "io/image_list.h"
#include "tests/support/synthetic_features.h"
#include "tests/support/temp_dir.h"
#include "verify/warp_verifier.h"

namespace quellam {
namespace {

using testing::add_test_candidate;
using ::testing::HasSubstr;
using testing::plain_keypoints;
using testing::set_test_query;
using testing::SiftLikeGenerator;
using testing::TempDir;

// A batch of ids first..first + tilts.size() - 1 loaded with these tilts
// left, of which `survivors` are still in the pool.
CandidatePool batch_pool(int32_t first, const std::vector<int32_t>& tilts,
                         const std::vector<int32_t>& survivors, int32_t query_tilts) {
  CandidatePool pool{MatchingSettings{}};
  set_test_query(pool, DescriptorMatrix::Zero(128, 3), plain_keypoints(3));
  pool.query_tilts_left = query_tilts;
  for (int32_t id : survivors) {
    add_test_candidate(pool, DescriptorMatrix::Zero(128, 2), plain_keypoints(2), id);
  }
  // Set after the survivors are added, so the list holds exactly the given tilts for ids first
  // onward, whatever adding candidates put there.
  pool.candidate_tilts_left = tilts;
  pool.batch_first = first;
  // With first 3 and five tilts this gives batch_last 7.
  pool.batch_last = first + static_cast<int32_t>(tilts.size()) - 1;
  return pool;
}

TEST(RetiltIds, FailedPairsWithTiltsLeft) {
  struct Case {
    std::vector<int32_t> tilts;  // ids 3..7
    std::vector<int32_t> survivors;
    int32_t query_tilts;
    std::vector<int32_t> ids;
  };
  // With survivors, only non-survivors can count: in the first case 3 and 5 have tilts left, 4 and
  // 6 survived and 7 has none, giving {3, 5}, and query tilts add 7. With no survivors, query
  // tilts bring in every id; otherwise only ids with candidate tilts, such as 4 and 7.
  const Case cases[] = {
      {{1, 0, 1, 0, 0}, {4, 6}, 0, {3, 5}},
      {{1, 0, 1, 0, 0}, {4, 6}, 1, {3, 5, 7}},
      {{0, 0, 0, 0, 0}, {}, 1, {3, 4, 5, 6, 7}},
      {{0, 2, 0, 0, 1}, {}, 0, {4, 7}},
      {{0, 0, 0, 0, 0}, {}, 0, {}},
      {{0, 0, 0, 0, 0}, {5}, 0, {}},
      {{-2, -2, 0, 0, 0}, {}, -2, {}},  // a tilt limit beyond the tilts loads all
  };
  for (const Case& c : cases) {
    const CandidatePool pool = batch_pool(3, c.tilts, c.survivors, c.query_tilts);
    // The tilts and survivors are printed because the cases have no names of their own.
    EXPECT_EQ(retilt_ids(pool), c.ids)
        << ::testing::PrintToString(c.tilts) << " " << ::testing::PrintToString(c.survivors);
  }
}

// query_count stays 3: emptying drops the candidates and inlier lists but keeps the query.
void expect_emptied(const CandidatePool& pool, const InlierLists& inliers) {
  EXPECT_EQ(pool.candidate_count, 0);
  EXPECT_TRUE(pool.candidate_ids.empty());
  EXPECT_TRUE(pool.candidate_tilts_left.empty());
  EXPECT_TRUE(inliers.empty());
  EXPECT_EQ(pool.query_count, 3);
}

// All tilts loaded: the three steps only empty the lists and the pool. The
// name lists are empty, so any load would fail.
TEST(Retilt, WithoutTiltLimitOnlyClears) {
  const MatchingSettings settings;
  WarpVerifier verifier(settings);
  const std::vector<std::string> none;
  // Steps 0, 1 and 2 run retilt_batch_full, retilt_batch_pairwise and retilt_pair, each on a fresh
  // pool.
  for (int step = 0; step < 3; ++step) {
    // Ids 3..5 have no tilts left and the query has none, so retilt_ids returns nothing and
    // retilt_pair finds 0 at candidate 0.
    CandidatePool pool = batch_pool(3, {0, 0, 0}, {3, 5}, 0);
    // Two lists of 600 indices show that inliers are cleared even when nothing is matched.
    InlierLists inliers(2, index_range(0, 599).transpose());
    UnitSink sink("m.txt");
    ::testing::internal::CaptureStdout();
    if (step == 0) {
      pool.retilt_batch_full(verifier, inliers, none, none, none, 0, true, sink);
    } else if (step == 1) {
      pool.retilt_batch_pairwise(verifier, inliers, none, none, 0, true, sink);
    } else {
      EXPECT_EQ(pool.retilt_pair(verifier, inliers, "", "", "", "", true, sink), 0);
    }
    // No warning line means no id was picked for a rerun.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << step;
    expect_emptied(pool, inliers);
  }
}

struct RetiltFiles {
  TempDir dir;
  std::vector<std::string> sift_names, aff_names;
  // Feature files for the given ids only; names for ids 0..7.
  explicit RetiltFiles(const std::vector<int32_t>& ids) {
    SiftLikeGenerator gen(9);
    for (int32_t d = 0; d < 8; ++d) {
      const std::string image = dir.file("image" + std::to_string(d) + ".jpg");
      std::string sift, aff;
      // The names come from the image path through sift_path and aff_path, the same way
      // retilt_batch_full builds candidate names.
      sift_path(image, sift);
      aff_path(image, aff);
      sift_names.push_back(sift);
      aff_names.push_back(aff);
      if (std::find(ids.begin(), ids.end(), d) != ids.end()) {
        testing::write_feature_files(
            image, testing::synthetic_keypoints({{20}, {10, 10}}, gen, 320, 240), 320, 240);
      }
    }
  }
};

int count_of(const std::string& text, const std::string& word) {
  int n = 0;
  // Searching again from at + 1 also counts overlapping occurrences.
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
  return n;
}

// Candidates 4 and 6 survived, 3 and 5 were loaded with tilts left: only 3 and
// 5 are loaded again (only their files exist), then matched; the pool is
// emptied whatever the outcome.
TEST(Retilt, BatchReRunsTheFailedPairsWithTiltsLeft) {
  const RetiltFiles files({3, 5});
  const MatchingSettings settings;
  WarpVerifier verifier(settings);
  // Ids 3 and 5 have a tilt left and are not survivors, and the query has no tilts left. Only
  // those two are reloaded, and the query keeps its three zero descriptors.
  CandidatePool pool = batch_pool(3, {1, 0, 1, 0, 0}, {4, 6}, 0);
  InlierLists inliers(2);
  UnitSink sink(files.dir.file("matchings.txt"));
  ::testing::internal::CaptureStdout();
  // q = 0 is never used to load, because the query has no tilts left.
  pool.retilt_batch_pairwise(verifier, inliers, files.sift_names, files.aff_names, 0, true, sink);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, ::testing::StartsWith("Warning: 2 image(s) need to be up tilting ...\n"));
  EXPECT_EQ(count_of(out, "-> Database: "), 2);
  // Each rerun candidate matches all 3 query keypoints.
  EXPECT_EQ(count_of(out, "Number of matches: 3\n"), 2);  // every query keypoint
  expect_emptied(pool, inliers);
}

TEST(Retilt, PairKeepsAVerifiedPairOfFiveHundredInliers) {
  const RetiltFiles files({0});
  const MatchingSettings settings;
  WarpVerifier verifier(settings);
  // 500 and 499 lie on either side of kMatchListMinInliers as this test expects it. At 500 the
  // pair is kept without loading; at 499 it is run again.
  for (int32_t inlier_count : {500, 499}) {
    // Id 0 has a tilt left and survived, so candidate_count is 1 and retilt_pair reaches its
    // inlier check.
    CandidatePool pool = batch_pool(0, {1}, {0}, 0);
    InlierLists inliers{index_range(0, inlier_count - 1).transpose()};
    UnitSink sink(files.dir.file("matchings.txt"));
    ::testing::internal::CaptureStdout();
    // The query names are empty, which works because a query with no tilts left is never loaded;
    // only id 0's files exist.
    const int32_t result = pool.retilt_pair(verifier, inliers, "", "", files.sift_names[0],
                                            files.aff_names[0], true, sink);
    const std::string out = ::testing::internal::GetCapturedStdout();
    if (inlier_count == 500) {
      EXPECT_EQ(result, 1);
      EXPECT_EQ(out, "");
    } else {
      // Re-run with all tilts; three query keypoints are too few matches.
      EXPECT_EQ(result, 0);
      EXPECT_THAT(out, ::testing::StartsWith("Warning: images need to be up tilting ...\n"));
      EXPECT_THAT(out, HasSubstr("Matching validation failed ...\n"));
    }
    // Both outcomes leave the pool emptied.
    expect_emptied(pool, inliers);
  }
}

}  // namespace
}  // namespace quellam
