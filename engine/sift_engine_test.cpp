/*
 * Tests SiftEngine with TestPyramid installed as its pyramid. TestPyramid records each stage it is
 * asked to run in `calls`, and the tests read back that list, its counters and its built sizes to
 * see which stages ran, in what order and on what input. The fixture resets the process-wide
 * GlobalParam settings and back ends around every test. Tests that loop reset them per case and
 * build a fresh SiftEngine, since flags parsed by one engine stay in the globals. Options take
 * effect through ParseArguments before the run that should use them.
 */
#include "engine/sift_engine.h"

#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "engine/back_ends.h"
#include "engine/gl_tex_input.h"
#include "engine/sift_matcher.h"
#include "engine/sift_pyramid.h"
#include "engine/test_pyramid.h"
#include "tests/support/temp_dir.h"

#if defined(__SANITIZE_ADDRESS__)
// The allocation test asks for more memory than exists: it must fail with a
// null result, not stop the process.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
#endif

namespace quellam {
namespace {

using testing::TempDir;
using testing::TestPyramid;

// Folder of the test images, set at build time through QUELLAM_TEST_DATA.
const std::string kData = QUELLAM_TEST_DATA;

// Each test gets a fresh engine and a 64x48 grey image, with global settings and back ends reset
// before and after.
class SiftEngineTest : public ::testing::Test {
 protected:
  // use_cuda is set after RestoreDefaults, which would otherwise reset it, so every test starts on
  // the CUDA path unless it changes it.
  void SetUp() override {
    GlobalParam::RestoreDefaults();
    RestoreBackEnds();
    TestPyramid::Install();
    GlobalParam::use_cuda = 1;
  }
  // Resets the same process-wide state so nothing a test parsed or set leaks into the next one.
  void TearDown() override {
    GlobalParam::RestoreDefaults();
    RestoreBackEnds();
  }
  // The cast is valid only because SetUp installed TestPyramid before the engine made its pyramid.
  TestPyramid& pyramid() { return *static_cast<TestPyramid*>(engine.Pyramid()); }

