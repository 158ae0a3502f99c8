// The modes that start from images ("sift", "pwis", "full", "PreComp",
// "Query") run as a program on scaled-down real images; verified matches are
// checked against the graf pair's ground-truth homography.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "core/feature_files.h"
#include "io/byte_io.h"
#include "tests/support/graf_pair.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace quellam {
namespace {

using testing::fraction_correct;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::read_match_list;
using testing::run_program;
using testing::TempDir;

const std::string kData = std::string(QUELLAM_TEST_DATA) + "/";

class ExtractionModes : public ::testing::Test {
 protected:
  // tests/data/<name> scaled to `width` (the graf pair at 320, its fixtures'
  // 0.4 scale), saved as <to> in the run's folder.
  void add_image(const std::string& name, const std::string& to, int width = 320) {
    const cv::Mat image = cv::imread(kData + name, cv::IMREAD_COLOR);
    ASSERT_FALSE(image.empty()) << name;
    const int height = static_cast<int>(std::lround(image.rows * width / double(image.cols)));
    cv::Mat small;
    cv::resize(image, small, cv::Size(width, height), 0, 0, cv::INTER_AREA);
    ASSERT_TRUE(cv::imwrite(dir_.file(to), small));
  }

  std::string list(const std::string& name, const std::vector<std::string>& images) {
    std::string text;
    for (const std::string& image : images) text += dir_.file(image) + "\n";
    return dir_.write(name, text);
  }

  testing::ProgramResult run(const std::vector<std::string>& args) {
    return run_program(QUELLAM_BINARY, args, dir_.path());
  }

