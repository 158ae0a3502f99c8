// What the modes do with bad inputs, bad lists and databases, a full disk and
// strange settings: each case runs the program on the graf1/graf3 features
// (tests/data/features) with one thing changed, and checks the exit code, the
// message and the state of the output files afterwards. Then runs that must
// repeat byte for byte.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <tuple>

#include "core/feature_files.h"
#include "io/byte_io.h"
#include "io/feature_origin.h"
#include "tests/support/full_disk.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace quellam {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::read_file;
using testing::run_program;
using testing::TempDir;

// This is the folder of feature files shipped with the tests. QUELLAM_TEST_DATA is a macro that
// holds the data root.
const std::string kFeatures = std::string(QUELLAM_TEST_DATA) + "/features/";
// This line is written to matchings.txt before each run, so After::kOld can tell whether a run
// rewrote the list.
const std::string kOldList = "old entry of another pair\n";

// The pair's files: name -> content. 0000 is graf1, 0001 graf3; the ".mat"
// file is made once by a "mtch" run.
using Files = std::map<std::string, std::string>;

// The pair's inputs are built once per test process by this function-local static. The graf1 and
// graf3 .sift and .aff files are copied under the names 0000 and 0001, "mtch" is run in a scratch
// folder to get the .mat file, and the old match list is added. Every case copies this map and
// changes its own copy only.
const Files& pair_files() {
  static const Files files = [] {
    Files f;
    for (const auto& [from, to] : {std::pair{"graf1", "0000"}, {"graf3", "0001"}}) {
      for (const char* ext : {".sift", ".aff"}) {
        f[std::string(to) + ext] = read_file(kFeatures + from + ext);
      }
    }
    TempDir dir;
    for (const auto& [name, bytes] : f) dir.write(name, bytes);
    const auto mtch = run_program(QUELLAM_BINARY, {"mtch"}, dir.path());
    // A failure here is reported in whichever test first calls pair_files.
    EXPECT_EQ(mtch.exit_code, 0) << mtch.out;
    f["0000-0001.mat"] = read_file(dir.file("0000-0001.mat"));
    f["matchings.txt"] = kOldList;
    return f;
  }();
  return files;
}

// This writes four raw bytes at the offset. The offset plus 4 must stay within the string.
void put_int32(std::string& bytes, size_t offset, int32_t value) {
  std::memcpy(&bytes[offset], &value, 4);  // the test hosts are little-endian
}
void put_float(std::string& bytes, size_t offset, float value) {
  std::memcpy(&bytes[offset], &value, 4);
}

// Location field `field` (x, y, 0, scale, orientation) of keypoint k of a
// ".sift" file.
void put_location(std::string& sift, int32_t k, int field, float value) {
  // Location records start after a 20-byte header and take 20 bytes each, five 4-byte floats. For
  // example, the scale of keypoint 5 is at 20 + 100 + 12 = 132, which is the offset the "negative
  // scale" case writes.
  put_float(sift, 20 + 20 * static_cast<size_t>(k) + 4 * static_cast<size_t>(field), value);
}

// A parse failure is recorded as a test failure, and whatever aff holds is still returned.
AffFile parsed_aff(const std::string& bytes) {
  AffFile aff;
  std::string reason;
  EXPECT_TRUE(
      parse_aff_file({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}, aff, reason));
  return aff;
}

// Lowers the keypoint count of an ".aff" file by one, taken from its last
// view that holds keypoints, so that the file stays sound on its own.
void drop_last_keypoint_count(std::string& bytes) {
  // The file is parsed first so that the per-view counts and the total are known before any byte
  // is changed.
  const AffFile aff = parsed_aff(bytes);
  // The per-view counts start after 16 bytes plus one 4-byte entry for each tilt. The walk below
  // advances four bytes for every view in file order.
  size_t offset = 16 + 4 * aff.view_counts.size(), last = 0;
  int32_t last_count = 0;
  for (const auto& tilt : aff.view_counts) {
    for (const int32_t count : tilt) {
      // Only views with a positive count are remembered, so the one lowered is the last view that
      // has a keypoint to lose.
      if (count > 0) std::tie(last, last_count) = std::pair{offset, count};
      offset += 4;
    }
  }
  // The total at offset 8 and that view's count both drop by one, so the two still agree. For
  // example, views {3, 0, 2} with a total of 5 become {3, 0, 1} with a total of 4.
  put_int32(bytes, 8, aff.count - 1);
  put_int32(bytes, last, last_count - 1);
}

