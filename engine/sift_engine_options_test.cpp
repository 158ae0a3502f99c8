/*
 * Drives SiftEngine::ParseArguments with word lists and checks the global settings and engine
 * members each list must change. The table test resets GlobalParam before each case and builds the
 * expected state by applying a lambda to value-initialised GlobalSettings and a default SiftParam.
 * It then compares the whole settings struct, so a stray change also fails. Other tests cover
 * display selection against a started Xvfb server, input and output paths, the words that only
 * apply before initialisation, the help and OpenCL printouts, and sequences of SetVerbosityLevel
 * calls. GlobalParam is shared by the whole process, so the fixture restores it and the back ends
 * before and after each test.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/back_ends.h"
#include "engine/sift_engine.h"
#include "engine/test_pyramid.h"
#include "tests/support/xvfb_server.h"

namespace quellam {
namespace {

using testing::TestPyramid;

class OptionWordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GlobalParam::RestoreDefaults();
    RestoreBackEnds();
  }
  void TearDown() override {
    GlobalParam::RestoreDefaults();
    RestoreBackEnds();
  }
};

struct OptionCase {
  // Passed as argv with no program name in front, so index 0 is parsed like any other word.
  std::vector<const char*> words;
  // Applies to the initial settings what the words must change; nothing
  // else may differ.
  std::function<void(GlobalSettings&, SiftParam&)> expect;
};

TEST_F(OptionWordsTest, EachWordReachesItsSettingAndNothingElse) {
  using S = GlobalSettings;
  using P = SiftParam;
  const std::vector<OptionCase> cases = {
      {{"-fo", "-1", "-d", "3", "-t", "0.0020", "-e", "15.0", "-v", "0", "-cuda", "-di"},
       [](S& s, P& p) {
         // -fo -1 lies inside the shared range. In the rest of this row -v 0 clears verbose and
         // timing details, and -cuda takes no index because "-di" is not a number.
         s.first_octave = -1;
         p.dog_levels = 3;
         p.dog_threshold = 0.002f;
         p.edge_threshold = 15.0f;
         s.verbose = 0;
         s.timing_details = 0;
         s.use_cuda = 1;
         s.dynamic_indexing = 1;
       }},
      // Rejected values change nothing and are skipped as non-option words.
      {{"-t", "0.5"}, [](S&, P&) {}},
      {{"-t", "0"}, [](S&, P&) {}},
      {{"-f", "0", "-w", "-1", "-dw", "x", "-e", "0"}, [](S&, P&) {}},
      {{"-f", "2.5", "-w", "3", "-dw", "4", "-ot", "0.5"},
       [](S& s, P&) {
         // Each factor passes the positivity check, and 0.5 is a positive peak threshold for -ot.
         s.filter_width_factor = 2.5f;
         s.orientation_window_factor = 3.0f;
         s.descriptor_grid_factor = 4.0f;
         s.orientation_peak_threshold = 0.5f;
       }},
      // A value that is not read is looked at as an option word.
      {{"-f", "-b"}, [](S& s, P&) { s.binary_feature_file = 1; }},
      {{"-fo", "-3"}, [](S&, P&) {}},
      {{"-fo", "16"}, [](S&, P&) {}},
      {{"-fo", "2"}, [](S& s, P&) { s.first_octave = 2; }},
      {{"-d", "0", "-d", "11"}, [](S&, P&) {}},
      {{"-d", "10"}, [](S&, P& p) { p.dog_levels = 10; }},
      // Values are read as sscanf reads them: the number at the start of
      // the word.
      {{"-d", "2.7"}, [](S&, P& p) { p.dog_levels = 2; }},
      {{"-t", "0.01abc"}, [](S&, P& p) { p.dog_threshold = 0.01f; }},
      {{"-v", "3x"},
       [](S& s, P&) {
         // -v reads the leading 3 of "3x". Level 3 sets verbose and stage_begin_lines, the same as
         // "-v 3" further down.
         s.verbose = 1;
         s.stage_begin_lines = 1;
       }},
      {{"-fo", " +1"}, [](S& s, P&) { s.first_octave = 1; }},
      {{"-e", "5000"}, [](S&, P& p) { p.edge_threshold = 5000.0f; }},
      // No int beyond int (sscanf's result is undefined there), no negative
      // or infinite edge threshold.
      {{"-d", "99999999999", "-lm", "4294968296", "-e", "-5", "-e", "inf"}, [](S&, P&) {}},
      {{"-fo", "15", "-FO", "-2"}, [](S& s, P&) { s.first_octave = -2; }},
      {{"-m", "7"}, [](S& s, P&) { s.max_orientations = 4; }},
      {{"-m", "0"}, [](S& s, P&) { s.max_orientations = 1; }},
      {{"-m", "4", "-mo"}, [](S& s, P&) { s.max_orientations = 2; }},
      {{"-m2p"},
       [](S& s, P&) {
         s.max_orientations = 2;
         s.two_orientations_packed = 1;
       }},
      {{"-s"}, [](S& s, P&) { s.subpixel_localisation = 1; }},
      {{"-s", "9"}, [](S& s, P&) { s.subpixel_localisation = 5; }},
      {{"-s", "-1"}, [](S& s, P&) { s.subpixel_localisation = 0; }},
      {{"-no", "5", "-no", "0"}, [](S& s, P&) { s.max_octaves = 5; }},
      {{"-no", "5", "-no", "-5"}, [](S& s, P&) { s.max_octaves = -1; }},
      {{"-lc", "-1"}, [](S& s, P&) { s.list_generation_on_gpu = 0; }},
      {{"-lcpu"}, [](S& s, P&) { s.list_generation_on_gpu = 0; }},
      {{"-lc", "3"}, [](S& s, P&) { s.list_reduction_threshold = 3; }},
      {{"-lc", "99"}, [](S& s, P&) { s.list_reduction_threshold = 30; }},
      {{"-noprep"}, [](S& s, P&) { s.prepare_input_on_cpu = 0; }},
      {{"-noprep", "-prep"}, [](S&, P&) {}},
      {{"-sd"}, [](S& s, P&) { s.descriptor_size = 0; }},
      {{"-unn"}, [](S& s, P&) { s.normalised_descriptors = 0; }},
      {{"-unn", "-ndes"}, [](S&, P&) {}},
      {{"-b"}, [](S& s, P&) { s.binary_feature_file = 1; }},
      {{"-fs", "0"}, [](S&, P&) {}},
      {{"-fs", "8"}, [](S& s, P&) { s.feature_block_size = 8; }},
      {{"-cuda", "2"},
       [](S& s, P&) {
         // The 2 passes the v >= 0 check and is consumed as the device index.
         s.use_cuda = 1;
         s.cuda_device_index = 2;
       }},
      {{"-CUDA"}, [](S& s, P&) { s.use_cuda = 1; }},
      {{"-tight"}, [](S& s, P&) { s.tight_pyramid = 1; }},
      {{"-TIGHT"}, [](S& s, P&) { s.tight_pyramid = 1; }},
      {{"-tighter"}, [](S& s, P&) { s.tight_pyramid = 1; }},
      {{"-p", "640x480"},
       [](S& s, P&) {
         // Both sides are positive, so the pair is consumed and stored.
         s.initial_pyramid_width = 640;
         s.initial_pyramid_height = 480;
       }},
      {{"-p", "0x480"}, [](S&, P&) {}},
      // The method is set even when the count is rejected.
      {{"-tc2", "0"}, [](S& s, P&) { s.feature_limiting_method = 1; }},
      {{"-tc3", "500"},
       [](S& s, P&) {
         // -tc3 picks method 2 and 500 passes v > 0. In the next row -tc1 resets the method to 0,
         // and 9 replaces the count.
         s.feature_limiting_method = 2;
         s.feature_count_threshold = 500;
       }},
      {{"-tc3", "5", "-tc1", "9"}, [](S& s, P&) { s.feature_count_threshold = 9; }},
      {{"-v", "3"},
       [](S& s, P&) {
         // The ranged check accepts this level; 7 in the next row is refused and changes nothing.
         s.verbose = 1;
         s.stage_begin_lines = 1;
       }},
      {{"-v", "7"}, [](S&, P&) {}},
      {{"-loweo"}, [](S& s, P&) { s.centre_origin = 1; }},
      {{"-maxd", "4000"}, [](S& s, P&) { s.max_working_dimension = 4000; }},
      {{"-maxd", "0"}, [](S&, P&) {}},
      {{"-mind", "4"}, [](S&, P&) {}},
      {{"-mind", "32"}, [](S& s, P&) { s.min_octave_size = 32; }},
      {{"-fmc"}, [](S& s, P&) { s.memory_cap = 1; }},
      {{"-fmc", "-nomc"}, [](S&, P&) {}},
      {{"-exit"}, [](S& s, P&) { s.exit_after_processing = 1; }},
      {{"-unpack"},
       [](S& s, P&) {
         // With no -maxd before it, -unpack also writes 2560 into the working dimension.
         s.packed_pyramid = 0;
         s.max_working_dimension = 2560;
       }},
      {{"-maxd", "4000", "-unpack"},
       [](S& s, P&) {
         // The earlier -maxd in the same call keeps 4000.
         s.packed_pyramid = 0;
         s.max_working_dimension = 4000;
       }},
      {{"-unpack", "-pack"}, [](S& s, P&) { s.max_working_dimension = 2560; }},
      {{"-ofix"}, [](S& s, P&) { s.zero_orientations = 1; }},
      {{"-OFIX"}, [](S& s, P&) { s.zero_orientations = 1; }},
      {{"-ofix", "-ofix-not"}, [](S&, P&) {}},
      {{"-winpos", "10x20"},
       [](S& s, P&) {
         // The coordinates go in as given, because -winpos has no positivity check.
         s.window_x = 10;
         s.window_y = 20;
       }},
      {{"-lm", "999"}, [](S&, P&) {}},
      {{"-lm", "2000"}, [](S& s, P&) { s.list_size_limit = 2000; }},
      {{"-lmp", "0.0001"}, [](S&, P&) {}},
      {{"-lmp", "0.01"}, [](S& s, P&) { s.list_size_fraction = 0.01f; }},
      {{"-k0"}, [](S& s, P&) { s.keypoints_first_octave = 1; }},
      {{"-k0", "-kx"}, [](S&, P&) {}},
      {{"-da"}, [](S& s, P&) { s.adaptive_dog_threshold = 1; }},
      {{"-sign"}, [](S& s, P&) { s.keep_extremum_sign = 1; }},
      {{"-narr"}, [](S& s, P&) { s.narrow_feature_textures = 1; }},
      {{"-fbos"}, [](S& s, P&) { s.shared_framebuffer = 0; }},
      {{"-fbos", "-fbo1"}, [](S&, P&) {}},
      {{"-debug", "-exitnow"}, [](S& s, P&) { s.exit_after_processing = 1; }},
      // Unknown keys, non-option words and a lone "-" are skipped.
      {{"-zzzz", "b", "-", "-di"}, [](S& s, P&) { s.dynamic_indexing = 1; }},
      // Value options in the last position are ignored.
      {{"-fo"}, [](S&, P&) {}},
  };
  // Each case starts from restored defaults and a fresh engine, so no setting leaks from one row
  // into the next.
  for (const OptionCase& c : cases) {
    GlobalParam::RestoreDefaults();
    SiftEngine engine;
    // Value-initialised settings serve as the defaults. RestoreDefaults must therefore leave
    // GlobalParam::settings equal to GlobalSettings{} for the comparison to hold.
    GlobalSettings expected{};
    SiftParam expected_param;
    c.expect(expected, expected_param);
    // The vector's data has type const char**, which converts to the parser's const char* const*.
    engine.ParseArguments(static_cast<int>(c.words.size()), c.words.data());
    std::string words;
    // Joins the words with spaces for the failure message.
    for (const char* w : c.words) words += std::string(w) + " ";
    // Compares the whole settings struct, so a word that touches any other setting fails its row.
    EXPECT_TRUE(GlobalParam::settings == expected) << words;
    EXPECT_EQ(engine.dog_levels, expected_param.dog_levels) << words;
    EXPECT_FLOAT_EQ(engine.dog_threshold, expected_param.dog_threshold) << words;
    EXPECT_FLOAT_EQ(engine.edge_threshold, expected_param.edge_threshold) << words;
  }
}

// The parser tries the named display once its words are read: a running
// server passes silently, a name no server answers is reported. Either way
// the name is not kept.
TEST_F(OptionWordsTest, DisplayIsCheckedAfterTheWords) {
  testing::XvfbServer server;
  // The server supplies a display name that answers; the test is skipped when the server cannot
  // start.
  if (server.name().empty()) GTEST_SKIP() << "Xvfb could not be started";
  struct Case {
    std::string name;
    std::string printed;
  };
  // A name that no server answers must print exactly this line to stdout.
  const Case cases[] = {{server.name(), ""}, {":4711", "ERROR: invalid dispaly specified\n"}};
  for (const Case& c : cases) {
    GlobalParam::RestoreDefaults();
    SiftEngine engine;
    const char* words[] = {"-display", c.name.c_str()};
    ::testing::internal::CaptureStdout();
    engine.ParseArguments(2, words);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.printed) << c.name;
    // Whether or not selection succeeded, the stored name is null after the call.
    EXPECT_EQ(GlobalParam::display_name, nullptr) << c.name;
  }
}

TEST_F(OptionWordsTest, PathsListsAndOutput) {
  {
    SiftEngine engine;
    // -o comes before -i here, yet the output path is cleared because the list ends with two
    // images. "-b" both ends the -i list and sets binary output.
    const char* words[] = {"-o", "out.sift", "-i", "a.png", "b.png", "-b"};
    engine.ParseArguments(6, words);
    EXPECT_EQ(engine.CurrentPath(), "a.png");
    EXPECT_EQ(engine.ImageList(), (std::vector<std::string>{"a.png", "b.png"}));
    // Two list entries: no single output file.
    EXPECT_EQ(engine.OutputPath(), "");
    EXPECT_EQ(GlobalParam::binary_feature_file, 1);
  }
  {
    SiftEngine engine;
    const char* words[] = {"-i", "a.png", "-o", "out.sift"};
    engine.ParseArguments(4, words);
    EXPECT_EQ(engine.OutputPath(), "out.sift");
    // Loading the first listed image is still pending after parsing.
    EXPECT_EQ(engine.InputState(), 0);
  }
  {
    // Longer than the path limit: refused, never cut.
    SiftEngine engine;
    // 300 characters is over the path limit, so the first -i entry and the -o value are both
    // refused with a message on stderr.
    const std::string long_path(300, 'a');
    const char* words[] = {"-i", long_path.c_str(), "b.png", "-o", long_path.c_str()};
    ::testing::internal::CaptureStderr();
    engine.ParseArguments(5, words);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("refused"), std::string::npos);
    EXPECT_EQ(engine.ImageList(), (std::vector<std::string>{"b.png"}));
    // b.png becomes current because it is the first entry accepted, not the first word.
    EXPECT_EQ(engine.CurrentPath(), "b.png");
    EXPECT_EQ(engine.OutputPath(), "");
  }
}

TEST_F(OptionWordsTest, BeforeInitialisationOnlyWordsHaveNoEffectLater) {
  TestPyramid::Install();
  // The first call runs before initialisation and selects CUDA; the test then requires the context
  // check to return 2.
  SiftEngine engine;
  const char* start[] = {"-cuda"};
  engine.ParseArguments(1, start);
  ASSERT_EQ(engine.CheckGraphicsContext(), 2);
  const GlobalSettings before = GlobalParam::settings;
  // Every word here depends on before_init, so none of them may change anything. The numbers that
  // are not consumed are skipped as plain words, and "-no 4" is consumed and then dropped.
  const char* later[] = {"-cuda", "3", "-no", "4",   "-m",      "3",    "-m2p",
                         "-s",    "0", "-lc", "-sd", "-unpack", "-pack"};
  engine.ParseArguments(13, later);
  EXPECT_TRUE(GlobalParam::settings == before);
  // Words without the restriction still apply.
  const char* free_words[] = {"-fo", "1", "-ofix", "-sign"};
  // -fo goes through the shared range, which does not look at before_init.
  engine.ParseArguments(4, free_words);
  EXPECT_EQ(GlobalParam::first_octave, 1);
  EXPECT_EQ(GlobalParam::zero_orientations, 1);
  EXPECT_EQ(GlobalParam::keep_extremum_sign, 1);  // CUDA is selected
}

TEST_F(OptionWordsTest, HelpAndOpenClPrint) {
  SiftEngine engine;
  // -help prints and lets parsing go on, so -cl is still reached in the same call.
  const char* words[] = {"-help", "-cl"};
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  engine.ParseArguments(2, words);
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string out = ::testing::internal::GetCapturedStdout();
  // rfind from position 0 checks that stdout starts with the usage header.
  EXPECT_EQ(out.rfind("SiftEngine Usage:\n-h -help          : Parameter information\n", 0), 0u);
  EXPECT_NE(out.find("-display <string>*: Display name used in Linux/Mac to select monitor/GPU.\n"
                     "\nNOTE: parameters marked with * can be changed after initialization\n\n"),
            std::string::npos);
  // The usage text is 41 lines, so adding or removing an option line changes this count.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 41);
  // The OpenCL notice goes to stderr between a line of 75 dashes and a line of 76 dashes.
  EXPECT_EQ(err,
            std::string(75, '-') + "\n" +
                "OpenCL not supported in this binary! Define CL_CUDA_SIFT_ENGINE_ENABLED to..\n" +
                std::string(76, '-') + "\n");
}

TEST_F(OptionWordsTest, VerbositySequences) {
  SiftEngine engine;
  // Reads the four verbosity flags in a fixed order: verbose, timing details, stage-begin lines,
  // detail output.
  auto state = [] {
    return std::vector<int>{GlobalParam::verbose, GlobalParam::timing_details,
                            GlobalParam::stage_begin_lines, GlobalParam::detail_output};
  };
  // Positive levels set the flags outright: 4 turns all four on, 1 leaves only verbose, and 2 adds
  // timing details.
  engine.SetVerbosityLevel(4);
  EXPECT_EQ(state(), (std::vector<int>{1, 1, 1, 1}));
  engine.SetVerbosityLevel(1);
  EXPECT_EQ(state(), (std::vector<int>{1, 0, 0, 0}));
  engine.SetVerbosityLevel(2);
  EXPECT_EQ(state(), (std::vector<int>{1, 1, 0, 0}));
  // From both on, -1 cycles: verbose without timing, silent, both on.
  engine.SetVerbosityLevel(-1);
  EXPECT_EQ(state(), (std::vector<int>{1, 0, 0, 0}));
  engine.SetVerbosityLevel(-1);
  EXPECT_EQ(state(), (std::vector<int>{0, 0, 0, 0}));
  engine.SetVerbosityLevel(-1);
  EXPECT_EQ(state(), (std::vector<int>{1, 1, 0, 0}));
  // -2 silences the output but keeps timing details, so -1 turns both on.
  engine.SetVerbosityLevel(-2);
  EXPECT_EQ(state(), (std::vector<int>{0, 1, 0, 0}));
  engine.SetVerbosityLevel(-1);
  EXPECT_EQ(state(), (std::vector<int>{1, 1, 0, 0}));
  // Level 0 clears every flag, whatever the state before.
  engine.SetVerbosityLevel(0);
  EXPECT_EQ(state(), (std::vector<int>{0, 0, 0, 0}));
}

}  // namespace
}  // namespace quellam