  SiftEngine engine;
  // One byte per pixel, all of value 100, as used with kGlLuminance and kGlUnsignedByte.
  std::vector<unsigned char> grey = std::vector<unsigned char>(64 * 48, 100);
};

TEST_F(SiftEngineTest, HostRunGoesThroughTheStagesInOrder) {
  ASSERT_EQ(engine.RunOnHostPixels(64, 48, grey.data(), kGlLuminance, kGlUnsignedByte), 1);
  // The expansion fills the keypoints: no separate download.
  EXPECT_EQ(pyramid().calls, (std::vector<std::string>{"initialize", "build", "detect", "list",
                                                       "orientations", "multi", "descriptors"}));
  // Ten features: the test pyramid's default per-level counts (3, 2, 1, 2, 1, 1) sum to 10.
  EXPECT_EQ(engine.FeatureCount(), 10);
  // Host pixels leave the engine in input state 1, unlike a path that is set but not yet loaded
  // (state 0).
  EXPECT_EQ(engine.InputState(), 1);
  // Byte input is scaled to floats in 0..1, so 100 becomes 100/255, about 0.392.
  EXPECT_FLOAT_EQ(pyramid().built_input[0], 100.0f / 255.0f);
}

// Each case pairs flags and an orientation count with the stages after build. -lc gets the list by
// "transfer" and still runs "multi". -sd stops after "download" with no descriptors. Zero
// orientations takes "simplified". -ofix downloads before descriptors even with two orientations.
TEST_F(SiftEngineTest, StageOrderFollowsTheSettings) {
  struct Case {
    std::vector<const char*> words;
    int max_orientations;
    std::vector<std::string> stages;  // after initialize and build
  };
  const std::vector<Case> cases = {
      {{"-lc"}, 2, {"detect", "transfer", "orientations", "multi", "descriptors"}},
      {{"-sd"}, 1, {"detect", "list", "orientations", "download"}},
      {{"-v", "0"}, 0, {"detect", "list", "simplified", "download", "descriptors"}},
      {{"-ofix"}, 2, {"detect", "list", "orientations", "download", "descriptors"}},
  };
  for (const Case& c : cases) {
    // Reset per case: the previous case's parsed flags live in GlobalParam, not in the engine.
    GlobalParam::RestoreDefaults();
    GlobalParam::use_cuda = 1;
    GlobalParam::max_orientations = c.max_orientations;
    // A new engine per case, so its pyramid's `calls` starts empty.
    SiftEngine e;
    e.ParseArguments(static_cast<int>(c.words.size()), c.words.data());
    ASSERT_EQ(e.RunOnHostPixels(64, 48, grey.data(), kGlLuminance, kGlUnsignedByte), 1);
    std::vector<std::string> expected = {"initialize", "build"};
    expected.insert(expected.end(), c.stages.begin(), c.stages.end());
    // The first word labels which case failed.
    EXPECT_EQ(static_cast<TestPyramid*>(e.Pyramid())->calls, expected) << c.words[0];
  }
}

TEST_F(SiftEngineTest, GivenKeypointsSkipDetectionAndTheLimit) {
  // A feature limit of 1 is set, but the two given keypoints below are all kept.
  const char* words[] = {"-tc", "1"};
  engine.ParseArguments(2, words);
  ASSERT_EQ(engine.RunOnHostPixels(64, 48, grey.data(), kGlLuminance, kGlUnsignedByte), 1);
  // Two keypoints of four floats each. Index 1 is y, as CopyFeatures and the text files show.
  const float keys[8] = {5, 6, 2, 0.5f, 7, 8, 3, 1.5f};
  pyramid().calls.clear();
  // On the built pyramid, with orientations: descriptors only.
  ASSERT_EQ(engine.RunWithKeypoints(2, keys, 1), 1);
  EXPECT_EQ(pyramid().calls, (std::vector<std::string>{"upload", "descriptors"}));
  EXPECT_EQ(engine.FeatureCount(), 2);
  std::vector<float> out(8);
  engine.CopyFeatures(out.data(), nullptr);
  EXPECT_EQ(out, std::vector<float>(keys, keys + 8));
  // Running with keypoints leaves no keypoint flags set on the pyramid afterwards.
  EXPECT_EQ(pyramid().keypoint_flags, 0);

  // A list for the next run: build, gradients, upload, orientations, no
  // multi-orientation expansion, so the computed orientations are downloaded.
  pyramid().calls.clear();
  // Mode 0 marks the list as given only. Mode -1 also marks it oriented and rectangular. The last
  // call, back to 0, decides the next run.
  engine.UseKeypoints(2, keys, 0);
  EXPECT_EQ(pyramid().keypoint_flags, kKeypointsGiven);
  engine.UseKeypoints(2, keys, -1);
  EXPECT_EQ(pyramid().keypoint_flags, kKeypointsGiven | kKeypointsOriented | kKeypointsRectangular);
  engine.UseKeypoints(2, keys, 0);
  ASSERT_EQ(engine.RunOnHostPixels(64, 48, grey.data(), kGlLuminance, kGlUnsignedByte), 1);
  EXPECT_EQ(pyramid().calls, (std::vector<std::string>{"initialize", "build", "gradient", "upload",
                                                       "orientations", "download", "descriptors"}));
  EXPECT_EQ(engine.FeatureCount(), 2);
  // An empty keypoint list is refused with 0.
  EXPECT_EQ(engine.RunWithKeypoints(0, keys, 1), 0);
}

// Counts per level come from the test pyramid; the cases check the count kept and which levels
// keep their features. Trace for "-tc 4": dropping level 0 leaves 7 > 4, and dropping level 1
// leaves 5 > 4. Dropping level 2 would leave 4, not more than 4, so it stops at 5. For "-tc3 4":
// level 0 gives 3 < 4 and level 1 reaches 5, so levels 2 onward are zeroed.
TEST_F(SiftEngineTest, FeatureLimitMethods) {
  // Levels hold 3, 2, 1, 2, 1, 1 features (10).
  struct Case {
    const char* word;
    int limit;
    int count;
    std::vector<int> levels;
  };
  const std::vector<Case> cases = {
      // Methods 0 and 1 drop the first levels while more than the limit
      // would remain.
      {"-tc", 4, 5, {0, 0, 1, 2, 1, 1}},
      {"-tc1", 6, 7, {0, 2, 1, 2, 1, 1}},
      {"-tc2", 1, 2, {0, 0, 0, 0, 1, 1}},
      // Dropping the first level would leave no more than the limit.
      {"-tc", 7, 10, {3, 2, 1, 2, 1, 1}},
      // Method 2 keeps the first levels up to the one reaching the limit.
      {"-tc3", 4, 5, {3, 2, 0, 0, 0, 0}},
      {"-tc3", 2, 3, {3, 0, 0, 0, 0, 0}},
      {"-tc3", 20, 10, {3, 2, 1, 2, 1, 1}},
  };
  for (const Case& c : cases) {
    GlobalParam::RestoreDefaults();
    GlobalParam::use_cuda = 1;
    // One orientation per keypoint, so no multi-orientation expansion changes the counts being
    // checked.
    GlobalParam::max_orientations = 1;
    SiftEngine e;
    const std::string limit = std::to_string(c.limit);
    const char* words[] = {c.word, limit.c_str()};
    e.ParseArguments(2, words);
    ASSERT_EQ(e.RunOnHostPixels(64, 48, grey.data(), kGlLuminance, kGlUnsignedByte), 1);
    EXPECT_EQ(e.FeatureCount(), c.count) << c.word << " " << c.limit;
    EXPECT_EQ(e.Pyramid()->level_feature_counts, c.levels) << c.word << " " << c.limit;
  }
}

TEST_F(SiftEngineTest, LimitAfterMultiOrientationDropsTheFirstKeypoints) {
  const char* words[] = {"-tc", "12", "-v", "1"};
  engine.ParseArguments(4, words);
  // The context check comes before double_in_multi is set on the pyramid that the run will use. 2
  // is the result seen with CUDA in use.
  ASSERT_EQ(engine.CheckGraphicsContext(), 2);
  pyramid().double_in_multi = true;
  ::testing::internal::CaptureStdout();
  ASSERT_EQ(engine.RunOnHostPixels(64, 48, grey.data(), kGlLuminance, kGlUnsignedByte), 1);
  // 10 features pass the list limit; doubled to 20 by the expansion, the
  // first level (6) is dropped from the front of the keypoint list.
  EXPECT_NE(::testing::internal::GetCapturedStdout().find("#Features Reduced:\t14\n"),
            std::string::npos);
  // Trace: the doubled levels are 6, 4, 2, 4, 2, 2 (20). Dropping the first 6 leaves 14 > 12, and
  // dropping the next 4 would leave 10, so 14 remain.
  EXPECT_EQ(engine.FeatureCount(), 14);
  std::vector<float> keys(4 * 14);
  engine.CopyFeatures(keys.data(), nullptr);
  // The test pyramid numbers keypoint x by list position 0..19, so after dropping six the first x
  // is 6 and the last is 19.
  EXPECT_EQ(keys[0], 6.0f);
  EXPECT_EQ(keys[4 * 13], 19.0f);
}

TEST_F(SiftEngineTest, CopyFeaturesWithoutDescriptorsWritesKeypointsOnly) {
  const char* words[] = {"-sd"};
  engine.ParseArguments(1, words);
  ASSERT_EQ(engine.RunOnHostPixels(64, 48, grey.data(), kGlLuminance, kGlUnsignedByte), 1);
  std::vector<float> keys(40, -1);
  std::vector<float> descriptors(1280, -1);
  engine.CopyFeatures(keys.data(), descriptors.data());
  // Keypoints are still copied: the tenth keypoint's y is 18.
  EXPECT_EQ(keys[4 * 9 + 1], 18.0f);
  // The descriptor buffer keeps its -1 fill because no descriptors were computed.
  EXPECT_EQ(descriptors, std::vector<float>(1280, -1));
  // The SiftKeypoint overload copies the same values as records.
  std::vector<SiftKeypoint> as_records(10);
  engine.CopyFeatures(as_records.data(), nullptr);
  EXPECT_EQ(as_records[9].y, 18.0f);
}

TEST_F(SiftEngineTest, ListEntries) {
  // An empty list: running entry 0 fails.
  engine.ReplaceImageList(0, nullptr);
  EXPECT_EQ(engine.RunOnListEntry(0), 0);
  const std::string a = kData + "/graf1.png";
  const std::string b = kData + "/graf3.png";
  const std::string c = kData + "/box.png";
  const char* paths[] = {a.c_str(), b.c_str(), c.c_str()};
  engine.ReplaceImageList(3, paths);
  EXPECT_EQ(engine.ImageCount(), 3);
  // A negative entry is refused rather than wrapped.
  EXPECT_EQ(engine.RunOnListEntry(-1), 0);
  // Entry 5 of 3 is entry 2; a second run on it does not reload the file.
  ASSERT_EQ(engine.RunOnListEntry(5), 1);
  EXPECT_EQ(engine.ListIndex(), 2);
  EXPECT_EQ(engine.CurrentPath(), c);
  // One initialize per loaded file. Rerunning entry 2 keeps the count, and moving to entry 0 loads
  // a new file and raises it to 2.
  EXPECT_EQ(pyramid().initialize_calls, 1);
  ASSERT_EQ(engine.RunOnListEntry(2), 1);
  EXPECT_EQ(pyramid().initialize_calls, 1);
  ASSERT_EQ(engine.RunOnListEntry(0), 1);
  EXPECT_EQ(pyramid().initialize_calls, 2);
  // 800 is the built width the test expects for graf1.png.
  EXPECT_EQ(pyramid().built_width, 800);
}

TEST_F(SiftEngineTest, RefusedInputsChangeNothing) {
  ASSERT_EQ(engine.RunOnHostPixels(64, 48, grey.data(), kGlLuminance, kGlUnsignedByte), 1);
  // Stage count after a good run. None of the refused calls below may add to it.
  const int calls = static_cast<int>(pyramid().calls.size());
  // An empty path, a null path, a zero width and null pixels are each refused before any pyramid
  // work, and the loaded input stays.
  EXPECT_EQ(engine.RunOnImageFile(""), 0);
  EXPECT_EQ(engine.RunOnImageFile(nullptr), 0);
  EXPECT_EQ(engine.RunOnHostPixels(0, 48, grey.data(), kGlLuminance, kGlUnsignedByte), 0);
  EXPECT_EQ(engine.RunOnHostPixels(64, 48, nullptr, kGlLuminance, kGlUnsignedByte), 0);
  EXPECT_EQ(engine.InputState(), 1);
  EXPECT_EQ(static_cast<int>(pyramid().calls.size()), calls);
  // The same image runs again from the loaded input.
  EXPECT_EQ(engine.RunOnCurrentInput(), 1);

  // A 300-character path is refused with a message containing "refused", and the earlier input is
  // kept.
  const std::string long_path(300, 'x');
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(engine.RunOnImageFile(long_path.c_str()), 0);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("refused"), std::string::npos);
  EXPECT_EQ(engine.InputState(), 1);

