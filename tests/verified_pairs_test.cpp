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
#include "tests/support/graf_pair.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace quellam {
namespace {

using testing::fraction_correct;
using ::testing::HasSubstr;
using testing::read_match_list;
using testing::run_program;
using testing::TempDir;

const std::string kFeatures = std::string(QUELLAM_TEST_DATA) + "/features/";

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
    EXPECT_GE(fraction_correct(entries[0], dir_.file("0000.sift"), dir_.file("0001.sift")), 0.98);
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
