/*
 * Tests of the matching and SIFT settings readers and of float_to_cstring. Each case writes its
 * text to a file in a fresh TempDir, captures standard output around the read, and checks both the
 * values that come out and the exact warnings printed, with "{path}" standing for the file's path.
 * The matching tests cover defaults, how entries are split into words, refusal of unusable sizes
 * and the slow-verification warning. The SIFT tests check the option words the reader builds, then
 * pass those words to SiftEngine and to the CPU route to see which values each of them finally
 * uses.
 */
#include "core/settings.h"

#include <gtest/gtest.h>

#include "describe/asift_extraction.h"
#include "engine/global_param.h"
#include "engine/sift_engine.h"
#include "tests/support/temp_dir.h"

namespace quellam {
namespace {

using testing::TempDir;

// A null `contents` points the reader at a file never written, which takes the missing-file route.
// The read happens while `dir` still exists. The captured text has every copy of the path
// replaced, so the expected texts do not depend on the temporary folder's name.
std::string captured_matching(const std::string* contents, MatchingSettings& s) {
  TempDir dir;
  const std::string path =
      contents ? dir.write("bilateral_settings.txt", *contents) : dir.file("missing.txt");
  ::testing::internal::CaptureStdout();
  read_matching_settings(s, path);
  // "{path}" for the file's name, as the expected texts write it.
  std::string out = ::testing::internal::GetCapturedStdout();
  // Searches from the start again after each replacement until no copy of the path is left.
  for (size_t at; (at = out.find(path)) != std::string::npos;) {
    out.replace(at, path.size(), "{path}");
  }
  return out;
}

TEST(ReadMatchingSettings, MissingFileKeepsDefaultsWithNotice) {
  MatchingSettings s;
  // Set away from its default first, to show that the reader resets the whole struct before it
  // tries to open the file, rather than leaving the caller's values in place.
  s.minimum_matching_num = 7;
  EXPECT_EQ(captured_matching(nullptr, s),
            "No matching settings in the current folder, using default ...\n");
  EXPECT_EQ(s.minimum_matching_num, 500);
  EXPECT_FLOAT_EQ(s.warp_dis_disN_threshold, 1.2f);
  EXPECT_EQ(s.minimum_strong_ind_num, 200);
  EXPECT_FLOAT_EQ(s.dis_disN_threshold, 2.25f);
  EXPECT_FLOAT_EQ(s.thres_spatial, 0.001f);
  EXPECT_FLOAT_EQ(s.min_lambda_two, 1.0f);
  EXPECT_EQ(s.warp_minimum_strong_ind_num, 50);
}

// Output of a run, with "{path}" standing for the settings file read.
std::string with_path(std::string text, const std::string& path) {
  // The reverse of captured_matching's replacement; 6 is the length of "{path}".
  for (size_t at; (at = text.find("{path}")) != std::string::npos;) text.replace(at, 6, path);
  return text;
}

// The text SkippedWords::flush prints for a run of words on one line that form no entry.
std::string line_warning(int line, const std::string& text) {
  return "Warning: line " + std::to_string(line) + " of {path} is not a setting, skipped: " + text +
         "\n";
}

// The text refuse prints. A value left out by the file shows as empty quotes.
std::string value_warning(const std::string& key, const std::string& value) {
  return "Warning: invalid value of " + key + " in {path}: \"" + value + "\", using default ...\n";
}

// Word by word, as a text stream reads them: line ends are blanks like any
// other. Words that are no known key with a readable value are named and
// skipped, and never cost the entry after them.
TEST(ReadMatchingSettings, FileEntries) {
  // Two ints and a float are checked, so each case shows both parsers at work and shows that the
  // entry after a skipped word still counts.
  struct Case {
    const char* name;
    std::string contents;
    int32_t matching_num;
    float ratio;
    int32_t unique_num;
    std::string out;
  };
  // "key without value" reads as the words minimum_matching_num, =, minimum_unique_num, =, 4. The
  // word after the first "=" is itself followed by "=", so the first key gets an empty value and a
  // warning, and the reader moves on to the entry minimum_unique_num = 4. "not a number" is parsed
  // by from_chars but refused because it is not finite.
  const Case cases[] = {
      {"one entry", "dis_disN_threshold = 1.5\n", 500, 1.5f, 10, ""},
      {"value right after =", "dis_disN_threshold =1.5\n", 500, 1.5f, 10, ""},
      {"no blanks around =", "dis_disN_threshold=1.5\nminimum_matching_num = 3\n", 3, 1.5f, 10, ""},
      {"blank and indented lines", "\n  \n\tminimum_matching_num = 42  \n\n", 42, 2.25f, 10, ""},
      {"last value wins", "minimum_matching_num = 1\nminimum_matching_num = 2\n", 2, 2.25f, 10, ""},
      {"CR LF lines", "minimum_matching_num = 42\r\nminimum_unique_num = 5\r\n", 42, 2.25f, 5, ""},
      {"float with an exponent", "dis_disN_threshold = 15e-1\n", 500, 1.5f, 10, ""},
      {"empty file", "", 500, 2.25f, 10, ""},
      {"comment line", "# tuned for graf\nminimum_matching_num = 3\n", 3, 2.25f, 10,
       line_warning(1, "# tuned for graf")},
      {"unknown key", "no_such_key = 5\nminimum_unique_num = 4\n", 500, 2.25f, 4,
       line_warning(1, "no_such_key = 5")},
      {"missing =", "minimum_matching_num 3\nminimum_unique_num = 4\n", 500, 2.25f, 4,
       line_warning(1, "minimum_matching_num 3")},
      {"entry split over lines", "minimum_matching_num\n=\n42\nminimum_unique_num = 4\n", 42, 2.25f,
       4, ""},
      {"value on the next line", "dis_disN_threshold =\n1.5 minimum_unique_num\n= 4\n", 500, 1.5f,
       4, ""},
      {"unknown key between entries",
       "minimum_unique_num = 4 no_such_key = 5 dis_disN_threshold = 1.5\n", 500, 1.5f, 4,
       line_warning(1, "no_such_key = 5")},
      {"comment after a value", "minimum_matching_num = 3 # strict, for graf\n", 3, 2.25f, 10,
       line_warning(1, "# strict, for graf")},
      {"key without value", "minimum_matching_num =\nminimum_unique_num = 4\n", 500, 2.25f, 4,
       value_warning("minimum_matching_num", "")},
      {"key at the end", "minimum_unique_num = 4 minimum_matching_num =", 500, 2.25f, 4,
       value_warning("minimum_matching_num", "")},
      {"word value",
       "minimum_unique_num = 4\nminimum_matching_num = abc\ndis_disN_threshold = 1.5\n", 500, 1.5f,
       4, value_warning("minimum_matching_num", "abc")},
      {"trailing junk", "minimum_matching_num = 100000xyz\n", 500, 2.25f, 10,
       value_warning("minimum_matching_num", "100000xyz")},
      {"integer with an exponent", "minimum_matching_num = 1.5e5\nminimum_unique_num = 4\n", 500,
       2.25f, 4, value_warning("minimum_matching_num", "1.5e5")},
      {"integer out of range", "minimum_matching_num = 99999999999\n", 500, 2.25f, 10,
       value_warning("minimum_matching_num", "99999999999")},
      {"two entries on a line", "minimum_matching_num = 1 minimum_unique_num = 4\n", 1, 2.25f, 4,
       ""},
      {"not a number", "dis_disN_threshold = nan\n", 500, 2.25f, 10,
       value_warning("dis_disN_threshold", "nan")},
  };
  // A fresh struct and folder per case, so no value or file carries over from the case before.
  for (const Case& c : cases) {
    MatchingSettings s;
    TempDir dir;
    const std::string path = dir.write("bilateral_settings.txt", c.contents);
    ::testing::internal::CaptureStdout();
    read_matching_settings(s, path);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), with_path(c.out, path)) << c.name;
    EXPECT_EQ(s.minimum_matching_num, c.matching_num) << c.name;
    EXPECT_FLOAT_EQ(s.dis_disN_threshold, c.ratio) << c.name;
    EXPECT_EQ(s.minimum_unique_num, c.unique_num) << c.name;
  }
}

