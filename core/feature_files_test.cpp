/*
 * Checks the ".sift" and ".aff" writers and parsers against stored fixture bytes, round trips and
 * tables of values on either side of each bound. Tests that write files run inside InTempFolder,
 * which switches the working folder to a fresh TempDir so that bare image names such as "a.jpg"
 * put their files there, and switches back afterwards. two_keypoints and no_keypoints build the
 * keypoint sets the writer tests share. Each bound test checks one value per table row. Parsed
 * results are compared with what was written, including the descriptor byte conversion and the
 * handling of the image path.
 */
#include "core/feature_files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include "tests/support/temp_dir.h"

namespace quellam {
namespace {

using ::quellam::testing::read_file;
using ::quellam::testing::TempDir;

// Reads a stored fixture from the fuzz folder under QUELLAM_TEST_DATA as raw bytes held in a
// string.
std::string fixture(const std::string& name) {
  return read_file(std::string(QUELLAM_TEST_DATA) + "/fuzz/" + name);
}

std::span<const uint8_t> as_bytes(const std::string& s) {
  // Views the string's characters as bytes without copying; the span borrows `s`, so callers keep
  // the string in a named variable while the parse runs.
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Runs in a fresh folder, so bare image names put their files there.
class InTempFolder : public ::testing::Test {
 protected:
  // dir_ is declared before old_, so the temporary folder exists before the working folder is
  // switched to it; old_ records the folder to return to.
  InTempFolder() : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir_.path());
  }
  // The destructor body runs before the members are destroyed, so the working folder is left
  // before dir_ goes.
  ~InTempFolder() override { std::filesystem::current_path(old_); }
  TempDir dir_;
  std::filesystem::path old_;
};

AsiftKeypoint keypoint(float x, float y, float scale, float orientation) {
  AsiftKeypoint k;
  k.x = x;
  k.y = y;
  k.scale = scale;
  k.orientation = orientation;
  return k;
}

// The keypoints of the two-keypoint fixtures; the first descriptor's values
// show the byte conversion (255.9, 256, 12.7, -0.5, 1000).
AsiftViewKeypoints two_keypoints() {
  AsiftKeypoint a = keypoint(10.5f, 20.25f, 2.0f, 0.5f);
  AsiftKeypoint b = keypoint(3.0f, 4.0f, 1.5f, -1.25f);
  for (int k = 0; k < 128; ++k) {
    a.descriptor[k] = static_cast<float>(k);
    b.descriptor[k] = static_cast<float>(255 - k);
  }
  a.descriptor[0] = 255.9f;
  a.descriptor[1] = 256.0f;
  a.descriptor[2] = 12.7f;
  a.descriptor[3] = -0.5f;
  a.descriptor[4] = 1000.0f;
  // One tilt holding one view that holds a then b, so the files carry T = 1, one rotation count,
  // one view count of 2 and two keypoint records.
  return {{{a, b}}};
}

// 7 tilts with 1..7 rotations, every view empty.
AsiftViewKeypoints no_keypoints() {
  // Rotation counts 1..7 give T = 7 and S = 28 view counts, so the empty ".aff" is 16 + 28 + 112 =
  // 156 bytes with no keypoint pairs.
  AsiftViewKeypoints views(7);
  for (size_t i = 0; i < views.size(); ++i) views[i].resize(i + 1);
  return views;
}

TEST_F(InTempFolder, WritersProduceTheFixtureBytes) {
  std::string name;
  ASSERT_TRUE(write_sift_file("a.jpg", no_keypoints(), 0, name));
  EXPECT_EQ(name, "./a.sift");
  EXPECT_EQ(read_file(name), fixture("sift_file/empty.sift"));
  // The 20-byte header and the 4-byte end mark, then the 5 bytes of "a.jpg".
  EXPECT_EQ(read_file(name).size(), 24u + 5u);
  ASSERT_TRUE(write_aff_file("a.jpg", no_keypoints(), name, 0, 640, 480));
  EXPECT_EQ(name, "./a.aff");
  EXPECT_EQ(read_file(name), fixture("aff_file/empty.aff"));

  ASSERT_TRUE(write_sift_file("a b.jpg", two_keypoints(), 2, name));
  EXPECT_EQ(name, "./a b.sift");
  EXPECT_EQ(read_file(name), fixture("sift_file/two.sift"));
  // 148 bytes per keypoint (five floats and 128 descriptor bytes), plus the 7 bytes of "a b.jpg".
  EXPECT_EQ(read_file(name).size(), 24u + 148u * 2 + 7);
  ASSERT_TRUE(write_aff_file("a b.jpg", two_keypoints(), name, 2, 640, 480));
  EXPECT_EQ(read_file(name), fixture("aff_file/two.aff"));
  // 16-byte header, one rotation count, one view count and two 8-byte tilt and rotation pairs: 16
  // + 4 + 4 + 16 = 40.
  EXPECT_EQ(read_file(name).size(), 40u);
}

TEST(FeatureFiles, DescriptorBytesSaturate) {
  // NaN fails the value > 0 test and gives 0; infinity passes it and saturates to 255; fractions
  // truncate, so 254.99 gives 254.
  const std::pair<float, int> cases[] = {{0.0f, 0},
                                         {12.7f, 12},
                                         {254.99f, 254},
                                         {255.0f, 255},
                                         {255.9f, 255},
                                         {256.0f, 255},
                                         {1e9f, 255},
                                         {-0.5f, 0},
                                         {-300.0f, 0},
                                         {std::numeric_limits<float>::quiet_NaN(), 0},
                                         {std::numeric_limits<float>::infinity(), 255}};
  for (const auto& [value, byte] : cases) {
    EXPECT_EQ(descriptor_byte(value), byte) << value;
  }
}

// The edges of what the routes write are taken (the CPU detector's angles
// reach -3.14159, the engine's 2 pi as a float and a rounding below 0;
// back-projection rounds a little past the image edge), what lies beyond
// them is refused.
// A 320 x 256 image: centre (160, 128), the views reach (320 + 256) / 2 =
// 288 from it, plus 2 pixels and 4 scale * t.
TEST(FeatureFiles, StoredKeypointBounds) {
  const float inf = std::numeric_limits<float>::infinity();
  // With scale 2 and t = 1 the reach is 288 + 2 + 8 = 298, so x = 457.5 (dx 297.5) fits and 458.5
  // (dx 298.5) does not; t = 8 raises the reach to 354 along y. Diagonally, 2 x 210^2 = 88200 is
  // under 298^2 = 88804, while 2 x 211.5^2 = 89464.5 is over. Scale 576 equals width + height and
  // fits; 577 is refused.
  const struct {
    float x, y, scale, t, orientation;
    bool fits;
  } cases[] = {
      {0.0f, 0.0f, 1.0f, 1.0f, -3.14159f, true},
      {320.0f, 256.0f, 576.0f, 1.0f, 6.2831855f, true},
      // Past the edge, where the untilted view's localisation puts some.
      {-0.9f, 256.9f, 2.0f, 1.0f, -1.7e-7f, true},
      {321.6f, 10.0f, 2.0f, 1.0f, 0.0f, true},
      // The edge of the reach: 288 + 2 + 8 along x, 288 + 2 + 64 with t = 8.
      {457.5f, 128.0f, 2.0f, 1.0f, 0.0f, true},
      {458.5f, 128.0f, 2.0f, 1.0f, 0.0f, false},
      {160.0f, 128.0f - 353.5f, 2.0f, 8.0f, 0.0f, true},
      {160.0f, 128.0f - 354.5f, 2.0f, 8.0f, 0.0f, false},
      {160.0f, 128.0f - 354.5f, 2.0f, 1.0f, 0.0f, false},
      // Diagonally: 298 / sqrt(2) = 210.7 along each axis.
      {160.0f + 210.0f, 128.0f + 210.0f, 2.0f, 1.0f, 0.0f, true},
      {160.0f + 211.5f, 128.0f + 211.5f, 2.0f, 1.0f, 0.0f, false},
      {1e30f, 1e30f, 2.0f, 1.0f, 0.0f, false},
      {inf, 10.0f, 2.0f, 1.0f, 0.0f, false},
      {10.0f, NAN, 2.0f, 1.0f, 0.0f, false},
      {10.0f, 10.0f, 577.0f, 1.0f, 0.0f, false},
      {10.0f, 10.0f, 1e20f, 1.0f, 0.0f, false},
      {10.0f, 10.0f, 2.0f, 1.0f, -3.2f, false},
      {10.0f, 10.0f, 2.0f, 1.0f, 6.3f, false},
  };
  // The orientation is checked only when the position fits, because of the &&, so each orientation
  // row uses a position well inside the reach; -3.14159 and 6.2831855 lie within -3.1416..6.2832.
  for (const auto& c : cases) {
    std::string reason;
    EXPECT_EQ(stored_keypoint_fits(c.x, c.y, c.scale, c.t, 320, 256, reason) &&
                  stored_orientation_fits(c.orientation, reason),
              c.fits)
        << c.x << ", " << c.y << ", scale " << c.scale << ", t " << c.t << ", orientation "
        << c.orientation;
  }
}

// Descriptor values of "./asift.dat": the engine's reach 512.
TEST(FeatureFiles, StoredDescriptorBounds) {
  const struct {
    float value;
    bool fits;
  } cases[] = {
      {0.0f, true},    {-0.0f, true},  {255.0f, true},  {512.0f, true}, {-1e-3f, false},
      {514.0f, false}, {1e30f, false}, {-1e30f, false}, {3e38f, false}, {NAN, false},
  };
  for (const auto& c : cases) {
    // The other 127 values stay 0, so value 77 alone decides each row; -0.0 compares equal to 0
    // and fits, 514 lies above the 513 cap, and NaN fails every comparison.
    float values[128] = {};
    values[77] = c.value;
    std::string reason;
    EXPECT_EQ(stored_descriptor_fits(values, reason), c.fits) << c.value;
  }
}

TEST_F(InTempFolder, WrittenFilesParseBack) {
  std::string sift_name, aff_name, reason;
  AsiftViewKeypoints views = two_keypoints();
  // The second keypoint gets its own tilt and rotation so that the round trip shows the pairs keep
  // their order; the first keeps its defaults, which are expected to read back as 1 and 0.
  views[0][0][1].t = 2.0f;
  views[0][0][1].theta = 36.0f;
  ASSERT_TRUE(write_sift_file("my pics.jpg", views, 2, sift_name));
  // 33 x 44 passes the parser's size check; keypoint positions are not checked against the size
  // here, since that is sift_keypoints_fit's job, not the parser's.
  ASSERT_TRUE(write_aff_file("my pics.jpg", views, aff_name, 2, 33, 44));

  SiftFile sift;
  // Named so that the bytes outlive the span as_bytes makes of them.
  const std::string sift_bytes = read_file(sift_name);
  ASSERT_TRUE(parse_sift_file(as_bytes(sift_bytes), sift, reason)) << reason;
  EXPECT_EQ(sift.count, 2);
  EXPECT_THAT(sift.locations, ::testing::ElementsAre(10.5f, 20.25f, 0.0f, 2.0f, 0.5f, 3.0f, 4.0f,
                                                     0.0f, 1.5f, -1.25f));
  ASSERT_EQ(sift.descriptors.size(), 256u);
  // 255.9, 256 and 1000 saturate to 255, 12.7 truncates to 12, -0.5 gives 0, and value 5 stays 5.
  EXPECT_THAT(std::vector<int>(sift.descriptors.begin(), sift.descriptors.begin() + 6),
              ::testing::ElementsAre(255, 255, 12, 0, 255, 5));
  // The last byte of b's descriptor: 255 - 127 = 128.
  EXPECT_EQ(sift.descriptors[128 + 127], 128);
  EXPECT_EQ(sift.image_path, "my pics.jpg");

  AffFile aff;
  const std::string aff_bytes = read_file(aff_name);
  ASSERT_TRUE(parse_aff_file(as_bytes(aff_bytes), aff, reason)) << reason;
  EXPECT_EQ(aff.width, 33);
  EXPECT_EQ(aff.height, 44);
  EXPECT_EQ(aff.count, 2);
  EXPECT_EQ(aff.view_counts, (std::vector<std::vector<int32_t>>{{2}}));
  EXPECT_THAT(aff.tilt_rotations, ::testing::ElementsAre(1.0f, 0.0f, 2.0f, 36.0f));
}

TEST(FeatureFiles, SiftPathRunsToTheEndOfTheFile) {
  // Other writers may end the path with a line end or put one before it;
  // neither belongs to the path, while its blanks do, leading ones too.
  const std::string header = fixture("sift_file/empty.sift").substr(0, 24);
  // The first 24 bytes of the empty fixture are a header with count 0 followed by the end mark, so
  // each tail becomes the whole path. Only CR and LF are stripped, from both ends, so the tab
  // stays and an empty tail gives an empty path.
  const std::pair<std::string, std::string> cases[] = {
      {"dir/a b c.jpg", "dir/a b c.jpg"}, {"\na b.jpg\r\n", "a b.jpg"}, {"x.jpg ", "x.jpg "},
      {" lead.png", " lead.png"},         {"\r\n\t x.jpg", "\t x.jpg"}, {"", ""},
  };
  for (const auto& [tail, path] : cases) {
    SiftFile sift;
    std::string reason;
    const std::string bytes = header + tail;
    ASSERT_TRUE(parse_sift_file(as_bytes(bytes), sift, reason)) << reason;
    EXPECT_EQ(sift.image_path, path);
  }
}

TEST_F(InTempFolder, UnwritableOutputIsReportedWithItsPath) {
  std::string name;
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(write_sift_file("no such folder/a.jpg", two_keypoints(), 2, name));
  EXPECT_FALSE(write_aff_file("no such folder/a.jpg", two_keypoints(), name, 2, 1, 1));
  const std::string out = ::testing::internal::GetCapturedStdout();
  // out_name is set before writing fails, so after both calls `name` holds the ".aff" name.
  EXPECT_EQ(name, "no such folder/a.aff");
  EXPECT_THAT(out, ::testing::HasSubstr(
                       "Cannot write file no such folder/a.sift: No such file or directory\n"));
  EXPECT_THAT(out, ::testing::HasSubstr(
                       "Cannot write file no such folder/a.aff: No such file or directory\n"));
}

TEST_F(InTempFolder, CountThatDisagreesWithTheKeypointsWritesNothing) {
  std::string name;
  ::testing::internal::CaptureStdout();
  // The count check runs before any bytes are built, so neither file appears; only the ".sift"
  // message is matched.
  EXPECT_FALSE(write_sift_file("a.jpg", two_keypoints(), 3, name));
  EXPECT_FALSE(write_aff_file("a.jpg", two_keypoints(), name, 1, 1, 1));
  EXPECT_THAT(::testing::internal::GetCapturedStdout(),
              ::testing::HasSubstr("3 keypoints announced, 2 held"));
  EXPECT_FALSE(std::filesystem::exists("a.sift"));
  EXPECT_FALSE(std::filesystem::exists("a.aff"));
}

}  // namespace
}  // namespace quellam
