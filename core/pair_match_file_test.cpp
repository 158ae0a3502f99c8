/*
 * Checks the .mat round trip through CandidatePool's save_pair_matches and load_pair_matches
 * against stored fixtures. It also checks that every bad index or bad file ends the run with exit
 * code 255 and a message naming the file. Pools are built in memory with a query of 4 keypoints
 * and two candidates of 8, the same counts the fuzzer parses against, so the limits in the failure
 * messages read 0..4 and 0..8. Every damaged file starts from three.mat and overwrites single
 * fields at byte offsets of its layout.
 */
#include "core/pair_match_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <iostream>

#include "core/candidate_pool.h"
#include "tests/support/temp_dir.h"

namespace quellam {
namespace {

using ::quellam::testing::read_file;
using ::quellam::testing::TempDir;
using ::testing::ExitedWithCode;

// Reads a file from the fixture folder under QUELLAM_TEST_DATA; empty.mat and three.mat must equal
// byte for byte what the pool writes.
std::string fixture(const std::string& name) {
  return read_file(std::string(QUELLAM_TEST_DATA) + "/fuzz/pair_matches/" + name);
}

AsiftViewKeypoints views_of(int n) {
  return {{std::vector<AsiftKeypoint>(static_cast<size_t>(n))}};
}

// A query of 4 keypoints and two candidates of 8, as loaded from memory.
CandidatePool pool_of_two() {
  CandidatePool pool{MatchingSettings{}};
  pool.set_query_keypoints(4, 10, 10, "q.jpg", views_of(4));
  // Two candidates with one view of 8 keypoints each, so candidate index 2 is the first one out of
  // range in the death tests.
  pool.set_database_candidates(2, {0, 0}, {10}, {10}, {8}, {"c.jpg"}, {views_of(8)});
  return pool;
}

// The matches of three.mat.
void set_three_matches(CandidatePool& pool, int32_t i) {
  pool.match_counts[i] = 3;
  pool.match_pairs[i].resize(2, 3);
  // Eigen's comma initializer fills row by row: row 0 (query) is 0,1,2 and row 1 (candidate) is
  // 5,0,7, so match 1 joins query 1 to candidate 0; all lie inside 4 and 8 keypoints.
  pool.match_pairs[i] << 0, 1, 2, 5, 0, 7;
  pool.best_distances[i].resize(3);
  pool.best_distances[i] << 0.25f, 0.5f, 1.0f;
  pool.second_distances[i].resize(3);
  pool.second_distances[i] << 0.75f, 0.875f, 2.0f;
}

TEST(PairMatchFile, SavesTheFixtureBytes) {
  TempDir dir;
  CandidatePool pool = pool_of_two();
  // Candidate 0 of a fresh pool has no matches set, so the file written must be the count-only
  // empty.mat.
  pool.save_pair_matches(dir.file("none.mat"), 0);
  EXPECT_EQ(read_file(dir.file("none.mat")), fixture("empty.mat"));
  set_three_matches(pool, 1);
  pool.save_pair_matches(dir.file("three.mat"), 1);
  EXPECT_EQ(read_file(dir.file("three.mat")), fixture("three.mat"));
  // A 4-byte count plus 16 bytes per match (two 4-byte indices, two 4-byte distances) gives 52
  // bytes for three.
  EXPECT_EQ(read_file(dir.file("three.mat")).size(), 4u + 16u * 3);
}

TEST(PairMatchFile, LoadReplacesOnlyThatCandidatesMatches) {
  TempDir dir;
  CandidatePool pool = pool_of_two();
  // Distances that are not round numbers show that the bits survive.
  set_three_matches(pool, 0);
  // Neither 0.1f nor 1/3 is exact in binary, and the EXPECT_EQ checks below compare exactly, so
  // any rounding on the way through the file would fail them.
  pool.best_distances[0](1) = 0.1f;
  pool.second_distances[0](2) = 1.0f / 3.0f;
  pool.save_pair_matches(dir.file("a.mat"), 0);

  CandidatePool loaded = pool_of_two();
  set_three_matches(loaded, 0);
  // Zeroed pairs in candidate 0 act as a marker that a load into candidate 1 must leave alone.
  loaded.match_pairs[0].setZero();
  // Saved from candidate 0 of one pool and loaded into candidate 1 of another: the file holds only
  // the count and the matches, so it can go into any candidate slot.
  loaded.load_pair_matches(dir.file("a.mat"), 1);
  EXPECT_EQ(loaded.match_counts[1], 3);
  EXPECT_EQ(loaded.match_pairs[1], pool.match_pairs[0]);
  EXPECT_EQ(loaded.best_distances[1], pool.best_distances[0]);
  EXPECT_EQ(loaded.second_distances[1], pool.second_distances[0]);
  // Loading sets the matches but leaves candidate 1 with no local affines.
  EXPECT_EQ(loaded.affine_records[1].local_affines.cols(), 0);
  EXPECT_EQ(loaded.match_pairs[0], MatchPairs::Zero(2, 3));  // the other candidate is untouched

  // An empty match set replaces three matches.
  loaded.load_pair_matches(std::string(QUELLAM_TEST_DATA) + "/fuzz/pair_matches/empty.mat", 1);
  // The count and the arrays all shrink to 0, not only the count.
  EXPECT_EQ(loaded.match_counts[1], 0);
  EXPECT_EQ(loaded.match_pairs[1].cols(), 0);
  EXPECT_EQ(loaded.best_distances[1].size(), 0);
}

// Runs `body` in a death-test child with standard output on standard error,
// where the death test's pattern looks.
#define EXPECT_RUN_ENDS(body, pattern)      \
  EXPECT_EXIT(                              \
      {                                     \
        std::cout.rdbuf(std::cerr.rdbuf()); \
        body;                               \
      },                                    \
      ExitedWithCode(255), pattern)

// Each bad index ends the run; the last check on the path shows this happens before any file is
// created, and an empty pool rejects even index 0.
TEST(PairMatchFileDeathTest, CandidateIndexOutOfRange) {
  TempDir dir;
  const std::string path = dir.file("x.mat");
  CandidatePool pool = pool_of_two();
  EXPECT_RUN_ENDS(pool.save_pair_matches(path, 2), "^Index out of bound \\.\\.\\.$");
  EXPECT_RUN_ENDS(pool.save_pair_matches(path, -1), "^Index out of bound \\.\\.\\.$");
  EXPECT_RUN_ENDS(pool.load_pair_matches(path, 2), "^Index out of bound \\.\\.\\.$");
  CandidatePool empty{MatchingSettings{}};
  EXPECT_RUN_ENDS(empty.save_pair_matches(path, 0), "^Index out of bound \\.\\.\\.$");
  EXPECT_FALSE(std::filesystem::exists(path));  // before any file is touched
}

TEST(PairMatchFileDeathTest, MissingOrUnwritableFile) {
  TempDir dir;
  CandidatePool pool = pool_of_two();
  // A missing file is reported with its full path; a save into a folder that does not exist adds
  // the system's error text after the path.
  EXPECT_RUN_ENDS(pool.load_pair_matches(dir.file("missing.mat"), 0),
                  "^Cannot find match file .*missing\\.mat, exiting \\.\\.\\.\n$");
  EXPECT_RUN_ENDS(
      pool.save_pair_matches(dir.file("no/such/folder.mat"), 0),
      "^Cannot write file .*no/such/folder\\.mat: No such file or directory, exiting \\.\\.\\.\n$");
}

// Overwrites 4 bytes at a byte offset of the file image, in host byte order.
void put_int32(std::string& bytes, size_t offset, int32_t value) {
  std::memcpy(&bytes[offset], &value, 4);  // the test hosts are little-endian
}
void put_float(std::string& bytes, size_t offset, float value) {
  std::memcpy(&bytes[offset], &value, 4);
}

// One damaged three.mat: its name, the in-place damage, and the regular-expression fragment the
// failure message must contain, with dots escaped.
struct BadMat {
  const char* name;
  void (*damage)(std::string& mat);
  const char* reason;
};

// Makes gtest show the case name in failure output instead of the struct's bytes.
void PrintTo(const BadMat& b, std::ostream* os) { *os << b.name; }

// Offsets follow three.mat's layout: the count at 0, the three query indices at 4, the candidate
// indices at 16, the nearest distances at 28 and the second-nearest at 40. So 4 + 4 * 2 is the
// query index of match 2, and 4 + 36 + 8 is the second-nearest distance of match 2; popping one
// byte leaves 51 of the 52 bytes three matches need.
const BadMat kBadMats[] = {
    {"empty", [](std::string& m) { m.clear(); }, "shorter than its 4-byte count"},
    {"truncated", [](std::string& m) { m.pop_back(); }, "match count 3 larger than the file"},
    {"count_huge", [](std::string& m) { put_int32(m, 0, 0x10000000); },
     "match count 268435456 larger than the file"},
    {"negative_count", [](std::string& m) { put_int32(m, 0, -3); }, "negative match count -3"},
    {"query_index_too_large", [](std::string& m) { put_int32(m, 4 + 4 * 2, 4); },
     "query keypoint index 4 of match 2 outside 0\\.\\.4 keypoints"},
    {"candidate_index_too_large", [](std::string& m) { put_int32(m, 4 + 12, 8); },
     "candidate keypoint index 8 of match 0 outside 0\\.\\.8 keypoints"},
    {"negative_index", [](std::string& m) { put_int32(m, 4 + 4, -1); },
     "query keypoint index -1 of match 1 outside 0\\.\\.4 keypoints"},
    // The matcher gives each query keypoint one match at most.
    {"query_keypoint_twice", [](std::string& m) { put_int32(m, 4 + 4 * 2, 0); },
     "query keypoint 0 in matches 0 and 2"},
    // No matcher gives these distances; the ratio test would drop a NaN
    // match in silence and rank a negative one first.
    {"NaN_nearest_distance", [](std::string& m) { put_float(m, 4 + 24 + 4, NAN); },
     "nearest distance nan of match 1 negative or not finite"},
    {"infinite_second_distance", [](std::string& m) { put_float(m, 4 + 36 + 8, INFINITY); },
     "second-nearest distance inf of match 2 negative or not finite"},
    {"negative_nearest_distance", [](std::string& m) { put_float(m, 4 + 24, -0.25f); },
     "nearest distance -0\\.25 of match 0 negative or not finite"},
};

class BadPairMatchFile : public ::testing::TestWithParam<BadMat> {};

TEST_P(BadPairMatchFile, EndsTheRunNamingTheFile) {
  std::string mat = fixture("three.mat");
  GetParam().damage(mat);
  TempDir dir;
  // The damaged bytes go through a real file, so the message can be checked for the file's path.
  const std::string path = dir.write("bad.mat", mat);
  CandidatePool pool = pool_of_two();
  EXPECT_RUN_ENDS(
      pool.load_pair_matches(path, 1),
      std::string("^Bad match file .*bad\\.mat: ") + GetParam().reason + ", exiting \\.\\.\\.\n$");
}

// Each case name becomes the test name's suffix, so it may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(PairMatchFileDeathTest, BadPairMatchFile, ::testing::ValuesIn(kBadMats),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quellam
