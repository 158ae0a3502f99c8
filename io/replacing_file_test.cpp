/*
 * Tests of ReplacingFile and replace_file on real folders. They check that the old file stands
 * until a commit, and that an empty commit keeps the old file's permissions. They check that
 * failures leave the old content, no temporary file and the system's error text, that links are
 * followed and devices written in place, and that a writer of a name removes only that name's
 * temporaries whose process is gone and whose lock is free.
 */
#include "io/replacing_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "tests/support/full_disk.h"
#include "tests/support/temp_dir.h"

namespace quellam {
namespace {

namespace fs = std::filesystem;
using testing::folder_names;
using testing::read_file;
using testing::TempDir;

TEST(ReplacingFile, ReplacesTheFileOnlyWhenCommitted) {
  TempDir dir;
  const std::string path = dir.file("asift.dat");
  std::string reason;
  ASSERT_TRUE(replace_file(path, "old", reason)) << reason;
  {
    // No commit here: the block's end runs the destructor, which unlinks the temporary, so the
    // folder afterwards holds only asift.dat.
    ReplacingFile out(path);
    out.stream() << "half";
    // Until the commit the old file stands; without one it stays.
    EXPECT_EQ(read_file(path), "old");
  }
  EXPECT_EQ(read_file(path), "old");
  EXPECT_EQ(folder_names(dir.path()), std::vector<std::string>{"asift.dat"});

  ReplacingFile out(path);
  out.stream() << "new";
  EXPECT_TRUE(out.commit());
  EXPECT_EQ(read_file(path), "new");
  EXPECT_EQ(folder_names(dir.path()), std::vector<std::string>{"asift.dat"});
}

TEST(ReplacingFile, AcceptsAStreamItsWriterClosed) {
  TempDir dir;
  ReplacingFile out(dir.file("gist.dat"));
  out.stream() << "records";
  // commit closes the stream only when it is still open; a close that succeeded leaves no fail
  // bit, so the commit goes ahead.
  out.stream().close();
  EXPECT_TRUE(out.commit());
  EXPECT_EQ(read_file(dir.file("gist.dat")), "records");
}

TEST(ReplacingFile, KeepsThePermissionsOfTheFileItReplaces) {
  TempDir dir;
  std::string reason;
  const fs::perms mode = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read;
  dir.write("a.mat", "first");
  fs::permissions(dir.file("a.mat"), mode);
  // Empty bytes still replace the file; commit chmods the temporary to the old file's mode before
  // the rename, since a new file gets 0666 less the umask.
  ASSERT_TRUE(replace_file(dir.file("a.mat"), "", reason)) << reason;
  EXPECT_EQ(read_file(dir.file("a.mat")), "");
  EXPECT_EQ(fs::status(dir.file("a.mat")).permissions() & fs::perms::all, mode);
}

TEST(ReplacingFile, FailureKeepsTheOldFileAndSaysWhy) {
  TempDir dir;
  std::string reason;
  // The temporary cannot be made in a missing folder (ENOENT, not EEXIST, so make_temporary stops
  // at once); the stream never opens and commit returns false with the constructor's reason.
  ReplacingFile missing(dir.file("missing/a.sift"));
  EXPECT_FALSE(missing.is_open());
  missing.stream() << "x";
  EXPECT_FALSE(missing.commit());
  EXPECT_EQ(missing.reason(), "No such file or directory");
  EXPECT_FALSE(fs::exists(dir.file("missing")));

  fs::create_directory(dir.file("folder"));
  // A directory is not a regular file, so it is opened in place, and that open fails with EISDIR.
  EXPECT_FALSE(replace_file(dir.file("folder"), "x", reason));
  EXPECT_EQ(reason, "Is a directory");
  EXPECT_TRUE(fs::is_directory(dir.file("folder")));

  const testing::FullDisk full(testing::FullDisk::Files{{"matchings.txt", "old entry\n"}});
  if (!full.available()) GTEST_SKIP() << "a full file system needs root to mount";
  const std::vector<std::string> before = folder_names(full.path());
  EXPECT_FALSE(replace_file(full.file("matchings.txt"), std::string(64 * 1024, 'n'), reason));
  EXPECT_EQ(reason, "No space left on device");
  EXPECT_EQ(read_file(full.file("matchings.txt")), "old entry\n");
  // The same names as before show that the failed temporary was removed.
  EXPECT_EQ(folder_names(full.path()), before);
}

// A link is followed: the link stays, its target gets the bytes; a device
// is written in place and its failure reported.
TEST(ReplacingFile, FollowsLinksAndWritesDevicesInPlace) {
  TempDir dir;
  std::string reason;
  dir.write("target.txt", "old");
  fs::create_symlink(dir.file("target.txt"), dir.file("link.txt"));
  ASSERT_TRUE(replace_file(dir.file("link.txt"), "new", reason)) << reason;
  EXPECT_TRUE(fs::is_symlink(dir.file("link.txt")));
  EXPECT_EQ(read_file(dir.file("target.txt")), "new");

  // The link resolves to a character device, which is written in place; its writes fail with
  // ENOSPC and no temporary is made.
  fs::create_symlink("/dev/full", dir.file("full.txt"));
  EXPECT_FALSE(replace_file(dir.file("full.txt"), "x", reason));
  EXPECT_EQ(reason, "No space left on device");
  EXPECT_TRUE(fs::is_symlink(dir.file("full.txt")));
  EXPECT_TRUE(fs::is_character_file("/dev/full"));
  EXPECT_EQ(folder_names(dir.path()),
            (std::vector<std::string>{"full.txt", "link.txt", "target.txt"}));
}

// The process id of a process that has ended.
pid_t ended_process() {
  // The child ends at once and waitpid reaps it, so kill(pid, 0) on its id gives ESRCH.
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

// A run killed outright leaves its temporary file; the next writer of the
// same name removes it, but not one whose writer lives (here, or on another
// machine sharing the folder, which holds its lock) nor another name's.
TEST(ReplacingFile, RemovesTheTemporaryFilesOfEndedRuns) {
  TempDir dir;
  const std::string gone = std::to_string(ended_process());
  // The parent is alive and is not this process, so its temporary is kept.
  const std::string alive = std::to_string(::getppid());
  dir.write(".gist.dat." + gone + ".0.tmp", "left by a killed run");
  dir.write(".gist.dat." + gone + ".7.tmp", "held elsewhere");
  dir.write(".gist.dat." + alive + ".1.tmp", "running");
  dir.write(".asift.dat." + gone + ".2.tmp", "another name");
  dir.write(".gist.dat.x" + gone + ".3.tmp", "not of the pattern");
  // flock locks belong to an open file description, so the clean-up's own open cannot take this
  // lock and leaves the .7 file.
  const int held = ::open(dir.file(".gist.dat." + gone + ".7.tmp").c_str(), O_RDONLY);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  std::string reason;
  ASSERT_TRUE(replace_file(dir.file("gist.dat"), "records", reason)) << reason;
  ::close(held);
  std::vector<std::string> kept{".asift.dat." + gone + ".2.tmp", ".gist.dat." + alive + ".1.tmp",
                                ".gist.dat." + gone + ".7.tmp", ".gist.dat.x" + gone + ".3.tmp",
                                "gist.dat"};
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(folder_names(dir.path()), kept);
}

}  // namespace
}  // namespace quellam