// What an output file must hold after the run.
enum class After {
  kOld,        // its content before the run
  kVerified,   // one verified entry of the pair
  kAsDefault,  // the match list "blat" writes with the default settings
};

// This is the match list of a "blat" run on the unchanged pair with no settings file, built once.
// Cases whose setting is refused and replaced by its default must write exactly these bytes.
const std::string& default_blat_list() {
  static const std::string list = [] {
    TempDir dir;
    for (const auto& [name, bytes] : pair_files()) dir.write(name, bytes);
    const auto blat = run_program(QUELLAM_BINARY, {"blat"}, dir.path());
    EXPECT_EQ(blat.exit_code, 0) << blat.out;
    return read_file(dir.file("matchings.txt"));
  }();
  return list;
}

// Each instance describes one program run and what it must leave behind.
struct Outcome {
  const char* name;
  std::vector<std::string> args;
  std::function<void(Files&)> change;  // applied to the pair's files before the run
  bool full_disk;                      // the outputs' file system has no space left
  // This is the expected exit status, 255 for runs that end with -1.
  int exit_code;
  // This text must occur somewhere in standard output.
  const char* message;
  // These files are checked after the run. Files not named here are covered only by the check that
  // no file name was added or removed.
  std::map<std::string, After> outputs;
};

// GoogleTest calls this to print a parameter, so a failure shows the case name instead of the
// struct's raw bytes.
void PrintTo(const Outcome& o, std::ostream* os) { *os << o.name; }

const std::vector<std::string> kBlat = {"blat"};
const std::vector<std::string> kMtch = {"mtch"};
// Both feature files are named explicitly for the combined mode.
const std::vector<std::string> kMtchBlat = {"mtch+blat", "--pair", "0000.sift", "0001.sift"};
// This change leaves the pair's files as they are.
const auto kUnchanged = [](Files&) {};

// The settings file is replaced whole, so only the lines given here are present.
void set_settings(Files& f, const std::string& text) { f["bilateral_settings.txt"] = text; }

// A database of `gist_records` zero GIST records and `asift_records` ASIFT
// records of one empty view each, listed by `listed` image names.
void set_database(Files& f, size_t gist_records, size_t asift_records, size_t listed) {
  // Each GIST record is 3840 zero bytes.
  f["gist.dat"] = std::string(gist_records * 3840, '\0');
  f["asift.dat"].clear();
  for (size_t i = 0; i < asift_records; ++i) {
    // Each ASIFT record is 24 bytes. The "ASIFT record of size 0" case zeroes offsets 0 and 4 and
    // gets "image size 0 x 0", so those two fields hold an 8 x 8 image size.
    std::string record(24, '\0');
    for (const auto& [offset, value] : {std::pair{0, 8}, {4, 8}, {12, 1}, {16, 1}}) {
      put_int32(record, offset, value);
    }
    f["asift.dat"] += record;
  }
  f["image_list.txt"].clear();
  DatabaseOrigin origin;
  for (size_t i = 0; i < listed; ++i) {
    // The names image0.png, image1.png and so on are kept in origin so the digest file lists the
    // same lines as image_list.txt.
    origin.lines.push_back("image" + std::to_string(i) + ".png");
    f["image_list.txt"] += origin.lines.back() + "\n";
  }
  // As one "PreComp" run pairs them.
  for (auto [name, digest] : {std::pair{"gist.dat", &origin.gist}, {"asift.dat", &origin.asift}}) {
    *digest = bytes_digest({reinterpret_cast<const uint8_t*>(f[name].data()), f[name].size()});
  }
  // ASSERT_TRUE in a void function returns from set_database at once if formatting fails.
  ASSERT_TRUE(format_database_origin(origin, f["database.origin"]));
}

