// The pair modes run as a program on feature files written by the feature
// file writers from made-up keypoints.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <numeric>

#include "core/pair_match_file.h"
#include "tests/support/run_program.h"
#include "tests/support/synthetic_features.h"
#include "tests/support/temp_dir.h"

namespace quellam {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using testing::run_program;
using testing::SiftLikeGenerator;
using testing::TempDir;

// The same keypoints again in the shuffled order `order` (position in B of
// each keypoint of A, in A's file order), laid out in B's views.
AsiftViewKeypoints shuffled(const AsiftViewKeypoints& a, std::vector<int32_t>& order,
                            std::mt19937& random) {
  std::vector<AsiftKeypoint> all;
  for_each_keypoint(a, [&](const AsiftKeypoint& k) { all.push_back(k); });
  order.resize(all.size());
  std::iota(order.begin(), order.end(), 0);
  std::shuffle(order.begin(), order.end(), random);
  std::vector<AsiftKeypoint> b(all.size());
  for (size_t k = 0; k < all.size(); ++k) b[order[k]] = all[k];
  return {{b}};
}

// 600 keypoints in A, the same descriptors shuffled in B, in another folder:
// every query keypoint finds its own descriptor at distance 0.
TEST(MtchMode, WritesThePairMatchesBesideTheFirstSift) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "a");
  std::filesystem::create_directories(dir.path() / "b");
  SiftLikeGenerator gen(21);
  const AsiftViewKeypoints a = testing::synthetic_keypoints({{300}, {150, 150}}, gen, 640, 480);
  std::vector<int32_t> order;
  const AsiftViewKeypoints b = shuffled(a, order, gen.random());
  testing::write_feature_files(dir.file("a/A.jpg"), a, 640, 480);
  testing::write_feature_files(dir.file("b/B.jpg"), b, 640, 480);

  const auto r =
      run_program(QUELLAM_BINARY, {"mtch", "--pair", "a/A.sift", "b/B.sift"}, dir.path());
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("Number of matches: 600\nMatching Time is: "));
  const std::string bytes = testing::read_file(dir.file("a/A-B.mat"));
  ASSERT_EQ(bytes.size(), 4u + 16u * 600u);
  PairMatches matches;
  std::string reason;
  ASSERT_TRUE(parse_pair_matches({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()},
                                 600, 600, matches, reason))
      << reason;
  for (int32_t k = 0; k < 600; ++k) {
    EXPECT_EQ(matches.pairs(0, k), k);
    EXPECT_EQ(matches.pairs(1, k), order[k]) << k;
    EXPECT_EQ(matches.best_distances(k), 0.0f) << k;
    EXPECT_GT(matches.second_distances(k), 0.0f) << k;
  }
}

// Too few matches for the default 500, a side with no keypoints among them:
// matching leaves no candidate and saving stops. With no minimum, a side
// without keypoints saves its empty match list.
TEST(MtchMode, PairWithTooFewMatchesStopsInSaving) {
  const char* const rejected =
      "Matching validation failed ...\n"
      "No appropriate candidates in the database, returning ...\n"
      "Index out of bound ...";
  struct Case {
    int query, candidate, matches;
    const char* settings;
    int exit_code;
    const char* ending;
    size_t mat_bytes;  // 0: no ".mat" file
  };
  const Case cases[] = {
      {499, 600, 499, "", 255, rejected, 0},
      {600, 0, 0, "", 255, rejected, 0},
      {0, 600, 0, "", 255, rejected, 0},
      {600, 0, 0, "minimum_matching_num = 0\n", 0, "Matching Time is: ", 4},
      {0, 600, 0, "minimum_matching_num = 0\n", 0, "Matching Time is: ", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.query) + " " + std::to_string(c.candidate) + " " + c.settings);
    TempDir dir;
    SiftLikeGenerator gen(4);
    testing::write_feature_files(
        dir.file("A.jpg"), testing::synthetic_keypoints({{c.query}}, gen, 640, 480), 640, 480);
    testing::write_feature_files(
        dir.file("B.jpg"), testing::synthetic_keypoints({{c.candidate}}, gen, 640, 480), 640, 480);
    if (*c.settings) dir.write("bilateral_settings.txt", c.settings);
    const auto r = run_program(QUELLAM_BINARY, {"mtch", "--pair", "A.sift", "B.sift"}, dir.path());
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out;
    EXPECT_THAT(r.out, HasSubstr("Number of matches: " + std::to_string(c.matches) + "\n"));
    if (c.mat_bytes == 0) {
      EXPECT_THAT(r.out, EndsWith(c.ending));
      EXPECT_FALSE(std::filesystem::exists(dir.file("A-B.mat")));
    } else {
      EXPECT_THAT(r.out, HasSubstr(c.ending));
      EXPECT_EQ(testing::read_file(dir.file("A-B.mat")), std::string(4, '\0'));
    }
  }
}

}  // namespace
}  // namespace quellam
