#include "io/append_guard.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "io/file_lock.h"
#include "io/replacing_file.h"
#include "tests/support/full_disk.h"
#include "tests/support/temp_dir.h"

namespace quellam {
namespace {

namespace fs = std::filesystem;
using testing::death_test_folder;
using testing::folder_names;
using testing::read_file;
using testing::TempDir;

TEST(AppendGuard, KeepsACommittedBatchAndCutsBackAnyOther) {
  TempDir dir;
  const std::string path = dir.write("matchings.txt", "old\n");
  {
    AppendGuard out(path);
    ASSERT_TRUE(out.is_open()) << out.reason();
    EXPECT_TRUE(out.append("first "));
    EXPECT_TRUE(out.append("batch\n"));
    EXPECT_TRUE(out.commit());
  }
  EXPECT_EQ(read_file(path), "old\nfirst batch\n");
  {
    AppendGuard out(path);
    EXPECT_TRUE(out.append("half of a"));
    EXPECT_EQ(read_file(path), "old\nfirst batch\nhalf of a");
  }
  EXPECT_EQ(read_file(path), "old\nfirst batch\n");

  std::string reason;
  EXPECT_TRUE(append_whole(dir.file("new.txt"), "made\n", reason)) << reason;
  EXPECT_EQ(read_file(dir.file("new.txt")), "made\n");
  EXPECT_FALSE(append_whole(dir.file("missing/new.txt"), "x", reason));
  EXPECT_EQ(reason, "No such file or directory");
}

// A list whose last line lost its line end gets the next entry on a line of
// its own, and only when something is appended.
TEST(AppendGuard, StartsOnANewLineWhenAsked) {
  const struct {
    const char* name;
    std::string before, appended;
    bool on_new_line;
    std::string after;
  } kCases[] = {
      {"no line end", "old", "entry\n", true, "old\nentry\n"},
      {"line end", "old\n", "entry\n", true, "old\nentry\n"},
      {"empty file", "", "entry\n", true, "entry\n"},
      {"nothing appended", "old", "", true, "old"},
      {"not asked", "old", "entry\n", false, "oldentry\n"},
  };
  for (const auto& c : kCases) {
    TempDir dir;
    const std::string path = dir.write("matchings.txt", c.before);
    std::string reason;
    EXPECT_TRUE(append_whole(path, c.appended, reason, c.on_new_line)) << c.name << reason;
    EXPECT_EQ(read_file(path), c.after) << c.name;
  }
  TempDir dir;
  const std::string path = dir.write("matchings.txt", "old");
  {
    AppendGuard out(path, true);
    EXPECT_TRUE(out.append("uncommitted"));
    EXPECT_EQ(read_file(path), "old\nuncommitted");
  }
  EXPECT_EQ(read_file(path), "old");
}

TEST(AppendGuard, FailedWriteLeavesTheFileAsItWasAndSaysWhy) {
  TempDir dir;
  std::string reason;
  fs::create_symlink("/dev/full", dir.file("full.txt"));
  EXPECT_FALSE(append_whole(dir.file("full.txt"), "x", reason));
  EXPECT_EQ(reason, "No space left on device");

  const testing::FullDisk full(testing::FullDisk::Files{{"matchings.txt", "old entry\n"}});
  if (!full.available()) GTEST_SKIP() << "a full file system needs root to mount";
  const std::vector<std::string> before = folder_names(full.path());
  AppendGuard out(full.file("matchings.txt"));
  EXPECT_FALSE(out.append(std::string(256 * 1024, 'n')));
  EXPECT_FALSE(out.append("more"));
  EXPECT_FALSE(out.commit());
  EXPECT_EQ(out.reason(), "No space left on device");
  EXPECT_EQ(read_file(full.file("matchings.txt")), "old entry\n");
  EXPECT_EQ(folder_names(full.path()), before);
}

// A batch holds the file's lock until it is kept or cut back: another run's
// batch waits, so that the cut never takes what the other committed, and a
// merge (FileLock) is refused rather than record a length that then changes.
TEST(AppendGuard, OtherWritersWaitUntilTheBatchIsKeptOrCutBack) {
  TempDir dir;
  const std::string path = dir.write("matchings.txt", "old\n");
  // The other run starts before the batch, so that it holds none of the
  // batch's descriptors, and appends once told.
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  const pid_t other = ::fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    char byte = 0;
    std::string reason;
    ::_exit(::read(go[0], &byte, 1) == 1 && append_whole(path, "unit\n", reason) ? 0 : 1);
  }
  {
    AppendGuard out(path);
    ASSERT_TRUE(out.append("half of a"));
    FileLock merge;
    EXPECT_FALSE(merge.acquire(path, false));
    EXPECT_TRUE(merge.busy());
    ASSERT_EQ(::write(go[1], "x", 1), 1);
    // Time for the other run to reach its append.
    ::usleep(300 * 1000);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(other, &status, 0), other);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(read_file(path), "old\nunit\n");
  ::close(go[0]);
  ::close(go[1]);
}

// Sends `signal_number` to the whole process, as kill(1) or a terminal does,
// and waits for the clean-up's thread to end the process by it.
[[noreturn]] void signal_process(int signal_number) {
  if (signal_number == SIGPIPE) {
    // As "| head" does it: a write to a pipe nobody reads.
    int ends[2];
    if (::pipe(ends) == 0) {
      ::close(ends[0]);
      (void)!::write(ends[1], "x", 1);
    }
  } else {
    ::kill(::getpid(), signal_number);
  }
  for (;;) ::pause();
}

// A run that ends by std::exit or by a signal, mid-append and mid-rewrite,
// leaves the appended file at its old length and no temporary file.
TEST(AppendGuardDeathTest, ExitAndSignalsUndoTheBatchAndTheTemporaryFile) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const struct {
    const char* name;
    int signal;  // 0: std::exit(3)
  } kEndings[] = {{"exit", 0},
                  {"SIGINT", SIGINT},
                  {"SIGTERM", SIGTERM},
                  {"SIGHUP", SIGHUP},
                  {"SIGPIPE", SIGPIPE}};
  for (const auto& ending : kEndings) {
    SCOPED_TRACE(ending.name);
    TempDir dir;
    const fs::path folder = death_test_folder(dir, ending.name);
    const std::string list = (folder / "matchings.txt").string();
    const std::string sift = (folder / "a.sift").string();
    std::ofstream(list) << "old\n";
    std::ofstream(sift) << "old features";
    auto end_mid_write = [&] {
      AppendGuard out(list);
      out.append("cut mid-li");
      ReplacingFile features(sift);
      features.stream() << "half";
      features.stream().flush();
      if (ending.signal == 0) std::exit(3);
      signal_process(ending.signal);
    };
    if (ending.signal == 0) {
      EXPECT_EXIT(end_mid_write(), ::testing::ExitedWithCode(3), "");
    } else {
      EXPECT_EXIT(end_mid_write(), ::testing::KilledBySignal(ending.signal), "");
    }
    EXPECT_EQ(read_file(list), "old\n");
    EXPECT_EQ(read_file(sift), "old features");
    EXPECT_EQ(folder_names(folder), (std::vector<std::string>{"a.sift", "matchings.txt"}));
  }
}

}  // namespace
}  // namespace quellam
