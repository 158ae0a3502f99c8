#include "describe/asift_extraction.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "describe/asift_view_sampling.h"
#include "describe/compute_asift_keypoints_cuda.h"
#include "describe/compute_asift_keypoints_gpu.h"
#include "describe/compute_asift_keypoints_omp.h"
#include "describe/gpu_sift_glue.h"
#include "describe/sift_param_settings.h"
#include "describe/test_images.h"
#include "engine/global_param.h"
#include "engine/sift_engine.h"
#include "engine/stage_failure.h"
#include "tests/support/fresh_engine.h"
#include "tests/support/temp_dir.h"
#if defined(QUELLAM_CUDA_STAND_IN)
#include "platform/cuda/stand_in_device.h"
#endif

namespace quellam {
namespace {

using ::testing::HasSubstr;

TEST(WorkingDimension, FollowsTheTableByFirstOctaveAndMemory) {
  struct Case {
    int first_octave, memory_mb, dimension;
    bool warns;
  };
  const Case cases[] = {{-1, 4096, 5200, false}, {0, 4096, 4500, false}, {1, 4096, 3200, false},
                        {-1, 1024, 2000, false}, {0, 1024, 1800, false}, {-2, 1024, 1200, false},
                        {-1, 2048, 2000, true},  {0, 4095, 1800, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.first_octave << " " << c.memory_mb);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(working_dimension(c.first_octave, c.memory_mb), c.dimension);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("no settings for this device") != std::string::npos, c.warns);
  }
}

TEST(ExtractionRoute, AutoTakesTheCudaRouteOnlyWithARealDevice) {
  struct Case {
    ExtractionDevice device;
    bool device_present;
    int mode;  // for a CUDA-route mode of 3
  };
  const Case cases[] = {{ExtractionDevice::kAuto, true, kDetectCudaAsift},
                        {ExtractionDevice::kAuto, false, kDetectCpuRoute},
                        {ExtractionDevice::kCuda, false, kDetectCudaAsift},
                        {ExtractionDevice::kCpu, true, kDetectCpuRoute}};
  for (const Case& c : cases) {
    int asked = 0;
    const auto present = [&] {
      ++asked;
      return c.device_present;
    };
    EXPECT_EQ(route_detect_mode(c.device, present, kDetectCudaAsift), c.mode);
    // Only "auto" looks for a device: "cuda" reports a missing one itself.
    EXPECT_EQ(asked, c.device == ExtractionDevice::kAuto ? 1 : 0);
  }
#if defined(QUELLAM_CUDA_STAND_IN)
  EXPECT_FALSE(real_cuda_device_present());
#endif
}

TEST(ExtractionRoute, CpuSiftTakesTheEngineOptionWords) {
  const SiftConfig config =
      cpu_route_sift_config({"-fo", "-1", "-d", "4", "-t", "0.0020", "-e", "15.0", "-v", "0"});
  EXPECT_EQ(config.first_octave, -1);
  EXPECT_EQ(config.scales, 4);
  // DoG threshold of grey levels 0..1 on grey levels 0..255.
  EXPECT_FLOAT_EQ(config.peak_threshold, 0.002f * 255);
  // trace^2 / det < (r + 1)^2 / r is det > r / (r + 1)^2 trace^2, in every octave.
  EXPECT_FLOAT_EQ(config.edge_threshold, 15.0f / 256);
  EXPECT_FLOAT_EQ(config.edge_threshold_first_octave, 15.0f / 256);
  EXPECT_EQ(config.max_working_dimension, 5200);
  // Words that are missing or unreadable keep the engine's own values:
  // first octave 0, threshold 0.02 / levels, edge threshold 10.
  const SiftConfig partial = cpu_route_sift_config({"-fo", "x", "-t"});
  EXPECT_EQ(partial.first_octave, 0);
  EXPECT_EQ(partial.scales, 3);
  EXPECT_FLOAT_EQ(partial.peak_threshold, 0.02f / 3 * 255);
  EXPECT_FLOAT_EQ(partial.edge_threshold, 10.0f / 121);
  EXPECT_FLOAT_EQ(partial.edge_threshold_first_octave, 10.0f / 121);
}

// The CPU route must read a word list exactly as the engine's parser does:
// refused values, case, repeats and value words that are options, and end
// with the values the engine derives for the options it was not given.
TEST(ExtractionRoute, CpuSiftReadsTheWordsAsTheEngineDoes) {
  struct Case {
    std::vector<std::string> words;
    std::optional<int> first_octave, scales;
    std::optional<float> threshold;
  };
  const Case cases[] = {
      {{"-fo", "-1", "-fo", "1"}, 1, {}, {}},
      {{"-FO", "-1", "-D", "4"}, -1, 4, {}},
      {{"-fo", "20", "-d", "99999999999", "-t", "0.6", "-e", "inf"}, {}, {}, {}},
      // The number at the start of a word, as sscanf reads it.
      {{"-d", "2.7", "-t", "0.01abc", "-v", "3x", "-fo", "0"}, 0, 2, 0.01f},
      {{"-t", "-fo", "-1", "-v", "-d", "5"}, -1, 5, {}},
      {{"-t", "+0.25", "-fo"}, {}, {}, 0.25f},
      {{"-d", "4", "-e", "0", "-t", "0"}, {}, 4, {}},
  };
  for (const Case& c : cases) {
    const std::string words = ::testing::PrintToString(c.words);
    GlobalParam::RestoreDefaults();
    SiftEngine engine;
    const int engine_first_octave = GlobalParam::first_octave;
    const int engine_levels = engine.dog_levels;
    const float engine_threshold = engine.dog_threshold;
    std::vector<const char*> argv;
    for (const std::string& w : c.words) argv.push_back(w.c_str());
    engine.ParseArguments(static_cast<int>(argv.size()), argv.data());
    const SiftConfig config = cpu_route_sift_config(c.words);
    EXPECT_EQ(GlobalParam::first_octave, c.first_octave.value_or(engine_first_octave)) << words;
    EXPECT_EQ(engine.dog_levels, c.scales.value_or(engine_levels)) << words;
    EXPECT_FLOAT_EQ(engine.dog_threshold, c.threshold.value_or(engine_threshold)) << words;
    // Then the values the engine derives for what it was not given.
    engine.ParamSetup(GlobalParam::first_octave);
    EXPECT_EQ(config.first_octave, GlobalParam::first_octave) << words;
    EXPECT_EQ(config.scales, engine.dog_levels) << words;
    EXPECT_FLOAT_EQ(config.peak_threshold, engine.dog_threshold * 255) << words;
    const float r = engine.edge_threshold;
    EXPECT_FLOAT_EQ(config.edge_threshold, r / ((r + 1) * (r + 1))) << words;
  }
  GlobalParam::RestoreDefaults();
}

// The query driver's numbers are its own: 1 and 2 the engine variants, 3 the
// CPU SIFT variant (0 in the list drivers), 4 the CPU route.
TEST(QueryMode, NamesTheVariantOfEachDetectMode) {
  const std::pair<int, int> cases[] = {{kDetectGpuSift, 1},    {kDetectPipelined, 2},
                                       {kDetectOmpCpuSift, 3}, {kDetectCpuRoute, 4},
                                       {kDetectCudaAsift, 0},  {7, 0}};
  for (const auto& [detect_mode, query_mode] : cases) {
    EXPECT_EQ(query_mode_of_detect_mode(detect_mode), query_mode) << detect_mode;
  }
}

// Feature files are reused (and read by matching shards) only under an
// equal text, so every input that changes the features must change it, and
// the route that made them must not.
TEST(ExtractionSettingsText, ChangesWithEveryInputOfTheFeatures) {
  const SiftParamSettings saved_settings = sift_param_settings;
  const int saved_memory = gpu_sift->device_memory_mb;
  sift_param_settings.option_words = {"-fo", "-1", "-d", "3", "-t", "0.0020", "-e", "15.0"};
  gpu_sift->device_memory_mb = 1024;
  const std::string base = extraction_settings_text(kDetectCudaAsift, 7);
  EXPECT_EQ(extraction_settings_text(kDetectCudaAsift, 7), base);
  EXPECT_NE(extraction_settings_text(kDetectCudaAsift, 6), base);
  sift_param_settings.option_words[5] = "0.0030";
  EXPECT_NE(extraction_settings_text(kDetectCudaAsift, 7), base);
  sift_param_settings.option_words[5] = "0.0020";
  // The engine works on smaller views on a smaller device.
  EXPECT_NE(base.find("; working-dimension 2000"), std::string::npos) << base;
  gpu_sift->device_memory_mb = 4096;
  const std::string large = extraction_settings_text(kDetectCudaAsift, 7);
  EXPECT_NE(large, base);
  // The CPU route records the dimension it applies, a 4096 MiB device's:
  // the same text as that device's, whichever route made the files.
  EXPECT_EQ(extraction_settings_text(kDetectCpuRoute, 7), large);
  gpu_sift->device_memory_mb = 0;
  EXPECT_EQ(extraction_settings_text(kDetectCpuRoute, 7), large);
  EXPECT_NE(large.find("; working-dimension 5200"), std::string::npos) << large;
  EXPECT_EQ(large.find("variant"), std::string::npos) << large;
  EXPECT_EQ(large.find("device-memory"), std::string::npos) << large;
  sift_param_settings.option_words[1] = "0";
  EXPECT_NE(extraction_settings_text(kDetectCpuRoute, 7).find("; working-dimension 4500"),
            std::string::npos);
  EXPECT_EQ(base.find('\n'), std::string::npos);
  sift_param_settings = saved_settings;
  gpu_sift->device_memory_mb = saved_memory;
}

// Before the engine is set up (a matching shard) the CUDA route's dimension
// comes from the device itself: the stand-in's 4096 MiB.
TEST(RouteWorkingDimension, MatchesTheEngineSetUpBeforeItRuns) {
  const SiftParamSettings saved_settings = sift_param_settings;
  const int saved_memory = gpu_sift->device_memory_mb;
  sift_param_settings.option_words = {"-fo", "-1"};
  gpu_sift->device_memory_mb = 0;
  EXPECT_EQ(route_working_dimension(kDetectCudaAsift), working_dimension(-1, 4096));
  EXPECT_EQ(route_working_dimension(kDetectCpuRoute), working_dimension(-1, 4096));
  sift_param_settings = saved_settings;
  gpu_sift->device_memory_mb = saved_memory;
}

TEST(CapImageWidth, ScalesOnlyImagesWiderThanTheCap) {
  EXPECT_EQ(cap_image_width(cv::Mat(3, 10000, CV_8U, cv::Scalar(7))).cols, 10000);
  const cv::Mat tall(20000, 50, CV_8U, cv::Scalar(7));
  EXPECT_EQ(cap_image_width(tall).size(), tall.size());
  const cv::Mat wide(7, 10001, CV_8U, cv::Scalar(7));
  const cv::Mat capped = cap_image_width(wide);
  EXPECT_EQ(capped.cols, 10000);
  EXPECT_EQ(capped.rows, static_cast<int>(static_cast<float>(7 / 10001.0) * 10000.0f));
  // A strip whose scaled height rounds down to no row keeps one row.
  for (const cv::Size strip : {cv::Size(20001, 1), cv::Size(30000, 2)}) {
    EXPECT_EQ(cap_image_width(cv::Mat(strip, CV_8U, cv::Scalar(7))).size(), cv::Size(10000, 1))
        << strip;
  }
}

TEST(ViewByte, TruncatesAndKeepsOvershootInTheGreyRange) {
  const std::pair<float, int> cases[] = {{255.9f, 255}, {0.7f, 0},  {128.5f, 128},
                                         {300.0f, 255}, {-4.0f, 0}, {NAN, 0}};
  for (const auto& [value, expected] : cases) EXPECT_EQ(view_byte(value), expected) << value;
}

TEST(DetectAsiftKeypoints, DoesNothingWhileTheEngineIsNotReady) {
  const int saved = gpu_sift_ready;
  gpu_sift_ready = 0;
  std::vector<float> pixels(16 * 16, 100.0f);
  AsiftViewKeypoints keys(2);
  int count = -1;
  EXPECT_EQ(detect_asift_keypoints({pixels.data(), 16, 16}, kDetectOmpCpuSift, &count, 3, keys), 0);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(keys.size(), 2u);
  gpu_sift_ready = saved;
}

// Failures a run ends on come back to the caller, said once.
TEST(ExtractionFailures, ComeBackToTheCallerWithTheirMessage) {
  struct Case {
    const char* what;
    std::function<bool()> fails;
    const char* message;
  };
  const testing::TempDir dir;
  const std::string missing = dir.file("missing.png");
  const std::string grey_file = dir.write("grey.png", "");
  cv::imwrite(grey_file, cv::Mat(24, 24, CV_8UC1, cv::Scalar(90)));
  const Case cases[] = {
      {"unreadable image", [&] { return load_asift_image(missing).empty(); },
       "Error loading image ...\n"},
      {"unreadable image in the file driver",
       [&] {
         AsiftViewKeypoints keys;
         int width = 0, height = 0;
         return detect_image_file_keypoints(missing, kDetectCpuRoute, 2, keys, width, height) == -1;
       },
       "Error loading image ...\n"},
      {"no tilts on the CPU route",
       [&] {
         AsiftViewKeypoints keys;
         int width = 0, height = 0;
         return detect_image_file_keypoints(grey_file, kDetectCpuRoute, 0, keys, width, height) ==
                -1;
       },
       "Number of tilts num_tilt should be equal or larger than 1."},
      {"unknown list mode", [] { return !start_asift_files_run(7); }, "Invalid detect mode ...\n"},
      {"unknown query mode",
       [] {
         AsiftViewKeypoints keys;
         int count = 0, width = 0, height = 0;
         const cv::Mat image(16, 16, CV_8UC3, cv::Scalar(1, 2, 3));
         return !extract_asift_query(keys, image, count, width, height, 0);
       },
       "Invalid detect mode ...\n"},
  };
  const int saved_ready = gpu_sift_ready;
  for (const Case& c : cases) {
    ::testing::internal::CaptureStdout();
    const bool failed = c.fails();
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(failed) << c.what;
    EXPECT_THAT(out, HasSubstr(c.message)) << c.what;
  }
  gpu_sift_ready = saved_ready;
}

#if defined(QUELLAM_CUDA_STAND_IN)
TEST(QueryCudaDevice, ReportsTheDeviceAndRecordsItsMemory) {
  const testing::FreshEngine engine;
  set_stand_in_global_memory(std::size_t{1024} << 20);
  ::testing::internal::CaptureStdout();
  query_cuda_device();
  const std::string out = ::testing::internal::GetCapturedStdout();
  reset_stand_in_device();
  EXPECT_EQ(gpu_sift->device_memory_mb, 1024);
  EXPECT_THAT(out, HasSubstr("CUDA device name: "));
  EXPECT_THAT(out, HasSubstr("Compute capability: 7.5"));
  EXPECT_THAT(out, HasSubstr("Global memory is: 1024MB"));
}

// The run ends on it; the mode decides, so the check only says so.
TEST(QueryCudaDevice, NoDeviceIsReportedAndRefused) {
  const testing::FreshEngine engine;
  set_stand_in_device_present(false);
  ::testing::internal::CaptureStdout();
  const bool found = query_cuda_device();
  const int ready = init_gpu_sift();
  const std::string out = ::testing::internal::GetCapturedStdout();
  reset_stand_in_device();
  EXPECT_FALSE(found);
  EXPECT_EQ(ready, -1);
  EXPECT_THAT(out, HasSubstr("Fatal error: No CUDA device found, exiting ...\n"));
}
#endif

// The engine set up as the program sets it up.
class EngineVariants : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    engine_ = std::make_unique<testing::FreshEngine>();
    sift_param_settings.option_words = {"-fo", "-1",   "-d", "3", "-t",    "0.0020",
                                        "-e",  "15.0", "-v", "0", "-cuda", "-di"};
    sift_param_settings.option_count = 12;
    sift_param_settings.tilts = 7;
    ::testing::internal::CaptureStdout();
    init_gpu_sift();
    ::testing::internal::GetCapturedStdout();
  }
  static void TearDownTestSuite() { engine_.reset(); }

  void SetUp() override {
    ASSERT_EQ(gpu_sift_ready, 1);
    const cv::Mat grey = testing::load_grey_test_image("graf1.png", 200);
    ASSERT_FALSE(grey.empty());
    width_ = grey.cols;
    height_ = grey.rows;
    pixels_ = testing::to_vector(grey);
  }

  static int total(const AsiftViewKeypoints& keys) {
    int n = 0;
    for (const auto& tilt : keys) {
      for (const auto& view : tilt) n += static_cast<int>(view.size());
    }
    return n;
  }

  // Variant 0 is the CPU one; `printed`, when given, receives what it printed.
  AsiftViewKeypoints run(int variant, int num_tilt, int verbose = 0,
                         std::string* printed = nullptr) {
    AsiftViewKeypoints keys;
    SiftConfig config;
    init_sift_config(config);
    clear_stage_failure();
    ::testing::internal::CaptureStdout();
    int count = 0;
    if (variant == 0) {
      count =
          compute_asift_keypoints_omp(pixels_, width_, height_, num_tilt, verbose, keys, config);
    } else if (variant == 1) {
      count =
          compute_asift_keypoints_gpu(pixels_, width_, height_, num_tilt, verbose, keys, config);
    } else if (variant == 2) {
      count =
          compute_asift_keypoints_gpu2(pixels_, width_, height_, num_tilt, verbose, keys, config);
    } else {
      count = compute_asift_keypoints_cuda(pixels_.data(), width_, height_, num_tilt, keys);
    }
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(count, total(keys));
    EXPECT_THAT(out, HasSubstr(std::to_string(count) + " ASIFT keypoints are detected."));
    if (printed) *printed = out;
    return keys;
  }

  // Set up once for the suite: its cases only run the engine.
  static inline std::unique_ptr<testing::FreshEngine> engine_;
  std::vector<float> pixels_;
  int width_ = 0, height_ = 0;
};

