#include "engine/gl_tex_input.h"

#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "engine/global_param.h"
#include "tests/support/temp_dir.h"

#if defined(QUELLAM_CUDA_STAND_IN)
#include "platform/cuda/stand_in_device.h"
#endif

namespace quellam {
namespace {

const std::string kData = QUELLAM_TEST_DATA;

class GLTexInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GlobalParam::RestoreDefaults();
    GlobalParam::use_cuda = 1;
  }
  void TearDown() override { GlobalParam::RestoreDefaults(); }
};

// The grey input as the CUDA back end reads it, brought to the host.
cv::Mat GreyOf(const GLTexInput& input) {
  cv::Mat out(input.GetImgHeight(), input.GetImgWidth(), CV_32F);
  const std::size_t bytes = out.total() * sizeof(float);
  const cudaMemcpyKind kind = input.owned_on_device ? cudaMemcpyDeviceToHost : cudaMemcpyHostToHost;
  EXPECT_EQ(cudaMemcpy(out.data, input.data, bytes, kind), cudaSuccess);
  return out;
}

// Loads pixels from the host or through device memory.
bool Load(GLTexInput& input, const cv::Mat& pixels, unsigned format, unsigned type, bool device,
          void** device_copy) {
  if (!device) return input.LoadHostPixels(pixels.cols, pixels.rows, pixels.data, format, type);
  const std::size_t bytes = pixels.total() * pixels.elemSize();
  EXPECT_EQ(cudaMalloc(device_copy, bytes), cudaSuccess);
  cudaMemcpy(*device_copy, pixels.data, bytes, cudaMemcpyHostToDevice);
  return input.LoadDevicePixels(pixels.cols, pixels.rows, *device_copy, format, type);
}

TEST_F(GLTexInputTest, EveryLayoutGivesOpenCvsGrey) {
  cv::Mat bgr = cv::imread(kData + "/graf1.png", cv::IMREAD_COLOR);
  ASSERT_FALSE(bgr.empty());
  cv::resize(bgr, bgr, cv::Size(101, 67), 0, 0, cv::INTER_AREA);  // width not a multiple of 4

  struct Layout {
    unsigned format;
    int to_layout;  // OpenCV conversion from BGR, or -1 for none
    int to_grey;    // OpenCV conversion of that layout to grey, or -1: first channel
  };
  const std::vector<Layout> layouts = {
      {kGlRgb, cv::COLOR_BGR2RGB, cv::COLOR_RGB2GRAY},
      {kGlBgr, -1, cv::COLOR_BGR2GRAY},
      {kGlRgba, cv::COLOR_BGR2RGBA, cv::COLOR_RGBA2GRAY},
      {kGlBgra, cv::COLOR_BGR2BGRA, cv::COLOR_BGRA2GRAY},
      {kGlLuminance, cv::COLOR_BGR2GRAY, -1},
      {kGlLuminanceAlpha, cv::COLOR_BGR2GRAY, -1},
  };
  struct Type {
    unsigned type;
    int depth;
    double scale;  // from 8-bit values
    double tolerance;
  };
  const std::vector<Type> types = {{kGlUnsignedByte, CV_8U, 1.0, 1.0 / 255 + 1e-6},
                                   {kGlUnsignedShort, CV_16U, 257.0, 2.0 / 65535},
                                   {kGlFloat, CV_32F, 1.0 / 255, 1e-5}};
  for (const Layout& layout : layouts) {
    cv::Mat pixels8 = bgr.clone();
    if (layout.to_layout >= 0) cv::cvtColor(bgr, pixels8, layout.to_layout);
    if (layout.format == kGlLuminanceAlpha) {
      cv::Mat alpha(pixels8.size(), CV_8U, cv::Scalar(7));
      cv::merge(std::vector<cv::Mat>{pixels8, alpha}, pixels8);
    }
    for (const Type& type : types) {
      cv::Mat pixels;
      pixels8.convertTo(pixels, CV_MAKETYPE(type.depth, pixels8.channels()), type.scale);
      cv::Mat expected;
      if (layout.to_grey >= 0) {
        cv::cvtColor(pixels, expected, layout.to_grey);
      } else {
        cv::extractChannel(pixels, expected, 0);
      }
      expected.convertTo(expected, CV_32F,
                         type.depth == CV_8U    ? 1.0 / 255
                         : type.depth == CV_16U ? 1.0 / 65535
                                                : 1.0);
      for (bool device : {false, true}) {
        GLTexInput input;
        void* device_copy = nullptr;
        ASSERT_TRUE(Load(input, pixels, layout.format, type.type, device, &device_copy));
        EXPECT_EQ(input.GetImgWidth(), 100);
        EXPECT_EQ(input.GetImgHeight(), 67);
        EXPECT_EQ(input.downsample_level, 0);
        const cv::Mat grey = GreyOf(input);
        const double error = cv::norm(grey, expected(cv::Rect(0, 0, 100, 67)), cv::NORM_INF);
        EXPECT_LE(error, type.tolerance)
            << std::hex << layout.format << " " << type.type << (device ? " device" : " host");
        cudaFree(device_copy);
      }
    }
  }
}

