// How image names become feature files: two images whose feature files would
// be one file, and an image that is itself a file the run writes, are refused
// before anything is written, one image under two
// names (a hard link) is one image, and a name is kept exactly as the list
// gives it, leading blank included.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "core/feature_files.h"
#include "core/shard_file.h"
#include "tests/support/full_disk.h"
#include "tests/support/run_program.h"
#include "tests/support/scaled_image.h"
#include "tests/support/temp_dir.h"

namespace quellam {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::read_file;
using testing::run_program;
using testing::TempDir;

class FeatureNames : public ::testing::Test {
 protected:
  // Two tilts keep each extraction short.
  void SetUp() override { dir_.write("siftParam_settings.txt", "-tilt 2\n"); }

  void image(const std::string& data_name, const std::string& name, int width = 120) {
    ASSERT_TRUE(testing::write_scaled_image(data_name, dir_.file(name), width)) << name;
  }

  testing::ProgramResult run(const std::vector<std::string>& args) {
    return run_program(QUELLAM_BINARY, args, dir_.path());
  }

  std::string sift_image_path(const std::string& sift_name) {
    const std::string bytes = read_file(dir_.file(sift_name));
    SiftFile sift;
    std::string reason;
    EXPECT_TRUE(parse_sift_file({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()},
                                sift, reason))
        << sift_name << ": " << reason;
    return sift.image_path;
  }

