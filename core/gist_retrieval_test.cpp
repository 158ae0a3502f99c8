#include "core/gist_retrieval.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <set>
#include <sstream>

#include "describe/asift_extraction.h"
#include "describe/gist_files.h"
#include "io/image_list.h"
#include "tests/support/refusal_output.h"
#include "tests/support/shared_images.h"
#include "tests/support/temp_dir.h"

namespace quellam {
namespace {

using ::quellam::testing::expect_refused;
using ::quellam::testing::TempDir;

using ::quellam::testing::kSharedImages;

double distance(const GistDescriptor& a, const GistDescriptor& b) {
  double sum = 0.0;
  for (size_t i = 0; i < a.size(); ++i) sum += (a[i] - b[i]) * (a[i] - b[i]);
  return std::sqrt(sum);
}

// The shared images plus a blurred copy of graf1 and a re-encoded copy of
// home, each with its ".gist" file, in one folder.
class GistPool : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<TempDir>();
    for (const char* name : kSharedImages) {
      paths_.push_back(dir_->file(name));
      std::filesystem::copy_file(std::string(QUELLAM_TEST_DATA) + "/" + name, paths_.back());
    }
    cv::Mat blurred;
    cv::GaussianBlur(cv::imread(original("graf1.png")), blurred, cv::Size(5, 5), 1.0);
    cv::imwrite(altered("graf1.png"), blurred);
    std::vector<uchar> jpeg;
    cv::imencode(".jpg", cv::imread(original("home.jpg")), jpeg, {cv::IMWRITE_JPEG_QUALITY, 60});
    cv::imwrite(altered("home.jpg"), cv::imdecode(jpeg, cv::IMREAD_COLOR));
    paths_.push_back(altered("graf1.png"));
    paths_.push_back(altered("home.jpg"));
    write_gist_files(paths_, false);
  }
  static void TearDownTestSuite() {
    paths_.clear();
    dir_.reset();
  }

  static std::string original(const std::string& name) { return dir_->file(name); }
  static std::string altered(const std::string& name) {
    return dir_->file("altered_" + name.substr(0, name.find('.')) + ".png");
  }
  static GistDescriptor descriptor(const std::string& path) {
    std::string name;
    gist_path(path, name);
    GistDescriptor d;
    read_gist_file(name, d);
    return d;
  }
  static std::vector<std::string> pool_without(const std::string& path) {
    std::vector<std::string> pool;
    for (const std::string& p : paths_) {
      if (p != path) pool.push_back(p);
    }
    return pool;
  }

  static inline std::unique_ptr<TempDir> dir_;
  static inline std::vector<std::string> paths_;
};

TEST_F(GistPool, AlteredCopyRetrievesItsOriginalFirst) {
  for (const char* name : {"graf1.png", "home.jpg"}) {
    const std::vector<std::string> pool = pool_without(altered(name));
    std::vector<std::string> result;
    gist_knn_files(altered(name), pool, result);
    ASSERT_EQ(result.size(), 8u) << name;
    EXPECT_EQ(result[0], original(name));

    std::vector<GistDescriptor> records;
    for (const std::string& p : pool) records.push_back(descriptor(p));
    std::vector<int32_t> indices;
    gist_knn_database(indices, records, descriptor(altered(name)),
                      static_cast<int32_t>(pool.size()));
    ASSERT_EQ(indices.size(), 8u);
    EXPECT_EQ(pool[indices[0]], original(name));
  }
}