TEST_F(GLTexInputTest, WhiteIsSlightlyAboveOne) {
  for (unsigned type : {kGlUnsignedByte, kGlUnsignedShort}) {
    cv::Mat white(4, 8, type == kGlUnsignedByte ? CV_8UC3 : CV_16UC3, cv::Scalar::all(65535));
    for (bool device : {false, true}) {
      GLTexInput input;
      void* device_copy = nullptr;
      ASSERT_TRUE(Load(input, white, kGlRgb, type, device, &device_copy));
      const cv::Mat grey = GreyOf(input);
      EXPECT_FLOAT_EQ(grey.at<float>(3, 7), 65536.0f / 65535.0f);
      cudaFree(device_copy);
    }
  }
}

TEST_F(GLTexInputTest, LargeInputIsSampledEveryFourthPixel) {
  cv::Mat big(3000, 7000, CV_8U);
  for (int y = 0; y < big.rows; ++y) {
    for (int x = 0; x < big.cols; ++x) big.at<uint8_t>(y, x) = static_cast<uint8_t>(x * 7 + y * 13);
  }
  GlobalParam::verbose = 1;
  for (bool device : {false, true}) {
    GLTexInput input;
    void* device_copy = nullptr;
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(Load(input, big, kGlLuminance, kGlUnsignedByte, device, &device_copy));
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(
        out,
        "Automatic down-sampling is used\nImage size :\t7000x3000\nDown sample to \t1750x750\n");
    EXPECT_EQ(input.downsample_level, 2);
    ASSERT_EQ(input.GetImgWidth(), 1748);
    ASSERT_EQ(input.GetImgHeight(), 750);
    EXPECT_EQ(input.luminance_state, 2);
    const cv::Mat grey = GreyOf(input);
    int wrong = 0;
    for (int y = 0; y < 750; ++y) {
      for (int x = 0; x < 1748; ++x) {
        wrong += grey.at<float>(y, x) != big.at<uint8_t>(4 * y, 4 * x) / 255.0f;
      }
    }
    EXPECT_EQ(wrong, 0);
    cudaFree(device_copy);
  }
}

TEST_F(GLTexInputTest, FirstOctaveHalvesInputPreparedOnTheCpu) {
  const cv::Mat grey(48, 64, CV_8U, cv::Scalar(9));
  GlobalParam::first_octave = 1;
  GLTexInput input;
  ASSERT_TRUE(input.LoadHostPixels(64, 48, grey.data, kGlLuminance, kGlUnsignedByte));
  EXPECT_EQ(input.downsample_level, 1);
  EXPECT_EQ(input.GetImgWidth(), 32);
  EXPECT_EQ(input.GetImgHeight(), 24);
  GlobalParam::prepare_input_on_cpu = 0;
  ASSERT_TRUE(input.LoadHostPixels(64, 48, grey.data, kGlLuminance, kGlUnsignedByte));
  EXPECT_EQ(input.downsample_level, 0);
  EXPECT_EQ(input.GetImgWidth(), 64);
}

