// The modes that start from images ("sift", "pwis", "full", "PreComp",
// "Query") run as a program on scaled-down real images; verified matches are
// checked against the graf pair's ground-truth homography.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <sstream>
#include <thread>
#include <tuple>

#include "core/feature_files.h"
#include "io/byte_io.h"
#include "tests/support/full_disk.h"
#include "tests/support/graf_pair.h"
#include "tests/support/run_program.h"
#include "tests/support/scaled_image.h"
#include "tests/support/temp_dir.h"

namespace quellam {
namespace {

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::AnyOf;
using testing::folder_names;
using testing::fraction_correct;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::read_file;
using testing::read_match_list;
using testing::run_program;
using testing::TempDir;

class ExtractionModes : public ::testing::Test {
 protected:
  // tests/data/<name> scaled to `width` (the graf pair at 320, its fixtures'
  // 0.4 scale), saved as <to> in the run's folder.
  void add_image(const std::string& name, const std::string& to, int width = 320) {
    ASSERT_TRUE(testing::write_scaled_image(name, dir_.file(to), width)) << name;
  }

  std::string list(const std::string& name, const std::vector<std::string>& images) {
    std::string text;
    for (const std::string& image : images) text += dir_.file(image) + "\n";
    return dir_.write(name, text);
  }

  // The graf pair's viewpoint change (about 40 degrees, tilt 1.3) is covered
  // by the first three tilts: runs that check matching and verification need
  // no more, and take a third of the time of the program's seven.
  void three_tilts() { dir_.write("siftParam_settings.txt", "-tilt 3\n"); }

  testing::ProgramResult run(const std::vector<std::string>& args) {
    return run_program(QUELLAM_BINARY, args, dir_.path());
  }

  TempDir dir_;
};

TEST_F(ExtractionModes, NoDeviceEndsACudaRunBeforeAnyImageIsRead) {
  list("image_list.txt", {"missing.png"});
  const auto r = run_program(
      "/usr/bin/env",
      {"QUELLAM_CUDA_STAND_IN_DEVICES=0", QUELLAM_BINARY, "sift", "--device", "cuda"}, dir_.path());
  EXPECT_EQ(r.exit_code, 255);
  EXPECT_THAT(r.out, HasSubstr("Fatal error: No CUDA device found, exiting ..."));
  EXPECT_THAT(r.out, Not(HasSubstr("Error loading image")));
}

TEST_F(ExtractionModes, DeviceSettingChoosesTheRoute) {
  struct Case {
    const char* settings;  // "./siftParam_settings.txt", or none when empty
    std::vector<std::string> args;
    int devices;  // of the stand-in
    bool cuda;
  };
  const Case cases[] = {
      {"", {}, 1, false},  // the stand-in is no real device
      {"", {}, 0, false},
      {"-device cuda\n", {}, 1, true},
      {"-device auto\n", {}, 1, false},
      {"-device cuda\n", {"--device", "cpu"}, 1, false},
      {"-device cpu\n", {"--device", "cuda"}, 1, true},
      {"", {"--device", "auto"}, 1, false},
      {"-device gpu\n", {}, 1, false},  // refused: auto
  };
  add_image("box.png", "box.png", 48);
  list("image_list.txt", {"box.png"});
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.settings) + (c.args.empty() ? "" : c.args[1]));
    std::filesystem::remove(dir_.file("siftParam_settings.txt"));
    if (*c.settings) dir_.write("siftParam_settings.txt", c.settings);
    std::vector<std::string> args = {"QUELLAM_CUDA_STAND_IN_DEVICES=" + std::to_string(c.devices),
                                     QUELLAM_BINARY, "sift", "--force-extraction"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto r = run_program("/usr/bin/env", args, dir_.path());
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const char* banner = c.cuda ? "Engaging (CUDA_ASIFT) ...\n" : "Engaging (CPU_ASIFT) ...\n";
    EXPECT_THAT(r.out, HasSubstr(std::string(banner) + "Extracting Asift ...\n"));
    // Only the CUDA route sets up the engine and asks for the device.
    EXPECT_EQ(r.out.find("CUDA device name") != std::string::npos, c.cuda) << r.out;
    EXPECT_EQ(r.out.find("Warning: invalid value of -device") != std::string::npos,
              std::string(c.settings) == "-device gpu\n");
  }
}