  // A failed load leaves no input to run on.
  ::testing::internal::CaptureStderr();
  // A format value the loader does not accept makes the load fail. Unlike the refusals above, this
  // clears the input.
  EXPECT_EQ(engine.RunOnHostPixels(64, 48, grey.data(), 0x1234, kGlUnsignedByte), 0);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(engine.Input()->data, nullptr);
  EXPECT_EQ(engine.RunOnCurrentInput(), 0);

  // A first octave that leaves no pixels, whether the input is halved on the
  // CPU or by the pyramid.
  for (const char* prepare : {"-prep", "-noprep"}) {
    // First octave 7 halves 64x48 seven times: 64/128 and 48/128 both round to 0 pixels, so the
    // run fails and names the size.
    const char* words[] = {prepare, "-fo", "7"};
    engine.ParseArguments(3, words);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(engine.RunOnHostPixels(64, 48, grey.data(), kGlLuminance, kGlUnsignedByte), 0);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("64x48"), std::string::npos);
    EXPECT_EQ(engine.RunOnCurrentInput(), 0);
  }
  // -fo wrote the process-wide first_octave, so it is put back by hand before the file test.
  GlobalParam::first_octave = 0;

  ::testing::internal::CaptureStderr();
  // A missing file reports the open failure with its code.
  EXPECT_EQ(engine.RunOnImageFile((kData + "/missing.png").c_str()), 0);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("Unable to open image [code = "),
            std::string::npos);
}