TEST(ReadMatchingSettings, EveryKeyIsRead) {
  // The 40 centres and 50 samples keep samples at or above centres, so refuse_unusable leaves them
  // alone. The costs stay far under the defaults (cluster 6 x 40 x 40 = 9600 against 10000 x 100 x
  // 100), so nothing is printed.
  const std::string contents =
      "minimum_matching_num = 1\nminimum_strong_ind_num = 2\nminimum_unique_num = 3\n"
      "num_of_centroids = 40\nminimum_required_samples = 50\np_all_truncate_limit = 6\n"
      "ind_chosen_compensate_limit = 7\nind_chosen_compensate_limit_high = 8\n"
      "minimum_required_samples_verify = 9\nminimum_truncate_verify = 10\n"
      "dis_disN_threshold = 1.1\nthres_spatial = 1.2\nlikelihood_threshold = 1.3\n"
      "global_threshold = 1.4\nmin_lambda_one = 1.5\nmin_lambda_two = 1.6\n"
      "grad_des_threshold = 1.7\ndist_scale = 1.8\ngrad_thresh_affine_verify = 1.9\n"
      "warp_minimum_matching_num = 11\nwarp_minimum_strong_ind_num = 12\n"
      "warp_dis_disN_threshold = 2.1\n";
  MatchingSettings s;
  EXPECT_EQ(captured_matching(&contents, s), "");
  const int32_t ints[] = {s.minimum_matching_num,
                          s.minimum_strong_ind_num,
                          s.minimum_unique_num,
                          s.num_of_centroids,
                          s.minimum_required_samples,
                          s.p_all_truncate_limit,
                          s.ind_chosen_compensate_limit,
                          s.ind_chosen_compensate_limit_high,
                          s.minimum_required_samples_verify,
                          s.minimum_truncate_verify};
  const int32_t expected[] = {1, 2, 3, 40, 50, 6, 7, 8, 9, 10};
  for (int k = 0; k < 10; ++k) EXPECT_EQ(ints[k], expected[k]) << k;
  const float floats[] = {s.dis_disN_threshold, s.thres_spatial,  s.likelihood_threshold,
                          s.global_threshold,   s.min_lambda_one, s.min_lambda_two,
                          s.grad_des_threshold, s.dist_scale,     s.grad_thresh_affine_verify};
  // The expected floats run 1.1 to 1.9 in file order. They are computed in float, so they are
  // compared with EXPECT_FLOAT_EQ's tolerance rather than exactly.
  for (int k = 0; k < 9; ++k) EXPECT_FLOAT_EQ(floats[k], 1.1f + 0.1f * k);
  EXPECT_EQ(s.warp_minimum_matching_num, 11);
  EXPECT_EQ(s.warp_minimum_strong_ind_num, 12);
  EXPECT_FLOAT_EQ(s.warp_dis_disN_threshold, 2.1f);
}

