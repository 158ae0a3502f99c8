#include "io/replacing_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "io/byte_io.h"
#include "tests/support/temp_dir.h"

namespace quellam {
namespace {

using testing::TempDir;

std::string contents(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(ReplacingFile, ReplacesTheFileOnlyWhenCommitted) {
  TempDir dir;
  const std::filesystem::path path = dir.path() / "asift.dat";
  ASSERT_TRUE(write_file_bytes(path.string(), "old"));
  {
    ReplacingFile out(path.string());
    out.stream() << "half";
    // Until the commit the old file stands; without one it stays.
    EXPECT_EQ(contents(path), "old");
  }
  EXPECT_EQ(contents(path), "old");
  EXPECT_FALSE(std::filesystem::exists(path.string() + ".tmp"));

  ReplacingFile out(path.string());
  out.stream() << "new";
  EXPECT_TRUE(out.commit());
  EXPECT_EQ(contents(path), "new");
  EXPECT_FALSE(std::filesystem::exists(path.string() + ".tmp"));
}

TEST(ReplacingFile, AcceptsAStreamItsWriterClosed) {
  TempDir dir;
  const std::filesystem::path path = dir.path() / "gist.dat";
  ReplacingFile out(path.string());
  out.stream() << "records";
  out.stream().close();
  EXPECT_TRUE(out.commit());
  EXPECT_EQ(contents(path), "records");
}

TEST(ReplacingFile, ReportsAFolderThatCannotBeWritten) {
  TempDir dir;
  const std::string path = (dir.path() / "missing" / "a.sift").string();
  ReplacingFile out(path);
  EXPECT_FALSE(out.is_open());
  out.stream() << "x";
  EXPECT_FALSE(out.commit());
  EXPECT_FALSE(write_file_bytes(path, "x"));
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace quellam