const Files::value_type kOldDatabase[] = {{"gist.dat", "old gist records"},
                                          {"asift.dat", "old asift records"}};
void set_old_database(Files& f) { f.insert(std::begin(kOldDatabase), std::end(kOldDatabase)); }
// After::kOld compares each file with the case's own changed inputs, so for set_database cases
// this means the records written there.
const std::map<std::string, After> kDatabaseKept = {{"gist.dat", After::kOld},
                                                    {"asift.dat", After::kOld}};

// Each row is one run on a copy of the pair's files. When full_disk is set, kOld requires the
// named outputs to survive a failed write unchanged.
const Outcome kOutcomes[] = {
    {"blat on a full disk",
     kBlat,
     kUnchanged,
     true,
     255,
     "Cannot write file ./matchings.txt: No space left on device\n",
     {{"matchings.txt", After::kOld}}},
    {"mtch+blat on a full disk",
     kMtchBlat,
     kUnchanged,
     true,
     255,
     "Cannot write file ./matchings.txt: No space left on device\n",
     {{"matchings.txt", After::kOld}}},
    {"mtch on a full disk",
     kMtch,
     kUnchanged,
     true,
     255,
     "Cannot write file ./0000-0001.mat: No space left on device, exiting ...\n",
     {{"0000-0001.mat", After::kOld}}},
    {"blat verifies and rewrites",
     kBlat,
     kUnchanged,
     false,
     0,
     "Improved matching results: ",
     {{"matchings.txt", After::kVerified}}},
    {"blat rejects the pair",
     kBlat,
     [](Files& f) { set_settings(f, "minimum_strong_ind_num = 100000\n"); },
     false,
     0,
     "No candidates in the pool, exiting ...\n",
     {{"matchings.txt", After::kOld}}},
    {"mtch+blat rejects the pair",
     kMtchBlat,
     [](Files& f) { set_settings(f, "minimum_strong_ind_num = 100000\n"); },
     false,
     0,
     "No candidates in the pool, exiting ...\n",
     {{"matchings.txt", After::kOld}}},
    {"comment line before a setting",
     kBlat,
     [](Files& f) { set_settings(f, "# strict\nminimum_strong_ind_num = 100000\n"); },
     false,
     0,
     "Warning: line 1 of ./bilateral_settings.txt is not a setting, skipped: # strict\n",
     {{"matchings.txt", After::kOld}}},
    // Above the centre count: taken, every working match its own centre.
    {"every match a kernel centre",
     kBlat,
     [](Files& f) { set_settings(f, "minimum_required_samples_verify = 150\n"); },
     false,
     0,
     "Improved matching results: ",
     {{"matchings.txt", After::kVerified}}},
    // Values the fits cannot work with keep their defaults: with no centre
    // the pair would fail, k-means would find fewer centres than asked, and
    // with a zero robust threshold the solver would meet 0/0 and keep its
    // start.
    {"no kernel centres",
     kBlat,
     [](Files& f) { set_settings(f, "num_of_centroids = 0\n"); },
     false,
     0,
     "Warning: invalid value of num_of_centroids in ./bilateral_settings.txt: \"0\", using "
     "default ...\n",
     {{"matchings.txt", After::kAsDefault}}},
    {"fewer k-means samples than centres",
     kBlat,
     [](Files& f) { set_settings(f, "minimum_required_samples = 50\n"); },
     false,
     0,
     "Warning: invalid value of minimum_required_samples in ./bilateral_settings.txt: \"50\", "
     "using default ...\n",
     {{"matchings.txt", After::kAsDefault}}},
    {"zero robust thresholds",
     kBlat,
     [](Files& f) { set_settings(f, "grad_des_threshold = 0\ngrad_thresh_affine_verify = 0\n"); },
     false,
     0,
     "Warning: invalid value of grad_des_threshold in ./bilateral_settings.txt: \"0\", using "
     "default ...\nWarning: invalid value of grad_thresh_affine_verify in "
     "./bilateral_settings.txt: \"0\", using default ...\n",
     {{"matchings.txt", After::kAsDefault}}},
    {"NaN position",
     kBlat,
     [](Files& f) { put_float(f["0001.sift"], 20 + 20 * 5, NAN); },
     false,
     255,
     "Bad feature file 0001.sift: non-finite value in keypoint 5, exiting ...\n",
     {{"matchings.txt", After::kOld}}},
    {"infinite rotation",
     kMtchBlat,
     [](Files& f) {
       // The (tilt, rotation) pairs end the file; keypoint 3's rotation.
       std::string& aff = f["0000.aff"];
       // The (tilt, rotation) pairs are 8 bytes per keypoint and end the file, so they start at
       // the size minus 8 times the keypoint count.
       const size_t pairs = aff.size() - 8 * static_cast<size_t>(parsed_aff(aff).count);
       // The + 4 selects the second float of keypoint 3's pair, the rotation.
       put_float(aff, pairs + 8 * 3 + 4, INFINITY);
     },
     false,
     255,
     "Bad feature file ./0000.aff: non-finite tilt or rotation of keypoint 3",
     {{"matchings.txt", After::kOld}}},
    {"zero width",
     kBlat,
     [](Files& f) { put_int32(f["0001.aff"], 0, 0); },
     false,
     255,
     "Bad feature file ./0001.aff: image size 0 x 256 not positive, exiting ...\n",
     {{"matchings.txt", After::kOld}}},
    {"counts lowered in both files",
     kMtch,
     [](Files& f) {
       // The .sift count is set one below the .aff total before that total is lowered, so the two
       // counts still agree. The keypoint data is untouched, so the end mark is not where the new
       // count puts it.
       put_int32(f["0001.sift"], 8, parsed_aff(f["0001.aff"]).count - 1);
       drop_last_keypoint_count(f["0001.aff"]);
     },
     false,
     255,
     "Bad feature file 0001.sift: no end mark after keypoint count",
     {{"0000-0001.mat", After::kOld}}},
    {"line end in the image path",
     kBlat,
     [](Files& f) {
       std::string& sift = f["0000.sift"];
       // A line end goes four bytes before the end of the file, which the expected message shows
       // lies inside the image path.
       sift.insert(sift.end() - 4, '\n');
     },
     false,
     255,
     "Bad feature file 0000.sift: image path holding a line end or NUL",
     {{"matchings.txt", After::kOld}}},
    // Lists that cannot be read are errors, not empty lists.
    {"pwis with a missing list",
     {"pwis", "--list", "nosuch.txt"},
     kUnchanged,
     false,
     255,
     "Cannot read image list nosuch.txt: No such file or directory, exiting ...\n",
     {{"matchings.txt", After::kOld}}},
    {"sift with a list name without .txt",
     {"sift", "--list", "images"},
     kUnchanged,
     false,
     255,
     "Cannot read image list images: not a .txt list or a .jpg/.png image, exiting ...\n",
     {{"0000.sift", After::kOld}, {"0000.aff", After::kOld}}},
    {"full with a missing pool list",
     {"full", "--pool-list", "nosuch.txt"},
     [](Files& f) { f["image_list1.txt"] = "0000.png\n"; },
     false,
     255,
     "Cannot read image list nosuch.txt: No such file or directory, exiting ...\n",
     {{"matchings.txt", After::kOld}}},
    {"full with a missing query list",
     {"full"},
     kUnchanged,
     false,
     255,
     "Cannot read image list image_list1.txt: No such file or directory, exiting ...\n",
     {{"matchings.txt", After::kOld}}},
    // The database is looked at before the list that names its records.
    {"Query with neither a database nor a list",
     {"Query", "--list", "nosuch.txt"},
     kUnchanged,
     false,
     255,
     "Establishing data uplink, standby...\nError: Empty database ...\n",
     {}},
    {"Query with a missing list",
     {"Query", "--list", "nosuch.txt"},
     [](Files& f) { set_database(f, 1, 1, 1); },
     false,
     255,
     "Cannot read image list nosuch.txt: No such file or directory, exiting ...\n",
     {{"gist.dat", After::kOld}}},
    {"pwis with a list of empty lines",
     {"pwis"},
     [](Files& f) { f["image_list.txt"] = "\n\r\n\n"; },
     false,
     0,
     "Extracting Asift ...\n",
     {{"matchings.txt", After::kOld}}},
    {"PreComp with an empty list",
     {"PreComp"},
     [](Files& f) {
       // The old database must be present so that kOld can show a list with no image names leaves
       // it alone.
       set_old_database(f);
       // A list holding only a line end names no image.
       f["image_list.txt"] = "\n";
     },
     false,
     255,
     "No images in image list image_list.txt, the database is left as it was, exiting ...\n",
     kDatabaseKept},
    {"PreComp with a missing list",
     {"PreComp", "--list", "nosuch.txt"},
     set_old_database,
     false,
     255,
     "Cannot read image list nosuch.txt: No such file or directory, exiting ...\n",
     kDatabaseKept},
    // A database whose two files do not pair record by record.
    {"Query with a cut gist.dat",
     {"Query"},
     [](Files& f) {
       // Both files start with two records that pair and a digest file that matches.
       set_database(f, 2, 2, 2);
       // 5000 bytes is one whole 3840-byte record plus 1160 bytes, so the size test fails first.
       f["gist.dat"].resize(5000);
     },
     false,
     255,
     "Error: ./gist.dat holds 5000 bytes, not a whole number of 3840-byte records, exiting ...\n",
     kDatabaseKept},
    {"Query with more ASIFT records than GIST records",
     {"Query"},
     [](Files& f) { set_database(f, 2, 3, 2); },
     false,
     255,
     "Error: ./asift.dat holds more than the 2 records of ./gist.dat, exiting ...\n",
     kDatabaseKept},
    {"Query with fewer ASIFT records than GIST records",
     {"Query"},
     [](Files& f) { set_database(f, 3, 2, 3); },
     false,
     255,
     "Error: ./asift.dat is short or corrupt (3 records expected), exiting ...\n",
     kDatabaseKept},
    {"Query with a database no record pairs",
     {"Query"},
     [](Files& f) {
       // The records pair by count, but database.origin is removed, so the pairing cannot be
       // shown.
       set_database(f, 2, 2, 2);
       // Only database.origin is removed, so the refusal comes from its absence alone.
       f.erase("database.origin");
     },
     false,
     255,
     "Error: ./gist.dat and ./asift.dat are not the pair one PreComp run wrote "
     "(./database.origin is missing), run PreComp again, exiting ...\n",
     kDatabaseKept},
    {"Query with a list naming fewer images than the database",
     {"Query"},
     [](Files& f) {
       // Empty lines do not count as names, so this list names 1 image against the database's 2.
       set_database(f, 2, 2, 2);
       // The trailing empty line makes the list two lines long while it still names only one
       // image.
       f["image_list.txt"] = "image0.png\n\n";
     },
     false,
     255,
     "Error: image list image_list.txt names 1 image(s), the database holds 2, exiting ...\n",
     kDatabaseKept},
    {"Query with an unreadable query image",
     {"Query"},
     [](Files& f) { set_database(f, 2, 2, 2); },
     false,
     255,
     "Error loading image ...\n0000.jpg: No such file or directory\n",
     kDatabaseKept},
    // The decoder throws on a header that claims more pixels than it takes.
    {"Query with a query image whose header claims 4.9e9 pixels",
     {"Query"},
     [](Files& f) {
       // The database is sound, so the run gets as far as loading the query image.
       set_database(f, 2, 2, 2);
       // This is a binary PPM header claiming 70000 x 70000 pixels, about 4.9e9, with no pixel
       // data after it.
       f["0000.jpg"] = "P6\n70000 70000\n255\n";
     },
     false,
     255,
     "Error loading image ...\n0000.jpg: not an image the decoder reads\n",
     kDatabaseKept},
};