// Up to 8 the search finds every image of the pool, so the order is checkable.
TEST_F(GistPool, ReturnsMinOfPoolSizeAndEightNearestFirst) {
  const std::string query = altered("home.jpg");
  const GistDescriptor q = descriptor(query);
  const std::vector<std::string> others = pool_without(query);
  for (size_t n : {1u, 3u, 8u, 12u}) {
    const std::vector<std::string> pool(others.begin(), others.begin() + n);
    std::vector<std::string> result = {"kept"};
    gist_knn_files(query, pool, result);
    ASSERT_EQ(result.size(), 1 + std::min<size_t>(n, 8)) << n;
    EXPECT_EQ(result[0], "kept");
    result.erase(result.begin());
    EXPECT_EQ(std::set<std::string>(result.begin(), result.end()).size(), result.size());
    if (n <= 8) {
      EXPECT_EQ(std::set<std::string>(result.begin(), result.end()),
                std::set<std::string>(pool.begin(), pool.end()));
      for (size_t j = 1; j < result.size(); ++j) {
        EXPECT_LE(distance(q, descriptor(result[j - 1])), distance(q, descriptor(result[j])));
      }
    }
  }
}

// 12 images: the approximate search leaves some out, and which ones depends
// on the trees' shuffle. A query's neighbours must not depend on the draws
// made before it, or a shard that starts at a later query would differ from
// the one-process run.
TEST_F(GistPool, NeighboursDoNotDependOnEarlierDraws) {
  const std::string query = altered("graf1.png");
  const std::vector<std::string> pool = pool_without(query);
  std::vector<std::string> fresh;
  gist_knn_files(query, pool, fresh);
  for (int draws : {1, 7, 100, 1001}) {
    for (int k = 0; k < draws; ++k) cv::theRNG().next();
    std::vector<std::string> later;
    gist_knn_files(query, pool, later);
    EXPECT_EQ(later, fresh) << draws;
  }
}

TEST(GistKnnDatabase, SingleRecordGivesPositionZero) {
  std::vector<int32_t> indices;
  GistDescriptor record{};
  record[5] = 1.0f;
  gist_knn_database(indices, {record}, GistDescriptor{}, 1);
  EXPECT_EQ(indices, std::vector<int32_t>{0});
}

TEST(GistRetrieval, EmptyPoolEndsTheRun) {
  expect_refused(
      [&] {
        std::vector<std::string> result;
        return gist_knn_files("query.jpg", {}, result);
      },
      "^Empty database, exiting \\.\\.\\.$");
  expect_refused(
      [&] {
        std::vector<int32_t> indices;
        return gist_knn_database(indices, {}, GistDescriptor{}, 0);
      },
      "Empty database\\.\\.\\.\nPlease run precomputation first");
}

GistDescriptor numbered_record(int k) {
  GistDescriptor d;
  for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<float>(k * 1000 + static_cast<int>(i));
  return d;
}

TEST(ReadGistRecords, ReadsFromTheStartAndRefusesShortFiles) {
  TempDir dir;
  const std::string path = dir.file("gist.dat");
  {
    std::ofstream out(path, std::ios::binary);
    for (int k = 0; k < 3; ++k) write_gist_record(out, numbered_record(k));
  }
  // Opened at its end to measure it, as the query mode does.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  const int32_t n =
      static_cast<int32_t>(in.tellg() / static_cast<std::streamoff>(kGistRecordBytes));
  ASSERT_EQ(n, 3);
  std::vector<GistDescriptor> records;
  read_gist_records(in, records, n);
  EXPECT_FALSE(in.is_open());
  ASSERT_EQ(records.size(), 3u);
  for (int k = 0; k < 3; ++k) EXPECT_EQ(records[k], numbered_record(k));

  std::ifstream again(path, std::ios::binary);
  std::string reason;
  EXPECT_FALSE(parse_gist_records(again, 4, records, reason));
  EXPECT_EQ(reason, "holds fewer than 4 records");
  expect_refused(
      [&] {
        std::ifstream short_in(path, std::ios::binary);
        return read_gist_records(short_in, records, 4);
      },
      "\\./gist\\.dat holds fewer than 4 records");

  // A NaN in the last value of record 2 would abort the kd-tree search.
  std::string bytes = testing::read_file(path);
  const float nan = NAN;
  std::memcpy(&bytes[3 * kGistRecordBytes - 4], &nan, 4);
  std::istringstream poisoned(bytes);
  EXPECT_FALSE(parse_gist_records(poisoned, 3, records, reason));
  EXPECT_EQ(reason, "holds a non-finite GIST value in record 2");
  const std::string nan_path = dir.write("nan.dat", bytes);
  expect_refused(
      [&] {
        std::ifstream in(nan_path, std::ios::binary);
        return read_gist_records(in, records, 3);
      },
      "\\./gist\\.dat holds a non-finite GIST value in record 2, exiting");
}