TEST_F(GLTexInputTest, GreyFloatsAreReadInPlaceOrCopied) {
  // Width a multiple of 4: the caller's buffer itself.
  std::vector<float> pixels(641 * 480);
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<float>(i % 641);
  float* device = nullptr;
  ASSERT_EQ(cudaMalloc(&device, pixels.size() * 4), cudaSuccess);
  cudaMemcpy(device, pixels.data(), pixels.size() * 4, cudaMemcpyHostToDevice);
  GLTexInput input;
  ASSERT_TRUE(input.LoadDevicePixels(640, 480, device, kGlLuminance, kGlFloat));
  EXPECT_EQ(input.data, device);
  EXPECT_EQ(input.luminance_state, 1);
  EXPECT_EQ(input.owned_buffer, nullptr);

  // 641 wide: the first 640 columns of every row, in a buffer of its own.
  ASSERT_TRUE(input.LoadDevicePixels(641, 480, device, kGlLuminance, kGlFloat));
  EXPECT_NE(input.data, device);
  EXPECT_EQ(input.data, input.owned_buffer);
  EXPECT_EQ(input.GetImgWidth(), 640);
  const cv::Mat grey = GreyOf(input);
  EXPECT_EQ(grey.at<float>(479, 639), 639.0f);
  EXPECT_EQ(grey.at<float>(1, 0), 0.0f);

  // The host form copies too and leaves the caller's pixels as they were.
  std::vector<float> small(30);
  for (int i = 0; i < 30; ++i) small[i] = static_cast<float>(i);
  const std::vector<float> before = small;
  ASSERT_TRUE(input.LoadHostPixels(10, 3, small.data(), kGlLuminance, kGlFloat));
  EXPECT_EQ(small, before);
  EXPECT_FALSE(input.owned_on_device);
  EXPECT_EQ(input.GetImgWidth(), 8);
  const cv::Mat rows = GreyOf(input);
  EXPECT_EQ(rows.at<float>(1, 0), 10.0f);
  EXPECT_EQ(rows.at<float>(2, 7), 27.0f);
  ASSERT_TRUE(input.LoadHostPixels(8, 3, small.data(), kGlLuminance, kGlFloat));
  EXPECT_EQ(input.data, small.data());
  EXPECT_TRUE(input.ForgetBorrowedPixels());
  EXPECT_EQ(input.data, nullptr);
  cudaFree(device);
}

TEST_F(GLTexInputTest, RefusedInputsLeaveNoPixels) {
  const cv::Mat grey(48, 64, CV_8U, cv::Scalar(9));
  struct Case {
    int width;
    int height;
    unsigned format;
    unsigned type;
    const char* message;
  };
  const std::vector<Case> cases = {
      {64, 48, 0x1234, kGlUnsignedByte, "Input format not supported under current settings.\n"},
      {64, 48, kGlRgb, 0x1404, "Input format not supported under current settings.\n"},
      {5000, 48, 0x1234, kGlUnsignedByte, "Input images is too big to fit into a texture\n"},
      {3, 48, kGlLuminance, kGlUnsignedByte, "Input image too small: 3x48 leaves no pixels\n"},
  };
  for (const Case& c : cases) {
    for (bool device : {false, true}) {
      GLTexInput input;
      ASSERT_TRUE(input.LoadHostPixels(64, 48, grey.data, kGlLuminance, kGlUnsignedByte));
      ::testing::internal::CaptureStderr();
      const bool loaded =
          device ? input.LoadDevicePixels(c.width, c.height, grey.data, c.format, c.type)
                 : input.LoadHostPixels(c.width, c.height, grey.data, c.format, c.type);
      EXPECT_FALSE(loaded);
      EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.message);
      EXPECT_EQ(input.data, nullptr);
      EXPECT_EQ(input.owned_buffer, nullptr);
    }
  }
}

