/*
 * Tests the match-list writer through a hand-built CandidatePool. The entry text must follow the
 * order of the inlier list. write_matchings_block must depend only on the first list reaching
 * kMatchListMinInliers. write_matchings_all with a positive flag must drop only candidates with
 * too few inliers and tilts left. rewrite_match_list must replace the list or report the failure.
 * The helpers push onto every per-candidate vector together, so each stays as long as
 * candidate_count.
 */
#include "core/match_list.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "tests/support/temp_dir.h"

namespace quellam {
namespace {

// A candidate with the given id and matches (query, candidate) columns.
void add_candidate(CandidatePool& pool, int32_t id, const std::string& path,
                   const MatchPairs& pairs) {
  // Each per-candidate vector gets exactly one entry, so erase_candidate and the writers see equal
  // lengths. Tilts left start at 0 and the drop cases overwrite the whole vector.
  pool.candidate_ids.push_back(id);
  pool.candidate_tilts_left.push_back(0);
  pool.passed.push_back(true);
  pool.candidate_paths.push_back(path);
  pool.candidate_counts.push_back(0);
  pool.candidate_widths.push_back(0);
  pool.candidate_heights.push_back(0);
  pool.match_counts.push_back(static_cast<int32_t>(pairs.cols()));
  pool.affine_records.emplace_back();
  pool.candidate_view_counts.emplace_back();
  pool.candidate_descriptors.emplace_back();
  pool.candidate_keypoints.emplace_back();
  pool.match_pairs.push_back(pairs);
  pool.best_distances.emplace_back(pairs.cols());
  pool.second_distances.emplace_back(pairs.cols());
  ++pool.candidate_count;
}

// m matches (k, 1000 + k) and an inlier list of its first n.
MatchPairs identity_matches(int32_t m) {
  MatchPairs pairs(2, m);
  for (int32_t k = 0; k < m; ++k) pairs.col(k) << k, 1000 + k;
  return pairs;
}
// index_range is inclusive, so n = 500 gives columns 0..499, which is 500 inliers.
InlierList first_inliers(int32_t n) { return index_range(0, n - 1).transpose(); }

// The text write_entry gives for the first n matches of identity_matches: row 0 holds 0..n-1 and
// row 1 holds 1000..999+n, each value followed by a blank.
std::string entry_of(const std::string& candidate, int32_t n) {
  std::string row0, row1;
  for (int32_t k = 0; k < n; ++k) {
    row0 += std::to_string(k) + " ";
    row1 += std::to_string(1000 + k) + " ";
  }
  return "q.jpg\n" + candidate + "\n" + std::to_string(n) + "\n" + row0 + "\n" + row1 + "\n\n";
}

TEST(MatchList, EntriesFollowTheInlierOrder) {
  CandidatePool pool{MatchingSettings{}};
  pool.query_path = "q.jpg";
  MatchPairs pairs(2, 3);
  // The comma initializer fills row by row, giving matches (5, 17), (9, 40) and (12, 3). Inliers
  // {2, 0} therefore write "12 5" over "3 17".
  pairs << 5, 9, 12, 17, 40, 3;
  add_candidate(pool, 0, "dir/c 1.jpg", pairs);
  add_candidate(pool, 1, "d.jpg", pairs);
  // An empty inlier list still writes its header with count 0 and two empty rows. A flag of -1
  // drops nothing.
  InlierLists inliers = {InlierList{{2, 0}}, InlierList()};
  std::ostringstream out;
  write_matchings_all(out, pool, inliers, -1);
  EXPECT_EQ(out.str(),
            "q.jpg\ndir/c 1.jpg\n2\n12 5 \n3 17 \n\n"
            "q.jpg\nd.jpg\n0\n\n\n\n");
}

TEST(MatchList, BlockNeedsFiveHundredInliersInTheFirstList) {
  CandidatePool pool{MatchingSettings{}};
  pool.query_path = "q.jpg";
  std::ostringstream none;
  // With no candidates the function returns before it reads the empty inlier lists.
  write_matchings_block(none, pool, {});
  EXPECT_EQ(none.str(), "");

  add_candidate(pool, 0, "a.jpg", identity_matches(600));
  add_candidate(pool, 1, "b.jpg", identity_matches(600));
  std::ostringstream short_list;
  // Only the first list is tested: 499 writes nothing, even though the second list has 600.
  write_matchings_block(short_list, pool, {first_inliers(499), first_inliers(600)});
  EXPECT_EQ(short_list.str(), "");
  std::ostringstream full_list;
  // The first list reaching 500 writes every candidate, including the one with 3 inliers.
  write_matchings_block(full_list, pool, {first_inliers(500), first_inliers(3)});
  EXPECT_EQ(full_list.str(), entry_of("a.jpg", 500) + entry_of("b.jpg", 3));
}

struct DropCase {
  const char* name;
  int32_t drop_flag;
  int32_t query_tilts_left;
  std::vector<int32_t> ids;
  // Indexed by id - batch_first rather than by position.
  std::vector<int32_t> tilts_left;  // by order of addition
  std::vector<int32_t> inlier_counts;
  std::vector<int32_t> written;  // positions written, in order
};

void PrintTo(const DropCase& c, std::ostream* os) { *os << c.name; }

class MatchListDrop : public ::testing::TestWithParam<DropCase> {};

TEST_P(MatchListDrop, DropsOnlyFewInliersWithTiltsLeft) {
  const DropCase& c = GetParam();
  CandidatePool pool{MatchingSettings{}};
  pool.query_path = "q.jpg";
  pool.query_tilts_left = c.query_tilts_left;
  InlierLists inliers;
  for (size_t k = 0; k < c.ids.size(); ++k) {
    add_candidate(pool, c.ids[k], "c" + std::to_string(k) + ".jpg", identity_matches(800));
    inliers.push_back(first_inliers(c.inlier_counts[k]));
  }
  pool.candidate_tilts_left = c.tilts_left;
  pool.set_batch_range();
  std::ostringstream out;
  write_matchings_all(out, pool, inliers, c.drop_flag);
  std::string expected;
  for (int32_t k : c.written)
    expected += entry_of("c" + std::to_string(k) + ".jpg", c.inlier_counts[k]);
  EXPECT_EQ(out.str(), expected);
  EXPECT_EQ(pool.candidate_count, static_cast<int32_t>(c.written.size()));
  EXPECT_EQ(inliers.size(), c.written.size());
  // Dropping candidates leaves candidate_tilts_left as it was, so the slots stay keyed by id.
  EXPECT_EQ(pool.candidate_tilts_left, c.tilts_left);
}

// In query_tilts_left, the query's tilts make every low candidate droppable, so 10 and 499 go and
// only the 500 entry stays.
INSTANTIATE_TEST_SUITE_P(
    MatchList, MatchListDrop,
    ::testing::Values(
        DropCase{"no_tilts_left", 1, 0, {4, 5, 6}, {0, 0, 0}, {10, 10, 10}, {0, 1, 2}},
        DropCase{"flag_off", -1, 3, {4, 5, 6}, {1, 1, 1}, {10, 10, 10}, {0, 1, 2}},
        DropCase{"query_tilts_left", 1, 2, {4, 5, 6}, {0, 0, 0}, {10, 500, 499}, {1}},
        // Candidate tilts are found by id - batch_first: id 6 reads slot 2.
        DropCase{"candidate_tilts_left", 1, 0, {4, 6}, {0, 0, 1}, {10, 10}, {0}},
        // Ids out of order (marked in the order 0, 2, 1) still drop exactly
        // the marked candidates.
        DropCase{"ids_out_of_order", 1, 1, {4, 6, 5, 7}, {0, 0, 0, 0}, {10, 10, 10, 700}, {3}}),
    [](const auto& info) { return std::string(info.param.name); });

// Rewriting replaces the list, and a failure leaves the old one and names it.
TEST(MatchList, RewriteReportsFailures) {
  ::quellam::testing::TempDir dir;
  const std::string entry = "q.jpg\nc.jpg\n2\n0 1 \n1000 1001 \n\n";
  const std::string list = dir.write("matchings.txt", "old\n");
  // /dev/full fails every write with "No space left on device", which becomes the reported reason.
  std::filesystem::create_symlink("/dev/full", dir.file("full.txt"));

  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(rewrite_match_list(list, entry));
  EXPECT_FALSE(rewrite_match_list(dir.file("full.txt"), entry));
  // The parent directory does not exist, so the replacement cannot be created.
  EXPECT_FALSE(rewrite_match_list(dir.file("no/matchings.txt"), entry));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Cannot write file " + dir.file("full.txt") + ": No space left on device\n" +
                "Cannot write file " + dir.file("no/matchings.txt") +
                ": No such file or directory\n");
  // The one successful rewrite replaced "old\n" entirely, and the two failures did not touch this
  // file.
  EXPECT_EQ(::quellam::testing::read_file(list), entry);
}

}  // namespace
}  // namespace quellam
