// "mtch", "blat" and "mtch+blat" run as a program on the CPU ASIFT features of
// graf1/graf3 (tests/data/features); the verified matches are checked
// against the ground-truth homography of the pair.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <filesystem>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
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

// The pictures are the window canvases: graf1 and graf3 (320 x 256 each) side
// by side with a line per verified match, and graf1 with a vector per match.
// Checked against the matches in the match list: the middle of every line is
// drawn over, and every pixel well away from the lines is the bare image's.
TEST_F(VerifiedPairs, PicturesShowTheVerifiedMatchesWithoutADisplay) {
  const auto r = run_program(
      QUELLAM_BINARY, {"mtch+blat", "--pair", "0000.sift", "0001.sift", "--pictures", "pics"},
      dir_.path());
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("No display available, match windows are skipped ..."));
  const auto entries = read_match_list(dir_.file("matchings.txt"));
  ASSERT_EQ(entries.size(), 1u);
  const auto q = testing::keypoint_positions(dir_.file("0000.sift"));
  const auto c = testing::keypoint_positions(dir_.file("0001.sift"));

  const cv::Mat graf1 = cv::imread(dir_.file("graf1.png"), cv::IMREAD_COLOR);
  cv::Mat pair;
  cv::hconcat(graf1, cv::imread(dir_.file("graf3.png"), cv::IMREAD_COLOR), pair);
  struct Picture {
    const char* file;
    cv::Mat bare;
    int candidate_shift;  // where the candidate's points lie in the picture
  };
  for (const Picture& p : {Picture{"pics/graf1-graf3.png", pair, 320},
                           Picture{"pics/graf1-graf3-Vector_Matchings.png", graf1, 0}}) {
    SCOPED_TRACE(p.file);
    const cv::Mat picture = cv::imread(dir_.file(p.file), cv::IMREAD_COLOR);
    ASSERT_EQ(picture.size(), p.bare.size());
    cv::Mat near_lines = cv::Mat::zeros(picture.size(), CV_8U);
    size_t middles_drawn = 0;
    const size_t n = entries[0].query_keys.size();
    for (size_t k = 0; k < n; ++k) {
      const auto& from = q.at(entries[0].query_keys[k]);
      const auto& to = c.at(entries[0].candidate_keys[k]);
      const cv::Point a(static_cast<int>(from.x()), static_cast<int>(from.y()));
      const cv::Point b(static_cast<int>(to.x()) + p.candidate_shift, static_cast<int>(to.y()));
      cv::line(near_lines, a, b, cv::Scalar(255), 9);
      middles_drawn += picture.at<cv::Vec3b>((a + b) / 2) != p.bare.at<cv::Vec3b>((a + b) / 2);
    }
    EXPECT_GE(middles_drawn, n * 95 / 100) << middles_drawn << " of " << n;
    cv::Mat difference, changed;
    cv::absdiff(picture, p.bare, difference);
    cv::transform(difference, changed, cv::Matx13f(1, 1, 1));  // any channel
    changed.setTo(0, near_lines);
    EXPECT_EQ(cv::countNonZero(changed), 0);
    EXPECT_GT(cv::countNonZero(near_lines == 0), picture.total() / 10);
  }
}

// A picture that cannot be written is lost output: the run names it and ends
// with -1.
TEST_F(VerifiedPairs, UnwritablePictureEndsTheRunNamingIt) {
  struct Case {
    const char* name;
    void (*prepare)(const TempDir&);
  };
  const Case cases[] = {
      {"folder is a file", [](const TempDir& d) { d.write("pics", "not a folder"); }},
      {"full device",
       [](const TempDir& d) {
         std::filesystem::create_directory(d.file("pics"));
         std::filesystem::create_symlink("/dev/full", d.file("pics/graf1-graf3.png"));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_.file("pics"));
    c.prepare(dir_);
    const auto r = run_program(
        QUELLAM_BINARY, {"mtch+blat", "--pair", "0000.sift", "0001.sift", "--pictures", "pics"},
        dir_.path());
    EXPECT_EQ(r.exit_code, 255);
    EXPECT_THAT(r.out, HasSubstr("Cannot write file pics/graf1-graf3.png: "));
  }
}

TEST_F(VerifiedPairs, BlatWithoutItsMatchFileEndsWithMinusOne) {
  const auto r = run_program(QUELLAM_BINARY, {"blat"}, dir_.path());
  EXPECT_EQ(r.exit_code, 255);  // no .mat yet
  EXPECT_THAT(r.out, HasSubstr("0000-0001.mat"));
}

}  // namespace
}  // namespace quellam