  TempDir dir_;
};

TEST_F(ExtractionModes, NoDeviceEndsTheRunBeforeAnyImageIsRead) {
  list("image_list.txt", {"missing.png"});
  const auto r = run_program(
      "/usr/bin/env", {"QUELLAM_CUDA_STAND_IN_DEVICES=0", QUELLAM_BINARY, "sift"}, dir_.path());
  EXPECT_EQ(r.exit_code, 255);
  EXPECT_THAT(r.out, HasSubstr("Fatal error: No CUDA device found, exiting ..."));
  EXPECT_THAT(r.out, Not(HasSubstr("Error loading image")));
}

TEST_F(ExtractionModes, SiftWritesAgreeingFeatureFilesForEveryImage) {
  add_image("graf1.png", "graf1.png");
  add_image("fruits.jpg", "fruits.png", 160);
  list("image_list.txt", {"graf1.png", "fruits.png"});
  const auto r = run({"sift"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("Engaging (CUDA_ASIFT) ..."));
  for (const auto& [stem, width] : {std::pair{"graf1", 320}, {"fruits", 160}}) {
    SCOPED_TRACE(stem);
    std::vector<uint8_t> sift_bytes, aff_bytes;
    ASSERT_TRUE(read_file_bytes(dir_.file(std::string(stem) + ".sift"), sift_bytes));
    ASSERT_TRUE(read_file_bytes(dir_.file(std::string(stem) + ".aff"), aff_bytes));
    SiftFile sift;
    AffFile aff;
    std::string reason;
    ASSERT_TRUE(parse_sift_file(sift_bytes, sift, reason)) << reason;
    ASSERT_TRUE(parse_aff_file(aff_bytes, aff, reason)) << reason;
    EXPECT_GT(sift.count, 100);
    EXPECT_EQ(aff.count, sift.count);
    EXPECT_EQ(aff.width, width);
    ASSERT_EQ(aff.view_counts.size(), 7u);
    int64_t views_sum = 0;
    for (const auto& tilt : aff.view_counts) {
      for (int32_t n : tilt) views_sum += n;
    }
    EXPECT_EQ(views_sum, sift.count);
    for (int32_t k = 0; k < sift.count; ++k) {
      ASSERT_GE(sift.locations[5 * k], -1.0f);
      ASSERT_LE(sift.locations[5 * k], width + 1.0f);
    }
  }
}

TEST_F(ExtractionModes, PwisVerifiesTheGrafPair) {
  add_image("graf1.png", "graf1.png");
  add_image("graf3.png", "graf3.png");
  list("image_list.txt", {"graf1.png", "graf3.png"});
  const auto r = run({});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const auto entries = read_match_list(dir_.file("matchings.txt"));
  ASSERT_EQ(entries.size(), 1u) << r.out;
  EXPECT_THAT(entries[0].query, HasSubstr("graf1.png"));
  EXPECT_THAT(entries[0].candidate, HasSubstr("graf3.png"));
  EXPECT_GE(entries[0].query_keys.size(), 50u);
  EXPECT_GE(fraction_correct(entries[0], dir_.file("graf1.sift"), dir_.file("graf3.sift")), 0.9);
}

TEST_F(ExtractionModes, FullAppendsAnEntryOnlyForAQueryWithATruePartner) {
  add_image("graf1.png", "graf1.png");
  add_image("butterfly.jpg", "butterfly.png", 160);
  add_image("graf3.png", "graf3.png");
  add_image("home.jpg", "home.png", 160);
  list("image_list1.txt", {"graf1.png", "butterfly.png"});
  list("image_list2.txt", {"graf3.png", "home.png"});
  const auto r = run({"full"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const auto entries = read_match_list(dir_.file("matchings.txt"));
  ASSERT_EQ(entries.size(), 1u) << r.out;
  EXPECT_THAT(entries[0].query, HasSubstr("graf1.png"));
  EXPECT_THAT(entries[0].candidate, HasSubstr("graf3.png"));
  EXPECT_GE(fraction_correct(entries[0], dir_.file("graf1.sift"), dir_.file("graf3.sift")), 0.9);
}

TEST_F(ExtractionModes, PreCompThenQueryVerifiesTheTruePartnerOnly) {
  add_image("building.jpg", "building.png", 160);
  add_image("graf3.png", "graf3.png");
  add_image("baboon.jpg", "baboon.png", 160);
  // "Query" describes its image with 7 tilts whatever the settings say.
  add_image("graf1.png", "0000.jpg", 240);
  dir_.write("image_list.txt", dir_.file("building.png") + "\n" + dir_.file("graf3.png") + "\n" +
                                   dir_.file("baboon.png") + "\n");
  const auto pre = run({"PreComp"});
  ASSERT_EQ(pre.exit_code, 0) << pre.out << pre.err;
  EXPECT_THAT(pre.out, HasSubstr("Pre-computation for 3 image(s) in "));
  EXPECT_EQ(std::filesystem::file_size(dir_.file("gist.dat")), 3u * 3840u);
  EXPECT_FALSE(std::filesystem::exists(dir_.file("asift.dat.tmp")));

  const auto query = run({"Query"});
  ASSERT_EQ(query.exit_code, 0) << query.out << query.err;
  EXPECT_THAT(query.out, HasSubstr("3 image(s) in database, compare between 3 image(s)"));
  EXPECT_THAT(query.out, HasSubstr("GPU2 mode engaged ..."));
  EXPECT_THAT(query.out, HasSubstr("Query completed in "));
  size_t verified = 0;
  for (size_t at = query.out.find("Improved matching results: "); at != std::string::npos;
       at = query.out.find("Improved matching results: ", at + 1)) {
    ++verified;
  }
  EXPECT_EQ(verified, 1u) << query.out;
}

TEST_F(ExtractionModes, QueryWithoutADatabaseEndsWithMinusOne) {
  dir_.write("gist.dat", std::string(3839, '\0'));
  dir_.write("image_list.txt", "0000.jpg\n");
  const auto r = run({"Query"});
  EXPECT_EQ(r.exit_code, 255);
  EXPECT_THAT(r.out, HasSubstr("Error: Empty database ..."));
}

}  // namespace
}  // namespace quellam
