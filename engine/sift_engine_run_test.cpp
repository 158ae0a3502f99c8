// Whole runs of the engine through the CUDA back end on a real image.

#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "engine/back_ends.h"
#include "engine/sift_engine.h"
#include "tests/support/temp_dir.h"

#if defined(QUELLAM_CUDA_STAND_IN)
#include "platform/cuda/block_runner.h"
#include "platform/cuda/stand_in_device.h"
#endif

namespace quellam {
namespace {

// The image path is built from the QUELLAM_TEST_DATA macro given to the build.
const std::string kGraf1 = std::string(QUELLAM_TEST_DATA) + "/graf1.png";

// Holds features in the layout CopyFeatures writes them: four floats per keypoint and 128 per
// descriptor.
struct Features {
  std::vector<float> keys;
  std::vector<float> descriptors;
  // The count comes from the key buffer alone, so both buffers must be sized from the same feature
  // count.
  int count() const { return static_cast<int>(keys.size() / 4); }
};

class EngineRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GlobalParam::RestoreDefaults();
    RestoreBackEnds();
    // The words the extraction glue passes for the CUDA back end (first
    // octave 0 keeps the runs short on the stand-in).
    const char* words[] = {"-fo", "0", "-v", "0", "-cuda", "-di"};
    engine.ParseArguments(6, words);
    // The graphics context must come up with the result 2 before any test body runs; an ASSERT
    // failure here skips the body.
    ASSERT_EQ(engine.CreateGraphicsContext(), 2);
  }
  void TearDown() override {
    GlobalParam::RestoreDefaults();
#if defined(QUELLAM_CUDA_STAND_IN)
    reset_stand_in_device();
#endif
  }

  // Sizes both buffers from FeatureCount before CopyFeatures fills them, so call it only after a
  // successful run.
  Features Copy() {
    Features f;
    const int n = engine.FeatureCount();
    f.keys.resize(4 * static_cast<std::size_t>(n));
    f.descriptors.resize(128 * static_cast<std::size_t>(n));
    engine.CopyFeatures(f.keys.data(), f.descriptors.data());
    return f;
  }

  SiftEngine engine;
};

// Share of a's keypoints with a keypoint of b within `distance` pixels.
double SharedKeypoints(const Features& a, const Features& b, double distance) {
  // Each keypoint of a counts at most once, at its first match in b, and only the first two key
  // values are compared. The share is taken against a, so it is not symmetric, and an empty a
  // gives 0. If 9 of a's 10 keypoints lie within distance of some keypoint of b, the result is
  // 0.9.
  int shared = 0;
  for (int i = 0; i < a.count(); ++i) {
    for (int j = 0; j < b.count(); ++j) {
      if (std::hypot(a.keys[4 * i] - b.keys[4 * j], a.keys[4 * i + 1] - b.keys[4 * j + 1]) <=
          distance) {
        ++shared;
        break;
      }
    }
  }
  return a.count() ? static_cast<double>(shared) / a.count() : 0.0;
}

