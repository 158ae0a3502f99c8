// "mtch", "blat" and "mtch+blat" run as a program on the CPU ASIFT features of
// graf1/graf3 (tests/data/features); the verified matches are checked
// against the ground-truth homography of the pair.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <filesystem>
#include <sstream>

#include "core/feature_files.h"
#include "io/byte_io.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace quellam {
namespace {

using ::testing::HasSubstr;
using testing::run_program;
using testing::TempDir;

const std::string kFeatures = std::string(QUELLAM_TEST_DATA) + "/features/";

// graf1 -> graf3 of the full-size images, seen at the fixtures' 0.4 scale.
Eigen::Matrix3d fixture_homography() {
  Eigen::Matrix3d h;
  h << 7.6285898e-01, -2.9922929e-01, 2.2567123e+02, 3.3443473e-01, 1.0143901e+00, -7.6999973e+01,
      3.4663091e-04, -1.4364524e-05, 1.0;
  const Eigen::DiagonalMatrix<double, 3> s(0.4, 0.4, 1.0);
  return s * h * s.inverse();
}

std::vector<Eigen::Vector2d> keypoint_positions(const std::string& sift) {
  std::vector<uint8_t> bytes;
  EXPECT_TRUE(read_file_bytes(sift, bytes));
  SiftFile file;
  std::string reason;
  EXPECT_TRUE(parse_sift_file(bytes, file, reason)) << reason;
  std::vector<Eigen::Vector2d> xy;
  for (int32_t k = 0; k < file.count; ++k)
    xy.emplace_back(file.locations[5 * k], file.locations[5 * k + 1]);
  return xy;
}

struct MatchListEntry {
  std::string query, candidate;
  std::vector<int32_t> query_keys, candidate_keys;
};

std::vector<MatchListEntry> read_match_list(const std::string& path) {
  std::istringstream in(testing::read_file(path));
  std::vector<MatchListEntry> entries;
  MatchListEntry e;
  size_t n = 0;
  while (in >> e.query >> e.candidate >> n) {
    e.query_keys.resize(n);
    e.candidate_keys.resize(n);
    for (auto& k : e.query_keys) in >> k;
    for (auto& k : e.candidate_keys) in >> k;
    entries.push_back(e);
  }
  return entries;
}

// Fraction of the entry's matches that the homography maps within 3 pixels.
double fraction_correct(const MatchListEntry& e, const std::string& query_sift,
                        const std::string& candidate_sift) {
  const auto q = keypoint_positions(query_sift);
  const auto c = keypoint_positions(candidate_sift);
  const Eigen::Matrix3d h = fixture_homography();
  size_t correct = 0;
  for (size_t k = 0; k < e.query_keys.size(); ++k) {
    const Eigen::Vector3d p = h * q.at(e.query_keys[k]).homogeneous();
    correct += (p.hnormalized() - c.at(e.candidate_keys[k])).norm() < 3.0;
  }
  return static_cast<double>(correct) / static_cast<double>(e.query_keys.size());
}

class VerifiedPairs : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"graf1.png", "graf3.png"}) {
      std::filesystem::copy_file(kFeatures + name, dir_.file(name));
    }
    for (const auto& [from, to] : {std::pair{"graf1", "0000"}, {"graf3", "0001"}}) {
      for (const char* ext : {".sift", ".aff"}) {
        std::filesystem::copy_file(kFeatures + from + ext, dir_.file(std::string(to) + ext));
      }
    }
  }

  void expect_verified_pair(const std::string& list) {
    const auto entries = read_match_list(list);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].query, "graf1.png");
    EXPECT_EQ(entries[0].candidate, "graf3.png");
    EXPECT_GE(entries[0].query_keys.size(), 100u);
    EXPECT_GE(fraction_correct(entries[0], dir_.file("0000.sift"), dir_.file("0001.sift")), 0.9);
  }

  TempDir dir_;
};

TEST_F(VerifiedPairs, MtchThenBlatRewritesTheMatchList) {
  const auto mtch = run_program(QUELLAM_BINARY, {"mtch"}, dir_.path());
  ASSERT_EQ(mtch.exit_code, 0) << mtch.out;
  ASSERT_TRUE(std::filesystem::exists(dir_.file("0000-0001.mat")));

  dir_.write("matchings.txt", "stale entry\n");
  const auto blat = run_program(QUELLAM_BINARY, {"blat"}, dir_.path());
  ASSERT_EQ(blat.exit_code, 0) << blat.out;
  EXPECT_THAT(blat.out, HasSubstr("Improved matching results: "));
  EXPECT_THAT(blat.out, HasSubstr("No display available, match windows are skipped ..."));
  expect_verified_pair(dir_.file("matchings.txt"));
}

TEST_F(VerifiedPairs, MtchBlatMatchesAndVerifiesAtOnce) {
  const auto r =
      run_program(QUELLAM_BINARY, {"mtch+blat", "--pair", "0000.sift", "0001.sift"}, dir_.path());
  ASSERT_EQ(r.exit_code, 0) << r.out;
  expect_verified_pair(dir_.file("matchings.txt"));
}

TEST_F(VerifiedPairs, BlatWithoutItsMatchFileEndsWithMinusOne) {
  const auto r = run_program(QUELLAM_BINARY, {"blat"}, dir_.path());
  EXPECT_EQ(r.exit_code, 255);  // no .mat yet
  EXPECT_THAT(r.out, HasSubstr("0000-0001.mat"));
}

}  // namespace
}  // namespace quellam
