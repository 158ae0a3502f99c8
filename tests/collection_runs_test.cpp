// Runs over image lists: extraction reuses the feature files of images that
// have not changed since they were described and describes again whatever
// changed; progress goes to standard error only.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <tuple>

#include "core/feature_files.h"
#include "core/gist_retrieval.h"
#include "core/shard_file.h"
#include "io/file_lock.h"
#include "tests/support/full_disk.h"
#include "tests/support/run_program.h"
#include "tests/support/scaled_image.h"
#include "tests/support/temp_dir.h"

namespace quellam {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::read_file;
using testing::run_program;
using testing::TempDir;

class CollectionRuns : public ::testing::Test {
 protected:
  void SetUp() override {
    // Two tilts keep each extraction short.
    dir_.write("siftParam_settings.txt", "-tilt 2\n");
    for (const auto& [name, stem] : kImages) {
      ASSERT_TRUE(testing::write_scaled_image(name, dir_.file(stem + ".png"), 200)) << name;
      list_ += dir_.file(stem + ".png") + "\n";
    }
    dir_.write("image_list.txt", list_);
  }

  testing::ProgramResult run(const std::vector<std::string>& args) {
    return run_program(QUELLAM_BINARY, args, dir_.path());
  }

  std::string image(const std::string& stem) const { return dir_.file(stem + ".png"); }

  // The file name of a shard file of the run of `lists` (the query list
  // first) in `folder` (the test's own by default).
  std::string shard_name(const std::string& mode, const std::vector<std::string>& lists,
                         Shard shard, std::string folder = {}) const {
    if (folder.empty()) folder = dir_.path().string();
    std::vector<std::string> paths;
    for (const std::string& list : lists) paths.push_back(folder + "/" + list);
    const std::string matchings = folder + "/matchings.txt";
    return std::filesystem::path(
               shard_file_path(matchings, mode, list_key(matchings, paths), shard))
        .filename()
        .string();
  }

  // Which images a run described again: a rewritten feature file is a new
  // file (the writer renames it into place), a reused one keeps its inode.
  std::map<std::string, ino_t> feature_inodes() const {
    std::map<std::string, ino_t> inodes;
    for (const auto& [name, stem] : kImages) {
      for (const char* extension : {".sift", ".aff"}) {
        struct stat s {};
        if (::stat(dir_.file(stem + extension).c_str(), &s) == 0) {
          inodes[stem + extension] = s.st_ino;
        }
      }
    }
    return inodes;
  }
  std::vector<std::string> extracted_since(const std::map<std::string, ino_t>& before) const {
    std::vector<std::string> stems;
    const auto now = feature_inodes();
    for (const auto& [name, stem] : kImages) {
      const std::string sift = stem + ".sift";
      if (!before.count(sift) || before.at(sift) != now.at(sift)) stems.push_back(stem);
    }
    return stems;
  }

  // Checks that exactly `reused` were reused, said once each, and the others
  // described again.
  void expect_reused(const testing::ProgramResult& r, const std::vector<std::string>& reused,
                     const std::map<std::string, ino_t>& before) const {
    std::vector<std::string> extracted;
    for (const auto& [name, stem] : kImages) {
      const std::string line = "Reusing features of " + image(stem) + "\n";
      const bool is_reused = std::find(reused.begin(), reused.end(), stem) != reused.end();
      if (!is_reused) extracted.push_back(stem);
      const size_t at = r.out.find(line);
      EXPECT_EQ(at != std::string::npos, is_reused) << stem << "\n" << r.out;
      if (at != std::string::npos) {
        EXPECT_EQ(r.out.find(line, at + 1), std::string::npos) << stem << " said twice";
      }
    }
    EXPECT_EQ(extracted_since(before), extracted);
  }