// Values no writer of ours makes, in files that are otherwise sound: each is
// a damaged file, refused with its name, never taken as a result.
const Outcome kDamagedValues[] = {
    {"negative scale",
     kBlat,
     [](Files& f) { put_float(f["0001.sift"], 20 + 20 * 5 + 12, -2.0f); },
     false,
     255,
     "Bad feature file 0001.sift: scale -2 not positive in keypoint 5, exiting ...\n",
     {{"matchings.txt", After::kOld}}},
    // Query scales of 1e20 once overflowed the k-means of the verification.
    {"scale of 1e20 in every query keypoint",
     kMtchBlat,
     [](Files& f) {
       // The keypoint count is read from offset 8 of the .sift file.
       std::string& sift = f["0000.sift"];
       int32_t n = 0;
       std::memcpy(&n, &sift[8], 4);
       // Field 3 is the scale, so every query keypoint gets a scale of 1e20 and keypoint 0 is the
       // first one refused.
       for (int32_t k = 0; k < n; ++k) put_location(sift, k, 3, 1e20f);
     },
     false,
     255,
     "Bad feature file 0000.sift: scale 1e+20 larger than any view of the 320 x 256 image in "
     "keypoint 0, exiting ...\n",
     {{"matchings.txt", After::kOld}, {"0000-0001.mat", After::kOld}}},
    {"position of 1e30",
     kBlat,
     [](Files& f) {
       // Fields 0 and 1 are x and y, so keypoint 7 is moved far outside the 320 x 256 image.
       put_location(f["0001.sift"], 7, 0, 1e30f);
       put_location(f["0001.sift"], 7, 1, 1e30f);
     },
     false,
     255,
     "Bad feature file 0001.sift: position (1e+30, 1e+30) beyond the reach of the views of the "
     "320 x 256 image in keypoint 7, exiting ...\n",
     {{"matchings.txt", After::kOld}}},
    {"orientation of 1e30",
     kMtch,
     [](Files& f) { put_location(f["0000.sift"], 2, 4, 1e30f); },
     false,
     255,
     "Bad feature file 0000.sift: orientation 1e+30 outside -3.1416..6.2832 radians in "
     "keypoint 2, exiting ...\n",
     {{"0000-0001.mat", After::kOld}}},
    {"tilt of 1e30",
     kMtch,
     [](Files& f) {
       // The tilt is the first float of keypoint 3's (tilt, rotation) pair.
       std::string& aff = f["0000.aff"];
       const size_t pairs = aff.size() - 8 * static_cast<size_t>(parsed_aff(aff).count);
       // 1e30 lies outside the 1..8 tilt range that the message states.
       put_float(aff, pairs + 8 * 3, 1e30f);
     },
     false,
     255,
     "Bad feature file ./0000.aff: tilt 1e+30 outside 1..8 of keypoint 3, exiting ...\n",
     {{"0000-0001.mat", After::kOld}}},
    {"rotation past a half turn",
     kMtchBlat,
     [](Files& f) {
       // Keypoint 2 of the other file is changed here.
       std::string& aff = f["0001.aff"];
       const size_t pairs = aff.size() - 8 * static_cast<size_t>(parsed_aff(aff).count);
       // The + 4 selects the rotation, and 270 lies past the 0..180 degree range.
       put_float(aff, pairs + 8 * 2 + 4, 270.0f);
     },
     false,
     255,
     "Bad feature file ./0001.aff: rotation 270 outside 0..180 degrees of keypoint 2, "
     "exiting ...\n",
     {{"matchings.txt", After::kOld}}},
    {"width of 2^31 - 1",
     kBlat,
     [](Files& f) { put_int32(f["0000.aff"], 0, INT32_MAX); },
     false,
     255,
     "Bad feature file ./0000.aff: image size 2147483647 x 256 larger than 10000 x 1048576, "
     "exiting ...\n",
     {{"matchings.txt", After::kOld}}},
    {"height of 2^31 - 1",
     kMtch,
     [](Files& f) { put_int32(f["0001.aff"], 4, INT32_MAX); },
     false,
     255,
     "Bad feature file ./0001.aff: image size 320 x 2147483647 larger than 10000 x 1048576, "
     "exiting ...\n",
     {{"0000-0001.mat", After::kOld}}},
    {"Query with an ASIFT record of size 0",
     {"Query", "--query-image", "0000.png"},
     [](Files& f) {
       // The single record's width and height are zeroed, and a real image is given as the query
       // so the run reaches the database check.
       set_database(f, 1, 1, 1);
       put_int32(f["asift.dat"], 0, 0);
       put_int32(f["asift.dat"], 4, 0);
       f["0000.png"] = read_file(kFeatures + "graf1.png");
     },
     false,
     255,
     "Error: ./asift.dat record 0 (image0.png): image size 0 x 0 not positive, exiting ...\n",
     kDatabaseKept},
    // Once taken, and the true match lost without a word.
    {"Query with a descriptor value of 3e38",
     {"Query", "--query-image", "0000.png"},
     [](Files& f) {
       // The one record gets a keypoint count of 1 at offsets 8 and 20, and one keypoint is
       // appended after it.
       set_database(f, 1, 1, 1);
       std::string& asift = f["asift.dat"];
       put_int32(asift, 8, 1);
       put_int32(asift, 20, 1);
       // The keypoint is 536 bytes: 24 bytes of six floats, then 512 bytes of 128 descriptor
       // floats.
       std::string keypoint(536, '\0');
       // x, y, orientation, theta, scale, t
       for (const auto& [offset, value] : {std::pair{0, 4.0f}, {4, 4.0f}, {16, 1.0f}, {20, 1.0f}}) {
         put_float(keypoint, offset, value);
       }
       // Descriptor element 100 is set to 3e38, far above the 513 limit in the message.
       put_float(keypoint, 24 + 4 * 100, 3e38f);
       asift += keypoint;
       f["0000.png"] = read_file(kFeatures + "graf1.png");
     },
     false,
     255,
     "Error: ./asift.dat record 0 (image0.png): descriptor value 3e+38 outside 0..513 in "
     "keypoint 0, exiting ...\n",
     kDatabaseKept},
    {"NaN distance in the match file",
     kBlat,
     [](Files& f) {
       // The .mat file starts with a 4-byte match count n, followed by n entries of 8 bytes.
       // Distances of 4 bytes each follow those entries, and match 3's distance is replaced with
       // NaN.
       std::string& mat = f["0000-0001.mat"];
       int32_t n = 0;
       std::memcpy(&n, &mat[0], 4);
       put_float(mat, 4 + 8 * static_cast<size_t>(n) + 4 * 3, NAN);
     },
     false,
     255,
     "Bad match file ./0000-0001.mat: nearest distance nan of match 3 negative or not finite, "
     "exiting ...\n",
     {{"matchings.txt", After::kOld}}},
};