TEST_F(EngineVariants, OneTiltIsTheEngineOnTheImage) {
  for (int variant : {1, 2, 3}) {
    SCOPED_TRACE(variant);
    const AsiftViewKeypoints keys = run(variant, 1);
    ASSERT_EQ(keys.size(), 1u);
    ASSERT_EQ(keys[0].size(), 1u);
    EXPECT_GT(keys[0][0].size(), 20u);
    for (const AsiftKeypoint& k : keys[0][0]) {
      EXPECT_EQ(k.t, 1.0f);
      EXPECT_EQ(k.theta, 0.0f);
    }
  }
}

// The lines of `out` that start with `prefix`, in sorted order: views made in
// parallel print in any order.
std::vector<std::string> lines_starting(const std::string& out, const std::string& prefix) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(prefix, 0) == 0) lines.push_back(line);
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Verbose, variant 1 reports each tilted view it makes as the CPU variant
// does; variant 2's producer reports none.
TEST_F(EngineVariants, VerboseVariantOneReportsEachTiltedViewAsTheCpuVariant) {
  std::string cpu, one, two;
  run(0, 2, 1, &cpu);
  run(1, 2, 1, &one);
  run(2, 2, 1, &two);
  const std::vector<std::string> views = lines_starting(cpu, "Rotation theta = ");
  EXPECT_EQ(views.size(), static_cast<size_t>(asift_rotation_count(asift_tilt(1))));
  EXPECT_EQ(lines_starting(one, "Rotation theta = "), views);
  EXPECT_THAT(lines_starting(two, "Rotation theta = "), ::testing::IsEmpty());
}

