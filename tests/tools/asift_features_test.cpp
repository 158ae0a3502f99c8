/*
 * Checks the checked-in feature fixtures and the asift_features tool's output through the same
 * parsers. parse reads a stem's ".sift" and ".aff" files, fails on either parse error with its
 * reason, and requires both files to give the same keypoint count. The fixture test expects seven
 * views, each with the rotation count the sampling functions give its tilt, and every location
 * inside the image. The tool test runs the program in a temporary directory and parses what it
 * wrote there.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "core/feature_files.h"
#include "describe/asift_view_sampling.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace quellam {
namespace {

using testing::read_file;

std::span<const uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

struct FeatureFiles {
  SiftFile sift;
  AffFile aff;
};

// Its ASSERTs return from this helper only, so the calling test goes on with whatever was filled.
void parse(const std::string& stem, FeatureFiles& files) {
  std::string reason;
  const std::string sift = read_file(stem + ".sift"), aff = read_file(stem + ".aff");
  ASSERT_TRUE(parse_sift_file(bytes_of(sift), files.sift, reason)) << stem << ": " << reason;
  ASSERT_TRUE(parse_aff_file(bytes_of(aff), files.aff, reason)) << stem << ": " << reason;
  ASSERT_EQ(files.sift.count, files.aff.count);
}

TEST(FeatureFixtures, AreCompleteSevenTiltExtractionsOfTheirImages) {
  for (const std::string name : {"graf1", "graf3"}) {
    SCOPED_TRACE(name);
    FeatureFiles files;
    parse(std::string(QUELLAM_TEST_DATA) + "/features/" + name, files);
    const AffFile& aff = files.aff;
    EXPECT_EQ(aff.width, 320);
    EXPECT_EQ(aff.height, 256);
    EXPECT_EQ(files.sift.image_path, name + ".png");
    EXPECT_GT(aff.count, 1000);
    ASSERT_EQ(aff.view_counts.size(), 7u);
    for (int i = 0; i < 7; ++i) {
      EXPECT_EQ(static_cast<int>(aff.view_counts[i].size()), asift_rotation_count(asift_tilt(i)));
    }
    for (int k = 0; k < aff.count; ++k) {
      // Locations hold five floats per keypoint, x and y first; the bounds include the width and
      // height themselves.
      const float x = files.sift.locations[5 * k], y = files.sift.locations[5 * k + 1];
      ASSERT_TRUE(x >= 0 && x <= aff.width && y >= 0 && y <= aff.height) << k;
    }
    EXPECT_TRUE(
        std::filesystem::exists(std::string(QUELLAM_TEST_DATA) + "/features/" + name + ".png"));
  }
}

TEST(AsiftFeaturesTool, WritesBothFilesBesideTheImageCopy) {
  const quellam::testing::TempDir dir;
  const auto result = quellam::testing::run_program(
      ASIFT_FEATURES_TOOL,
      {"--tilts", "2", "--width", "90", std::string(QUELLAM_TEST_DATA) + "/box.png", "small.png"},
      dir.path().string());
  ASSERT_EQ(result.exit_code, 0) << result.err;
  // The printed names follow COPY, given relative to the working directory.
  EXPECT_NE(result.out.find("./small.sift\n./small.aff\n"), std::string::npos) << result.out;
  FeatureFiles files;
  parse(dir.file("small"), files);
  EXPECT_EQ(files.aff.width, 90);
  EXPECT_EQ(files.aff.view_counts.size(), 2u);
  EXPECT_GT(files.aff.count, 0);
  EXPECT_EQ(files.sift.image_path, "small.png");

  // An unreadable image exits with 1, not the usage code 2.
  const auto missing =
      quellam::testing::run_program(ASIFT_FEATURES_TOOL, {"none.png"}, dir.path().string());
  EXPECT_EQ(missing.exit_code, 1);
}

}  // namespace
}  // namespace quellam