// Value `field` (file order) of keypoint k, distinct for every keypoint and
// field, and within what the reader takes for a 640 x 480 image: a position
// in it (fields 0, 1), an orientation in -pi..2 pi (field 2), 0..180 for
// theta (field 3), a scale below 640 + 480 (field 4), 1..8 for t (field 5).
float numbered_value(int k, int field) {
  constexpr float first[6] = {100.0f, 200.0f, 0.5f, 100.5f, 2.0f, 1.5f};
  constexpr float step[6] = {1.0f, 1.0f, 0.25f, 1.0f, 1.0f, 0.25f};
  if (field < 6) return first[field] + step[field] * static_cast<float>(k);
  return static_cast<float>(k * 128 + field - 6);  // descriptor values within 0..512
}

// Builds "./asift.dat" bytes by hand, independently of the reader.
class AsiftBytes {
 public:
  AsiftBytes& i32(int32_t v) {
    const uint32_t u = std::bit_cast<uint32_t>(v);
    for (int k = 0; k < 4; ++k) bytes_.push_back(static_cast<char>((u >> (8 * k)) & 0xff));
    return *this;
  }
  AsiftBytes& f32(float v) { return i32(std::bit_cast<int32_t>(v)); }
  // A keypoint whose every value tells which keypoint and which field it is:
  // file order x, y, orientation, theta, scale, t, descriptor.
  AsiftBytes& keypoint(int k) {
    for (int field = 0; field < 134; ++field) f32(numbered_value(k, field));
    return *this;
  }
  const std::string& str() const { return bytes_; }

 private:
  std::string bytes_;
};

// Two records: 640 x 480 with tilts of 1 and 2 rotations holding 1, 0 and 2
// keypoints; then 7 x 9 with no tilts.
AsiftBytes two_records() {
  AsiftBytes b;
  b.i32(640).i32(480).i32(3).i32(2);
  b.i32(1).i32(2);
  b.i32(1).i32(0).i32(2);
  b.keypoint(0).keypoint(1).keypoint(2);
  b.i32(7).i32(9).i32(0).i32(0);
  return b;
}

// One image with one keypoint, all of whose values are 1 but `field` (in
// file order), which is `value`.
AsiftBytes one_keypoint_with(int field, float value) {
  AsiftBytes b;
  b.i32(8).i32(8).i32(1).i32(1).i32(1).i32(1);
  for (int f = 0; f < 134; ++f) b.f32(f == field ? value : 1.0f);
  return b;
}

void expect_keypoint(const AsiftKeypoint& kp, int k) {
  EXPECT_EQ(kp.x, numbered_value(k, 0));
  EXPECT_EQ(kp.y, numbered_value(k, 1));
  EXPECT_EQ(kp.orientation, numbered_value(k, 2));
  EXPECT_EQ(kp.theta, numbered_value(k, 3));
  EXPECT_EQ(kp.scale, numbered_value(k, 4));
  EXPECT_EQ(kp.t, numbered_value(k, 5));
  for (int d = 0; d < 128; ++d) EXPECT_EQ(kp.descriptor[d], numbered_value(k, 6 + d)) << d;
}