// Feature files of either route mean the same: a keypoint that the CPU route
// and the engine both find (same place and size, untilted view) has the same
// orientation and nearly the same descriptor from both.
TEST_F(EngineVariants, CpuRouteKeypointsFollowTheEngineConvention) {
  AsiftViewKeypoints cpu;
  int count = 0;
  ::testing::internal::CaptureStdout();
  detect_asift_keypoints({pixels_.data(), width_, height_}, kDetectCpuRoute, &count, 1, cpu);
  ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(cpu.size(), 1u);
  const auto angle_between = [](float a, float b) {
    return std::abs(std::remainder(a - b, static_cast<float>(2 * M_PI)));
  };
  for (int variant : {1, 3}) {
    SCOPED_TRACE(variant);
    const AsiftViewKeypoints engine = run(variant, 1);
    std::vector<float> angles, distances, norms;
    for (const AsiftKeypoint& c : cpu[0][0]) {
      const AsiftKeypoint* best = nullptr;
      for (const AsiftKeypoint& e : engine[0][0]) {
        if (std::hypot(c.x - e.x, c.y - e.y) > 0.3f || std::abs(c.scale / e.scale - 1) > 0.05f) {
          continue;
        }
        if (!best || angle_between(c.orientation, e.orientation) <
                         angle_between(c.orientation, best->orientation)) {
          best = &e;
        }
      }
      if (!best) continue;
      angles.push_back(angle_between(c.orientation, best->orientation));
      float d2 = 0.0f, n2 = 0.0f;
      for (int v = 0; v < 128; ++v) {
        d2 += (c.descriptor[v] - best->descriptor[v]) * (c.descriptor[v] - best->descriptor[v]);
        n2 += best->descriptor[v] * best->descriptor[v];
      }
      distances.push_back(std::sqrt(d2));
      norms.push_back(std::sqrt(n2));
    }
    ASSERT_GT(angles.size(), 20u) << cpu[0][0].size() << " CPU keypoints";
    const auto median = [](std::vector<float> v) {
      std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
      return v[v.size() / 2];
    };
    EXPECT_LE(median(angles), 0.05f) << angles.size() << " pairs";
    // Unrelated descriptors of this norm are about 0.8 of it apart.
    EXPECT_LE(median(distances), 0.15f * median(norms)) << angles.size() << " pairs";
  }
}