// Values a later stage cannot work with are refused by name and keep their
// default: no k-means centre, fewer k-means samples than centres, a robust
// threshold the cost functions would divide by.
TEST(ReadMatchingSettings, UnusableValuesAreRefusedByName) {
  struct Case {
    std::string contents;
    std::string out;
    // The defaults. A case names only the values it expects to differ.
    int32_t centres = 100, samples = 500;
  };
  // Refusal works through num_of_centroids first. With 1000 centres and 600 samples, both 600 and
  // the default 500 fall short of 1000, so the centres go back to 100 and the 600 samples stand.
  // With 1000 and 50, the centres go back to 100, and then 50 < 100 sends the samples back to 500,
  // so two warnings print. With 200 and 150, the default 500 covers 200, so only the samples are
  // refused.
  const Case cases[] = {
      {"num_of_centroids = 0\n", value_warning("num_of_centroids", "0")},
      {"num_of_centroids = -3\n", value_warning("num_of_centroids", "-3")},
      {"minimum_required_samples = 99\n", value_warning("minimum_required_samples", "99")},
      {"num_of_centroids = 200\nminimum_required_samples = 150\n",
       value_warning("minimum_required_samples", "150"), 200},
      // The default samples do not cover 1000 centres.
      {"num_of_centroids = 1000\n", value_warning("num_of_centroids", "1000")},
      {"num_of_centroids = 1000\nminimum_required_samples = 600\n",
       value_warning("num_of_centroids", "1000"), 100, 600},
      {"num_of_centroids = 1000\nminimum_required_samples = 50\n",
       value_warning("num_of_centroids", "1000") + value_warning("minimum_required_samples", "50")},
      {"grad_des_threshold = 0\n", value_warning("grad_des_threshold", "0")},
      {"grad_thresh_affine_verify = -1\n", value_warning("grad_thresh_affine_verify", "-1")},
  };
  const MatchingSettings d;
  for (const Case& c : cases) {
    MatchingSettings s;
    EXPECT_EQ(captured_matching(&c.contents, s), c.out) << c.contents;
    EXPECT_EQ(s.num_of_centroids, c.centres) << c.contents;
    EXPECT_EQ(s.minimum_required_samples, c.samples) << c.contents;
    EXPECT_FLOAT_EQ(s.grad_des_threshold, d.grad_des_threshold) << c.contents;
    EXPECT_FLOAT_EQ(s.grad_thresh_affine_verify, d.grad_thresh_affine_verify) << c.contents;
  }
}