// Every Outcome is run through the same test body, and expect_outputs checks the files afterwards.
class RunOutcome : public ::testing::TestWithParam<Outcome> {
 protected:
  // before holds the changed inputs of this case, so kOld means the file is unchanged from what
  // the run was given.
  void expect_outputs(const fs::path& folder, const Files& before) {
    for (const auto& [name, after] : GetParam().outputs) {
      const std::string path = (folder / name).string();
      switch (after) {
        case After::kOld:
          // In the /dev/full fallback the output is a link, and reading it would give endless zero
          // bytes. Instead the link must still point to /dev/full, which shows it was neither
          // replaced nor renamed over.
          if (fs::is_symlink(path)) {
            EXPECT_EQ(fs::read_symlink(path), "/dev/full") << name;
          } else {
            EXPECT_EQ(read_file(path), before.at(name)) << name;
          }
          break;
        case After::kVerified:
          // A verified list starts with the two image names of the pair.
          EXPECT_THAT(read_file(path), ::testing::StartsWith("graf1.png\ngraf3.png\n")) << name;
          break;
        case After::kAsDefault:
          EXPECT_EQ(read_file(path), default_blat_list()) << name;
          break;
      }
    }
  }
};

TEST_P(RunOutcome, ExitCodeMessageAndFiles) {
  const Outcome& o = GetParam();
  // Each case works on a copy, so a change never reaches the shared pair_files data or the other
  // cases.
  Files files = pair_files();
  o.change(files);
  // The FullDisk helper is given the files as a flat list of name and content pairs.
  std::vector<std::pair<std::string, std::string>> listed(files.begin(), files.end());

  // A full file system when mounting is allowed, else the outputs are links
  // to /dev/full, which fails every write the same way.
  std::optional<testing::FullDisk> full;
  if (o.full_disk) full.emplace(listed);
  TempDir plain;
  // When mounting is not available, the files go to a plain folder instead.
  const bool mounted = full && full->available();
  const fs::path folder = mounted ? full->path() : plain.path();
  if (!mounted) {
    for (const auto& [name, bytes] : files) plain.write(name, bytes);
    // Only full-disk cases replace their listed outputs with links, so in other cases this loop
    // changes nothing.
    for (const auto& output : o.outputs) {
      if (!o.full_disk) continue;
      fs::remove(plain.file(output.first));
      // Every write through this link fails with "No space left on device", just as on a full file
      // system.
      fs::create_symlink("/dev/full", plain.file(output.first));
    }
  }
  // The names are taken after all setup, so any file added or removed by the run shows up below.
  const std::vector<std::string> names_before = testing::folder_names(folder);

  const auto r = run_program(QUELLAM_BINARY, o.args, folder.string());
  EXPECT_EQ(r.exit_code, o.exit_code) << r.out;
  EXPECT_THAT(r.out, HasSubstr(o.message));
  expect_outputs(folder, files);
  // No temporary file is left behind.
  EXPECT_EQ(testing::folder_names(folder), names_before);
}

