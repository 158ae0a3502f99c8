/*
 * Exercises FileLock on real files in a temporary folder. A missing file without create fails
 * without being busy. A held write lock refuses a second holder in the same process and in a
 * forked child, survives the closing of an unrelated descriptor, and keeps readers out. Shared
 * locks coexist and exclude only writers, and releasing through a moved-to holder frees the file
 * for the next one.
 */
#include "io/file_lock.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tests/support/temp_dir.h"

namespace quellam {
namespace {

using testing::TempDir;

TEST(FileLock, SecondHolderIsRefusedUntilTheFirstLetsGo) {
  TempDir dir;
  const std::string path = dir.file("matchings.txt");
  FileLock first;
  EXPECT_FALSE(first.acquire(path, false));
  EXPECT_FALSE(first.busy()) << "a missing file is not a busy one";
  EXPECT_FALSE(first.reason().empty());
  ASSERT_TRUE(first.acquire(path, true)) << first.reason();
  EXPECT_TRUE(std::filesystem::exists(path));

  FileLock second;
  EXPECT_FALSE(second.acquire(path, true));
  EXPECT_TRUE(second.busy());
  EXPECT_EQ(second.reason(), "another process is writing it");

  // Another process is refused as well.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    FileLock other;
    ::_exit(!other.acquire(path, false) && other.busy() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // Closing another descriptor of the file keeps the lock.
  { std::ofstream(path, std::ios::app) << "x"; }
  EXPECT_FALSE(second.acquire(path, false));

  FileLock reader;
  EXPECT_FALSE(reader.acquire_shared(path));
  EXPECT_TRUE(reader.busy());

  FileLock moved = std::move(first);
  EXPECT_TRUE(moved.held());
  moved.release();
  EXPECT_TRUE(second.acquire(path, false)) << second.reason();
}

// Readers share the file and keep writers out.
TEST(FileLock, ReadersShareTheFileAndKeepWritersOut) {
  TempDir dir;
  const std::string path = dir.write("matchings.pwis.0-of-2.txt", "quellam shard file\n");
  FileLock a, b, writer;
  ASSERT_TRUE(a.acquire_shared(path)) << a.reason();
  ASSERT_TRUE(b.acquire_shared(path)) << b.reason();
  // A single shared holder is enough to refuse the writer, so the writer succeeds only after both
  // are released.
  EXPECT_FALSE(writer.acquire(path, false));
  EXPECT_TRUE(writer.busy());
  a.release();
  b.release();
  EXPECT_TRUE(writer.acquire(path, false)) << writer.reason();
}

}  // namespace
}  // namespace quellam
