/*
 * Tests the GIST file layer against expectations built independently of it. Each image is copied
 * into a temporary folder, so its ".gist" file and its ".gist.origin" record land beside it. The
 * written bytes are then compared with a little-endian encoding of the descriptor computed in
 * memory from the same image. The reuse tests change one thing at a time and require
 * current_gist_file to turn false and write_gist_files to restore a current, byte-exact file.
 * Refusals are checked through captured standard output or expect_refused, which matches the
 * printed message.
 */
#include "describe/gist_files.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <opencv2/imgcodecs.hpp>
#include <sstream>

#include "io/image_list.h"
#include "tests/support/refusal_output.h"
#include "tests/support/temp_dir.h"

namespace quellam {
namespace {

using ::quellam::testing::expect_refused;
using ::quellam::testing::read_file;
using ::quellam::testing::TempDir;

// Copies a shared image into the folder, where its ".gist" file may go.
std::string copy_image(const TempDir& dir, const std::string& name) {
  const std::string to = dir.file(name);
  // QUELLAM_TEST_DATA is the shared image folder; copy_file with default options fails when the
  // target exists, so each name can be copied only once per TempDir.
  std::filesystem::copy_file(std::string(QUELLAM_TEST_DATA) + "/" + name, to);
  return to;
}

GistDescriptor in_memory(const std::string& path) {
  // value() throws instead of yielding a descriptor, so a test image that cannot be described
  // fails the test outright.
  return gist_from_image(cv::imread(path, cv::IMREAD_COLOR), cv::Mat()).value();
}

// The expected bytes, built independently of the writer.
std::string little_endian_bytes(const GistDescriptor& d) {
  std::string bytes;
  for (float v : d) {
    const uint32_t u = std::bit_cast<uint32_t>(v);
    // Byte k of each value holds bits 8k to 8k+7 of its float32 pattern, so 1.0f (0x3F800000)
    // becomes 00 00 80 3F whatever the host byte order.
    for (int k = 0; k < 4; ++k) bytes.push_back(static_cast<char>((u >> (8 * k)) & 0xff));
  }
  return bytes;
}

class GistFiles : public ::testing::Test {
 protected:
  TempDir dir_;
};

TEST_F(GistFiles, GistFileHoldsTheInMemoryDescriptorAndIsRewrittenWhole) {
  const std::vector<std::string> paths = {copy_image(dir_, "butterfly.jpg"),
                                          copy_image(dir_, "box.png")};
  // Writing twice without reuse: afterwards the file must equal exactly one 3840-byte record, so
  // the second write replaces the first rather than appending.
  write_gist_files(paths, false);
  write_gist_files(paths, false);
  for (const std::string& path : paths) {
    std::string gist_name;
    gist_path(path, gist_name);
    const GistDescriptor expected = in_memory(path);
    EXPECT_EQ(read_file(gist_name), little_endian_bytes(expected)) << path;
    GistDescriptor read_back;
    // Round trip: reading the file back must give the very same descriptor, float for float.
    read_gist_file(gist_name, read_back);
    EXPECT_EQ(read_back, expected);
  }
}

// A ".gist" file made from the image's present content is kept; a changed
// image, a damaged ".gist" file or a lost record makes it again.
TEST_F(GistFiles, CurrentGistFilesAreReusedAndOthersMadeAgain) {
  const std::string image = copy_image(dir_, "box.png");
  const std::string gist = dir_.file("box.gist");
  // No ".gist" file exists yet, so the fresh copy is not current.
  EXPECT_FALSE(current_gist_file(image));
  ASSERT_TRUE(write_gist_files({image}, true));
  EXPECT_TRUE(current_gist_file(image));
  const std::string made = read_file(gist);
  const struct {
    const char* what;
    std::function<void()> change;
  } steps[] = {
      {"a byte of the .gist changed",
       [&] {
         std::string bytes = made;
         // Flips the lowest bit of byte 100, inside value 25 (bytes 100..103); the length stays
         // 3840, so only a check of the content can notice.
         bytes[100] ^= 1;
         dir_.write("box.gist", bytes);
       }},
      {"the .gist cut", [&] { dir_.write("box.gist", made.substr(0, 100)); }},
      {"the record lost", [&] { std::filesystem::remove(dir_.file("box.gist.origin")); }},
      {"the image replaced",
       [&] {
         // Only the image content changes here; the ".gist" file and its record are left as they
         // were.
         std::filesystem::copy_file(std::string(QUELLAM_TEST_DATA) + "/butterfly.jpg", image,
                                    std::filesystem::copy_options::overwrite_existing);
       }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    // Steps run in order on the same files, each starting from the current file that the previous
    // step made again.
    step.change();
    EXPECT_FALSE(current_gist_file(image));
    ASSERT_TRUE(write_gist_files({image}, true));
    EXPECT_TRUE(current_gist_file(image));
    EXPECT_EQ(read_file(gist), little_endian_bytes(in_memory(image)));
  }
  // Reused: the file is not written again.
  std::filesystem::last_write_time(gist, std::filesystem::file_time_type{});
  ASSERT_TRUE(write_gist_files({image}, true));
  EXPECT_EQ(std::filesystem::last_write_time(gist), std::filesystem::file_time_type{});
  ASSERT_TRUE(write_gist_files({image}, false));
  EXPECT_NE(std::filesystem::last_write_time(gist), std::filesystem::file_time_type{});
}

// A ".gist" path taken by a folder cannot be written: reported with the
// path, and the caller told.
TEST_F(GistFiles, UnwritableGistFileIsReported) {
  const std::string image = copy_image(dir_, "box.png");
  // A folder at the ".gist" path makes the file impossible to open for writing; the message
  // carries the system's reason after the path.
  std::filesystem::create_directory(dir_.file("box.gist"));
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(write_gist_files({image}, false));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Cannot write file " + dir_.file("box.gist") + ": Is a directory\n");
  // The folder survives: a failed write does not remove what stood at the path.
  EXPECT_TRUE(std::filesystem::is_directory(dir_.file("box.gist")));
}

TEST_F(GistFiles, BatchWritesOneRecordPerNonEmptyLineInListOrder) {
  const std::vector<std::string> images = {
      copy_image(dir_, "home.jpg"), copy_image(dir_, "box.png"), copy_image(dir_, "butterfly.jpg")};
  // Windows line ends, an empty line and no final line end.
  const std::string list =
      dir_.write("list.txt", images[0] + "\r\n\r\n" + images[1] + "\r\n" + images[2]);
  const std::string database = dir_.file("gist.dat");

  // The caller opens the database in binary and truncating mode and hands the stream over; the
  // batch itself closes it when it succeeds.
  std::ofstream out(database, std::ios::binary | std::ios::trunc);
  ::testing::internal::CaptureStdout();
  extract_gist_batch(list, out);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Processing 3 image(s) ...\nExtracting GIST ...\n");
  // Closing is part of the success contract; a failed batch leaves the stream open.
  EXPECT_FALSE(out.is_open());

  // read_list_entries drops the carriage returns and the blank line, and count_list_lines agrees
  // with it.
  EXPECT_EQ(read_list_entries(list), images);
  EXPECT_EQ(count_list_lines(list), 3);
  const std::string bytes = read_file(database);
  // No header or count: the file is exactly three records, 11520 bytes.
  ASSERT_EQ(bytes.size(), 3 * kGistRecordBytes);
  std::istringstream in(bytes);
  for (const std::string& image : images) {
    GistDescriptor record;
    std::string reason;
    // Records are read back in sequence, and each must equal its image's descriptor in list order.
    ASSERT_TRUE(parse_gist_record(in, record, reason)) << reason;
    EXPECT_EQ(record, in_memory(image)) << image;
  }
}

TEST_F(GistFiles, MissingListGivesAnEmptyBatch) {
  const std::string database = dir_.file("gist.dat");
  std::ofstream out(database, std::ios::binary | std::ios::trunc);
  ::testing::internal::CaptureStdout();
  // A missing list counts as zero entries: both progress lines still print and nothing is written.
  extract_gist_batch(dir_.file("none.txt"), out);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Processing 0 image(s) ...\nExtracting GIST ...\n");
  EXPECT_EQ(read_file(database), "");
}

TEST_F(GistFiles, CountListLinesCountsNonEmptyLines) {
  const struct {
    const char* name;
    std::string text;
    int32_t count;
  } cases[] = {
      {"empty", "", 0},
      {"one_unterminated", "a.jpg", 1},
      {"blank_lines", "a.jpg\n\n\nb.jpg\n", 2},
      {"crlf_blank", "\r\na.jpg\r\n\r\n", 1},
      {"leading_nul", std::string("\0x.jpg\nb.jpg\n", 13), 1},
  };
  for (const auto& c : cases) {
    // Each case gets its own file; a line holding only a carriage return counts as empty, and a
    // line whose first byte is NUL is not counted.
    EXPECT_EQ(count_list_lines(dir_.write(std::string(c.name) + ".txt", c.text)), c.count)
        << c.name;
  }
  // A missing list counts 0 rather than failing.
  EXPECT_EQ(count_list_lines(dir_.file("missing.txt")), 0);
}

TEST_F(GistFiles, ParseGistRecordRefusesShortOrNonFiniteInput) {
  GistDescriptor d;
  std::string reason;
  // One byte short of a record (3839 bytes) is refused with the short reason.
  std::istringstream short_input(std::string(kGistRecordBytes - 1, '\0'));
  EXPECT_FALSE(parse_gist_record(short_input, d, reason));
  EXPECT_EQ(reason, "is shorter than one GIST descriptor");
  std::istringstream exact(std::string(kGistRecordBytes, '\0'));
  // Exactly 3840 bytes are accepted.
  EXPECT_TRUE(parse_gist_record(exact, d, reason));
  for (const float bad : {NAN, INFINITY, -INFINITY}) {
    std::string bytes(kGistRecordBytes, '\0');
    // Puts the bad float at value 500, bytes 2000..2003, so the parser must check every value and
    // not just the length.
    std::memcpy(&bytes[4 * 500], &bad, 4);
    std::istringstream in(bytes);
    EXPECT_FALSE(parse_gist_record(in, d, reason)) << bad;
    EXPECT_EQ(reason, "holds a non-finite GIST value");
  }
}

TEST_F(GistFiles, BadInputsEndTheRun) {
  // 100 bytes, far short of one record.
  const std::string short_gist = dir_.write("short.gist", std::string(100, 'x'));
  const std::string list = dir_.write("list.txt", dir_.file("missing.jpg") + "\n");
  GistDescriptor d;
  // The missing-file message is matched whole, with nothing else on its line.
  expect_refused([&] { return read_gist_file(dir_.file("missing.gist"), d); },
                 "^Cannot find file, exiting \\.\\.\\.$");
  expect_refused([&] { return read_gist_file(short_gist, d); },
                 "short\\.gist is shorter than one GIST descriptor");
  std::string nan_bytes(kGistRecordBytes, '\0');
  const float nan = NAN;
  // NaN at value 2, bytes 8..11.
  std::memcpy(&nan_bytes[8], &nan, 4);
  const std::string nan_gist = dir_.write("nan.gist", nan_bytes);
  expect_refused([&] { return read_gist_file(nan_gist, d); },
                 "nan\\.gist holds a non-finite GIST value, exiting");
  // An unreadable image is reported with a generic line, followed by its path and the system's
  // reason.
  expect_refused([&] { return write_gist_files({dir_.file("missing.jpg")}, true); },
                 "Error loading image \\.\\.\\.\n.*missing\\.jpg: No such file or directory\n");
  // A header claiming more pixels than the decoder takes makes it throw.
  const std::string huge = dir_.write("huge.png", "P6\n70000 70000\n255\n");
  // The decoder's exception must be caught and reported as a load failure rather than escaping the
  // call.
  expect_refused([&] { return write_gist_files({huge}, true); },
                 "Error loading image \\.\\.\\.\n.*huge\\.png: not an image the decoder reads\n");
  expect_refused(
      [&] {
        std::ofstream out(dir_.file("gist.dat"), std::ios::binary);
        // The list names a missing image, so the batch must refuse; the stream is opened inside
        // the lambda and closed when it returns.
        return extract_gist_batch(list, out);
      },
      "Error loading image \\.\\.\\.");
}

}  // namespace
}  // namespace quellam
