#include "core/shard_file.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "io/append_guard.h"
#include "tests/support/temp_dir.h"

namespace quellam {
namespace {

using testing::TempDir;

class ShardFile : public ::testing::Test {
 protected:
  // Shard 1 of 3 holding units 4, 5 and 6, the middle one empty.
  std::string write_shard(const std::string& run) {
    ShardFileWriter writer(path_, lists_, run, shard_);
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
  std::string lists_ = "image_list.txt";
  Shard shard_{1, 3};
  std::pair<size_t, size_t> units_{4, 7};
};

TEST_F(ShardFile, ReadsBackTheUnitsEntriesInOrder) {
  write_shard("00000000000000aa");
  std::string entries, reason;
  FileLock lock;
  ASSERT_TRUE(
      read_shard_file(path_, lists_, "00000000000000aa", shard_, units_, entries, lock, reason))
      << reason;
  EXPECT_EQ(entries, "a.png\nb.png\n1\n3 \n5 \n\na.png\nc.png\n0\n\n\n\n");
}

// A re-run keeps the whole records of the earlier attempt, drops the one it
// was cut in, and goes on from there: every unit once.
TEST_F(ShardFile, RerunGoesOnAfterTheLastWholeRecord) {
  const std::string complete = write_shard("00000000000000aa");
  // The attempt ended inside unit 6's record.
  dir_.write("matchings.pwis.1-of-3.txt", complete.substr(0, complete.find("c.png")));
  ShardFileWriter writer(path_, lists_, "00000000000000aa", shard_);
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
    ShardFileWriter again(path_, lists_, "00000000000000aa", shard_);
    ASSERT_TRUE(again.start(units_, next));
    EXPECT_EQ(next, 7u);
    ASSERT_TRUE(again.finish());
    EXPECT_EQ(testing::read_file(path_), complete);
  }
}

// A file of another run of the lists (or no shard file at all, or one of a
// build that named no lists) is started afresh.
TEST_F(ShardFile, FileOfAnotherRunStartsAfresh) {
  for (const char* earlier :
       {"", "not a shard\n", "quellam shard file\nrun 00000000000000aa\nshard 1/3\nend 0\n"}) {
    write_shard("00000000000000bb");
    if (*earlier) dir_.write("matchings.pwis.1-of-3.txt", earlier);
    const std::string fresh = write_shard("00000000000000aa");
    std::string entries, reason;
    FileLock lock;
    ASSERT_TRUE(
        read_shard_file(path_, lists_, "00000000000000aa", shard_, units_, entries, lock, reason))
        << reason;
    EXPECT_EQ(fresh.find("bb"), std::string::npos);
  }
}

// Lists whose keys coincide share the file name: the file stays the other
// lists', and neither a shard nor a merge of these lists takes it.
TEST_F(ShardFile, FileOfOtherListsIsLeftAsItIs) {
  const std::string theirs = write_shard("00000000000000aa");
  for (const char* run : {"00000000000000aa", "00000000000000bb"}) {
    SCOPED_TRACE(run);
    ShardFileWriter writer(path_, "other_list.txt", run, shard_);
    size_t next = 0;
    EXPECT_FALSE(writer.start(units_, next));
    EXPECT_NE(writer.reason().find("a shard file of other lists (image_list.txt)"),
              std::string::npos)
        << writer.reason();
    std::string entries, reason;
    FileLock lock;
    EXPECT_FALSE(
        read_shard_file(path_, "other_list.txt", run, shard_, units_, entries, lock, reason));
    EXPECT_EQ(reason, "a shard file of other lists (image_list.txt)");
    EXPECT_EQ(testing::read_file(path_), theirs);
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
    EXPECT_FALSE(read_shard_file(path_, lists_, c.run, c.shard, c.units, entries, lock, reason));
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
      EXPECT_FALSE(read_shard_file(path_, lists_, "00000000000000aa", shard_, units_, entries, lock,
                                   reason));
      EXPECT_TRUE(reason.find("damaged") != std::string::npos ||
                  reason.find("incomplete (unit 6") != std::string::npos)
          << reason;
    }
    ShardFileWriter writer(path_, lists_, "00000000000000aa", shard_);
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
  ShardFileWriter first(path_, lists_, "00000000000000aa", shard_);
  size_t next = 0;
  ASSERT_TRUE(first.start(units_, next));
  ASSERT_TRUE(first.append_unit(4, "a.png\nb.png\n1\n3 \n5 \n\n"));
  const std::string written = testing::read_file(path_);

  ShardFileWriter second(path_, lists_, "00000000000000aa", shard_);
  EXPECT_FALSE(second.start(units_, next));
  EXPECT_NE(second.reason().find("another process is writing it"), std::string::npos)
      << second.reason();
  std::string entries, reason;
  FileLock lock;
  EXPECT_FALSE(
      read_shard_file(path_, lists_, "00000000000000aa", shard_, units_, entries, lock, reason));
  EXPECT_NE(reason.find("another process"), std::string::npos) << reason;

  ASSERT_TRUE(first.append_unit(5, ""));
  EXPECT_EQ(testing::read_file(path_).substr(0, written.size()), written);
}

// A second writer that finds the shard's name removed makes a new file
// under it; the first one's records never land there, and it fails rather
// than report records nobody will merge.
TEST_F(ShardFile, WriterWhoseFileWasRemovedNeverWritesTheNextOnes) {
  ShardFileWriter first(path_, lists_, "00000000000000aa", shard_);
  size_t next = 0;
  ASSERT_TRUE(first.start(units_, next));
  ASSERT_TRUE(first.append_unit(4, "a.png\nb.png\n1\n3 \n5 \n\n"));
  std::filesystem::remove(path_);
  ShardFileWriter second(path_, lists_, "00000000000000aa", shard_);
  ASSERT_TRUE(second.start(units_, next)) << second.reason();
  EXPECT_EQ(next, 4u);
  EXPECT_FALSE(first.append_unit(5, ""));
  EXPECT_EQ(first.reason(), "removed or replaced while this shard wrote it");
  ASSERT_TRUE(second.append_unit(4, "a.png\nb.png\n1\n3 \n5 \n\n"));
  ASSERT_TRUE(second.append_unit(5, ""));
  ASSERT_TRUE(second.append_unit(6, "a.png\nc.png\n0\n\n\n\n"));
  ASSERT_TRUE(second.finish());
  const std::string complete = testing::read_file(path_);
  std::filesystem::remove(path_);
  EXPECT_EQ(write_shard("00000000000000aa"), complete);
}

class MergeRecord : public ::testing::Test {
 protected:
  // Merges `entries` of `run` as the merge mode does.
  MergeOutcome merge(const std::string& run, const std::string& entries) {
    FileLock target;
    EXPECT_TRUE(target.acquire(matchings_, true)) << target.reason();
    return merge_entries(target, matchings_, record_, run, entries);
  }
  std::string list() const { return testing::read_file(matchings_); }

