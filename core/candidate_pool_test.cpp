/*
 * Unit tests for CandidatePool's bookkeeping: the constructor's copy of the settings and its
 * defaults, erase and clear keeping the parallel per-candidate lists aligned, copies of
 * AffineMatchRecord, and prune_candidates per stage together with its console output. add_tagged
 * fills every per-candidate list with values derived from a single tag, and expect_candidate
 * checks them, so a candidate can be followed as it changes position. Printed lines are captured
 * through googletest's stdout capture and compared exactly.
 */
#include "core/candidate_pool.h"

#include <gtest/gtest.h>

namespace quellam {
namespace {

// Adds a candidate whose every per-candidate field carries `tag`, so moves
// across positions can be followed.
void add_tagged(CandidatePool& pool, int32_t tag, int32_t matches, int32_t strong) {
  pool.candidate_ids.push_back(tag);
  // candidate_tilts_left is filled as well, so the tests can show that erasing keeps its length
  // while the other lists shrink.
  pool.candidate_tilts_left.push_back(tag);
  // Odd tags count as verified, which is what stage 2 of prune_candidates reads.
  pool.passed.push_back(tag % 2 == 1);
  pool.candidate_paths.push_back("img" + std::to_string(tag));
  pool.candidate_counts.push_back(tag + 100);
  pool.candidate_widths.push_back(tag + 200);
  pool.candidate_heights.push_back(tag + 300);
  pool.match_counts.push_back(matches);
  AffineMatchRecord record;
  // This gives `strong` ratio-test survivors; in the prune test, strong = 2 is counted as 2
  // entries against the minimum of 3.
  record.strong_matches = index_range(0, strong - 1);
  // The match-sized lists need matches >= 1, because expect_candidate reads their element 0.
  record.exclusion_flags = IndexList::Constant(matches, tag);
  record.local_affines = Matrix4Xf::Constant(4, matches, static_cast<float>(tag));
  pool.affine_records.push_back(record);
  pool.candidate_view_counts.push_back({{tag}});
  pool.candidate_descriptors.push_back(DescriptorMatrix::Constant(128, 1, static_cast<float>(tag)));
  pool.candidate_keypoints.push_back(KeypointMatrix::Constant(6, 1, static_cast<float>(tag)));
  pool.match_pairs.push_back(MatchPairs::Constant(2, matches, tag));
  pool.best_distances.push_back(Eigen::VectorXf::Constant(matches, static_cast<float>(tag)));
  pool.second_distances.push_back(Eigen::VectorXf::Constant(matches, static_cast<float>(tag)));
  // The count is kept by hand, as the pool holds it apart from the list sizes.
  ++pool.candidate_count;
}

void expect_candidate(const CandidatePool& pool, int32_t i, int32_t tag) {
  EXPECT_EQ(pool.candidate_ids[i], tag);
  EXPECT_EQ(pool.passed[i], tag % 2 == 1);
  EXPECT_EQ(pool.candidate_paths[i], "img" + std::to_string(tag));
  EXPECT_EQ(pool.candidate_counts[i], tag + 100);
  EXPECT_EQ(pool.candidate_widths[i], tag + 200);
  EXPECT_EQ(pool.candidate_heights[i], tag + 300);
  EXPECT_EQ(pool.affine_records[i].exclusion_flags(0), tag);
  EXPECT_EQ(pool.candidate_view_counts[i][0][0], tag);
  EXPECT_EQ(pool.candidate_descriptors[i](0, 0), tag);
  EXPECT_EQ(pool.candidate_keypoints[i](5, 0), tag);
  EXPECT_EQ(pool.match_pairs[i](1, 0), tag);
  EXPECT_EQ(pool.best_distances[i](0), tag);
  EXPECT_EQ(pool.second_distances[i](0), tag);
}

TEST(CandidatePool, ConstructorCopiesSettingsAndAlwaysUsesCpuMatching) {
  MatchingSettings s;
  s.minimum_matching_num = 7;
  s.thres_spatial = 0.5f;
  s.minimum_truncate_verify = 9;
  const CandidatePool pool(s);
  // matching_method is not taken from the settings; its default of 2 selects the CPU kd-trees.
  EXPECT_EQ(pool.matching_method, 2);
  EXPECT_EQ(pool.minimum_matching_num, 7);
  EXPECT_EQ(pool.thres_spatial, 0.5f);
  EXPECT_EQ(pool.minimum_truncate_verify, 9);
  EXPECT_EQ(pool.candidate_count, 0);
  EXPECT_EQ(pool.query_count, 0);
  EXPECT_TRUE(pool.query_path.empty());
}

TEST(CandidatePool, EraseMovesLaterCandidatesDown) {
  CandidatePool pool{MatchingSettings{}};
  for (int32_t tag : {1, 2, 3}) add_tagged(pool, tag, 4, 2);
  pool.erase_candidate(0);
  ASSERT_EQ(pool.candidate_count, 2);
  expect_candidate(pool, 0, 2);
  expect_candidate(pool, 1, 3);
  // All three tilt entries remain, because erase_candidate leaves candidate_tilts_left alone.
  EXPECT_EQ(pool.candidate_tilts_left.size(), 3u);

  // Erasing the back and then the front empties every list that erase_candidate touches.
  pool.erase_candidate(1);
  pool.erase_candidate(0);
  EXPECT_EQ(pool.candidate_count, 0);
  EXPECT_TRUE(pool.candidate_ids.empty());
  EXPECT_TRUE(pool.match_pairs.empty());
  EXPECT_TRUE(pool.passed.empty());
  EXPECT_EQ(pool.candidate_tilts_left.size(), 3u);
}

TEST(CandidatePool, ClearEmptiesCandidatesButKeepsQueryAndRange) {
  CandidatePool pool{MatchingSettings{}};
  pool.query_count = 5;
  for (int32_t tag : {4, 5}) add_tagged(pool, tag, 4, 2);
  pool.set_batch_range();
  EXPECT_EQ(pool.batch_first, 4);
  EXPECT_EQ(pool.batch_last, 5);
  pool.clear_candidates();
  EXPECT_EQ(pool.candidate_count, 0);
  EXPECT_TRUE(pool.candidate_tilts_left.empty());
  EXPECT_TRUE(pool.affine_records.empty());
  // clear_candidates resets only the candidate lists, so the batch range and the query fields keep
  // their values.
  EXPECT_EQ(pool.batch_first, 4);
  EXPECT_EQ(pool.batch_last, 5);
  EXPECT_EQ(pool.query_count, 5);
}

TEST(AffineMatchRecord, CopyIsIndependent) {
  AffineMatchRecord a;
  a.strong_matches = index_range(0, 2);
  a.local_affines = Matrix4Xf::Zero(4, 3);
  AffineMatchRecord b = a;
  // Eigen matrices own their storage, so a copy edited afterwards leaves the original unchanged.
  b.strong_matches(0) = 9;
  b.local_affines(0, 0) = 1.0f;
  EXPECT_EQ(a.strong_matches(0), 0);
  EXPECT_EQ(a.local_affines(0, 0), 0.0f);
}

TEST(PruneCandidates, StagesKeepPassingCandidatesInOrder) {
  struct Case {
    int32_t stage;
    std::vector<int32_t> kept;  // tags left
    std::string out;
  };
  MatchingSettings s;
  s.minimum_matching_num = 5;
  s.minimum_strong_ind_num = 3;
  // tag: matches, strong; passed = odd tag
  const Case cases[] = {
      {0, {2, 3}, ""},  // tag 1 has 4 < 5 matches; 5 matches are enough
      {1, {1, 3}, ""},  // tag 2 has 2 < 3 strong; 3 are enough
      {2, {1, 3}, ""},
      {7, {1, 2, 3}, ""},
  };
  // Each case starts from a fresh pool with the same three candidates; stage 7 matches no
  // condition, so everything stays and nothing is printed.
  for (const Case& c : cases) {
    CandidatePool pool(s);
    // Tag 1 has 4 matches, 3 strong and is passed; tag 2 has 5, 2 and is not passed; tag 3 has 9,
    // 9 and is passed.
    add_tagged(pool, 1, 4, 3);
    add_tagged(pool, 2, 5, 2);
    add_tagged(pool, 3, 9, 9);
    ::testing::internal::CaptureStdout();
    pool.prune_candidates(c.stage);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.out) << c.stage;
    ASSERT_EQ(pool.candidate_count, static_cast<int32_t>(c.kept.size())) << c.stage;
    // Survivors are checked position by position, which shows that pruning keeps them in their
    // original order.
    for (size_t i = 0; i < c.kept.size(); ++i) expect_candidate(pool, i, c.kept[i]);
  }
}

TEST(PruneCandidates, MessagesWhenNoneIsLeft) {
  // Every stage ends with the closing line on an empty pool; only stages 0..2 add their own line
  // first, so stage 5 prints just the closing one.
  const std::pair<int32_t, std::string> cases[] = {
      {0, "Matching validation failed ...\n"},
      {1, "Affine computation validation failed ...\n"},
      {2, "Final nova validation failed ...\n"},
      {5, ""},
  };
  for (const auto& [stage, first] : cases) {
    CandidatePool pool{MatchingSettings{}};
    ::testing::internal::CaptureStdout();
    pool.prune_candidates(stage);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              first + "No appropriate candidates in the database, returning ...\n");
  }
  // Failing the last candidate reports too.
  CandidatePool pool{MatchingSettings{}};
  // One match and one strong match pass stages 0 and 1 only at low minimums; here stage 2 alone
  // removes it.
  add_tagged(pool, 2, 1, 1);  // even tag: not passed
  ::testing::internal::CaptureStdout();
  pool.prune_candidates(2);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Final nova validation failed ...\nNo appropriate candidates in the database, "
            "returning ...\n");
  EXPECT_EQ(pool.candidate_count, 0);
}

}  // namespace
}  // namespace quellam