#if defined(QUELLAM_CUDA_STAND_IN)
TEST_F(GLTexInputTest, FailedDeviceAllocationLeavesNoInput) {
  const cv::Mat grey(48, 62, CV_8U, cv::Scalar(9));
  void* device = nullptr;
  ASSERT_EQ(cudaMalloc(&device, grey.total()), cudaSuccess);
  GLTexInput input;
  fail_next_stand_in_allocations(1);
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(input.LoadDevicePixels(62, 48, device, kGlLuminance, kGlUnsignedByte));
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("Unable to allocate"), std::string::npos);
  EXPECT_EQ(input.data, nullptr);
  EXPECT_EQ(input.owned_buffer, nullptr);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_TRUE(input.LoadDevicePixels(62, 48, device, kGlLuminance, kGlUnsignedByte));
  cudaFree(device);
  reset_stand_in_device();
}
#endif

TEST_F(GLTexInputTest, LoadsAfterTheOtherKindReleaseTheirOwnBuffer) {
  const cv::Mat grey(48, 62, CV_8U, cv::Scalar(9));
  void* device = nullptr;
  ASSERT_EQ(cudaMalloc(&device, grey.total()), cudaSuccess);
  GLTexInput input;
  ASSERT_TRUE(input.LoadHostPixels(62, 48, grey.data, kGlLuminance, kGlUnsignedByte));
  EXPECT_FALSE(input.owned_on_device);
  ASSERT_TRUE(input.LoadDevicePixels(62, 48, device, kGlLuminance, kGlUnsignedByte));
  EXPECT_TRUE(input.owned_on_device);
  ASSERT_TRUE(input.LoadHostPixels(62, 48, grey.data, kGlLuminance, kGlUnsignedByte));
  EXPECT_FALSE(input.owned_on_device);
  ASSERT_TRUE(input.LoadDevicePixels(62, 48, device, kGlLuminance, kGlUnsignedByte));
  cudaFree(device);
}

TEST_F(GLTexInputTest, SixteenBitFilesAreReadAsEightBit) {
  cv::Mat bgr = cv::imread(kData + "/graf1.png", cv::IMREAD_COLOR);
  cv::resize(bgr, bgr, cv::Size(200, 160), 0, 0, cv::INTER_AREA);
  cv::Mat wide;
  bgr.convertTo(wide, CV_16UC3, 257.0);
  testing::TempDir dir;
  const std::string path = dir.file("wide.png");
  ASSERT_TRUE(cv::imwrite(path, wide));
  GLTexInput input;
  int width = 0;
  int height = 0;
  ASSERT_TRUE(input.LoadImageFile(path.c_str(), width, height));
  cv::Mat expected;
  cv::cvtColor(bgr, expected, cv::COLOR_BGR2GRAY);
  expected.convertTo(expected, CV_32F, 1.0 / 255);
  EXPECT_LE(cv::norm(GreyOf(input), expected, cv::NORM_INF), 1.0 / 255 + 1e-6);
}

TEST_F(GLTexInputTest, FileLoadMatchesOpenCvsGreyLoad) {
  for (const char* name :
       {"graf1.png", "box.png", "box_in_scene.png", "home.jpg", "fruits.jpg", "messi5.jpg"}) {
    const std::string path = kData + "/" + name;
    // OpenCV's grey load of a JPEG takes the stored luma, which is not the
    // grey of the decoded colours near saturated edges; compare those with the
    // grey of OpenCV's colour load.
    cv::Mat expected;
    if (std::string(name).ends_with(".jpg")) {
      cv::cvtColor(cv::imread(path, cv::IMREAD_COLOR), expected, cv::COLOR_BGR2GRAY);
    } else {
      expected = cv::imread(path, cv::IMREAD_GRAYSCALE);
    }
    ASSERT_FALSE(expected.empty()) << name;
    GLTexInput input;
    int width = 0;
    int height = 0;
    ASSERT_TRUE(input.LoadImageFile(path.c_str(), width, height)) << name;
    EXPECT_EQ(width, expected.cols);
    EXPECT_EQ(height, expected.rows);
    cv::Mat levels;
    GreyOf(input).convertTo(levels, CV_32S, 255.0);  // rounded to grey levels
    cv::Mat reference;
    expected(cv::Rect(0, 0, input.GetImgWidth(), input.GetImgHeight())).convertTo(reference, CV_32S);
    EXPECT_LE(cv::norm(levels, reference, cv::NORM_INF), 1.0) << name;
  }
}

}  // namespace
}  // namespace quellam