TEST_F(ExtractionModes, SiftWritesAgreeingFeatureFilesForEveryImage) {
  add_image("graf1.png", "graf1.png");
  add_image("fruits.jpg", "fruits.png", 160);
  list("image_list.txt", {"graf1.png", "fruits.png"});
  const auto r = run({"sift", "--device", "cuda"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("Engaging (CUDA_ASIFT) ..."));
  for (const auto& [stem, width] : {std::pair{"graf1", 320}, {"fruits", 160}}) {
    SCOPED_TRACE(stem);
    std::vector<uint8_t> sift_bytes, aff_bytes;
    ASSERT_TRUE(read_file_bytes(dir_.file(std::string(stem) + ".sift"), sift_bytes));
    ASSERT_TRUE(read_file_bytes(dir_.file(std::string(stem) + ".aff"), aff_bytes));
    SiftFile sift;
    AffFile aff;
    std::string reason;
    ASSERT_TRUE(parse_sift_file(sift_bytes, sift, reason)) << reason;
    ASSERT_TRUE(parse_aff_file(aff_bytes, aff, reason)) << reason;
    EXPECT_GT(sift.count, 100);
    EXPECT_EQ(aff.count, sift.count);
    EXPECT_EQ(aff.width, width);
    ASSERT_EQ(aff.view_counts.size(), 7u);
    int64_t views_sum = 0;
    for (const auto& tilt : aff.view_counts) {
      for (int32_t n : tilt) views_sum += n;
    }
    EXPECT_EQ(views_sum, sift.count);
    for (int32_t k = 0; k < sift.count; ++k) {
      ASSERT_GE(sift.locations[5 * k], -1.0f);
      ASSERT_LE(sift.locations[5 * k], width + 1.0f);
    }
  }
}

TEST_F(ExtractionModes, PwisVerifiesTheGrafPairOnEitherRoute) {
  three_tilts();
  add_image("graf1.png", "graf1.png");
  add_image("graf3.png", "graf3.png");
  list("image_list.txt", {"graf1.png", "graf3.png"});
  for (const char* device : {"auto", "cuda"}) {
    SCOPED_TRACE(device);
    std::filesystem::remove(dir_.file("matchings.txt"));
    // Files of either route are current for both: each route describes the
    // pair itself only when made to.
    const auto r = run({"--device", device, "--force-extraction"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_THAT(r.out, Not(HasSubstr("Reusing features of")));
    const auto entries = read_match_list(dir_.file("matchings.txt"));
    ASSERT_EQ(entries.size(), 1u) << r.out;
    EXPECT_THAT(entries[0].query, HasSubstr("graf1.png"));
    EXPECT_THAT(entries[0].candidate, HasSubstr("graf3.png"));
    EXPECT_GE(entries[0].query_keys.size(), 50u);
    EXPECT_GE(fraction_correct(entries[0], dir_.file("graf1.sift"), dir_.file("graf3.sift")), 0.9);
  }
}

TEST_F(ExtractionModes, FullAppendsAnEntryOnlyForAQueryWithATruePartner) {
  three_tilts();
  add_image("graf1.png", "graf1.png");
  add_image("butterfly.jpg", "butterfly.png", 160);
  add_image("graf3.png", "graf3.png");
  add_image("home.jpg", "home.png", 160);
  list("image_list1.txt", {"graf1.png", "butterfly.png"});
  list("image_list2.txt", {"graf3.png", "home.png"});
  const auto r = run({"full", "--device", "cuda"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const auto entries = read_match_list(dir_.file("matchings.txt"));
  ASSERT_EQ(entries.size(), 1u) << r.out;
  EXPECT_THAT(entries[0].query, HasSubstr("graf1.png"));
  EXPECT_THAT(entries[0].candidate, HasSubstr("graf3.png"));
  EXPECT_GE(fraction_correct(entries[0], dir_.file("graf1.sift"), dir_.file("graf3.sift")), 0.9);
}

// A list that names no image is no reason to stop: "full" still describes
// the images of its other list, and every run ends with the pause, here on a
// terminal that answers it.
TEST_F(ExtractionModes, ListsNamingNoImageRunToThePause) {
  if (!fs::exists("/usr/bin/script")) GTEST_SKIP() << "no script(1) for a terminal";
  struct Case {
    std::string mode;
    std::map<std::string, std::vector<std::string>> lists;
    std::vector<std::string> written;
  };
  const Case cases[] = {
      {"sift", {{"image_list.txt", {}}}, {}},
      {"pwis", {{"image_list.txt", {}}}, {}},
      {"full",
       {{"image_list1.txt", {"box.png"}}, {"image_list2.txt", {}}},
       {"box.sift", "box.aff", "box.gist"}},
  };
  add_image("box.png", "box.png", 48);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    for (const auto& [name, images] : c.lists) list(name, images);
    const auto r = run_program(
        "/bin/sh",
        {"-c", "printf x | exec script -qec \"$*\" /dev/null", "sh", QUELLAM_BINARY, c.mode},
        dir_.path());
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("Press any key to continue . . ."));
    for (const std::string& name : c.written) EXPECT_TRUE(fs::exists(dir_.file(name))) << name;
    EXPECT_FALSE(fs::exists(dir_.file("matchings.txt")));
  }
}

TEST_F(ExtractionModes, PreCompThenQueryVerifiesTheTruePartnerOnlyOnEitherRoute) {
  three_tilts();
  add_image("building.jpg", "building.png", 160);
  add_image("graf3.png", "graf3.png");
  add_image("baboon.jpg", "baboon.png", 160);
  // "Query" describes its image with 7 tilts whatever the settings say.
  add_image("graf1.png", "0000.jpg", 240);
  // The blank line gets no record, and "Query" names the records by the same
  // non-empty lines.
  dir_.write("image_list.txt", dir_.file("building.png") + "\n\n" + dir_.file("graf3.png") + "\n" +
                                   dir_.file("baboon.png") + "\n");
  struct Route {
    const char* device;
    const char* precomp_banner;
    const char* query_banner;
  };
  for (const Route& route : {Route{"auto", "Cpu Asift engaged ...", "Cpu Asift engaged ..."},
                             Route{"cuda", "Cuda Asift engaged ...", "GPU2 mode engaged ..."}}) {
    SCOPED_TRACE(route.device);
    const auto pre = run({"PreComp", "--device", route.device});
    ASSERT_EQ(pre.exit_code, 0) << pre.out << pre.err;
    EXPECT_THAT(pre.out, HasSubstr(route.precomp_banner));
    EXPECT_THAT(pre.out, HasSubstr("Pre-computation for 3 image(s) in "));
    EXPECT_EQ(std::filesystem::file_size(dir_.file("gist.dat")), 3u * 3840u);
    EXPECT_FALSE(std::filesystem::exists(dir_.file("asift.dat.tmp")));

    const auto query = run({"Query", "--device", route.device});
    ASSERT_EQ(query.exit_code, 0) << query.out << query.err;
    EXPECT_THAT(query.out, HasSubstr("3 image(s) in database, compare between 3 image(s)"));
    EXPECT_THAT(query.out, HasSubstr(route.query_banner));
    EXPECT_THAT(query.out, HasSubstr("Query completed in "));
    EXPECT_THAT(query.out + query.err, Not(HasSubstr("Cannot read image")));
    size_t verified = 0;
    for (size_t at = query.out.find("Improved matching results: "); at != std::string::npos;
         at = query.out.find("Improved matching results: ", at + 1)) {
      ++verified;
    }
    EXPECT_EQ(verified, 1u) << query.out;
  }
  // The console is the only output of "Query": results it cannot write end the run with -1.
  const auto lost = testing::run_program(
      "/bin/sh", {"-c", "exec \"$0\" Query >/dev/full", QUELLAM_BINARY}, dir_.path());
  EXPECT_EQ(lost.exit_code, 255) << lost.err;
  EXPECT_THAT(lost.err, HasSubstr("Cannot write the results to standard output, exiting ..."));
}

// Feature files mean the same whichever route wrote them: the graf pair with
// one image described on each route verifies about as many right matches as
// with both on one route.
TEST_F(ExtractionModes, SiftOnMixedRoutesVerifiesAsManyMatchesAsOneRoute) {
  const auto verified = [&](const std::string& folder, const std::string& first,
                            const std::string& second) {
    const auto r = run({"mtch+blat", "--pair", dir_.file(first + "/graf1.sift"),
                        dir_.file(second + "/graf3.sift")});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    const auto entries = read_match_list(dir_.file(first + "/matchings.txt"));
    if (entries.size() != 1u) {
      ADD_FAILURE() << folder << ": " << r.out;
      return size_t{0};
    }
    EXPECT_GE(fraction_correct(entries[0], dir_.file(first + "/graf1.sift"),
                               dir_.file(second + "/graf3.sift"), 0.5),
              0.9)
        << folder;
    return entries[0].query_keys.size();
  };
  std::map<std::string, size_t> counts;
  for (const char* device : {"cpu", "cuda"}) {
    fs::create_directories(dir_.file(device));
    add_image("graf1.png", std::string(device) + "/graf1.png", 400);
    add_image("graf3.png", std::string(device) + "/graf3.png", 400);
    const std::string images = std::string(device) + "/image_list.txt";
    list(images, {std::string(device) + "/graf1.png", std::string(device) + "/graf3.png"});
    const auto r = run({"sift", "--device", device, "--list", dir_.file(images)});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    counts[device] = verified(device, device, device);
    fs::remove(dir_.file(std::string(device) + "/matchings.txt"));
  }
  // graf1 on one route against graf3 on the other, both ways round.
  const size_t single = std::min(counts["cpu"], counts["cuda"]);
  ASSERT_GT(single, 1000u);
  EXPECT_GE(verified("cpu-cuda", "cpu", "cuda"), single * 9 / 10);
  fs::remove(dir_.file("cpu/matchings.txt"));
  EXPECT_GE(verified("cuda-cpu", "cuda", "cpu"), single * 9 / 10);
}

// A database made on one route serves queries described on the other: the
// true partner is verified, the other image is not.
TEST_F(ExtractionModes, PreCompOnOneRouteServesQueryOnTheOther) {
  three_tilts();
  add_image("graf3.png", "graf3.png");
  add_image("baboon.jpg", "baboon.png", 160);
  add_image("graf1.png", "0000.jpg", 240);
  list("image_list.txt", {"graf3.png", "baboon.png"});
  for (const auto& [database, query] : {std::pair{"cpu", "cuda"}, {"cuda", "cpu"}}) {
    SCOPED_TRACE(std::string(database) + " database, " + query + " query");
    const auto pre = run({"PreComp", "--device", database, "--force-extraction"});
    ASSERT_EQ(pre.exit_code, 0) << pre.out << pre.err;
    const auto r = run({"Query", "--device", query});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    size_t verified = 0;
    for (size_t at = r.out.find("Improved matching results: "); at != std::string::npos;
         at = r.out.find("Improved matching results: ", at + 1)) {
      ++verified;
    }
    EXPECT_EQ(verified, 1u) << r.out;
  }
}

// An extraction that a device stage failed on (out of device memory here,
// the same path a real device takes) fails the image: no fewer keypoints
// written in silence, the image's old files and the database kept.
TEST_F(ExtractionModes, OutOfDeviceMemoryFailsTheImageAndKeepsItsOldFiles) {
  add_image("graf1.png", "graf1.png");
  list("image_list.txt", {"graf1.png"});
  const std::map<std::string, std::string> old = {{"graf1.sift", "old sift"},
                                                  {"graf1.aff", "old aff"},
                                                  {"gist.dat", "old gist records"},
                                                  {"asift.dat", "old asift records"}};
  // 8 MiB fails every view, 64 MiB only the larger ones after others worked.
  for (const char* mode : {"sift", "PreComp"}) {
    for (const char* memory : {"8", "64"}) {
      SCOPED_TRACE(std::string(mode) + " with " + memory + " MiB");
      for (const auto& [name, bytes] : old) dir_.write(name, bytes);
      const std::vector<std::string> before = folder_names(dir_.path());
      const auto r = run_program("/usr/bin/env",
                                 {std::string("QUELLAM_CUDA_STAND_IN_MEMORY_MB=") + memory,
                                  QUELLAM_BINARY, mode, "--device", "cuda"},
                                 dir_.path());
      EXPECT_EQ(r.exit_code, 255) << r.out;
      EXPECT_THAT(
          r.out, HasSubstr("Error: feature extraction of " + dir_.file("graf1.png") + " failed ("));
      EXPECT_THAT(r.out, HasSubstr("out of memory"));
      // No count of what was left, as if it were the image's.
      EXPECT_THAT(r.out, Not(HasSubstr("keypoints are detected")));
      for (const auto& [name, bytes] : old) EXPECT_EQ(read_file(dir_.file(name)), bytes) << name;
      EXPECT_EQ(folder_names(dir_.path()), before);
    }
  }
}

// "PreComp" that stops on an image it cannot read
// names it, keeps the database and leaves no temporary file.
TEST_F(ExtractionModes, PreCompStoppingOnABadImageKeepsTheDatabase) {
  add_image("fruits.jpg", "fruits.png", 160);
  list("image_list.txt", {"fruits.png", "missing.png"});
  dir_.write("gist.dat", "old gist records");
  dir_.write("asift.dat", "old asift records");
  const std::vector<std::string> before = folder_names(dir_.path());
  const auto r = run({"PreComp"});
  EXPECT_EQ(r.exit_code, 255);
  EXPECT_THAT(r.out, HasSubstr("Error loading image ...\n" + dir_.file("missing.png") +
                               ": No such file or directory\n"));
  EXPECT_EQ(read_file(dir_.file("gist.dat")), "old gist records");
  EXPECT_EQ(read_file(dir_.file("asift.dat")), "old asift records");
  EXPECT_EQ(folder_names(dir_.path()), before);
}

// "PreComp" stopped right after it replaced "./gist.dat", before
// "./asift.dat", leaves the GIST records of one list beside the ASIFT records
// of another: "Query" refuses that pair rather than name one image's
// keypoints by another. After a whole run it answers, and only warns when
// its list names the records by other lines (moved images).
TEST_F(ExtractionModes, QueryRefusesTheDatabaseOfAPreCompStoppedBetweenItsFiles) {
  dir_.write("siftParam_settings.txt", "-tilt 1\n");
  add_image("graf3.png", "graf3.png", 160);
  add_image("baboon.jpg", "baboon.png", 160);
  add_image("graf1.png", "0000.jpg", 160);
  list("image_list.txt", {"graf3.png"});
  ASSERT_EQ(run({"PreComp"}).exit_code, 0);
  list("image_list.txt", {"baboon.png"});
  std::string asan_options = "verify_asan_link_order=0";
  if (const char* options = std::getenv("ASAN_OPTIONS")) asan_options += std::string(":") + options;
  for (const int signal_number : {SIGKILL, SIGTERM}) {
    SCOPED_TRACE(signal_number);
    const auto killed =
        run_program(QUELLAM_BINARY, {"PreComp"}, dir_.path(),
                    {"LD_PRELOAD=" SIGNAL_AFTER_RENAME_LIBRARY, "ASAN_OPTIONS=" + asan_options,
                     "QUELLAM_TEST_SIGNAL_AFTER_RENAME=gist.dat " + std::to_string(signal_number)});
    // A handled signal stops the run from its own thread, and the run may
    // have replaced the rest of the pair and its record by then, or even
    // ended: a whole pair, which then answers under the new list's names.
    const bool handled = signal_number != SIGKILL;
    if (handled)
      ASSERT_THAT(killed.exit_code, AnyOf(0, 128 + signal_number)) << killed.out << killed.err;
    else
      ASSERT_EQ(killed.exit_code, 128 + signal_number) << killed.out << killed.err;
    const auto r = run({"Query"});
    if (handled && r.exit_code == 0) {
      EXPECT_THAT(r.out, Not(HasSubstr("differs from the list the database was made from")));
      EXPECT_THAT(r.out, HasSubstr("1 image(s) in database"));
      continue;
    }
    EXPECT_EQ(r.exit_code, 255) << r.out;
    EXPECT_THAT(r.out, HasSubstr("Error: ./gist.dat and ./asift.dat are not the pair one PreComp "
                                 "run wrote (./gist.dat is not the one ./database.origin "
                                 "describes), run PreComp again, exiting ...\n"));
    EXPECT_THAT(r.out, Not(HasSubstr("Query in progress")));
  }
  ASSERT_EQ(run({"PreComp"}).exit_code, 0);
  dir_.write("image_list.txt", "baboon.png\n");
  const auto moved = run({"Query"});
  EXPECT_EQ(moved.exit_code, 0) << moved.out;
  EXPECT_THAT(moved.out, HasSubstr("Warning: image list image_list.txt differs from the list the "
                                   "database was made from (the images may have moved), its lines "
                                   "name the records ...\n"));
  EXPECT_THAT(moved.out, HasSubstr("1 image(s) in database"));
}

TEST_F(ExtractionModes, PreCompOnAFullDiskNamesTheFileAndTheCause) {
  add_image("fruits.jpg", "fruits.png", 160);
  const testing::FullDisk full(
      {{"image_list.txt", dir_.file("fruits.png") + "\n"}, {"asift.dat", "old asift records"}});
  if (!full.available()) GTEST_SKIP() << "a full file system needs root to mount";
  const std::vector<std::string> before = folder_names(full.path());
  const auto r = run_program(QUELLAM_BINARY, {"PreComp"}, full.path().string());
  EXPECT_EQ(r.exit_code, 255);
  EXPECT_THAT(r.out, HasSubstr("Cannot write file ./asift.dat: No space left on device, exiting"));
  EXPECT_EQ(read_file(full.file("asift.dat")), "old asift records");
  EXPECT_EQ(folder_names(full.path()), before);
}

// The files this system writes with any legal setting load back: by "mtch"
// (the .sift reader, the image against itself) and through "PreComp", which
// takes them up, into "Query" (the "./asift.dat" reader). Positions past the
// image edge are the views' own: the untilted view's sub-pixel localisation
// on the CUDA route (building.jpg at full size has one at x = 869.6 of 868),
// the background of rotated views with "-d 1" or "-t 1e-8".
void expect_legal_settings_load_back(TempDir& dir, const char* device) {
  struct Setting {
    const char* text;
    std::vector<std::string> images;
  };
  const std::vector<std::string> small = {"building160.png", "messi160.png"};
  const Setting settings[] = {
      {"-d 1", small},
      {"-d 10", small},
      {"-fo -2", small},
      {"-fo 3", small},
      {"-t 1e-8", small},
      {"-e 1e30", small},
      {"-tilt 7", small},
      {"-tilt 1", {"building160.png", "messi160.png", "building.jpg", "messi5.jpg"}},
  };
  ASSERT_TRUE(testing::write_scaled_image("building.jpg", dir.file("building160.png"), 160));
  ASSERT_TRUE(testing::write_scaled_image("messi5.jpg", dir.file("messi160.png"), 160));
  for (const char* name : {"building.jpg", "messi5.jpg"}) {
    fs::copy_file(std::string(QUELLAM_TEST_DATA) + "/" + name, dir.file(name));
  }
  const auto run = [&](const std::vector<std::string>& args) {
    return run_program(QUELLAM_BINARY, args, dir.path());
  };
  for (const Setting& setting : settings) {
    SCOPED_TRACE(std::string(device) + " route, " + setting.text);
    dir.write("siftParam_settings.txt", std::string(setting.text) + "\n");
    std::string list;
    for (const std::string& image : setting.images) list += image + "\n";
    dir.write("image_list.txt", list);
    const auto sift = run({"sift", "--device", device, "--force-extraction"});
    ASSERT_EQ(sift.exit_code, 0) << sift.out << sift.err;
    for (const std::string& image : setting.images) {
      const std::string features = fs::path(image).replace_extension(".sift").string();
      const auto mtch = run({"mtch", "--pair", features, features});
      EXPECT_THAT(mtch.out, Not(HasSubstr("Bad feature file"))) << image;
      // A pair of images without keypoints ("-fo 3") leaves no candidate.
      if (mtch.exit_code != 0) {
        EXPECT_THAT(mtch.out, HasSubstr("Index out of bound")) << image;
      }
    }
    const auto pre = run({"PreComp", "--device", device});
    ASSERT_EQ(pre.exit_code, 0) << pre.out << pre.err;
    // Taken up, not described again: the .sift reader found them current.
    for (const std::string& image : setting.images) {
      EXPECT_THAT(pre.out, HasSubstr("Reusing features of " + image + "\n"));
    }
    // The query's own route does not matter here: its keypoints are not read
    // from a file.
    const auto query = run({"Query", "--device", "cpu", "--query-image", "building160.png"});
    EXPECT_EQ(query.exit_code, 0) << query.out << query.err;
    EXPECT_THAT(query.out, AllOf(HasSubstr("image(s) in database"), Not(HasSubstr("Error"))));
  }
}

TEST_F(ExtractionModes, SiftFilesOfLegalSettingsLoadBackOnTheCpuRoute) {
  expect_legal_settings_load_back(dir_, "cpu");
}

TEST_F(ExtractionModes, SiftFilesOfLegalSettingsLoadBackOnTheCudaRoute) {
  expect_legal_settings_load_back(dir_, "cuda");
}

// Whether `text` is a run of whole match-list entries: query, candidate,
// count n, two lines of n indices, an empty line.
bool whole_entries(const std::string& text) {
  std::istringstream in(text);
  std::string query, candidate, count, rows[2], blank;
  while (std::getline(in, query)) {
    if (!std::getline(in, candidate) || !std::getline(in, count)) return false;
    for (std::string& row : rows) {
      if (!std::getline(in, row)) return false;
      std::istringstream indices(row);
      size_t n = 0;
      for (int32_t k = 0; indices >> k;) ++n;
      if (std::to_string(n) != count) return false;
    }
    if (!std::getline(in, blank) || !blank.empty()) return false;
  }
  return text.empty() || text.back() == '\n';
}

// SIGINT while "pwis" appends leaves the earlier entries and only whole
// batches, and no temporary file (SIGTERM takes the same handler, see
// io/append_guard_test.cpp).
TEST_F(ExtractionModes, InterruptedPwisLeavesWholeEntries) {
  three_tilts();
  add_image("graf1.png", "graf1.png");
  add_image("graf3.png", "graf3.png");
  add_image("graf3.png", "graf3b.png", 300);
  list("image_list.txt", {"graf1.png", "graf3.png", "graf3b.png"});
  const std::string old = "old.png\nolder.png\n1\n3 \n4 \n\n";
  for (const int signal_number : {SIGINT}) {
    dir_.write("matchings.txt", old);
    bool grew = false;
    const auto r = run_program(QUELLAM_BINARY, {"pwis"}, dir_.path(), {}, [&](pid_t pid) {
      // Signalled as soon as the first batch shows, often mid-way through
      // the append of a later one.
      for (int polls = 0; polls < 200000 && !grew; ++polls) {
        grew = fs::file_size(dir_.file("matchings.txt")) > old.size();
        if (!grew) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      kill(pid, signal_number);
    });
    ASSERT_TRUE(grew) << r.out;
    EXPECT_EQ(r.exit_code, 128 + signal_number) << r.out;
    const std::string after = read_file(dir_.file("matchings.txt"));
    ASSERT_EQ(after.substr(0, old.size()), old);
    EXPECT_TRUE(whole_entries(after)) << after.substr(old.size(), 200);
    for (const std::string& name : folder_names(dir_.path())) {
      EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
    }
  }
}

// An image a few pixels thin can hold no keypoint in a tilted view, whose
// rotated box would still be thousands of pixels wide: those views are
// skipped before anything is made for them, so even a small device memory
// (16 MiB, less than one rotated box) is enough; the CPU route skips them too
// (4000 x 3 went from 14 s and 690 MB to 0.1 s and 67 MB).
TEST_F(ExtractionModes, ThinImagesMakeNoTiltedViews) {
  const cv::Mat image =
      cv::imread(std::string(QUELLAM_TEST_DATA) + "/fruits.jpg", cv::IMREAD_COLOR);
  ASSERT_FALSE(image.empty());
  for (const auto& [width, height, memory, device] : {std::tuple{3, 4000, "16", "cuda"},
                                                      {4000, 3, "4096", "cuda"},
                                                      {3, 4000, "16", "cpu"},
                                                      {4000, 3, "16", "cpu"}}) {
    SCOPED_TRACE(std::to_string(width) + " x " + std::to_string(height) + " " + device);
    cv::Mat thin;
    cv::resize(image, thin, cv::Size(width, height), 0, 0, cv::INTER_AREA);
    ASSERT_TRUE(cv::imwrite(dir_.file("thin.png"), thin));
    list("image_list.txt", {"thin.png"});
    const auto r = run_program("/usr/bin/env",
                               {std::string("QUELLAM_CUDA_STAND_IN_MEMORY_MB=") + memory,
                                QUELLAM_BINARY, "sift", "--device", device},
                               dir_.path());
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_THAT(r.err, Not(HasSubstr("out of memory")));
    std::vector<uint8_t> aff_bytes;
    ASSERT_TRUE(read_file_bytes(dir_.file("thin.aff"), aff_bytes));
    AffFile aff;
    std::string reason;
    ASSERT_TRUE(parse_aff_file(aff_bytes, aff, reason)) << reason;
    EXPECT_EQ(aff.count, 0);
    EXPECT_EQ(aff.width, width);
    // The view lattice is kept, each tilted view empty.
    ASSERT_EQ(aff.view_counts.size(), 7u);
    EXPECT_EQ(aff.view_counts[1].size(), 4u);
  }
}

// Under a memory limit (Slurm's here) an image whose largest view cannot fit
// beside what the process already holds is refused before any view is made,
// naming the image, rather than run until the limit kills the job; its old
// files stay. Under a limit it fits in, it is described as without one.
TEST_F(ExtractionModes, MemoryLimitRefusesAnImageNoViewOfWhichFits) {
  dir_.write("siftParam_settings.txt", "-tilt 2\n");
  add_image("graf1.png", "graf1.png");
  list("image_list.txt", {"graf1.png"});
  dir_.write("graf1.sift", "old sift");
  const auto sift = [&](const char* megabytes) {
    return run_program("/usr/bin/env",
                       {std::string("SLURM_MEM_PER_NODE=") + megabytes, QUELLAM_BINARY, "sift"},
                       dir_.path());
  };
  const auto refused = sift("64");
  EXPECT_EQ(refused.exit_code, 255) << refused.out;
  EXPECT_THAT(refused.out,
              HasSubstr("Error: feature extraction of " + dir_.file("graf1.png") +
                        " failed (memory: a view of this 320 x 256 image needs about "));
  EXPECT_THAT(refused.out, HasSubstr(" MiB, the memory limit of 64 MiB leaves "));
  EXPECT_THAT(refused.out, Not(HasSubstr("keypoints are detected")));
  EXPECT_EQ(read_file(dir_.file("graf1.sift")), "old sift");
  const auto fits = sift("4096");
  EXPECT_EQ(fits.exit_code, 0) << fits.out;
  EXPECT_THAT(fits.out, HasSubstr("keypoints are detected"));
}

TEST_F(ExtractionModes, QueryWithoutADatabaseEndsWithMinusOne) {
  dir_.write("gist.dat", std::string(3839, '\0'));
  dir_.write("image_list.txt", "0000.jpg\n");
  const auto r = run({"Query"});
  EXPECT_EQ(r.exit_code, 255);
  EXPECT_THAT(r.out, HasSubstr("Error: Empty database ..."));
}

}  // namespace
}  // namespace quellam
