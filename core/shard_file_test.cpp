#include "core/shard_file.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/temp_dir.h"

namespace quellam {
namespace {

using testing::TempDir;

class ShardFile : public ::testing::Test {
 protected:
  // Shard 1 of 3 holding units 4, 5 and 6, the middle one empty.
  std::string write_shard(const std::string& run) {
    ShardFileWriter writer(path_, run, shard_);
    size_t next = 0;
    EXPECT_TRUE(writer.start(units_, next));
    EXPECT_EQ(next, 4u);
    EXPECT_TRUE(writer.append_unit(4, "a.png\nb.png\n1\n3 \n5 \n\n"));
    EXPECT_TRUE(writer.append_unit(5, ""));
    EXPECT_TRUE(writer.append_unit(6, "a.png\nc.png\n0\n\n\n\n"));
    EXPECT_TRUE(writer.finish());
    return testing::read_file(path_);
  }

  TempDir dir_;
  std::string path_ = dir_.file("matchings.pwis.1-of-3.txt");
  Shard shard_{1, 3};
  std::pair<size_t, size_t> units_{4, 7};
};

TEST_F(ShardFile, ReadsBackTheUnitsEntriesInOrder) {
  write_shard("00000000000000aa");
  std::string entries, reason;
  FileLock lock;
  ASSERT_TRUE(read_shard_file(path_, "00000000000000aa", shard_, units_, entries, lock, reason))
      << reason;
  EXPECT_EQ(entries, "a.png\nb.png\n1\n3 \n5 \n\na.png\nc.png\n0\n\n\n\n");
}

// A re-run keeps the whole records of the earlier attempt, drops the one it
// was cut in, and goes on from there: every unit once.
TEST_F(ShardFile, RerunGoesOnAfterTheLastWholeRecord) {
  const std::string complete = write_shard("00000000000000aa");
  // The attempt ended inside unit 6's record.
  dir_.write("matchings.pwis.1-of-3.txt", complete.substr(0, complete.find("c.png")));
  ShardFileWriter writer(path_, "00000000000000aa", shard_);
  size_t next = 0;
  ASSERT_TRUE(writer.start(units_, next)) << writer.reason();
  EXPECT_EQ(next, 6u);
  ASSERT_TRUE(writer.append_unit(6, "a.png\nc.png\n0\n\n\n\n"));
  ASSERT_TRUE(writer.finish());
  EXPECT_EQ(testing::read_file(path_), complete);

  // A complete file: nothing left to do, nothing added; bytes after its end
  // line (a damaged tail) go.
  for (const std::string& tail : {std::string(), std::string("\0\0junk", 6)}) {
    dir_.write("matchings.pwis.1-of-3.txt", complete + tail);
    ShardFileWriter again(path_, "00000000000000aa", shard_);
    ASSERT_TRUE(again.start(units_, next));
    EXPECT_EQ(next, 7u);
    ASSERT_TRUE(again.finish());
    EXPECT_EQ(testing::read_file(path_), complete);
  }
}

// A file of another run (or no shard file at all) is started afresh.
TEST_F(ShardFile, FileOfAnotherRunStartsAfresh) {
  for (const char* earlier : {"", "not a shard\n"}) {
    write_shard("00000000000000bb");
    if (*earlier) dir_.write("matchings.pwis.1-of-3.txt", earlier);
    const std::string fresh = write_shard("00000000000000aa");
    std::string entries, reason;
    FileLock lock;
    ASSERT_TRUE(read_shard_file(path_, "00000000000000aa", shard_, units_, entries, lock, reason))
        << reason;
    EXPECT_EQ(fresh.find("bb"), std::string::npos);
  }
}

// Every way a shard file can be unfit for the merge is refused, naming why.
TEST_F(ShardFile, RefusesMissingCutForeignOrMismatchedFiles) {
  const std::string good = write_shard("00000000000000aa");
  struct Case {
    const char* what;
    std::string bytes;  // empty: no file
    std::string run;
    Shard shard;
    std::pair<size_t, size_t> units;
    const char* reason;
  };
  const Case cases[] = {
      {"missing", "", "00000000000000aa", shard_, units_, "missing"},
      {"no end line", good.substr(0, good.rfind("end")), "00000000000000aa", shard_, units_,
       "incomplete"},
      {"cut in a unit", good.substr(0, good.find("c.png")), "00000000000000aa", shard_, units_,
       "incomplete"},
      {"bytes after the end", good + "x", "00000000000000aa", shard_, units_, "incomplete"},
      {"other run", good, "00000000000000bb", shard_, units_, "another run"},
      {"other shard", good, "00000000000000aa", Shard{1, 4}, units_, "another run"},
      {"other units", good, "00000000000000aa", shard_, {4, 8}, "incomplete"},
      {"not a shard file", "a.png\nb.png\n", "00000000000000aa", shard_, units_,
       "not a shard file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(path_);
    if (!c.bytes.empty()) dir_.write("matchings.pwis.1-of-3.txt", c.bytes);
    std::string entries, reason;
    FileLock lock;
    EXPECT_FALSE(read_shard_file(path_, c.run, c.shard, c.units, entries, lock, reason));
    EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
  }
}

// A record whose bytes changed (a line end or a letter written into its
// entries, a digit of its count or digest) is refused by the merge, and a
// re-run of the shard does that unit and all after it again.
TEST_F(ShardFile, DamagedRecordsAreRefusedAndDoneAgain) {
  const std::string good = write_shard("00000000000000aa");
  const size_t unit6 = good.find("unit 6 ");
  const size_t entries6 = good.find('\n', unit6) + 1;
  const auto changed = [&](size_t at, const std::string& with, size_t replaced) {
    std::string bytes = good;
    bytes.replace(at, replaced, with);
    return bytes;
  };
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"a letter changed", changed(entries6 + 2, "Q", 1)},
      {"a line end written in", changed(entries6 + 3, "\n", 0)},
      {"a line end written over", changed(entries6 + 3, "\n", 1)},
      {"a digit of the count", changed(unit6 + 7, "9", 1)},
      {"a digit of the digest", changed(entries6 - 2, good[entries6 - 2] == '0' ? "1" : "0", 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    dir_.write("matchings.pwis.1-of-3.txt", c.bytes);
    std::string entries, reason;
    {
      FileLock lock;
      EXPECT_FALSE(
          read_shard_file(path_, "00000000000000aa", shard_, units_, entries, lock, reason));
      EXPECT_TRUE(reason.find("damaged") != std::string::npos ||
                  reason.find("incomplete (unit 6") != std::string::npos)
          << reason;
    }
    ShardFileWriter writer(path_, "00000000000000aa", shard_);
    size_t next = 0;
    ASSERT_TRUE(writer.start(units_, next)) << writer.reason();
    EXPECT_EQ(next, 6u);
    ASSERT_TRUE(writer.append_unit(6, "a.png\nc.png\n0\n\n\n\n"));
    ASSERT_TRUE(writer.finish());
    EXPECT_EQ(testing::read_file(path_), good);
  }
}

// One writer per shard file: a second run of the shard, and a merge, are
// refused while it writes, and the file is left as the first writer has it.
TEST_F(ShardFile, SecondWriterIsRefusedWhileTheFirstHoldsTheFile) {
  ShardFileWriter first(path_, "00000000000000aa", shard_);
  size_t next = 0;
  ASSERT_TRUE(first.start(units_, next));
  ASSERT_TRUE(first.append_unit(4, "a.png\nb.png\n1\n3 \n5 \n\n"));
  const std::string written = testing::read_file(path_);

  ShardFileWriter second(path_, "00000000000000aa", shard_);
  EXPECT_FALSE(second.start(units_, next));
  EXPECT_NE(second.reason().find("another process is writing it"), std::string::npos)
      << second.reason();
  std::string entries, reason;
  FileLock lock;
  EXPECT_FALSE(read_shard_file(path_, "00000000000000aa", shard_, units_, entries, lock, reason));
  EXPECT_NE(reason.find("another process"), std::string::npos) << reason;

  ASSERT_TRUE(first.append_unit(5, ""));
  EXPECT_EQ(testing::read_file(path_).substr(0, written.size()), written);
}

// The record of a merge holds while "matchings.txt" still has what the merge
// appended, for that run only.
TEST(MergeRecord, HoldsWhileTheMatchListKeepsTheMergedEntries) {
  TempDir dir;
  const std::string matchings = dir.file("matchings.txt");
  const std::string record = merge_record_path(matchings, "pwis");
  EXPECT_EQ(record, dir.file("matchings.pwis.merged.txt"));
  const std::string earlier = "q.png\nc.png\n0\n\n\n\n";
  const std::string merged = "a.png\nb.png\n1\n3 \n5 \n\n";
  std::string reason;
  uint64_t before = 99;
  EXPECT_FALSE(already_merged(record, "00000000000000aa", matchings, before));
  ASSERT_TRUE(write_merge_record(record, "00000000000000aa", earlier.size(), merged, reason));
  dir.write("matchings.txt", earlier + merged);
  EXPECT_TRUE(already_merged(record, "00000000000000aa", matchings, before));
  EXPECT_EQ(before, earlier.size());
  EXPECT_FALSE(already_merged(record, "00000000000000bb", matchings, before));
  // Later appends keep it merged; losing or changing the entries does not.
  dir.write("matchings.txt", earlier + merged + earlier);
  EXPECT_TRUE(already_merged(record, "00000000000000aa", matchings, before));
  for (const std::string& now : {earlier, earlier + merged.substr(1) + "x", std::string()}) {
    dir.write("matchings.txt", now);
    EXPECT_FALSE(already_merged(record, "00000000000000aa", matchings, before)) << now;
  }
  std::filesystem::remove(matchings);
  EXPECT_FALSE(already_merged(record, "00000000000000aa", matchings, before));
}

TEST(RunIdentity, ChangesWithEveryInput) {
  TempDir dir;
  const std::string list = dir.write("image_list.txt", "a.png\nb.png\n");
  const std::string settings = dir.write("bilateral_settings.txt", "1\n");
  const std::string base = run_identity("pwis", 3, {list, settings});
  EXPECT_EQ(base.size(), 16u);
  EXPECT_EQ(run_identity("pwis", 3, {list, settings}), base);
  EXPECT_NE(run_identity("full", 3, {list, settings}), base);
  EXPECT_NE(run_identity("pwis", 4, {list, settings}), base);
  EXPECT_NE(run_identity("pwis", 3, {settings, list}), base);
  dir.write("bilateral_settings.txt", "2\n");
  EXPECT_NE(run_identity("pwis", 3, {list, settings}), base);
}

TEST(ShardFilePath, SitsBesideTheMatchList) {
  EXPECT_EQ(shard_file_path("/d/matchings.txt", "full", Shard{2, 5}),
            "/d/matchings.full.2-of-5.txt");
}

}  // namespace
}  // namespace quellam