TEST_F(SiftEngineTest, ImageListOptionResolvesEntriesAgainstItsFolder) {
  TempDir dir;
  std::filesystem::create_directory(dir.path() / "images");
  std::filesystem::copy_file(kData + "/box.png", dir.file("images/box.png"));
  // The first entry is relative to the list's folder. The second is absolute after two leading
  // spaces, which the test expects trimmed away.
  const std::string list = dir.write("images/list.txt", "box.png\n  " + kData + "/graf1.png\n");
  const auto cwd = std::filesystem::current_path();
  const char* words[] = {"-il", list.c_str()};
  engine.ParseArguments(2, words);
  // Reading the list does not change the working directory.
  EXPECT_EQ(std::filesystem::current_path(), cwd);
  ASSERT_EQ(engine.ImageCount(), 2);
  EXPECT_EQ(engine.CurrentPath(), dir.file("images/") + "box.png");
  EXPECT_EQ(engine.ImageList()[1], kData + "/graf1.png");
  // The path is set but not yet loaded (state 0) until a run loads it.
  EXPECT_EQ(engine.InputState(), 0);
  EXPECT_EQ(engine.RunOnCurrentInput(), 1);
  EXPECT_EQ(pyramid().built_width, 324);  // 324 x 223, already a multiple of 4

  // A missing list adds nothing.
  const char* missing[] = {"-il", "no/such/list.txt"};
  // An unreadable list leaves the two entries already loaded.
  engine.ParseArguments(2, missing);
  EXPECT_EQ(engine.ImageCount(), 2);
}