// The text warn_slow prints. `sizes` lists each changed size as "key value", separated by ", ".
std::string slow_warning(const std::string& sizes, const std::string& factor) {
  return "Warning: slow verification from " + sizes + " in {path}: " + factor +
         " times the default time ...\n";
}

// Sizes are taken as written, however long they make verification; past ten
// times the default time a warning names the sizes changed.
TEST(ReadMatchingSettings, SizesAreTakenAsWritten) {
  struct Case {
    std::string contents;
    std::string out;
    // The default sizes that enter the cost estimates.
    int32_t centres = 100, samples = 500, truncate = 10000, samples_verify = 100,
            truncate_verify = 1000;
  };
  // The factor is the larger of the cluster ratio and the warp ratio against the defaults. 400
  // centres give 10000 x 400² / (10000 x 100²) = 16. The mix 300, 11200 gives 11200 x 300² / 1e8 =
  // 10.08, which is just past 10 and rounds to 10. A verify sample count of 1500 with a truncate
  // of 10 gives 1500³ / (1000 x 100²) = 337.5, which rounds to 338. A verify count of 150 gives
  // 150³ = 3.375e6, still under the default 1e7 warp cost, so nothing is printed.
  // minimum_required_samples enters neither cost.
  const Case cases[] = {
      {"num_of_centroids = 400\n", slow_warning("num_of_centroids 400", "about 16"), 400},
      {"minimum_required_samples = 6000\n", "", 100, 6000},
      {"p_all_truncate_limit = 200000\n", slow_warning("p_all_truncate_limit 200000", "about 20"),
       100, 500, 200000},
      {"minimum_truncate_verify = 20000\n",
       slow_warning("minimum_truncate_verify 20000", "about 20"), 100, 500, 10000, 100, 20000},
      // Above the centre count: every working match its own centre.
      {"minimum_required_samples_verify = 150\n", "", 100, 500, 10000, 150},
      {"num_of_centroids = 50\nminimum_required_samples = 50\n"
       "minimum_required_samples_verify = 50\n",
       "", 50, 50, 10000, 50},
      {"num_of_centroids = 300\nminimum_required_samples = 1700\np_all_truncate_limit = 11200\n",
       slow_warning("num_of_centroids 300, p_all_truncate_limit 11200", "about 10"), 300, 1700,
       11200},
      {"num_of_centroids = 1000\nminimum_required_samples = 1000\n",
       slow_warning("num_of_centroids 1000", "about 100"), 1000, 1000},
      {"minimum_required_samples = 2147483647\n", "", 100, 2147483647},
      {"minimum_required_samples_verify = 1500\nminimum_truncate_verify = 10\n",
       slow_warning("minimum_required_samples_verify 1500, minimum_truncate_verify 10",
                    "about 338"),
       100, 500, 10000, 1500, 10},
      {"minimum_required_samples_verify = 2147483647\n",
       slow_warning("minimum_required_samples_verify 2147483647", "over a million"), 100, 500,
       10000, 2147483647},
      // A cut to no data: the fits get nothing to fit.
      {"p_all_truncate_limit = 0\nminimum_truncate_verify = -5\n", "", 100, 500, 0, 100, -5},
  };
  for (const Case& c : cases) {
    MatchingSettings s;
    EXPECT_EQ(captured_matching(&c.contents, s), c.out) << c.contents;
    EXPECT_EQ(s.num_of_centroids, c.centres) << c.contents;
    EXPECT_EQ(s.minimum_required_samples, c.samples) << c.contents;
    EXPECT_EQ(s.p_all_truncate_limit, c.truncate) << c.contents;
    EXPECT_EQ(s.minimum_required_samples_verify, c.samples_verify) << c.contents;
    EXPECT_EQ(s.minimum_truncate_verify, c.truncate_verify) << c.contents;
  }
}