// The pipelined variant describes the same 8-bit views with the same engine;
// the all-CUDA one makes float views on the device, so most of its keypoints
// lie within a pixel of one of the others in the same view.
TEST_F(EngineVariants, AgreeWithEachOtherViewByView) {
  const AsiftViewKeypoints one = run(1, 3);
  const AsiftViewKeypoints two = run(2, 3);
  const AsiftViewKeypoints three = run(3, 3);
  ASSERT_EQ(one.size(), 3u);
  ASSERT_EQ(two.size(), 3u);
  ASSERT_EQ(three.size(), 3u);
  EXPECT_GT(total(one), 100);
  for (size_t i = 0; i < one.size(); ++i) {
    ASSERT_EQ(two[i].size(), one[i].size());
    ASSERT_EQ(three[i].size(), one[i].size());
    for (size_t j = 0; j < one[i].size(); ++j) {
      SCOPED_TRACE(::testing::Message() << "view " << i << "," << j);
      ASSERT_EQ(two[i][j].size(), one[i][j].size());
      for (size_t k = 0; k < one[i][j].size(); ++k) {
        EXPECT_EQ(two[i][j][k].x, one[i][j][k].x);
        EXPECT_EQ(two[i][j][k].y, one[i][j][k].y);
      }
      const auto& cuda = three[i][j];
      if (cuda.empty()) continue;
      int near = 0;
      for (const AsiftKeypoint& a : cuda) {
        near += std::any_of(one[i][j].begin(), one[i][j].end(), [&](const AsiftKeypoint& b) {
          return std::hypot(a.x - b.x, a.y - b.y) <= 1.0f;
        });
        EXPECT_GE(a.x, -1.0f);
        EXPECT_LE(a.x, width_ + 1.0f);
        EXPECT_GE(a.y, -1.0f);
        EXPECT_LE(a.y, height_ + 1.0f);
      }
      EXPECT_GE(near, static_cast<int>(0.5 * cuda.size()));
    }
  }
}

}  // namespace
}  // namespace quellam