TEST(ReadAsiftDatabase, MapsEachFieldByName) {
  TempDir dir;
  const std::string path = dir.write("asift.dat", two_records().str());
  std::ifstream in(path, std::ios::binary);
  std::vector<AsiftViewKeypoints> images;
  std::vector<int32_t> widths, heights, counts;
  read_asift_database(in, images, widths, heights, counts, 2);
  EXPECT_FALSE(in.is_open());

  EXPECT_EQ(widths, (std::vector<int32_t>{640, 7}));
  EXPECT_EQ(heights, (std::vector<int32_t>{480, 9}));
  EXPECT_EQ(counts, (std::vector<int32_t>{3, 0}));
  ASSERT_EQ(images.size(), 2u);
  const AsiftViewKeypoints& keys = images[0];
  ASSERT_EQ(keys.size(), 2u);
  ASSERT_EQ(keys[0].size(), 1u);
  ASSERT_EQ(keys[1].size(), 2u);
  ASSERT_EQ(keys[0][0].size(), 1u);
  EXPECT_TRUE(keys[1][0].empty());
  ASSERT_EQ(keys[1][1].size(), 2u);
  expect_keypoint(keys[0][0][0], 0);
  expect_keypoint(keys[1][1][0], 1);
  expect_keypoint(keys[1][1][1], 2);
  EXPECT_TRUE(images[1].empty());
}

// The writer lays out exactly the hand-built bytes the reader maps: per-view
// counts that sum to N, and 16 bytes for an image without views.
TEST(WriteAsiftRecord, WritesTheBytesTheReaderMaps) {
  auto keypoint = [](int k) {
    AsiftKeypoint kp;
    kp.x = numbered_value(k, 0);
    kp.y = numbered_value(k, 1);
    kp.orientation = numbered_value(k, 2);
    kp.theta = numbered_value(k, 3);
    kp.scale = numbered_value(k, 4);
    kp.t = numbered_value(k, 5);
    for (int d = 0; d < 128; ++d) kp.descriptor[d] = numbered_value(k, 6 + d);
    return kp;
  };
  AsiftViewKeypoints keys(2);
  keys[0] = {{keypoint(0)}};
  keys[1] = {{}, {keypoint(1), keypoint(2)}};
  std::ostringstream out;
  write_asift_record(out, 640, 480, 3, keys);
  write_asift_record(out, 7, 9, 0, AsiftViewKeypoints{});
  EXPECT_EQ(out.str(), two_records().str());
}