// Printed when the engine's own reading of a value's text differs from the float written.
std::string read_as(const std::string& option, const std::string& text, const std::string& value) {
  return "Warning: " + option + " " + text + " in {path} is read as " + value + " ...\n";
}

// Printed when the engine refuses a value's text and keeps its own setting.
std::string beyond_engine(const std::string& option, const std::string& text) {
  return "Warning: " + option + " " + text +
         " in {path} is out of the engine's range, which keeps its own value ...\n";
}

// Unlike captured_matching, the output is returned as printed, because the callers here either
// expect a message without the path or ignore the output.
SiftParamSettings read_sift(const std::string* contents, bool use_cuda, std::string* out) {
  TempDir dir;
  const std::string path =
      contents ? dir.write("siftParam_settings.txt", *contents) : dir.file("missing.txt");
  SiftParamSettings record;
  ::testing::internal::CaptureStdout();
  read_sift_settings(record, path, use_cuda);
  *out = ::testing::internal::GetCapturedStdout();
  return record;
}

// With use_cuda the reader appends "-cuda" and "-di", so the count is 12 rather than 10.
TEST(ReadSiftSettings, Defaults) {
  std::string out;
  const SiftParamSettings cuda = read_sift(nullptr, true, &out);
  EXPECT_EQ(out, "No sift parameters settings in the current folder, using default ...\n");
  EXPECT_EQ(cuda.option_words, (std::vector<std::string>{"-fo", "-1", "-d", "3", "-t", "0.0020",
                                                         "-e", "15.0", "-v", "0", "-cuda", "-di"}));
  EXPECT_EQ(cuda.option_count, 12);
  EXPECT_EQ(cuda.tilts, 7);
  EXPECT_TRUE(cuda.use_cuda);

  const SiftParamSettings gl = read_sift(nullptr, false, &out);
  EXPECT_EQ(gl.option_count, 10);
  EXPECT_EQ(gl.option_words.size(), 10u);
  EXPECT_FALSE(gl.use_cuda);
}