TEST_F(EngineRunTest, HostBytesDeviceFloatsAndFileGiveTheSameFeatures) {
  const cv::Mat grey = cv::imread(kGraf1, cv::IMREAD_GRAYSCALE);
  ASSERT_FALSE(grey.empty());
  // The pyramid is reserved for the image size before the first run.
  ASSERT_EQ(engine.ReservePyramid(grey.cols, grey.rows), 1);

  ASSERT_EQ(engine.RunOnHostPixels(grey.cols, grey.rows, grey.data, kGlLuminance, kGlUnsignedByte),
            1);
  const Features host = Copy();
  ASSERT_GT(host.count(), 300);
  for (int i = 0; i < host.count(); ++i) {
    const float* k = &host.keys[4 * i];
    // The first key value is checked against the width and the second against the height, and the
    // third must be positive.
    ASSERT_TRUE(k[0] >= 0 && k[0] < grey.cols && k[1] >= 0 && k[1] < grey.rows && k[2] > 0) << i;
    double norm = 0;
    for (int j = 0; j < 128; ++j)
      norm += host.descriptors[128 * i + j] * host.descriptors[128 * i + j];
    // With default settings each descriptor has unit length, so its squared norm must be within
    // 1e-3 of 1.
    ASSERT_NEAR(norm, 1.0, 1e-3) << i;
  }

  // The same grey values as floats in device memory.
  cv::Mat floats(grey.size(), CV_32F);
  for (std::size_t i = 0; i < grey.total(); ++i) {
    // Dividing by 255 maps the byte intensities onto floats in 0..1, the form in which the device
    // run must reproduce the byte run.
    floats.ptr<float>()[i] = grey.ptr<unsigned char>()[i] / 255.0f;
  }
  float* device = nullptr;
  // Four bytes per float.
  ASSERT_EQ(cudaMalloc(&device, floats.total() * 4), cudaSuccess);
  cudaMemcpy(device, floats.data, floats.total() * 4, cudaMemcpyHostToDevice);
  ASSERT_EQ(engine.RunOnDevicePixels(floats.cols, floats.rows, device, kGlLuminance, kGlFloat), 1);
  // The buffer is freed right after the run; the features are read from the engine afterwards.
  cudaFree(device);
  const Features from_device = Copy();
  // The device run must give the same count, with keys within 1e-3 and descriptors within 1e-4 of
  // the byte run.
  ASSERT_EQ(from_device.count(), host.count());
  for (std::size_t i = 0; i < host.keys.size(); ++i) {
    ASSERT_NEAR(from_device.keys[i], host.keys[i], 1e-3) << i;
  }
  for (std::size_t i = 0; i < host.descriptors.size(); ++i) {
    ASSERT_NEAR(from_device.descriptors[i], host.descriptors[i], 1e-4) << i;
  }

  // The file, converted to grey by the engine itself; its features also go
  // to a binary feature file, which holds what CopyFeatures gives.
  testing::TempDir dir;
  const std::string out = dir.file("graf1.bin");
  const char* output[] = {"-o", out.c_str(), "-b"};
  // -o and -b given after initialisation still apply, and the output path is kept because the
  // image list is empty.
  engine.ParseArguments(3, output);
  ASSERT_EQ(engine.RunOnImageFile(kGraf1.c_str()), 1);
  const Features file = Copy();
  // The engine's own grey conversion may differ slightly, so the count need only be within 5% of
  // the byte run, with 90% of keypoints within a pixel of it.
  EXPECT_NEAR(file.count(), host.count(), 0.05 * host.count());
  EXPECT_GT(SharedKeypoints(file, host, 1.0), 0.9);

  std::ifstream in(out, std::ios::binary);
  // The binary file starts with two int32 values, the feature count and the descriptor length 128,
  // followed by one record of 4 + 128 floats per feature.
  int32_t header[2] = {};
  in.read(reinterpret_cast<char*>(header), sizeof(header));
  ASSERT_EQ(header[0], file.count());
  ASSERT_EQ(header[1], 128);
  std::vector<float> record(4 + 128);
  for (int i = 0; i < file.count(); ++i) {
    in.read(reinterpret_cast<char*>(record.data()), record.size() * sizeof(float));
    ASSERT_TRUE(in) << i;
    const float* k = &file.keys[4 * i];
    // Each record holds the first two key values swapped relative to CopyFeatures, then the third
    // and fourth unchanged, then the descriptor exactly.
    ASSERT_EQ(std::vector<float>(record.begin(), record.begin() + 4),
              (std::vector<float>{k[1], k[0], k[2], k[3]}))
        << i;
    ASSERT_TRUE(std::equal(record.begin() + 4, record.end(), file.descriptors.begin() + 128 * i))
        << i;
  }
}

#if defined(QUELLAM_CUDA_STAND_IN)
TEST(EngineNoDeviceTest, RunsFailWithoutACudaDevice) {
  GlobalParam::RestoreDefaults();
  RestoreBackEnds();
  // With no CUDA device present, context creation returns 1 and reports the switch on stderr.
  // Every run afterwards returns 0 and leaves no features.
  set_stand_in_device_present(false);
  SiftEngine engine;
  const char* words[] = {"-cuda"};
  engine.ParseArguments(1, words);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(engine.CreateGraphicsContext(), 1);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("Switch from CUDA to OpenGL\n"),
            std::string::npos);
  const std::vector<unsigned char> grey(64 * 48, 80);
  EXPECT_EQ(engine.RunOnHostPixels(64, 48, grey.data(), kGlLuminance, kGlUnsignedByte), 0);
  EXPECT_EQ(engine.RunOnImageFile(kGraf1.c_str()), 0);
  EXPECT_EQ(engine.FeatureCount(), 0);
  reset_stand_in_device();
  GlobalParam::RestoreDefaults();
}
#endif

#if defined(QUELLAM_CUDA_STAND_IN)

// Every kernel of a run, from up-sampled first octave to descriptors, gives
// the same features whatever order the threads of a block run in.
TEST_F(EngineRunTest, FeaturesDoNotDependOnTheThreadOrder) {
  cv::Mat grey = cv::imread(kGraf1, cv::IMREAD_GRAYSCALE), small;
  ASSERT_FALSE(grey.empty());
  // A quarter-size image keeps the repeated runs short.
  cv::resize(grey, small, cv::Size(), 0.25, 0.25, cv::INTER_AREA);
  // Replaces the -fo 0 from SetUp. The shared range applies after initialisation too, so every run
  // starts from the up-sampled octave.
  const char* words[] = {"-fo", "-1"};
  engine.ParseArguments(2, words);
  // The thread order in force is saved here and put back at the end.
  const ThreadOrderMode in_force = thread_order();
  auto run = [&](const char* word) {
    ThreadOrderMode mode;
    EXPECT_TRUE(parse_thread_order(word, &mode));
    set_thread_order(mode);
    EXPECT_EQ(
        engine.RunOnHostPixels(small.cols, small.rows, small.data, kGlLuminance, kGlUnsignedByte),
        1);
    return Copy();
  };
  // Threads in index order give the reference features.
  const Features index = run("index");
  ASSERT_GT(index.count(), 50);
  for (const char* word : {"reverse", "shuffle:7"}) {
    const Features other = run(word);
    // The features must match exactly, with no tolerance, so any difference that depends on thread
    // order fails here.
    EXPECT_EQ(other.keys, index.keys) << word;
    EXPECT_EQ(other.descriptors, index.descriptors) << word;
  }
  set_thread_order(in_force);
}

#endif

}  // namespace
}  // namespace quellam