TEST_F(SiftEngineTest, NewImageOptionResetsTheInput) {
  ASSERT_EQ(engine.RunOnHostPixels(64, 48, grey.data(), kGlLuminance, kGlUnsignedByte), 1);
  const std::string b = kData + "/box.png";
  const char* words[] = {"-i", b.c_str()};
  engine.ParseArguments(2, words);
  // -i drops the pixels of the earlier run, leaving an unloaded path in state 0.
  EXPECT_EQ(engine.InputState(), 0);
  ASSERT_EQ(engine.RunOnCurrentInput(), 1);
  EXPECT_EQ(pyramid().built_width, 324);
}

TEST_F(SiftEngineTest, BorrowedBuffersAreNotKeptAfterTheRun) {
  std::vector<float> pixels(64 * 48, 0.25f);
  ASSERT_EQ(engine.RunOnHostPixels(64, 48, pixels.data(), kGlLuminance, kGlFloat), 1);
  // Float pixels reach the build unchanged.
  EXPECT_EQ(pyramid().built_input, pixels);
  // The caller's buffer is only borrowed for the run, so no input remains and a rerun fails.
  EXPECT_EQ(engine.Input()->data, nullptr);
  EXPECT_EQ(engine.RunOnCurrentInput(), 0);

  // Device pixels run the device build.
  float* device = nullptr;
  // Byte count is four bytes per float pixel.
  ASSERT_EQ(cudaMalloc(&device, pixels.size() * 4), cudaSuccess);
  cudaMemcpy(device, pixels.data(), pixels.size() * 4, cudaMemcpyHostToDevice);
  pyramid().calls.clear();
  ASSERT_EQ(engine.RunOnDevicePixels(64, 48, device, kGlLuminance, kGlFloat), 1);
  // Entry 1, after "initialize", is the device build.
  EXPECT_EQ(pyramid().calls[1], "build device");
  EXPECT_EQ(engine.Input()->data, nullptr);
  // Converted device pixels are the engine's own and stay.
  ASSERT_EQ(engine.RunOnDevicePixels(62, 48, device, kGlLuminance, kGlFloat), 1);
  EXPECT_NE(engine.Input()->data, nullptr);
  EXPECT_EQ(pyramid().built_width, 60);
  cudaFree(device);
}

TEST_F(SiftEngineTest, InitialPyramidSizeIsAllocatedAtInitialisation) {
  // The initial pyramid size is allocated by the context check itself, with a single initialize.
  const char* words[] = {"-p", "320x240"};
  engine.ParseArguments(2, words);
  ASSERT_EQ(engine.CheckGraphicsContext(), 2);
  EXPECT_EQ(pyramid().initialize_calls, 1);
  EXPECT_EQ(pyramid().allocated_width, 320);
  EXPECT_EQ(pyramid().allocated_height, 240);
}

TEST_F(SiftEngineTest, ReserveAndLimitWorkingDimension) {
  ASSERT_EQ(engine.CheckGraphicsContext(), 2);
  // The reservation is at the working size: first octave -1 doubles it. 3200x3200 would be 6400
  // wide and is refused, while 1600x1000 becomes 3200 wide.
  EXPECT_EQ(engine.ReservePyramid(1600, 1200), 1);
  EXPECT_EQ(pyramid().allocated_width, 1600);
  GlobalParam::first_octave = -1;
  EXPECT_EQ(engine.ReservePyramid(3200, 3200), 0);
  EXPECT_EQ(engine.ReservePyramid(1600, 1000), 1);
  EXPECT_EQ(pyramid().allocated_width, 3200);
  GlobalParam::first_octave = 12;
  // First octave 12 shrinks 1600 below one pixel, so the reservation is refused.
  EXPECT_EQ(engine.ReservePyramid(1600, 1000), 0);

  GlobalParam::texture_size_limit = 4096;
  EXPECT_EQ(engine.LimitWorkingDimension(5000), 3200);
  EXPECT_EQ(engine.LimitWorkingDimension(2000), 2000);
  // A zero argument returns the limit set before, 2000, and leaves it unchanged.
  EXPECT_EQ(engine.LimitWorkingDimension(0), 2000);
  // FirstOctave reads the global set to 12 above.
  EXPECT_EQ(engine.FirstOctave(), 12);
  engine.EnableTightPyramid(1);
  EXPECT_EQ(GlobalParam::tight_pyramid, 1);
}