  TempDir dir_;
  const std::string matchings_ = dir_.file("matchings.txt");
  const std::string record_ = merge_record_path(matchings_, "pwis");
  const std::string earlier_ = "q.png\nc.png\n0\n\n\n\n";
  const std::string a_ = "a.png\nb.png\n1\n3 \n5 \n\n";
  const std::string b_ = "b.png\nc.png\n2\n1 2 \n4 6 \n\n";
};

// A run is merged once while "matchings.txt" holds what its merge
// appended, whatever was merged or appended after it; entries lost or
// changed since are merged again.
TEST_F(MergeRecord, EveryRunIsMergedOnceWhileTheListHoldsItsEntries) {
  EXPECT_EQ(record_, dir_.file("matchings.pwis.merged.txt"));
  dir_.write("matchings.txt", earlier_);
  // A record this build cannot read is refused; an earlier build's one run
  // is never one of this build's.
  dir_.write("matchings.pwis.merged.txt", "quellam merge record\nrun 00000000000000aa\n");
  const MergeOutcome unread = merge("00000000000000aa", a_);
  EXPECT_EQ(unread.kind, MergeOutcome::kRefused);
  EXPECT_NE(unread.reason.find("its merge record " + record_), std::string::npos) << unread.reason;
  dir_.write("matchings.pwis.merged.txt",
             "quellam merge record\nrun 00000000000000aa\nbefore 0\nentries 0 "
             "cbf29ce484222325\n");
  EXPECT_EQ(merge("00000000000000aa", a_).kind, MergeOutcome::kMerged);
  EXPECT_EQ(merge("00000000000000bb", b_).kind, MergeOutcome::kMerged);
  std::string appended;
  ASSERT_TRUE(append_whole(matchings_, earlier_, appended));
  for (const char* run : {"00000000000000aa", "00000000000000bb"}) {
    const MergeOutcome again = merge(run, run[15] == 'a' ? a_ : b_);
    EXPECT_EQ(again.kind, MergeOutcome::kMergedAlready) << run;
    EXPECT_EQ(again.before, run[15] == 'a' ? earlier_.size() : earlier_.size() + a_.size());
  }
  EXPECT_EQ(list(), earlier_ + a_ + b_ + earlier_);
  for (const std::string& now : {earlier_, earlier_ + "x" + a_.substr(1), std::string()}) {
    dir_.write("matchings.txt", now);
    EXPECT_EQ(merge("00000000000000aa", a_).kind, MergeOutcome::kMerged) << now;
    EXPECT_EQ(list(), now + a_);
  }
}

// What a merge cut off by a kill left after the length it recorded: its own
// part is cut away when that run is merged again; bytes it cannot vouch for
// are refused, and kept.
TEST_F(MergeRecord, InterruptedMergeIsCutBackOnlyWhenTheTailIsItsOwn) {
  const struct {
    const char* what;
    std::string after_kill;  // the list once the killed merge of run aa was killed
    std::string run;         // merged next
    MergeOutcome::Kind kind;
    std::string list;  // afterwards
  } kCases[] = {
      {"half an entry", earlier_ + a_.substr(0, 9), "00000000000000aa", MergeOutcome::kMerged,
       earlier_ + a_},
      {"nothing of it", earlier_, "00000000000000aa", MergeOutcome::kMerged, earlier_ + a_},
      {"all of it", earlier_ + a_, "00000000000000aa", MergeOutcome::kMergedAlready, earlier_ + a_},
      {"an append after it", earlier_ + a_.substr(0, 9) + "\n" + b_, "00000000000000aa",
       MergeOutcome::kRefused, earlier_ + a_.substr(0, 9) + "\n" + b_},
      {"another run's merge", earlier_ + a_.substr(0, 9), "00000000000000bb",
       MergeOutcome::kRefused, earlier_ + a_.substr(0, 9)},
      {"another run after all of it", earlier_ + a_, "00000000000000bb", MergeOutcome::kMerged,
       earlier_ + a_ + b_},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    dir_.write("matchings.txt", earlier_);
    std::filesystem::remove(record_);
    ASSERT_EQ(merge("00000000000000aa", a_).kind, MergeOutcome::kMerged);
    // The record as the killed merge left it: written before the append.
    std::string record = testing::read_file(record_);
    record.replace(record.rfind(" merged"), 7, " merging");
    dir_.write("matchings.pwis.merged.txt", record);
    dir_.write("matchings.txt", c.after_kill);

    const MergeOutcome next = merge(c.run, c.run == "00000000000000aa" ? a_ : b_);
    EXPECT_EQ(next.kind, c.kind) << next.reason;
    EXPECT_EQ(list(), c.list);
    if (c.kind == MergeOutcome::kRefused) {
      EXPECT_EQ(next.path, matchings_);
      EXPECT_NE(next.reason.find("cut off after its first " + std::to_string(earlier_.size())),
                std::string::npos)
          << next.reason;
    } else {
      EXPECT_EQ(merge("00000000000000aa", a_).kind, MergeOutcome::kMergedAlready);
    }
  }
}

// A run that verified nothing appends nothing, not even the line end a list
// without a final one would get before entries, and is merged once too.
TEST_F(MergeRecord, RunWithoutEntriesIsMergedOnceWhateverTheListEndsIn) {
  for (const std::string& before : {std::string("earlier"), earlier_, std::string()}) {
    SCOPED_TRACE(before);
    dir_.write("matchings.txt", before);
    std::filesystem::remove(record_);
    EXPECT_EQ(merge("00000000000000aa", "").kind, MergeOutcome::kMerged);
    EXPECT_EQ(list(), before);
    const MergeOutcome again = merge("00000000000000aa", "");
    EXPECT_EQ(again.kind, MergeOutcome::kMergedAlready);
    EXPECT_EQ(again.before, before.size());
    // Entries merged after it go on a new line, and it stays merged.
    EXPECT_EQ(merge("00000000000000bb", b_).kind, MergeOutcome::kMerged);
    EXPECT_EQ(merge("00000000000000aa", "").kind, MergeOutcome::kMergedAlready);
    EXPECT_EQ(list(), before + (before == "earlier" ? "\n" : "") + b_);
  }
}

TEST(RunIdentity, ChangesWithEveryInput) {
  TempDir dir;
  const std::string list = dir.write("image_list.txt", "a.png\nb.png\n");
  const std::string settings = dir.write("bilateral_settings.txt", "1\n");
  const std::string base = run_identity("pwis", 3, "0badcafe", {list, settings});
  EXPECT_EQ(base.size(), 16u);
  EXPECT_EQ(run_identity("pwis", 3, "0badcafe", {list, settings}), base);
  EXPECT_NE(run_identity("full", 3, "0badcafe", {list, settings}), base);
  EXPECT_NE(run_identity("pwis", 4, "0badcafe", {list, settings}), base);
  EXPECT_NE(run_identity("pwis", 3, "0badcafe", {settings, list}), base);
  EXPECT_NE(run_identity("pwis", 3, "0badcaff", {list, settings}), base);
  // A build whose matching makes other entries makes other runs.
  EXPECT_NE(run_identity("pwis", 3, "0badcafe", {list, settings}, kMatchingRevision + 1), base);
  dir.write("bilateral_settings.txt", "2\n");
  EXPECT_NE(run_identity("pwis", 3, "0badcafe", {list, settings}), base);
}

// One list under any spelling has one key; lists of one folder have their
// own shard files.
TEST(ShardFilePath, SitsBesideTheMatchListUnderTheKeyOfItsLists) {
  EXPECT_EQ(shard_file_path("/d/matchings.txt", "full", "0badcafe", Shard{2, 5}),
            "/d/matchings.full.0badcafe.2-of-5.txt");
  TempDir dir;
  const std::string folder = dir.path().string();
  const std::string key = list_key(folder + "/matchings.txt", {folder + "/a.txt"});
  EXPECT_EQ(key.size(), 16u);
  EXPECT_EQ(list_key(folder + "/./matchings.txt", {folder + "/sub/../a.txt"}), key);
  EXPECT_NE(list_key(folder + "/matchings.txt", {folder + "/b.txt"}), key);
  EXPECT_NE(list_key(folder + "/matchings.txt", {folder + "/a.txt", folder + "/b.txt"}), key);
  // Names that hold blanks stay apart from names split at them.
  EXPECT_EQ(list_names(folder + "/matchings.txt", {folder + "/a b.txt", folder + "/sub/c%.txt"}),
            "a%20b.txt sub/c%25.txt");
  EXPECT_NE(list_key(folder + "/matchings.txt", {folder + "/a b.txt"}),
            list_key(folder + "/matchings.txt", {folder + "/a", folder + "/b.txt"}));
  // Two names whose 32-bit digests coincide.
  EXPECT_NE(list_key(folder + "/matchings.txt", {folder + "/list69783.txt"}),
            list_key(folder + "/matchings.txt", {folder + "/list100751.txt"}));
}

}  // namespace
}  // namespace quellam