// Parameter names may hold only letters, digits and underscores, so every other character becomes
// '_'. For example, "width of 2^31 - 1" becomes "width_of_2_31___1".
std::string outcome_name(const ::testing::TestParamInfo<Outcome>& info) {
  std::string name = info.param.name;
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

// The two suites share the test body and differ only in their case tables.
INSTANTIATE_TEST_SUITE_P(PairModes, RunOutcome, ::testing::ValuesIn(kOutcomes), outcome_name);
INSTANTIATE_TEST_SUITE_P(DamagedValues, RunOutcome, ::testing::ValuesIn(kDamagedValues),
                         outcome_name);

// The same pair gives byte-identical outputs run after run and on one thread
// or all of them.
TEST(RepeatedRuns, GiveTheSameBytes) {
  // Only the feature files are written, so the first run itself creates the .mat file and the
  // match list.
  TempDir dir;
  for (const auto& [name, bytes] : pair_files()) {
    if (name != "0000-0001.mat" && name != "matchings.txt") dir.write(name, bytes);
  }
  std::vector<std::string> lists, mats;
  // The three rounds use the default thread count, one thread, and the default again, so both
  // run-to-run and thread-count differences are caught.
  for (const char* threads : {"", "OMP_NUM_THREADS=1", ""}) {
    std::vector<std::string> environment;
    // An empty string adds nothing to the environment.
    if (*threads) environment.push_back(threads);
    // "mtch+blat" gives the match list, and the separate "mtch" run below gives the .mat file that
    // is compared.
    const auto both = run_program(QUELLAM_BINARY, kMtchBlat, dir.path(), environment);
    ASSERT_EQ(both.exit_code, 0) << both.out;
    lists.push_back(read_file(dir.file("matchings.txt")));
    const auto mtch = run_program(QUELLAM_BINARY, kMtch, dir.path(), environment);
    ASSERT_EQ(mtch.exit_code, 0) << mtch.out;
    mats.push_back(read_file(dir.file("0000-0001.mat")));
  }
  // The first list must be a verified one, so equal lists cannot mean equally empty or failed
  // outputs.
  EXPECT_THAT(lists[0], ::testing::StartsWith("graf1.png\ngraf3.png\n"));
  for (size_t k = 1; k < lists.size(); ++k) {
    EXPECT_EQ(lists[k], lists[0]) << k;
    EXPECT_EQ(mats[k], mats[0]) << k;
  }
  // The .mat file must also equal the one pair_files made in its own scratch folder.
  EXPECT_EQ(mats[0], pair_files().at("0000-0001.mat"));
}

}  // namespace
}  // namespace quellam