TEST(ReadAsiftDatabase, RefusesShortOrInconsistentFiles) {
  const std::string good = two_records().str();
  const struct {
    const char* name;
    std::string bytes;
    int32_t n;
  } cases[] = {
      {"fewer_records_than_asked", good, 3},
      {"cut_in_a_keypoint", good.substr(0, 16 + 8 + 12 + 536 + 100), 1},
      {"cut_in_the_view_counts", good.substr(0, 16 + 8 + 4), 1},
      {"huge_keypoint_count",
       AsiftBytes().i32(8).i32(8).i32(0x7fffffff).i32(1).i32(1).i32(0x7fffffff).str(), 1},
      {"huge_tilt_count", AsiftBytes().i32(8).i32(8).i32(0).i32(0x7fffffff).str(), 1},
      {"negative_tilt_count", AsiftBytes().i32(8).i32(8).i32(0).i32(-1).str(), 1},
      {"view_counts_disagree_with_count",
       AsiftBytes().i32(8).i32(8).i32(2).i32(1).i32(1).i32(1).keypoint(0).keypoint(1).str(), 1},
      {"negative_record_count", good, -1},
      {"NaN position", one_keypoint_with(0, NAN).str(), 1},
      {"infinite scale", one_keypoint_with(4, INFINITY).str(), 1},
      {"NaN descriptor value", one_keypoint_with(6 + 127, NAN).str(), 1},
      // Values no extraction writes.
      {"image of size 0", AsiftBytes().i32(0).i32(0).i32(0).i32(0).str(), 1},
      {"negative scale", one_keypoint_with(4, -2.0f).str(), 1},
      {"tilt of 1e30", one_keypoint_with(5, 1e30f).str(), 1},
      {"rotation past a half turn", one_keypoint_with(3, 200.0f).str(), 1},
      // The views of an 8 x 8 image reach 8 + 2 + 4 from its centre (4, 4)
      // for a scale of 1 at t = 1.
      {"position right of the views' reach", one_keypoint_with(0, 18.5f).str(), 1},
      {"position above the views' reach", one_keypoint_with(1, -10.5f).str(), 1},
      {"scale of 1e20", one_keypoint_with(4, 1e20f).str(), 1},
      {"orientation of 1e30", one_keypoint_with(2, 1e30f).str(), 1},
      {"descriptor value of 1e30", one_keypoint_with(6 + 5, 1e30f).str(), 1},
      {"descriptor value of -1e30", one_keypoint_with(6, -1e30f).str(), 1},
      {"descriptor value of 3e38", one_keypoint_with(6 + 127, 3e38f).str(), 1},
      {"negative descriptor value", one_keypoint_with(6 + 64, -1.0f).str(), 1},
  };
  for (const auto& c : cases) {
    std::istringstream in(c.bytes);
    std::vector<AsiftViewKeypoints> images;
    std::vector<int32_t> widths, heights, counts;
    EXPECT_FALSE(parse_asift_database(in, c.n, images, widths, heights, counts)) << c.name;
    EXPECT_TRUE(images.empty()) << c.name;
  }

  // What extraction writes: positions past the edge of the image (the
  // untilted view's localisation, the background of rotated views), within
  // the views' reach, and the engine's descriptor values above 255.
  for (const auto& [field, value] : {std::pair{0, 9.5f}, {1, -1.5f}, {0, 17.5f}, {6, 511.0f}}) {
    std::istringstream in(one_keypoint_with(field, value).str());
    std::vector<AsiftViewKeypoints> images;
    std::vector<int32_t> widths, heights, counts;
    EXPECT_TRUE(parse_asift_database(in, 1, images, widths, heights, counts))
        << field << " = " << value;
  }

  TempDir dir;
  const std::string path = dir.write("asift.dat", good.substr(0, 40));
  expect_refused(
      [&] {
        std::ifstream in(path, std::ios::binary);
        std::vector<AsiftViewKeypoints> images;
        std::vector<int32_t> sizes[3];
        return read_asift_database(in, images, sizes[0], sizes[1], sizes[2], 2);
      },
      "\\./asift\\.dat is short or corrupt");
}

// A record holding a value no extraction writes is named, as a feature file
// is: its index, its image as listed, the keypoint and the reason.
TEST(ReadAsiftDatabase, NamesTheBadRecordKeypointAndReason) {
  AsiftBytes second;
  second.i32(8).i32(8).i32(2).i32(1).i32(1).i32(2);
  for (int f = 0; f < 134; ++f) second.f32(1.0f);
  for (int f = 0; f < 134; ++f) second.f32(f == 6 + 9 ? 1e30f : 1.0f);
  const std::string bytes = two_records().str().substr(0, 16 + 8 + 12 + 3 * 536) + second.str();
  TempDir dir;
  const std::string path = dir.write("asift.dat", bytes);
  for (const auto& [names, named] :
       {std::pair{std::vector<std::string>{"a.png", "dir/b c.png"}, " \\(dir/b c\\.png\\)"},
        {std::vector<std::string>{}, ""}}) {
    expect_refused(
        [&] {
          std::ifstream in(path, std::ios::binary);
          std::vector<AsiftViewKeypoints> images;
          std::vector<int32_t> sizes[3];
          return read_asift_database(in, images, sizes[0], sizes[1], sizes[2], 2, names);
        },
        std::string("^Error: \\./asift\\.dat record 1") + named +
            ": descriptor value 1e\\+30 outside 0\\.\\.513 in keypoint 1, exiting \\.\\.\\.\n$");
  }
}

}  // namespace
}  // namespace quellam