  TempDir dir_;
};

// Every mode that reads the list, its shards and merges too, refuses it
// before writing anything, naming both images and the file; an image that
// is its own feature file keeps its bytes.
TEST_F(FeatureNames, ImagesThatWouldShareOrOverwriteFeatureFilesAreRefused) {
  image("graf1.png", "x.png");
  fs::create_directory(dir_.file("ds"));
  image("graf3.png", "ds/d.jpg");
  fs::rename(dir_.file("ds/d.jpg"), dir_.file("ds/d.sift"));
  const std::string picture = read_file(dir_.file("ds/d.sift"));
  image("box.png", "ds/e.png");
  image("graf3.png", "x.jpg");
  image("box.png", "box.png");
  fs::create_directory(dir_.file("x"));
  image("graf1.png", "x/graf.png");
  image("graf3.png", "x\\graf.png");
  const struct {
    const char* list;
    const char* message;
  } lists[] = {
      {"x.png\nx.jpg\nbox.png\n",
       "Images x.png and x.jpg would share the feature file ./x.sift (feature files are named "
       "by folder and stem only), exiting ...\n"},
      {"x\\graf.png\nx/graf.png\n",
       "Images x\\graf.png and x/graf.png would share the feature file x/graf.sift"},
      {"ds/e.png\nds/d.sift\n",
       "Image ds/d.sift would be overwritten: it is the file ds/d.sift this run writes for "
       "image ds/d.sift, exiting ...\n"},
  };
  const std::vector<std::vector<std::string>> runs = {
      {"pwis"},
      {"sift"},
      {"sift", "--shard", "0/2"},
      {"pwis", "--shard", "1/2"},
      {"pwis", "--merge", "2"},
      {"full", "--query-list", "image_list.txt", "--pool-list", "image_list.txt"},
      {"full", "--query-list", "image_list.txt", "--pool-list", "image_list.txt", "--shard", "0/2"},
  };
  for (const auto& [list, message] : lists) {
    dir_.write("image_list.txt", list);
    const std::vector<std::string> before = testing::folder_names(dir_.path());
    for (const auto& args : runs) {
      const auto r = run(args);
      EXPECT_EQ(r.exit_code, 255) << list << args[0] << "\n" << r.out;
      EXPECT_THAT(r.out, HasSubstr(message)) << args[0];
      EXPECT_EQ(testing::folder_names(dir_.path()), before) << args[0];
    }
  }
  EXPECT_TRUE(read_file(dir_.file("ds/d.sift")) == picture) << "ds/d.sift was overwritten";
}

// An image may also be a file that one mode writes whatever its images are,
// a match picture of a pair it may verify, or a left-over temporary file of
// a file it writes, which that file's writer removes: each run refuses its
// list before writing or removing anything, naming the image and the file.
TEST_F(FeatureNames, ImagesThatTheRunWouldWriteOrRemoveAreRefused) {
  fs::create_directory(dir_.file("ds"));
  image("graf1.png", "x.png");
  image("graf1.png", "ds/a.png");
  image("graf3.png", "ds/b.png");
  image("box.png", "ds/e.png");
  const std::string shard =
      shard_file_path("./matchings.txt", "pwis", list_key("./matchings.txt", {"image_list.txt"}),
                      Shard{0, 1})
          .substr(2);
  // Each a JPEG under the name of a file some run writes or removes.
  const char* const kNamed[] = {"ds/a-b.png",
                                "ds/a-b-Vector_Matchings.png",
                                "ds/.a-b.png.4000000.0.tmp",
                                "ds/.e.sift.4000000.0.tmp",
                                "gist.dat",
                                "asift.dat",
                                "database.origin",
                                "matchings.txt",
                                "matchings.pwis.merged.txt",
                                "matchings.full.merged.txt"};
  std::vector<std::string> named(std::begin(kNamed), std::end(kNamed));
  named.push_back(shard);
  for (const std::string& name : named) {
    image("graf3.png", "picture.jpg");
    fs::rename(dir_.file("picture.jpg"), dir_.file(name));
  }
  const std::string picture = read_file(dir_.file("gist.dat"));
  const std::vector<std::string> full = {"full", "--query-list", "image_list.txt", "--pool-list",
                                         "image_list.txt"};
  auto with = [](std::vector<std::string> args, std::vector<std::string> more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  const std::string pair = "ds/a.png\nds/b.png\n";
  const struct {
    std::string list;
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {pair + "ds/a-b.png\n",
       {"pwis", "--pictures", "ds"},
       "Image ds/a-b.png would be overwritten: it is the file ds/a-b.png this run writes for "
       "images ds/a.png and ds/b.png, exiting ...\n"},
      {pair + "ds/a-b.png\n",
       {"pwis", "--pictures", "ds", "--shard", "0/2"},
       "Image ds/a-b.png would be overwritten: it is the file ds/a-b.png this run writes"},
      {pair + "ds/a-b-Vector_Matchings.png\n", with(full, {"--pictures", "ds"}),
       "Image ds/a-b-Vector_Matchings.png would be overwritten: it is the file "
       "ds/a-b-Vector_Matchings.png this run writes for images ds/a.png and ds/b.png"},
      {pair + "ds/.a-b.png.4000000.0.tmp\n", with(full, {"--pictures", "ds"}),
       "Image ds/.a-b.png.4000000.0.tmp would be removed: it is the file "
       "ds/.a-b.png.4000000.0.tmp, a temporary file of ds/a-b.png this run writes for images "
       "ds/a.png and ds/b.png, exiting ...\n"},
      {"ds/e.png\nds/.e.sift.4000000.0.tmp\n",
       {"sift"},
       "Image ds/.e.sift.4000000.0.tmp would be removed: it is the file "
       "ds/.e.sift.4000000.0.tmp, a temporary file of ds/e.sift this run writes for image "
       "ds/e.png, exiting ...\n"},
      {"x.png\ngist.dat\n",
       {"PreComp"},
       "Image gist.dat would be overwritten: it is the file ./gist.dat this run writes, "
       "exiting ...\n"},
      {"asift.dat\nx.png\n", {"PreComp"}, "Image asift.dat would be overwritten"},
      {"x.png\ndatabase.origin\n", {"PreComp"}, "Image database.origin would be overwritten"},
      {"x.png\nmatchings.txt\n",
       {"pwis"},
       "Image matchings.txt would be overwritten: it is the file ./matchings.txt this run "
       "writes, exiting ...\n"},
      {"x.png\nmatchings.txt\n", full, "Image matchings.txt would be overwritten"},
      {"x.png\n" + shard + "\n",
       {"pwis", "--shard", "0/1"},
       "Image " + shard + " would be overwritten: it is the file ./" + shard},
      {"x.png\nmatchings.pwis.merged.txt\n",
       {"pwis", "--merge", "1"},
       "Image matchings.pwis.merged.txt would be overwritten: it is the file "
       "./matchings.pwis.merged.txt this run writes"},
      {"x.png\nmatchings.txt\n", with(full, {"--merge", "2"}),
       "Image matchings.txt would be overwritten"},
  };
  for (const auto& c : cases) {
    dir_.write("image_list.txt", c.list);
    const std::vector<std::string> before = testing::folder_names(dir_.path());
    const std::vector<std::string> before_ds = testing::folder_names(dir_.file("ds"));
    const auto r = run(c.args);
    EXPECT_EQ(r.exit_code, 255) << c.list << c.args[0] << "\n" << r.out;
    EXPECT_THAT(r.out, HasSubstr(c.message)) << c.list << c.args[0];
    EXPECT_EQ(testing::folder_names(dir_.path()), before) << c.list << c.args[0];
    EXPECT_EQ(testing::folder_names(dir_.file("ds")), before_ds) << c.list << c.args[0];
  }
  for (const std::string& name : named) {
    EXPECT_TRUE(read_file(dir_.file(name)) == picture) << name << " was written";
  }
}

// "x.gist.png" is not "x.png": feature files and records of the two are
// their own, so "full" shards find both images' features and GIST current.
TEST_F(FeatureNames, AStemEndingInGistIsAnImageOfItsOwn) {
  image("graf1.png", "x.png");
  image("graf3.png", "x.gist.png");
  dir_.write("image_list.txt", "x.png\nx.gist.png\n");
  const auto sift = run({"sift", "--gist"});
  ASSERT_EQ(sift.exit_code, 0) << sift.out;
  const auto shard = run({"full", "--query-list", "image_list.txt", "--pool-list", "image_list.txt",
                          "--shard", "0/1"});
  EXPECT_EQ(shard.exit_code, 0) << shard.out;
}

// A hard link to an image is the image: listed once, described once, and
// its features keep the first name.
TEST_F(FeatureNames, AHardLinkIsOneImage) {
  image("graf1.png", "x.png");
  fs::create_hard_link(dir_.file("x.png"), dir_.file("x.jpg"));
  dir_.write("image_list.txt", "x.png\nx.jpg\n");
  const auto r = run({"sift"});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(sift_image_path("x.sift"), "x.png");
}

// " lead.png" is not "lead.png": its features name it as the list does, so
// later runs and shards reuse them and the match list names the image.
TEST_F(FeatureNames, ALeadingBlankStaysInTheName) {
  image("graf1.png", " lead.png", 200);
  image("graf3.png", "graf3.png", 200);
  dir_.write("image_list.txt", " lead.png\ngraf3.png\n");
  const auto first = run({"sift"});
  ASSERT_EQ(first.exit_code, 0) << first.out;
  EXPECT_EQ(sift_image_path(" lead.sift"), " lead.png");

  const auto again = run({"sift"});
  ASSERT_EQ(again.exit_code, 0) << again.out;
  EXPECT_THAT(again.out, HasSubstr("Reusing features of  lead.png\n"));
  const auto shard = run({"pwis", "--shard", "0/1"});
  ASSERT_EQ(shard.exit_code, 0) << shard.out;
  const auto merge = run({"pwis", "--merge", "1"});
  ASSERT_EQ(merge.exit_code, 0) << merge.out;
  EXPECT_THAT(read_file(dir_.file("matchings.txt")),
              ::testing::StartsWith(" lead.png\ngraf3.png\n"));
}

}  // namespace
}  // namespace quellam
