/*
 * Tests the pool's loaders by writing numbered keypoints to feature files in a temporary folder,
 * loading them back, and checking that each loaded column holds the expected keypoint in the 6-row
 * layout. Parameterized cases cover the tilt limit on both the query path and the candidate path.
 * Captured standard output checks the descriptor check line, and two tests fill the pool from
 * keypoints in memory. Death tests damage copies of a two-keypoint fixture pair and expect the run
 * to end with code 255 and a message naming the bad file.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <iostream>
#include <limits>

#include "core/candidate_pool.h"
#include "core/feature_files.h"
#include "tests/support/temp_dir.h"

namespace quellam {
namespace {

using ::quellam::testing::read_file;
using ::quellam::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::ExitedWithCode;

// Must equal the loader's degree factor bit for bit, since rotations are compared with EXPECT_EQ;
// KeypointColumnLayout checks this.
constexpr float kFactor = 0.017453277f;  // 3.14159 / 180 in float32

// Keypoint j of `views` carries j in every value, so the columns loaded show
// which keypoints were kept and in what order.
// Values of numbered keypoint j within what the readers take for the
// smallest image written here, 320 x 240: rotations in 0..180 degrees,
// orientations in -pi..2 pi, positions in the image, scales below its sides.
float numbered_theta(int j) { return static_cast<float>(10 * j % 180); }
float numbered_x(int j) { return static_cast<float>(j % 320); }
float numbered_y(int j) { return 0.5f * static_cast<float>(j % 480); }
float numbered_scale(int j) { return 1.0f + static_cast<float>(j % 100); }
float numbered_orientation(int j) { return 0.25f * static_cast<float>(j % 25); }

// Numbers keypoints across all tilts and views in order, so keypoint j is the j-th written, and
// tilt i gets t = sqrt(2) to the power i. Descriptor value r is (j + r) mod 256, so it fits the
// byte a sift file stores. Keypoint 3, for example, has x 3, y 1.5, scale 4, orientation 0.75 and
// theta 30.
AsiftViewKeypoints numbered_views(const ViewCounts& counts) {
  AsiftViewKeypoints views(counts.size());
  int j = 0;
  for (size_t i = 0; i < counts.size(); ++i) {
    for (int32_t c : counts[i]) {
      // A view is added even when its count is zero, so counts such as (2, 0, 1) survive the round
      // trip.
      auto& view = views[i].emplace_back();
      for (int32_t k = 0; k < c; ++k, ++j) {
        AsiftKeypoint p;
        p.x = numbered_x(j);
        p.y = numbered_y(j);
        p.scale = numbered_scale(j);
        p.orientation = numbered_orientation(j);
        p.t = std::pow(std::sqrt(2.0f), static_cast<float>(i));
        p.theta = numbered_theta(j);
        for (int r = 0; r < 128; ++r) p.descriptor[r] = static_cast<float>((j + r) % 256);
        view.push_back(p);
      }
    }
  }
  return views;
}

struct WrittenFiles {
  std::string sift;
  std::string aff;
};

// Writes both files for the image path stem.jpg in dir, with the total keypoint count. A failed
// write is reported but the test goes on.
WrittenFiles write_files(const TempDir& dir, const std::string& stem,
                         const AsiftViewKeypoints& views, int32_t width = 640,
                         int32_t height = 480) {
  WrittenFiles names;
  const auto n = static_cast<int32_t>(count_keypoints(views));
  const std::string image = dir.file(stem + ".jpg");
  EXPECT_TRUE(write_sift_file(image, views, n, names.sift));
  EXPECT_TRUE(write_aff_file(image, views, names.aff, n, width, height));
  return names;
}

// Column j of a pool matrix holds numbered keypoint j.
void expect_numbered_columns(const KeypointMatrix& keypoints, const DescriptorMatrix& descriptors,
                             const ViewCounts& counts) {
  // Walks the counts in the same order as numbered_views and stops at the matrix width, so a load
  // cut short by a tilt limit checks only its leading columns. Only descriptor rows 0 and 127 are
  // compared.
  int j = 0;
  for (size_t i = 0; i < counts.size(); ++i) {
    const float t = std::pow(std::sqrt(2.0f), static_cast<float>(i));
    for (int32_t c : counts[i]) {
      for (int32_t k = 0; k < c && j < keypoints.cols(); ++k, ++j) {
        EXPECT_EQ(keypoints(0, j), numbered_x(j));
        EXPECT_EQ(keypoints(1, j), numbered_y(j));
        EXPECT_EQ(keypoints(2, j), numbered_scale(j) * t);
        EXPECT_EQ(keypoints(3, j), -numbered_orientation(j));
        EXPECT_EQ(keypoints(4, j), t);
        EXPECT_EQ(keypoints(5, j), numbered_theta(j) * kFactor);
        EXPECT_EQ(descriptors(0, j), j % 256);
        EXPECT_EQ(descriptors(127, j), (j + 127) % 256);
      }
    }
  }
}

// One tilt holding one view of one keypoint, loaded with limit -1 so that nothing is cut.
TEST(FeatureLoading, KeypointColumnLayout) {
  // scale 2, orientation 0.5, t 2, theta 90 -> rows 2..5: 4, -0.5, 2, 1.5707949.
  AsiftKeypoint k;
  k.x = 7.0f;
  k.y = 8.0f;
  k.scale = 2.0f;
  k.orientation = 0.5f;
  k.t = 2.0f;
  k.theta = 90.0f;
  TempDir dir;
  const WrittenFiles files = write_files(dir, "one", {{{k}}});
  CandidatePool pool{MatchingSettings{}};
  ::testing::internal::CaptureStdout();
  pool.load_query_features(files.sift, files.aff, -1);
  ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(pool.query_keypoints.cols(), 1);
  EXPECT_THAT(std::vector<float>(pool.query_keypoints.data(), pool.query_keypoints.data() + 6),
              ElementsAre(7.0f, 8.0f, 4.0f, -0.5f, 2.0f, 1.5707949f));
  EXPECT_EQ(kFactor, static_cast<float>(3.14159 / 180.0));
}

// The tilt limit to load with, and the keypoint count and query_tilts_left it should give.
struct TiltCase {
  int32_t limit;
  int32_t kept;
  int32_t tilts_left;
};

// Names each case by its limit in failure output.
void PrintTo(const TiltCase& c, std::ostream* os) { *os << "limit " << c.limit; }

class TiltLimit : public ::testing::TestWithParam<TiltCase> {};

// Three tilts with view counts (2), (1, 2), (3, 1, 1): ten keypoints.
TEST_P(TiltLimit, LoadsTheLowerTiltsOnly) {
  const ViewCounts counts = {{2}, {1, 2}, {3, 1, 1}};
  TempDir dir;
  const WrittenFiles files = write_files(dir, "img", numbered_views(counts), 320, 240);
  const TiltCase c = GetParam();

  CandidatePool pool{MatchingSettings{}};
  // Three unlimited candidates come first, so the limited one is the fourth. The earlier ones must
  // keep all ten keypoints and zero skipped tilts.
  for (int32_t tag : {4, 5, 6}) {
    ::testing::internal::CaptureStdout();
    pool.add_candidate_features(files.sift, files.aff, -1, tag);
    ::testing::internal::GetCapturedStdout();
  }
  ::testing::internal::CaptureStdout();
  pool.load_query_features(files.sift, files.aff, c.limit);
  pool.add_candidate_features(files.sift, files.aff, c.limit, 7);
  ::testing::internal::GetCapturedStdout();

  EXPECT_EQ(pool.query_count, c.kept);
  EXPECT_EQ(pool.query_tilts_left, c.tilts_left);
  // The stored view counts list all three tilts even when fewer were loaded.
  EXPECT_EQ(pool.query_view_counts, counts);
  EXPECT_EQ(pool.query_width, 320);
  EXPECT_EQ(pool.query_height, 240);
  EXPECT_EQ(pool.query_path, dir.file("img.jpg"));
  ASSERT_EQ(pool.query_keypoints.cols(), c.kept);
  ASSERT_EQ(pool.query_descriptors.cols(), c.kept);
  expect_numbered_columns(pool.query_keypoints, pool.query_descriptors, counts);

  ASSERT_EQ(pool.candidate_count, 4);
  EXPECT_THAT(pool.candidate_ids, ElementsAre(4, 5, 6, 7));
  EXPECT_THAT(pool.candidate_tilts_left, ElementsAre(0, 0, 0, c.tilts_left));
  EXPECT_THAT(pool.candidate_counts, ElementsAre(10, 10, 10, c.kept));
  EXPECT_EQ(pool.candidate_widths.back(), 320);
  EXPECT_EQ(pool.candidate_heights.back(), 240);
  EXPECT_EQ(pool.candidate_paths.back(), dir.file("img.jpg"));
  EXPECT_EQ(pool.candidate_view_counts.back(), counts);
  ASSERT_EQ(pool.candidate_keypoints.back().cols(), c.kept);
  expect_numbered_columns(pool.candidate_keypoints.back(), pool.candidate_descriptors.back(),
                          counts);
  // The new candidate's result slots exist and are empty.
  EXPECT_EQ(pool.passed.size(), 4u);
  EXPECT_FALSE(pool.passed.back());
  EXPECT_EQ(pool.match_counts.back(), 0);
  EXPECT_EQ(pool.match_pairs.size(), 4u);
  EXPECT_EQ(pool.match_pairs.back().cols(), 0);
  EXPECT_EQ(pool.best_distances.size(), 4u);
  EXPECT_EQ(pool.second_distances.size(), 4u);
  EXPECT_EQ(pool.affine_records.size(), 4u);
  EXPECT_EQ(pool.affine_records.back().strong_matches.size(), 0);
}

// The tilts hold 2, 3 and 5 keypoints. Limits -1 and 0 load all; 1 keeps 2 and skips 2 tilts; 2
// keeps 2 + 3 = 5 and skips 1; 3 loads all; 5 also loads all but records 3 - 5 = -2.
INSTANTIATE_TEST_SUITE_P(FeatureLoading, TiltLimit,
                         ::testing::Values(TiltCase{-1, 10, 0}, TiltCase{0, 10, 0},
                                           TiltCase{1, 2, 2}, TiltCase{2, 5, 1}, TiltCase{3, 10, 0},
                                           TiltCase{5, 10, -2}),
                         [](const auto& info) {
                           // A test name may not hold a minus sign, so -1 becomes minus1.
                           const int32_t limit = info.param.limit;
                           return limit < 0 ? "minus" + std::to_string(-limit)
                                            : std::to_string(limit);
                         });

// Mirrors print_check_line: the label line ends in a colon and a space, and each std::endl shows
// up as a newline.
std::string check_lines(const std::string& label, const std::string& values) {
  return "Descritpor for tilt3 first descriptore -> " + label + ": \n" + values + "\n";
}

// Every value is followed by a space, the last one included, as the loader prints it.
std::string byte_line(int j) {
  std::string s;
  for (int r = 0; r < 128; ++r) s += std::to_string((j + r) % 256) + " ";
  return s;
}

TEST(FeatureLoading, CheckLinePrintsTheDescriptorPastTheFirstThreeTilts) {
  // First three tilts hold 3 keypoints: the query prints keypoint 10003, a
  // candidate keypoint 1003.
  TempDir dir;
  // Tilts of 1, 1, 1 and 10001 keypoints make 10004 in all, so keypoint 10003 exists and is the
  // last one.
  const WrittenFiles big = write_files(dir, "big", numbered_views({{1}, {1}, {1}, {10001}}));
  // 1003 keypoints here: the query's keypoint 10003 is far past the end and the candidate's
  // keypoint 1003 is just past it, so both lines are empty.
  const WrittenFiles small = write_files(dir, "small", numbered_views({{1}, {1}, {1}, {1000}}));
  // Only two tilts, so no check value is printed for either load.
  const WrittenFiles flat = write_files(dir, "flat", numbered_views({{2000}, {2000}}));
  CandidatePool pool{MatchingSettings{}};

  ::testing::internal::CaptureStdout();
  // Output is captured across both calls, so the expected text is the query block followed by the
  // candidate block.
  pool.load_query_features(big.sift, big.aff, -1);
  pool.add_candidate_features(big.sift, big.aff, -1, 0);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            check_lines("Query", byte_line(10003)) + check_lines("Database", byte_line(1003)));

  // Keypoint m is missing, or there are fewer than three tilts: empty value line.
  ::testing::internal::CaptureStdout();
  // Loading a second query replaces the first.
  pool.load_query_features(small.sift, small.aff, -1);
  pool.add_candidate_features(small.sift, small.aff, -1, 0);
  pool.add_candidate_features(flat.sift, flat.aff, -1, 0);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            check_lines("Query", "") + check_lines("Database", "") + check_lines("Database", ""));
}

TEST(FeatureLoading, QueryFromMemoryKeepsDescriptorValues) {
  // Four keypoints in all. Keypoint 1 is the first of tilt 1's first view, so that is the one
  // whose row 3 gets a non-integer value.
  const ViewCounts counts = {{1}, {2, 0, 1}};
  AsiftViewKeypoints views = numbered_views(counts);
  views[1][0][0].descriptor[3] = 12.7f;
  CandidatePool pool{MatchingSettings{}};
  // Set beforehand to show that the memory path leaves it as it was.
  pool.query_tilts_left = 3;
  // The count argument 4 plays no part; the pool counts the views itself.
  pool.set_query_keypoints(4, 100, 50, "q r.jpg", views);
  EXPECT_EQ(pool.query_count, 4);
  EXPECT_EQ(pool.query_width, 100);
  EXPECT_EQ(pool.query_height, 50);
  EXPECT_EQ(pool.query_path, "q r.jpg");
  EXPECT_EQ(pool.query_view_counts, counts);
  EXPECT_EQ(pool.query_tilts_left, 3);
  ASSERT_EQ(pool.query_keypoints.cols(), 4);
  // Only rows 0 and 127 are compared, so the changed row 3 does not disturb this check.
  expect_numbered_columns(pool.query_keypoints, pool.query_descriptors, {{1}, {2, 0, 1}});
  // The float survives unrounded, unlike descriptors read from a file.
  EXPECT_EQ(pool.query_descriptors(3, 1), 12.7f);
}

TEST(FeatureLoading, DatabaseCandidatesFollowTheSelectedIndices) {
  const std::vector<ViewCounts> structure = {{{1}}, {{2}, {1}}, {{3}}};
  std::vector<AsiftViewKeypoints> database;
  for (const auto& s : structure) database.push_back(numbered_views(s));
  const std::vector<int32_t> widths = {10, 11, 12}, heights = {20, 21, 22}, counts = {1, 3, 3};
  const std::vector<std::string> names = {"a.jpg", "b.jpg", "c.jpg"};

  CandidatePool pool{MatchingSettings{}};
  // k 2 takes only the first two indices, 2 and 1, so record 0 is never used. Candidate ids are
  // the positions 0 and 1, not the record indices.
  pool.set_database_candidates(2, {2, 1, 0}, widths, heights, counts, names, database);
  ASSERT_EQ(pool.candidate_count, 2);
  EXPECT_THAT(pool.candidate_paths, ElementsAre("c.jpg", "b.jpg"));
  EXPECT_THAT(pool.candidate_ids, ElementsAre(0, 1));
  EXPECT_THAT(pool.candidate_widths, ElementsAre(12, 11));
  EXPECT_THAT(pool.candidate_heights, ElementsAre(22, 21));
  EXPECT_THAT(pool.candidate_counts, ElementsAre(3, 3));
  EXPECT_THAT(pool.candidate_tilts_left, ElementsAre(0, 0));
  EXPECT_EQ(pool.candidate_view_counts[1], structure[1]);
  EXPECT_THAT(pool.passed, ElementsAre(false, false));
  EXPECT_EQ(pool.match_pairs.size(), 2u);
  EXPECT_EQ(pool.affine_records.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    // Candidate i came from record 2 - i, so it is checked against that record's structure.
    expect_numbered_columns(pool.candidate_keypoints[i], pool.candidate_descriptors[i],
                            structure[2 - i]);
  }
}

TEST(FeatureLoadingDeathTest, DatabaseIndexOutOfRange) {
  CandidatePool pool{MatchingSettings{}};
  // Two records, so index 2 is the first one out of range.
  const std::vector<AsiftViewKeypoints> database(2);
  EXPECT_EXIT(
      {
        std::cout.rdbuf(std::cerr.rdbuf());
        pool.set_database_candidates(1, {2}, {1, 1}, {1, 1}, {0, 0}, {"a", "b"}, database);
      },
      ExitedWithCode(255), "Database index 2 out of range");
}

// A damaged copy of the two-keypoint fixtures.
struct BadFiles {
  const char* name;
  void (*damage)(std::string& sift, std::string& aff);
  const char* message;  // regex over what the run prints
};

void put_int32(std::string& bytes, size_t offset, int32_t value) {
  std::memcpy(&bytes[offset], &value, 4);  // the test hosts are little-endian
}
void put_float(std::string& bytes, size_t offset, float value) {
  std::memcpy(&bytes[offset], &value, 4);
}
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Each case is named for the field its offset damages in the two-keypoint fixtures.
const BadFiles kBadFiles[] = {
    {"sift missing", [](std::string& s, std::string&) { s = "<missing>"; },
     "^Cannot find sift file in the folder, exiting \\.\\.\\.$"},
    {"aff missing", [](std::string&, std::string& a) { a = "<missing>"; },
     "^Cannot find aux file in the folder, exiting \\.\\.\\.$"},
    {"both missing",
     [](std::string& s, std::string& a) {
       // The sift message wins because the sift file is checked first.
       s = "<missing>";
       a = "<missing>";
     },
     "^Cannot find sift file in the folder, exiting \\.\\.\\.$"},
    {"sift empty", [](std::string& s, std::string&) { s.clear(); },
     "Bad feature file .*x\\.sift: shorter than its 20-byte header, exiting \\.\\.\\.\n$"},
    {"sift truncated", [](std::string& s, std::string&) { s.resize(24 + 148 * 2 - 1); },
     "x\\.sift: keypoint count 2 larger than the file"},
    {"sift negative count", [](std::string& s, std::string&) { put_int32(s, 8, -1); },
     "x\\.sift: negative keypoint count -1"},
    {"sift count huge", [](std::string& s, std::string&) { put_int32(s, 8, 0x7fffffff); },
     "x\\.sift: keypoint count 2147483647 larger than the file"},
    {"sift count differs from aff",
     [](std::string& s, std::string&) {
       // A sound one-keypoint file: the first location and descriptor.
       s = s.substr(0, 40) + s.substr(60, 128) + s.substr(316);
       // The header count is lowered to match, so the sift file parses and only the comparison
       // with the two-keypoint aff file fails.
       put_int32(s, 8, 1);
     },
     "x\\.sift: 1 keypoints, its \\.aff file .*x\\.aff has 2"},
    {"aff header short", [](std::string&, std::string& a) { a.resize(12); },
     "x\\.aff: shorter than its 16-byte header"},
    {"aff truncated", [](std::string&, std::string& a) { a.resize(39); },
     "x\\.aff: keypoint count 2 larger than the file"},
    {"aff negative size", [](std::string&, std::string& a) { put_int32(a, 4, -480); },
     "x\\.aff: image size 640 x -480 not positive"},
    {"aff zero width", [](std::string&, std::string& a) { put_int32(a, 0, 0); },
     "x\\.aff: image size 0 x 480 not positive"},
    {"aff zero height", [](std::string&, std::string& a) { put_int32(a, 4, 0); },
     "x\\.aff: image size 640 x 0 not positive"},
    {"aff NaN tilt", [](std::string&, std::string& a) { put_float(a, 32, kNaN); },
     "x\\.aff: non-finite tilt or rotation of keypoint 1"},
    {"aff infinite rotation", [](std::string&, std::string& a) { put_float(a, 28, kInf); },
     "x\\.aff: non-finite tilt or rotation of keypoint 0"},
    {"sift NaN x", [](std::string& s, std::string&) { put_float(s, 20, kNaN); },
     "x\\.sift: non-finite value in keypoint 0"},
    {"sift infinite y", [](std::string& s, std::string&) { put_float(s, 44, -kInf); },
     "x\\.sift: non-finite value in keypoint 1"},
    {"sift NaN scale", [](std::string& s, std::string&) { put_float(s, 32, kNaN); },
     "x\\.sift: non-finite value in keypoint 0"},
    {"sift NaN orientation", [](std::string& s, std::string&) { put_float(s, 56, kNaN); },
     "x\\.sift: non-finite value in keypoint 1"},
    {"sift end mark damaged", [](std::string& s, std::string&) { s[316] = 'X'; },
     "x\\.sift: no end mark after keypoint count 2"},
    {"counts lowered in both files",
     [](std::string& s, std::string& a) {
       // Lowering the sift count and both aff counts keeps the aff file sound and the two counts
       // equal. The failure therefore comes from the sift file, whose end mark is now sought after
       // one keypoint.
       put_int32(s, 8, 1);
       put_int32(a, 8, 1);
       put_int32(a, 20, 1);
     },
     "x\\.sift: no end mark after keypoint count 1"},
    {"path with a line end", [](std::string& s, std::string&) { s.insert(s.size() - 2, "\n"); },
     "x\\.sift: image path holding a line end or NUL"},
    {"path with a NUL", [](std::string& s, std::string&) { s.insert(s.size() - 2, 1, '\0'); },
     "x\\.sift: image path holding a line end or NUL"},
    {"aff negative count", [](std::string&, std::string& a) { put_int32(a, 8, -2); },
     "x\\.aff: negative keypoint count -2"},
    {"aff negative tilts", [](std::string&, std::string& a) { put_int32(a, 12, -1); },
     "x\\.aff: negative tilt count -1"},
    {"aff tilts huge", [](std::string&, std::string& a) { put_int32(a, 12, 1 << 30); },
     "x\\.aff: tilt count 1073741824 larger than the file"},
    {"aff negative rotations", [](std::string&, std::string& a) { put_int32(a, 16, -1); },
     "x\\.aff: negative rotation count -1"},
    {"aff rotations huge", [](std::string&, std::string& a) { put_int32(a, 16, 1 << 30); },
     "x\\.aff: rotation counts larger than the file"},
    {"aff negative view count", [](std::string&, std::string& a) { put_int32(a, 20, -2); },
     "x\\.aff: negative view keypoint count -2"},
    {"aff views do not add up", [](std::string&, std::string& a) { put_int32(a, 20, 3); },
     "x\\.aff: view keypoint counts add up to 3, not to the keypoint count 2"},
    {"aff count huge",
     [](std::string&, std::string& a) {
       // The view count is raised along with the keypoint count, so the views still add up and the
       // file-size check is what fails.
       put_int32(a, 8, 1 << 28);
       put_int32(a, 20, 1 << 28);
     },
     "x\\.aff: keypoint count 268435456 larger than the file"},
};

void PrintTo(const BadFiles& b, std::ostream* os) { *os << b.name; }

class BadFeatureFiles : public ::testing::TestWithParam<BadFiles> {};

TEST_P(BadFeatureFiles, EndTheRunNamingTheFile) {
  // Fresh copies of the fixture pair for each case, so one case's damage never reaches another.
  std::string sift = read_file(std::string(QUELLAM_TEST_DATA) + "/fuzz/sift_file/two.sift");
  std::string aff = read_file(std::string(QUELLAM_TEST_DATA) + "/fuzz/aff_file/two.aff");
  GetParam().damage(sift, aff);
  TempDir dir;
  const std::string sift_name =
      sift == "<missing>" ? dir.file("x.sift") : dir.write("x.sift", sift);
  const std::string aff_name = aff == "<missing>" ? dir.file("x.aff") : dir.write("x.aff", aff);
  // Both loaders go through the same file checks, so each case must end the run from either one. A
  // fresh pool is made each time.
  for (bool query : {true, false}) {
    CandidatePool pool{MatchingSettings{}};
    EXPECT_EXIT(
        {
          std::cout.rdbuf(std::cerr.rdbuf());
          if (query) {
            pool.load_query_features(sift_name, aff_name, -1);
          } else {
            pool.add_candidate_features(sift_name, aff_name, -1, 0);
          }
        },
        ExitedWithCode(255), GetParam().message);
  }
}

INSTANTIATE_TEST_SUITE_P(FeatureLoadingDeathTest, BadFeatureFiles, ::testing::ValuesIn(kBadFiles),
                         [](const auto& info) {
                           // Spaces are not allowed in test names, so they become underscores.
                           std::string name = info.param.name;
                           for (char& c : name) {
                             if (c == ' ') c = '_';
                           }
                           return name;
                         });

}  // namespace
}  // namespace quellam