// The three lines the OpenGL capability check prints when it fails.
#define kNoGL                                                                   \
  "Shader not supported by your hardware!\nFramebuffer object not supported!\n" \
  "GL_ARB_texture_rectangle not supported!\n"

TEST_F(SiftEngineTest, BackEndChoiceAndFallBack) {
  struct Case {
    bool cuda_selected;
    bool device_ok;
    // 2 is the result with CUDA running; 1 follows the switch to OpenGL.
    int context;  // CheckGraphicsContext
    const char* message;
  };
  const std::vector<Case> cases = {
      {true, true, 2, ""},
      // No current OpenGL context: the capability check fails.
      {false, true, 2, kNoGL "Switch from OpenGL to CUDA\n"},
      {true, false, 1, "Switch from CUDA to OpenGL\n" kNoGL},
  };
  for (const Case& c : cases) {
    GlobalParam::RestoreDefaults();
    RestoreBackEnds();
    // The argument decides whether the CUDA device check passes.
    TestPyramid::Install(c.device_ok);
    GlobalParam::use_cuda = c.cuda_selected;
    SiftEngine e;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(e.CheckGraphicsContext(), c.context);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.message);
    // Without a device, even the switch to OpenGL cannot run, because there is no OpenGL context,
    // so the run fails.
    EXPECT_EQ(e.RunOnHostPixels(64, 48, grey.data(), kGlLuminance, kGlUnsignedByte),
              c.device_ok ? 1 : 0);
    EXPECT_EQ(e.HasFullSupport(), c.device_ok ? 1 : 0);
  }
  // No OpenGL context can be made: creating one selects CUDA.
  GlobalParam::RestoreDefaults();
  TestPyramid::Install();
  // A context creator that fails makes CreateGraphicsContext choose CUDA. TearDown restores the
  // back ends replaced here.
  EngineBackEnds().create_gl_context = [] { return 0; };
  SiftEngine e;
  EXPECT_EQ(e.CreateGraphicsContext(), 2);
  EXPECT_EQ(GlobalParam::use_cuda, 1);
}