TEST(ReadSiftSettings, FileValues) {
  struct Case {
    std::string contents;
    std::vector<std::string> words;
    int32_t tilts;
    std::string out;
  };
  // The non-CUDA defaults, since every case reads with use_cuda false. In `with`, `slot` is an
  // index into the words, so odd slots hold values: 1 is -fo, 3 is -d, 5 is -t, 7 is -e and 9 is
  // -v.
  const std::vector<std::string> d = {"-fo",    "-1", "-d",   "3",  "-t",
                                      "0.0020", "-e", "15.0", "-v", "0"};
  auto with = [&](int slot, const char* value) {
    auto w = d;
    w[slot] = value;
    return w;
  };
  // Values are rewritten as float_to_cstring prints them: "-t 0.002" becomes "0.002", "-t INF"
  // becomes "inf" and "-d 99999999999" becomes "1e+11", which the engine reads as 1. "-e 1e39"
  // overflows to an infinity whose word does not start with "i", so it is refused. "-fo -inf"
  // passes, because its truncation is below the octave bound. In "-t 0.01abc" only "0.01" is
  // taken, and "abc" is reported as skipped. In "-fo 15 -fo -2" the later entry wins without a
  // warning.
  const Case cases[] = {
      {"-tilt 5\n-fo 0\n", with(1, "0"), 5, ""},
      {"-d 3\n", d, 7, ""},
      {"-t 0.002\n", with(5, "0.002"), 7, ""},
      {"-e 12.5\n", with(7, "12.5"), 7, ""},
      {"-t 0.00001\n", with(5, "1e-05"), 7, ""},
      {"-v 2\r\n-tilt 3\r\n", with(9, "2"), 3, ""},
      {"-other 4\n-d 2\n", with(3, "2"), 7, line_warning(1, "-other 4")},
      {"-d\n-tilt 3\n", d, 3, line_warning(1, "-d")},
      {"-tilt 5 -fo 0\n", with(1, "0"), 5, ""},
      {"-d\n2\n-tilt\n3", with(3, "2"), 3, ""},
      {"-tilt 3 -other 4 -d 2\n", with(3, "2"), 3, line_warning(1, "-other 4")},
      {"-tilt 3\n-d", d, 3, line_warning(2, "-d")},
      {"-d x\n-tilt 3\n", d, 3, value_warning("-d", "x")},  // reading goes on after a bad value
      {"-tilt 1.5e5\n", d, 7, value_warning("-tilt", "1.5e5")},
      {"-tilt 100000xyz\n", d, 7, value_warning("-tilt", "100000xyz")},
      {"-tilt 8\n", d, 7, value_warning("-tilt", "8")},
      {"-tilt 0\n", d, 7, value_warning("-tilt", "0")},
      // What no reading can use keeps the default: a first octave that
      // leaves no octave, an infinite edge threshold, an overflowed float.
      {"-fo 40\n", d, 7, value_warning("-fo", "40")},
      {"-fo 16\n", d, 7, value_warning("-fo", "16")},
      {"-fo 1e7\n", d, 7, value_warning("-fo", "1e7")},
      {"-fo inf\n", d, 7, value_warning("-fo", "inf")},
      {"-e inf\n", d, 7, value_warning("-e", "inf")},
      {"-e 1e39\n", d, 7, value_warning("-e", "1e39")},
      {"-t 1e39\n", d, 7, value_warning("-t", "1e39")},
      {"-d -1e39\n", d, 7, value_warning("-d", "-1e39")},
      // A value out of the engine's range is passed on, and said.
      {"-e -5\n", with(7, "-5"), 7, beyond_engine("-e", "-5")},
      {"-e 0\n", with(7, "0"), 7, beyond_engine("-e", "0")},
      {"-e nan\n", with(7, "nan"), 7, beyond_engine("-e", "nan")},
      {"-fo -3\n", with(1, "-3"), 7, beyond_engine("-fo", "-3")},
      {"-fo -inf\n", with(1, "-inf"), 7, beyond_engine("-fo", "-inf")},
      {"-t 0.5\n", with(5, "0.5"), 7, beyond_engine("-t", "0.5")},
      {"-v 5\n", with(9, "5"), 7, beyond_engine("-v", "5")},
      {"-d 0.5\n", with(3, "0.5"), 7, beyond_engine("-d", "0.5")},
      {"-t INF\n", with(5, "inf"), 7, beyond_engine("-t", "inf")},
      {"-fo 15\n-fo -2\n", with(1, "-2"), 7, ""},
      {"-fo 14\n", with(1, "14"), 7, ""},
      {"-e 5000\n", with(7, "5000"), 7, ""},
      // A float, passed on as its text: the engine reads the integer at its
      // start.
      {"-d 2.7\n", with(3, "2.7"), 7, read_as("-d", "2.7", "2")},
      {"-fo 15.5\n", with(1, "15.5"), 7, read_as("-fo", "15.5", "15")},
      {"-v 2.5\n", with(9, "2.5"), 7, read_as("-v", "2.5", "2")},
      {"-d 99999999999\n", with(3, "1e+11"), 7, read_as("-d", "1e+11", "1")},
      // The number at the start of the word; the rest is no setting.
      {"-t 0.01abc\n", with(5, "0.01"), 7, line_warning(1, "abc")},
      {"-v 3x -tilt 2\n", with(9, "3"), 2, line_warning(1, "x")},
  };
  // use_cuda is false here, so the words compare against the 10-word `d`.
  for (const Case& c : cases) {
    std::string out;
    TempDir dir;
    const std::string path = dir.write("siftParam_settings.txt", c.contents);
    SiftParamSettings r;
    ::testing::internal::CaptureStdout();
    read_sift_settings(r, path, false);
    out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(r.option_words, c.words) << c.contents;
    EXPECT_EQ(r.tilts, c.tilts) << c.contents;
    EXPECT_EQ(out, with_path(c.out, path)) << c.contents;
  }
}