  static inline const std::vector<std::pair<std::string, std::string>> kImages = {
      {"graf1.png", "graf1"}, {"graf3.png", "graf3"}, {"home.jpg", "home"}};
  TempDir dir_;
  std::string list_;
};

TEST_F(CollectionRuns, SecondPwisExtractsNothingAndAppendsTheSameEntries) {
  const auto first = run({"pwis"});
  ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
  EXPECT_THAT(first.out, Not(HasSubstr("Reusing features")));
  const std::string entries = read_file(dir_.file("matchings.txt"));
  ASSERT_THAT(entries, HasSubstr("graf3.png")) << first.out;

  const auto before = feature_inodes();
  const auto second = run({"pwis"});
  ASSERT_EQ(second.exit_code, 0) << second.out << second.err;
  expect_reused(second, {"graf1", "graf3", "home"}, before);
  EXPECT_EQ(read_file(dir_.file("matchings.txt")), entries + entries);
}

TEST_F(CollectionRuns, OnlyWhatChangedIsExtractedAgain) {
  const auto first = run({"sift"});
  ASSERT_EQ(first.exit_code, 0) << first.out << first.err;

  // Each step damages or changes one thing and names the images it leaves reusable.
  const auto cut = [&](const std::string& file, size_t bytes) {
    const std::string text = read_file(dir_.file(file));
    dir_.write(file, text.substr(0, text.size() - bytes));
  };
  const auto flip = [&](const std::string& file) {
    std::string text = read_file(dir_.file(file));
    text[text.size() / 2] ^= 0x10;
    dir_.write(file, text);
  };
  struct Step {
    const char* what;
    std::function<void()> change;
    std::vector<std::string> reused;
    const char* restored = nullptr;  // a damaged file that extraction brings back as it was
    std::vector<std::string> args = {"sift"};
  };
  const std::vector<Step> steps = {
      {"nothing changed", [] {}, {"graf1", "graf3", "home"}},
      {"a cut .sift", [&] { cut("graf3.sift", 3); }, {"graf1", "home"}, "graf3.sift"},
      {"a .aff with one byte changed", [&] { flip("home.aff"); }, {"graf1", "graf3"}, "home.aff"},
      {"a lost record",
       [&] { std::filesystem::remove(dir_.file("graf1.sift.origin")); },
       {"graf3", "home"}},
      {"a damaged record", [&] { cut("graf3.sift.origin", 1); }, {"graf1", "home"}},
      {"a replaced image",
       [&] { ASSERT_TRUE(testing::write_scaled_image("box.png", image("home"), 200)); },
       {"graf1", "graf3"}},
      {"extraction forced", [] {}, {}, nullptr, {"sift", "--force-extraction"}},
      {"other settings", [&] { dir_.write("siftParam_settings.txt", "-tilt 3\n"); }, {}},
      // Its feature files name the image as the list did, and so would its matches.
      {"an image listed under another path",
       [&] {
         std::string list = list_;
         list.replace(list.find(image("home")), image("home").size(), dir_.file("./home.png"));
         dir_.write("image_list.txt", list);
       },
       {"graf1", "graf3"}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    const std::string original = step.restored ? read_file(dir_.file(step.restored)) : "";
    step.change();
    const auto before = feature_inodes();
    const auto r = run(step.args);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    expect_reused(r, step.reused, before);
    if (step.restored) {
      EXPECT_EQ(read_file(dir_.file(step.restored)), original);
    }
  }
}

// Lines on standard error, one per unit counted once its total is reached.
std::vector<std::string> progress_lines(const std::string& err, const std::string& unit) {
  std::vector<std::string> found;
  for (size_t at = 0, end; (end = err.find('\n', at)) != std::string::npos; at = end + 1) {
    const std::string line = err.substr(at, end - at);
    if (line.rfind(unit + " ", 0) == 0 && line.find(" elapsed") != std::string::npos) {
      found.push_back(line);
    }
  }
  return found;
}

// "full" matches graf1 against graf3 and home, then home against graf3: three
// pairs, counted before the first is matched.
// A matching shard reads the feature files a "sift" run wrote and never
// extracts; files missing or made from other content or settings are refused
// before the shard file is started, and current ones merge into what the
// one-process run appends.
TEST_F(CollectionRuns, MatchingShardsTakeOnlyCurrentFeatureFiles) {
  const auto one = run({"pwis"});
  ASSERT_EQ(one.exit_code, 0) << one.out << one.err;
  const std::string entries = read_file(dir_.file("matchings.txt"));
  std::filesystem::remove(dir_.file("matchings.txt"));

  const std::vector<std::vector<std::string>> shard_runs = {
      {"pwis", "--shard", "0/2"},
      {"full", "--query-list", "image_list.txt", "--pool-list", "image_list.txt", "--shard",
       "0/2"}};
  const std::vector<std::pair<std::string, std::function<void()>>> stale = {
      {"settings changed", [&] { dir_.write("siftParam_settings.txt", "-tilt 3\n"); }},
      {"image replaced",
       [&] { ASSERT_TRUE(testing::write_scaled_image("box.png", image("graf3"), 200)); }},
      {"features missing", [&] { std::filesystem::remove(dir_.file("graf3.sift")); }},
  };
  for (const auto& [what, change] : stale) {
    SCOPED_TRACE(what);
    change();
    for (const auto& args : shard_runs) {
      const auto r = run(args);
      EXPECT_EQ(r.exit_code, 255) << args[0] << "\n" << r.out;
      EXPECT_THAT(r.out, HasSubstr(" are missing or not current, run sift first")) << args[0];
      EXPECT_THAT(r.out, Not(HasSubstr("Reusing features")));
    }
    for (const std::string& file :
         {shard_name("pwis", {"image_list.txt"}, {0, 2}),
          shard_name("full", {"image_list.txt", "image_list.txt"}, {0, 2})}) {
      EXPECT_FALSE(std::filesystem::exists(dir_.file(file))) << file;
    }
    dir_.write("siftParam_settings.txt", "-tilt 2\n");
    ASSERT_TRUE(testing::write_scaled_image("graf3.png", image("graf3"), 200));
  }

  const auto sift = run({"sift"});
  ASSERT_EQ(sift.exit_code, 0) << sift.out;
  for (const char* shard : {"0/2", "1/2"}) {
    const auto r = run({"pwis", "--shard", shard});
    ASSERT_EQ(r.exit_code, 0) << shard << "\n" << r.out;
  }
  const auto merge = run({"pwis", "--merge", "2"});
  ASSERT_EQ(merge.exit_code, 0) << merge.out;
  EXPECT_EQ(read_file(dir_.file("matchings.txt")), entries);

  // Files the other route made (GPU nodes extracting, CPU nodes matching)
  // are current too.
  const auto cuda = run({"sift", "--device", "cuda"});
  ASSERT_EQ(cuda.exit_code, 0) << cuda.out;
  const auto cpu = run({"pwis", "--shard", "1/2"});
  EXPECT_EQ(cpu.exit_code, 0) << cpu.out;
}

// The reuse test is one for every mode: the one-process run takes the files
// a "sift" run made on the other route, as a matching shard does, and the
// record names the working dimension the CPU route really applies. A record
// of an older layout (route and device memory) is not current.
TEST_F(CollectionRuns, OneReuseTestForEveryModeAndRoute) {
  const auto cuda = run({"sift", "--device", "cuda"});
  ASSERT_EQ(cuda.exit_code, 0) << cuda.out;
  const auto before = feature_inodes();
  const auto cpu = run({"sift"});
  ASSERT_EQ(cpu.exit_code, 0) << cpu.out;
  expect_reused(cpu, {"graf1", "graf3", "home"}, before);
  const std::string record = read_file(dir_.file("home.sift.origin"));
  EXPECT_THAT(record, HasSubstr("; working-dimension 5200\n"));
  EXPECT_THAT(record, Not(HasSubstr("device-memory")));

  // "features R; variant 4; tilts ...; words ...; device-memory 0".
  std::string old = record;
  old.replace(old.find("; working-dimension 5200"), 24, "; device-memory 0");
  old.insert(old.find("; tilts "), "; variant 4");
  dir_.write("home.sift.origin", old);
  const auto shard = run({"pwis", "--shard", "0/1"});
  EXPECT_EQ(shard.exit_code, 255) << shard.out;
  EXPECT_THAT(shard.out, HasSubstr("Features of " + image("home") + " are missing or not current"));
  const auto again = feature_inodes();
  const auto one = run({"sift"});
  ASSERT_EQ(one.exit_code, 0) << one.out;
  expect_reused(one, {"graf1", "graf3"}, again);
}

// A run's shard files are merged once: a second merge (or the driver run
// again after a finished run) is refused and appends nothing, as long as
// matchings.txt holds what the first appended. A shard whose images or
// features changed since an earlier attempt starts afresh, and the merge
// never mixes shard files of the two.
TEST_F(CollectionRuns, ShardFilesMergeOnceAndOnlyWithTheirOwnFeatures) {
  const auto sift = run({"sift"});
  ASSERT_EQ(sift.exit_code, 0) << sift.out;
  const auto one = run({"pwis"});
  ASSERT_EQ(one.exit_code, 0) << one.out;
  const std::string entries = read_file(dir_.file("matchings.txt"));
  ASSERT_THAT(entries, HasSubstr("graf3.png"));
  dir_.write("matchings.txt", "earlier\n");
  for (const char* shard : {"0/2", "1/2"}) {
    const auto r = run({"pwis", "--shard", shard});
    ASSERT_EQ(r.exit_code, 0) << shard << "\n" << r.out;
  }
  const auto merge = run({"pwis", "--merge", "2"});
  ASSERT_EQ(merge.exit_code, 0) << merge.out;
  EXPECT_EQ(read_file(dir_.file("matchings.txt")), "earlier\n" + entries);

  // Again: the shards have nothing left to do, the merge is refused.
  for (const char* shard : {"0/2", "1/2"}) {
    EXPECT_EQ(run({"pwis", "--shard", shard}).exit_code, 0) << shard;
  }
  const auto twice = run({"pwis", "--merge", "2"});
  EXPECT_EQ(twice.exit_code, 3) << twice.out;
  EXPECT_THAT(twice.out, HasSubstr("The 2 shard file(s) of this run were merged already into "
                                   "./matchings.txt (after its first 8 bytes), nothing appended"));
  EXPECT_EQ(read_file(dir_.file("matchings.txt")), "earlier\n" + entries);
  // The same inputs in another number of shards are the same entries.
  for (const char* shard : {"0/3", "1/3", "2/3"}) {
    ASSERT_EQ(run({"pwis", "--shard", shard}).exit_code, 0) << shard;
  }
  const auto resharded = run({"pwis", "--merge", "3"});
  EXPECT_EQ(resharded.exit_code, 3) << resharded.out;
  EXPECT_THAT(resharded.out, HasSubstr("were merged already"));
  EXPECT_EQ(read_file(dir_.file("matchings.txt")), "earlier\n" + entries);
  // Once matchings.txt no longer holds them, they can be merged again.
  std::filesystem::remove(dir_.file("matchings.txt"));
  ASSERT_EQ(run({"pwis", "--merge", "2"}).exit_code, 0);
  EXPECT_EQ(read_file(dir_.file("matchings.txt")), entries);
  // A list whose last line lost its end gets the entries on a new line, and
  // the record still knows them.
  dir_.write("matchings.txt", "earlier");
  ASSERT_EQ(run({"pwis", "--merge", "2"}).exit_code, 0);
  EXPECT_EQ(read_file(dir_.file("matchings.txt")), "earlier\n" + entries);
  EXPECT_EQ(run({"pwis", "--merge", "2"}).exit_code, 3);
  EXPECT_EQ(read_file(dir_.file("matchings.txt")), "earlier\n" + entries);
  std::filesystem::remove(dir_.file("matchings.txt"));

  // An image changes between shard attempts and is described again: shard 0
  // does its units again instead of keeping records of the old features, and
  // shard 1's old file is refused until it is run again too.
  ASSERT_TRUE(testing::write_scaled_image("box.png", image("home"), 200));
  ASSERT_EQ(run({"sift"}).exit_code, 0);
  const auto redone = run({"pwis", "--shard", "0/2"});
  ASSERT_EQ(redone.exit_code, 0) << redone.out;
  EXPECT_THAT(redone.out, Not(HasSubstr("Going on with")));
  const auto mixed = run({"pwis", "--merge", "2"});
  EXPECT_EQ(mixed.exit_code, 255);
  EXPECT_THAT(mixed.out,
              HasSubstr(shard_name("pwis", {"image_list.txt"}, {1, 2}) + ": from another run"));
  EXPECT_FALSE(std::filesystem::exists(dir_.file("matchings.txt")));
  ASSERT_EQ(run({"pwis", "--shard", "1/2"}).exit_code, 0);
  ASSERT_EQ(run({"pwis", "--merge", "2"}).exit_code, 0);
  const std::string merged = read_file(dir_.file("matchings.txt"));
  std::filesystem::remove(dir_.file("matchings.txt"));
  ASSERT_EQ(run({"pwis"}).exit_code, 0);
  EXPECT_EQ(merged, read_file(dir_.file("matchings.txt")));
}

// A merge takes the shards' test of the features: an image replaced after
// its shards ran, its feature files left as they were, gets no entries
// appended, nor does one whose ".gist" file "full" read is gone.
TEST_F(CollectionRuns, MergeRefusesImagesChangedSinceTheShards) {
  ASSERT_EQ(run({"sift", "--gist"}).exit_code, 0);
  const std::vector<std::string> pwis = {"pwis"};
  const std::vector<std::string> full = {"full", "--query-list", "image_list.txt", "--pool-list",
                                         "image_list.txt"};
  for (std::vector<std::string> args : {pwis, full}) {
    args.insert(args.end(), {"--shard", "0/1"});
    const auto r = run(args);
    ASSERT_EQ(r.exit_code, 0) << args[0] << "\n" << r.out;
  }
  const auto merge = [&](std::vector<std::string> args) {
    args.insert(args.end(), {"--merge", "1"});
    return run(args);
  };
  ASSERT_TRUE(testing::write_scaled_image("box.png", image("graf3"), 200));
  for (const auto& args : {pwis, full}) {
    const auto r = merge(args);
    EXPECT_EQ(r.exit_code, 255) << args[0] << "\n" << r.out;
    EXPECT_THAT(r.out, HasSubstr("Cannot merge: the features of " + image("graf3") +
                                 " are missing or not current"))
        << args[0];
    EXPECT_FALSE(std::filesystem::exists(dir_.file("matchings.txt"))) << args[0];
  }

  ASSERT_TRUE(testing::write_scaled_image("graf3.png", image("graf3"), 200));
  std::filesystem::remove(dir_.file("home.gist"));
  const auto gist = merge(full);
  EXPECT_EQ(gist.exit_code, 255) << gist.out;
  EXPECT_THAT(gist.out,
              HasSubstr("Cannot merge: the GIST file of " + image("home") + " is missing"));
  EXPECT_FALSE(std::filesystem::exists(dir_.file("matchings.txt")));
  const auto restored = merge(pwis);
  EXPECT_EQ(restored.exit_code, 0) << restored.out;
  EXPECT_THAT(read_file(dir_.file("matchings.txt")), HasSubstr("graf3.png"));
}

// A shard file (and matchings.txt during a merge) has one writer: a second
// run of the shard, or a merge while another holds the list, is refused with
// a message and changes nothing.
TEST_F(CollectionRuns, SecondWriterOfAShardOrAMergeIsRefused) {
  ASSERT_EQ(run({"sift"}).exit_code, 0);
  ASSERT_EQ(run({"pwis", "--shard", "0/1"}).exit_code, 0);
  const std::string shard_file = dir_.file(shard_name("pwis", {"image_list.txt"}, {0, 1}));
  const std::string complete = read_file(shard_file);
  {
    FileLock held;
    ASSERT_TRUE(held.acquire(shard_file, false));
    const auto second = run({"pwis", "--shard", "0/1"});
    EXPECT_EQ(second.exit_code, 255);
    EXPECT_THAT(second.out,
                HasSubstr("Cannot write file ./" + shard_name("pwis", {"image_list.txt"}, {0, 1}) +
                          ": another process is writing it (is this shard running already?)"));
    const auto merge = run({"pwis", "--merge", "1"});
    EXPECT_EQ(merge.exit_code, 255);
    EXPECT_THAT(merge.out, HasSubstr("another process is writing it"));
  }
  EXPECT_EQ(read_file(shard_file), complete);
  EXPECT_FALSE(std::filesystem::exists(dir_.file("matchings.txt")));
  dir_.write("matchings.txt", "");
  {
    FileLock held;
    ASSERT_TRUE(held.acquire(dir_.file("matchings.txt"), false));
    const auto merge = run({"pwis", "--merge", "1"});
    EXPECT_EQ(merge.exit_code, 255);
    EXPECT_THAT(merge.out, HasSubstr("Cannot merge into ./matchings.txt: another process is "
                                     "writing it"));
  }
  EXPECT_EQ(read_file(dir_.file("matchings.txt")), "");
  EXPECT_EQ(run({"pwis", "--merge", "1"}).exit_code, 0);
}

// Lists of one folder have shard files of their own, and the merge record
// keeps every run merged there: merging a run again after another run was
// merged into the same list appends nothing.
TEST_F(CollectionRuns, EveryRunOfAFolderIsMergedOnceWhateverWasMergedSince) {
  ASSERT_EQ(run({"sift"}).exit_code, 0);
  dir_.write("other_list.txt", image("graf3") + "\n" + image("graf1") + "\n");
  std::map<std::string, std::string> one;
  for (const char* list : {"image_list.txt", "other_list.txt"}) {
    const auto r = run({"pwis", "--list", list});
    ASSERT_EQ(r.exit_code, 0) << r.out;
    one[list] = read_file(dir_.file("matchings.txt"));
    ASSERT_THAT(one[list], HasSubstr("graf1.png")) << list;
    std::filesystem::remove(dir_.file("matchings.txt"));
  }
  const auto shard_and_merge = [&](const char* list) {
    for (const char* shard : {"0/2", "1/2"}) {
      const auto r = run({"pwis", "--list", list, "--shard", shard});
      ASSERT_EQ(r.exit_code, 0) << list << " " << shard << "\n" << r.out;
    }
    const auto merge = run({"pwis", "--list", list, "--merge", "2"});
    EXPECT_EQ(merge.exit_code, 0) << list << "\n" << merge.out;
  };
  shard_and_merge("image_list.txt");
  const std::string first_shard = dir_.file(shard_name("pwis", {"image_list.txt"}, {0, 2}));
  const std::string first_shard_bytes = read_file(first_shard);
  shard_and_merge("other_list.txt");
  EXPECT_EQ(read_file(first_shard), first_shard_bytes) << "the other list's shard wrote over it";
  for (const char* shard : {"0/2", "1/2"}) {
    ASSERT_EQ(run({"pwis", "--shard", shard}).exit_code, 0) << shard;
  }
  const auto again = run({"pwis", "--merge", "2"});
  EXPECT_EQ(again.exit_code, 3) << again.out;
  EXPECT_THAT(again.out, HasSubstr("were merged already"));
  EXPECT_EQ(read_file(dir_.file("matchings.txt")), one["image_list.txt"] + one["other_list.txt"]);
}

// Two lists of one folder whose names once gave one key: each list's shard
// writes its own file, and each run merges once.
TEST_F(CollectionRuns, ListsWhoseNamesOnceSharedAKeyKeepTheirOwnShardFiles) {
  ASSERT_EQ(run({"sift"}).exit_code, 0);
  const char* const lists[] = {"list69783.txt", "list100751.txt"};
  dir_.write(lists[0], image("graf1") + "\n" + image("graf3") + "\n");
  dir_.write(lists[1], image("graf3") + "\n" + image("graf1") + "\n");
  EXPECT_NE(shard_name("pwis", {lists[0]}, {0, 1}), shard_name("pwis", {lists[1]}, {0, 1}));
  for (const char* list : lists) {
    const auto r = run({"pwis", "--list", list, "--shard", "0/1"});
    ASSERT_EQ(r.exit_code, 0) << list << "\n" << r.out;
  }
  std::string merged;
  for (const char* list : lists) {
    const auto merge = run({"pwis", "--list", list, "--merge", "1"});
    EXPECT_EQ(merge.exit_code, 0) << list << "\n" << merge.out;
    const std::string now = read_file(dir_.file("matchings.txt"));
    EXPECT_THAT(now.substr(merged.size()), HasSubstr("graf1.png")) << list;
    merged = now;
  }
  for (const char* list : lists) {
    const auto again = run({"pwis", "--list", list, "--merge", "1"});
    EXPECT_EQ(again.exit_code, 3) << list << "\n" << again.out;
  }
  EXPECT_EQ(read_file(dir_.file("matchings.txt")), merged);
}

// A merge killed in its append (here by the file size limit's SIGXFSZ, which
// ends it as SIGKILL does: no clean-up runs) leaves part of its entries; the
// next merge of the run cuts that part away and appends the entries once.
TEST_F(CollectionRuns, MergeKilledInItsAppendIsMergedWholeNextTime) {
  ASSERT_EQ(run({"sift"}).exit_code, 0);
  ASSERT_EQ(run({"pwis"}).exit_code, 0);
  const std::string entries = read_file(dir_.file("matchings.txt"));
  ASSERT_GT(entries.size(), 2000u);
  dir_.write("matchings.txt", "earlier\n");
  ASSERT_EQ(run({"pwis", "--shard", "0/1"}).exit_code, 0);
  const size_t limit = 8 + entries.size() / 2;
  const auto killed = run_program(
      "/usr/bin/prlimit",
      {"--fsize=" + std::to_string(limit), "--core=0", QUELLAM_BINARY, "pwis", "--merge", "1"},
      dir_.path());
  ASSERT_EQ(killed.exit_code, 128 + SIGXFSZ) << killed.out;
  ASSERT_EQ(read_file(dir_.file("matchings.txt")).size(), limit);

  const auto again = run({"pwis", "--merge", "1"});
  EXPECT_EQ(again.exit_code, 0) << again.out;
  EXPECT_THAT(again.out, HasSubstr("Cut " + std::to_string(limit - 8) +
                                   " byte(s) of an interrupted merge of this run from "
                                   "./matchings.txt"));
  EXPECT_EQ(read_file(dir_.file("matchings.txt")), "earlier\n" + entries);
  EXPECT_EQ(run({"pwis", "--merge", "1"}).exit_code, 3);
}

// Whether process `pid` ends within `seconds` (a zombie has ended; the
// caller still reaps it).
bool ends_within(pid_t pid, int seconds) {
  for (int tenth = 0; tenth < 10 * seconds; ++tenth) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string fields;
    std::getline(stat, fields);
    const size_t name_end = fields.rfind(')');
    if (name_end == std::string::npos || fields.compare(name_end + 2, 1, "Z") == 0) return true;
    ::usleep(100 * 1000);
  }
  return false;
}

// Outputs that cannot take what a run writes end it at once, naming the file
// that failed and why: nothing waits on a pipe nobody reads (which would
// hold off a stop signal too), a device is no list to merge into, and a
// full disk is named as such.
TEST_F(CollectionRuns, OutputsThatCannotBeWrittenAreNamedWithTheirCause) {
  ASSERT_EQ(run({"sift"}).exit_code, 0);
  ASSERT_EQ(run({"pwis", "--shard", "0/1"}).exit_code, 0);
  const testing::FullDisk full(testing::FullDisk::Files{{"image_list.txt", list_}});
  const std::string full_list = full.file("image_list.txt");
  const struct {
    const char* what;
    std::function<void()> setup;
    std::vector<std::string> args;
    std::string message;
    bool on_full_disk = false;
  } kCases[] = {
      {"a pipe as matchings.txt",
       [&] { ASSERT_EQ(::mkfifo(dir_.file("matchings.txt").c_str(), 0600), 0); },
       {"pwis"},
       "Cannot write file ./matchings.txt: a pipe no process reads, exiting ..."},
      {"a merge into a device",
       [&] { std::filesystem::create_symlink("/dev/full", dir_.file("matchings.txt")); },
       {"pwis", "--merge", "1"},
       "Cannot merge into ./matchings.txt: not a regular file, exiting ..."},
      {"a shard's header on a full disk",
       [] {},
       {"pwis", "--list", full_list, "--shard", "0/1"},
       "Cannot write file " + full.path().string() + "/" +
           shard_name("pwis", {"image_list.txt"}, {0, 1}, full.path().string()) +
           ": No space left on device, exiting ...",
       true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    if (c.on_full_disk && !full.available()) continue;
    std::filesystem::remove(dir_.file("matchings.txt"));
    c.setup();
    const auto r = run_program(QUELLAM_BINARY, c.args, dir_.path(), {}, [](pid_t pid) {
      if (ends_within(pid, 60)) return;
      ::kill(pid, SIGTERM);
      if (!ends_within(pid, 10)) ::kill(pid, SIGKILL);
    });
    EXPECT_EQ(r.exit_code, 255) << r.out;
    EXPECT_THAT(r.out, HasSubstr(c.message));
  }
  std::filesystem::remove(dir_.file("matchings.txt"));
}

// "full" shards read the .gist files "sift --gist" made, never write them,
// and refuse when one is missing or not current. One image spelled two ways
// in the two lists is one image: matched once, never with itself, in the
// one-process run and in shards alike.
TEST_F(CollectionRuns, FullShardsReadTheExtractionsGistFilesAndSeeOneImageOnce) {
  dir_.write("image_list1.txt", image("graf1") + "\n" + image("home") + "\n");
  const std::string folder = image("home").substr(0, image("home").rfind('/'));
  dir_.write("image_list2.txt", folder + "/./home.png\n" + image("graf3") + "\n");
  const auto one = run({"full"});
  ASSERT_EQ(one.exit_code, 0) << one.out << one.err;
  const std::string entries = read_file(dir_.file("matchings.txt"));
  std::filesystem::remove(dir_.file("matchings.txt"));
  // Entries are query, candidate, count, two index lines, an empty line.
  std::vector<std::string> lines;
  for (size_t at = 0, end; (end = entries.find('\n', at)) != std::string::npos; at = end + 1) {
    lines.push_back(entries.substr(at, end - at));
  }
  for (size_t k = 0; k + 1 < lines.size(); k += 6) {
    EXPECT_NE(lines[k], lines[k + 1]) << "a query matched with itself";
    EXPECT_THAT(lines[k + 1], Not(HasSubstr("/./"))) << "the pool's spelling";
  }

  for (const char* stem : {"graf1", "graf3", "home"}) {
    std::filesystem::remove(dir_.file(std::string(stem) + ".gist"));
  }
  // The extraction list of a collection is both lists, as they spell them.
  dir_.write("extract.txt",
             read_file(dir_.file("image_list1.txt")) + read_file(dir_.file("image_list2.txt")));
  ASSERT_EQ(run({"sift", "--list", "extract.txt"}).exit_code, 0);
  const auto no_gist = run({"full", "--shard", "0/2"});
  EXPECT_EQ(no_gist.exit_code, 255);
  EXPECT_THAT(no_gist.out, HasSubstr("GIST file of " + image("graf1") +
                                     " is missing or not current, run sift --gist first"));
  EXPECT_EQ(run({"PreComp", "--gist"}).exit_code, 2);
  const auto gist = run({"sift", "--list", "extract.txt", "--gist"});
  ASSERT_EQ(gist.exit_code, 0) << gist.out;
  for (const char* stem : {"graf1", "graf3", "home"}) {
    const std::string path = dir_.file(std::string(stem) + ".gist");
    ASSERT_TRUE(std::filesystem::exists(path)) << path;
    std::filesystem::last_write_time(path, std::filesystem::file_time_type{});
  }
  for (const char* shard : {"0/2", "1/2"}) {
    const auto r = run({"full", "--shard", shard});
    ASSERT_EQ(r.exit_code, 0) << shard << "\n" << r.out;
  }
  for (const char* stem : {"graf1", "graf3", "home"}) {
    EXPECT_EQ(std::filesystem::last_write_time(dir_.file(std::string(stem) + ".gist")),
              std::filesystem::file_time_type{})
        << stem << ".gist written by a matching shard";
  }
  ASSERT_EQ(run({"full", "--merge", "2"}).exit_code, 0);
  EXPECT_EQ(read_file(dir_.file("matchings.txt")), entries);
}

TEST_F(CollectionRuns, ProgressGoesToStandardErrorAndEndsAtTheTotals) {
  dir_.write("image_list1.txt", image("graf1") + "\n" + image("home") + "\n");
  dir_.write("image_list2.txt", image("graf3") + "\n" + image("home") + "\n");
  const auto r = run({"full"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const auto images = progress_lines(r.err, "images");
  const auto pairs = progress_lines(r.err, "pairs");
  ASSERT_FALSE(images.empty()) << r.err;
  ASSERT_FALSE(pairs.empty()) << r.err;
  EXPECT_THAT(images.back(), HasSubstr("images 3/3 (100.0%)"));
  EXPECT_THAT(pairs.back(), HasSubstr("pairs 3/3 (100.0%)"));
  // A total counted short would reach it early and repeat the last line.
  for (size_t k = 0; k + 1 < pairs.size(); ++k) EXPECT_THAT(pairs[k], Not(HasSubstr("3/3")));
  EXPECT_THAT(r.out, Not(HasSubstr(" elapsed")));
  EXPECT_THAT(r.out, Not(HasSubstr("3/3")));
  EXPECT_EQ(r.out.find('\r'), std::string::npos);
  EXPECT_THAT(r.out, HasSubstr("Engaging (CPU_ASIFT) ..."));
}

// "PreComp" writes no feature files, but builds its database records from
// current ones: the same records as extraction, descriptors as stored.
TEST_F(CollectionRuns, PreCompBuildsRecordsOfReusedImagesFromTheirFeatureFiles) {
  const auto fresh = run({"PreComp"});
  ASSERT_EQ(fresh.exit_code, 0) << fresh.out << fresh.err;
  EXPECT_THAT(fresh.out, Not(HasSubstr("Reusing features")));
  std::filesystem::rename(dir_.file("asift.dat"), dir_.file("fresh.dat"));
  ASSERT_EQ(run({"sift"}).exit_code, 0);

  const auto before = feature_inodes();
  const auto reused = run({"PreComp"});
  ASSERT_EQ(reused.exit_code, 0) << reused.out << reused.err;
  expect_reused(reused, {"graf1", "graf3", "home"}, before);

  const auto load = [](const std::string& path, std::vector<AsiftViewKeypoints>& images,
                       std::vector<int32_t>& sizes) {
    std::ifstream in(path, std::ios::binary);
    std::vector<int32_t> heights, counts;
    ASSERT_TRUE(parse_asift_database(in, 3, images, sizes, heights, counts));
    sizes.insert(sizes.end(), heights.begin(), heights.end());
    sizes.insert(sizes.end(), counts.begin(), counts.end());
  };
  std::vector<AsiftViewKeypoints> a, b;
  std::vector<int32_t> a_sizes, b_sizes;
  load(dir_.file("fresh.dat"), a, a_sizes);
  load(dir_.file("asift.dat"), b, b_sizes);
  ASSERT_EQ(a_sizes, b_sizes);
  for (size_t i = 0; i < a.size(); ++i) {
    ASSERT_EQ(a[i].size(), b[i].size());
    for (size_t t = 0; t < a[i].size(); ++t) {
      ASSERT_EQ(a[i][t].size(), b[i][t].size());
      for (size_t r = 0; r < a[i][t].size(); ++r) {
        ASSERT_EQ(a[i][t][r].size(), b[i][t][r].size());
        for (size_t k = 0; k < a[i][t][r].size(); ++k) {
          const AsiftKeypoint& p = a[i][t][r][k];
          const AsiftKeypoint& q = b[i][t][r][k];
          ASSERT_EQ(std::tie(p.x, p.y, p.scale, p.orientation, p.t, p.theta),
                    std::tie(q.x, q.y, q.scale, q.orientation, q.t, q.theta));
          for (int d = 0; d < 128; ++d)
            ASSERT_EQ(q.descriptor[d], descriptor_byte(p.descriptor[d]));
        }
      }
    }
  }
}

}  // namespace
}  // namespace quellam