TEST_F(SiftEngineTest, VerboseRunPrintsLanguageAndTimers) {
  const char* words[] = {"-v", "3"};
  engine.ParseArguments(2, words);
  ::testing::internal::CaptureStdout();
  ASSERT_EQ(engine.RunOnHostPixels(64, 48, grey.data(), kGlLuminance, kGlUnsignedByte), 1);
  const std::string out = ::testing::internal::GetCapturedStdout();
  // rfind at position 0 checks that the output starts with the language line.
  EXPECT_EQ(out.rfind("\n[SiftEngine Language]:\tCUDA\n", 0), 0u);
  for (const char* line :
       {"\n[Upload Image data]:\tbegin ...\n", "[Initialize Pyramid]:\t",
        "\n[Build    Pyramid]:\tbegin ...\n", "[Get Descriptor]:\t", "[RUN SIFT]:\t"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line;
  }
  // The whole run prints only its time, with no "begin" line.
  EXPECT_EQ(out.find("[RUN SIFT]:\tbegin"), std::string::npos);
}

// With timing details every stage waits for the device before its timer
// starts: no stage's time holds work an earlier stage left running.
TEST_F(SiftEngineTest, EveryStageWaitsForTheDeviceBeforeItsTimerStarts) {
  const char* words[] = {"-v", "3"};
  engine.ParseArguments(2, words);
  // The first run happens before show_waits is set, so only the second run's waits are printed.
  ASSERT_EQ(engine.RunOnHostPixels(64, 48, grey.data(), kGlLuminance, kGlUnsignedByte), 1);
  pyramid().show_waits = true;
  ::testing::internal::CaptureStdout();
  ASSERT_EQ(engine.RunOnHostPixels(64, 48, grey.data(), kGlLuminance, kGlUnsignedByte), 1);
  const std::string out = ::testing::internal::GetCapturedStdout();
  int stages = 0;
  for (const char* label :
       {"Build    Pyramid", "Detect Keypoints", "Get Feature List", "Feature Orientations",
        "MultiO Feature List", "Download Keypoints", "Get Descriptor"}) {
    const std::string begin = std::string("[") + label + "]:\tbegin ...\n";
    const std::size_t at = out.find(begin);
    if (at == std::string::npos) continue;
    ++stages;
    // "(wait)\n\n" is 8 characters, so the wait must end exactly where the stage's begin line
    // starts.
    EXPECT_EQ(out.rfind("(wait)\n\n", at), at - 8) << label;
  }
  EXPECT_EQ(stages, 7);

  // Without timing details nothing waits.
  const char* quiet[] = {"-v", "1"};
  engine.ParseArguments(2, quiet);
  ::testing::internal::CaptureStdout();
  ASSERT_EQ(engine.RunOnHostPixels(64, 48, grey.data(), kGlLuminance, kGlUnsignedByte), 1);
  EXPECT_EQ(::testing::internal::GetCapturedStdout().find("(wait)"), std::string::npos);
}

TEST_F(SiftEngineTest, ClassAllocationThrowsWhenMemoryRunsOut) {
  using Allocation = void* (*)(std::size_t);
  for (Allocation allocate :
       {Allocation(&SiftEngine::operator new), Allocation(&SiftMatcher::operator new)}) {
    try {
      // Half the size_t range is more than any allocation can get, so the class operator new must
      // throw.
      allocate(static_cast<std::size_t>(-1) / 2);
      ADD_FAILURE() << "no exception";
    } catch (const std::bad_alloc& e) {
      EXPECT_STREQ(e.what(), "bad allocation");
    }
  }
  // A normal allocation through the same class operators, then a matching delete.
  SiftEngine* e = new SiftEngine(1);
  delete e;
  SiftMatcher* m = new SiftMatcher(1024);
  delete m;
}

// Reads a text feature file back: keypoints (x, y, scale, orientation) and
// descriptor values as written.
void ReadTextFeatures(const std::string& path, int& n, int& length, std::vector<float>& keys,
                      std::vector<float>& values) {
  // The file starts with the feature count and descriptor length, then one record per feature.
  std::ifstream in(path);
  in >> n >> length;
  keys.assign(4 * n, 0);
  // The product is taken in size_t so that count times length cannot overflow int.
  values.assign(static_cast<std::size_t>(length) * n, 0);
  for (int i = 0; i < n; ++i) {
    in >> keys[4 * i + 1] >> keys[4 * i] >> keys[4 * i + 2] >> keys[4 * i + 3];
    for (int j = 0; j < length; ++j) in >> values[static_cast<std::size_t>(length) * i + j];
  }
}

TEST_F(SiftEngineTest, FeatureFilesReadBackToTheCopiedFeatures) {
  TempDir dir;
  ASSERT_EQ(engine.RunOnHostPixels(64, 48, grey.data(), kGlLuminance, kGlUnsignedByte), 1);
  const int n = engine.FeatureCount();
  std::vector<float> keys(4 * n);
  std::vector<float> descriptors(128 * n);
  engine.CopyFeatures(keys.data(), descriptors.data());
  // Descriptors are written back into the pyramid, so the files below hold these values.
  for (float& v : descriptors) v = v / 2000.0f;  // into descriptor range
  std::memcpy(pyramid().descriptors.data(), descriptors.data(), descriptors.size() * 4);

  // Binary: exact.
  GlobalParam::binary_feature_file = 1;
  // Binary layout: two int32 (count and 128), then per feature four floats (y, x, scale,
  // orientation) and 128 descriptor floats.
  engine.WriteFeatureFile(dir.file("f.bin").c_str());
  std::ifstream bin(dir.file("f.bin"), std::ios::binary);
  int32_t header[2];
  bin.read(reinterpret_cast<char*>(header), 8);
  EXPECT_EQ(header[0], n);
  EXPECT_EQ(header[1], 128);
  for (int i = 0; i < n; ++i) {
    float record[4 + 128];
    bin.read(reinterpret_cast<char*>(record), sizeof(record));
    EXPECT_EQ(record[0], keys[4 * i + 1]);
    EXPECT_EQ(record[1], keys[4 * i]);
    EXPECT_EQ(record[2], keys[4 * i + 2]);
    EXPECT_EQ(record[3], keys[4 * i + 3]);
    EXPECT_EQ(std::memcmp(record + 4, &descriptors[128 * i], 512), 0);
  }
  // peek past the last record hits end of file, so nothing follows the records.
  bin.peek();
  EXPECT_TRUE(bin.eof());

  // Text, normalised: descriptors as floor(v x 512 + 0.5), 20 a line.
  GlobalParam::binary_feature_file = 0;
  engine.WriteFeatureFile(dir.file("f.txt").c_str());
  int count = 0;
  int length = 0;
  std::vector<float> read_keys;
  std::vector<float> values;
  ReadTextFeatures(dir.file("f.txt"), count, length, read_keys, values);
  ASSERT_EQ(count, n);
  ASSERT_EQ(length, 128);
  for (int i = 0; i < 4 * n; ++i) EXPECT_NEAR(read_keys[i], keys[i], 0.006) << i;
  for (int i = 0; i < 128 * n; ++i) {
    EXPECT_EQ(values[i], std::floor(descriptors[i] * 512 + 0.5f)) << i;
  }
  const std::string text = testing::read_file(dir.file("f.txt"));
  std::istringstream lines(text);
  std::string line;
  std::getline(lines, line);
  EXPECT_EQ(line, std::to_string(n) + " 128");
  std::getline(lines, line);
  // The first keypoint line has y and x at two decimals, and scale and orientation at three.
  EXPECT_EQ(line, "0.00 0.00 1.000 0.000");
  for (int k = 0; k < 7; ++k) {
    std::getline(lines, line);
    // Each value carries one space, so 128 values at 20 a line give six lines of 20 and a last
    // line of 8.
    EXPECT_EQ(std::count(line.begin(), line.end(), ' '), k < 6 ? 20 : 8);
  }

  // Text without descriptors, and unnormalised values.
  GlobalParam::normalised_descriptors = 0;
  engine.WriteFeatureFile(dir.file("u.txt").c_str());
  ReadTextFeatures(dir.file("u.txt"), count, length, read_keys, values);
  // Unnormalised values are printed closely enough to round-trip within 2e-8.
  for (int i = 0; i < 128 * n; ++i) EXPECT_NEAR(values[i], descriptors[i], 2e-8) << i;
  // With descriptor size 0 the header length is 0 and each record is keypoint values only, in six
  // decimals.
  GlobalParam::descriptor_size = 0;
  engine.WriteFeatureFile(dir.file("k.txt").c_str());
  ReadTextFeatures(dir.file("k.txt"), count, length, read_keys, values);
  EXPECT_EQ(length, 0);
  for (int i = 0; i < 4 * n; ++i) EXPECT_NEAR(read_keys[i], keys[i], 1e-6) << i;
  EXPECT_NE(testing::read_file(dir.file("k.txt")).find("\n18.000000 9.000000 10.000000 0.900000\n"),
            std::string::npos);
}

TEST_F(SiftEngineTest, OutputPathIsWrittenAfterTheNextRunOnly) {
  TempDir dir;
  const std::string out = dir.file("out.sift");
  const char* words[] = {"-o", out.c_str()};
  engine.ParseArguments(2, words);
  ASSERT_EQ(engine.RunOnHostPixels(64, 48, grey.data(), kGlLuminance, kGlUnsignedByte), 1);
  // The output is written by the run, which then clears the path, and no ".tmp" file is left
  // behind.
  EXPECT_TRUE(std::filesystem::exists(out));
  EXPECT_EQ(engine.OutputPath(), "");
  EXPECT_FALSE(std::filesystem::exists(out + ".tmp"));

  // A folder that does not exist: the run reports the failure.
  const std::string bad = dir.file("none/out.sift");
  const char* bad_words[] = {"-o", bad.c_str()};
  engine.ParseArguments(2, bad_words);
  ::testing::internal::CaptureStderr();
  // A write that cannot open its folder makes the run return 0 and names the path.
  EXPECT_EQ(engine.RunOnHostPixels(64, 48, grey.data(), kGlLuminance, kGlUnsignedByte), 0);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find(bad), std::string::npos);

  // No features: no file at all.
  pyramid().detect_counts = {0, 0, 0, 0, 0, 0};
  const std::string empty = dir.file("empty.sift");
  const char* empty_words[] = {"-o", empty.c_str()};
  engine.ParseArguments(2, empty_words);
  ASSERT_EQ(engine.RunOnHostPixels(64, 48, grey.data(), kGlLuminance, kGlUnsignedByte), 1);
  EXPECT_FALSE(std::filesystem::exists(empty));
}

}  // namespace
}  // namespace quellam