// Values the engine refuses still reach it: it keeps its own setting, not
// the settings' default text, and the CPU route ends with the same values.
TEST(ReadSiftSettings, EngineOptionsReachTheEngineAsWritten) {
  struct Case {
    std::string contents;
    int first_octave, levels;
    float threshold, edge;
  };
  // The engine's own values are first octave 0, threshold 0.02 / levels and
  // edge threshold 10; the default words give -1, 0.002 and 15.
  const Case cases[] = {
      {"-t 0.5\n", -1, 3, 0.02f / 3, 15},      {"-e 0\n", -1, 3, 0.002f, 10},
      {"-e -5\n", -1, 3, 0.002f, 10},          {"-fo -3\n", 0, 3, 0.002f, 15},
      {"-d 11\n-t 0\n", -1, 3, 0.02f / 3, 15}, {"-d 4\n-t -1\n", -1, 4, 0.005f, 15},
      {"-fo 2\n-e 20\n", 2, 3, 0.002f, 20},
  };
  for (const Case& c : cases) {
    std::string out;
    const SiftParamSettings record = read_sift(&c.contents, false, &out);
    // The engine writes into GlobalParam's shared values, so they are reset before each case.
    // Otherwise a case such as "-fo 2" would leave its first octave for the next case.
    GlobalParam::RestoreDefaults();
    SiftEngine engine;
    std::vector<const char*> argv;
    // The option words are handed over in their stored order, like a command line without a
    // program name.
    for (const std::string& w : record.option_words) argv.push_back(w.c_str());
    engine.ParseArguments(static_cast<int>(argv.size()), argv.data());
    engine.ParamSetup(GlobalParam::first_octave);
    EXPECT_EQ(GlobalParam::first_octave, c.first_octave) << c.contents;
    EXPECT_EQ(engine.dog_levels, c.levels) << c.contents;
    EXPECT_FLOAT_EQ(engine.dog_threshold, c.threshold) << c.contents;
    EXPECT_FLOAT_EQ(engine.edge_threshold, c.edge) << c.contents;

    // The CPU route is expected to use the same values in its own units. The peak threshold is the
    // engine threshold times 255, and the edge threshold e becomes e / (e + 1)². For example, edge
    // 15 gives 15 / 256.
    const SiftConfig cpu = cpu_route_sift_config(record.option_words);
    EXPECT_EQ(cpu.first_octave, c.first_octave) << c.contents;
    EXPECT_EQ(cpu.scales, c.levels) << c.contents;
    EXPECT_FLOAT_EQ(cpu.peak_threshold, c.threshold * 255) << c.contents;
    EXPECT_FLOAT_EQ(cpu.edge_threshold, c.edge / ((c.edge + 1) * (c.edge + 1))) << c.contents;
    EXPECT_FLOAT_EQ(cpu.edge_threshold_first_octave, cpu.edge_threshold) << c.contents;
  }
  // Resets once more so that tests run after this one start from the engine's defaults.
  GlobalParam::RestoreDefaults();
}

TEST(FloatToCstring, DefaultStreamFormat) {
  // Default stream format with six significant digits: 1234567 prints as "1.23457e+06", and zero
  // prints as "0" with no decimals.
  const std::pair<float, const char*> cases[] = {
      {0.002f, "0.002"},           {15.0f, "15"}, {-1.0f, "-1"}, {12.5f, "12.5"}, {1e-5f, "1e-05"},
      {1234567.0f, "1.23457e+06"}, {0.0f, "0"}};
  for (const auto& [value, text] : cases) EXPECT_EQ(float_to_cstring(value), text);
}

}  // namespace
}  // namespace quellam
