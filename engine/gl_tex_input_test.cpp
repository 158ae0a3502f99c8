/*
 * Tests how GLTexInput turns caller pixels, device buffers and image files into the engine's grey
 * float input, judging each result against OpenCV's own grey conversion. The CUDA tests read the
 * loaded grey back with GreyOf, from device or host memory depending on owned_on_device. The
 * GLTexture tests read the OpenGL texture back through Download. Every behaviour is steered by
 * GlobalParam settings, so each fixture restores the defaults around a test and chooses the back
 * end itself. InLayout and Load build one image in each format and type and feed it through the
 * host or the device entry point, so both paths see the same pixels.
 */
#include "engine/gl_tex_input.h"

#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "engine/gl/gl_test_support.h"
#include "engine/global_param.h"
#include "platform/gl/lite_window.h"
#include "tests/support/temp_dir.h"

#if defined(QUELLAM_CUDA_STAND_IN)
#include "platform/cuda/stand_in_device.h"
#endif

namespace quellam {
namespace {

// QUELLAM_TEST_DATA is a build-time definition naming the directory of sample images read below.
const std::string kData = QUELLAM_TEST_DATA;

class GLTexInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Defaults come first because an earlier test in the same process may have changed settings,
    // and every expectation below depends on them.
    GlobalParam::RestoreDefaults();
    // Selects the CUDA back end, whose input is a plain float buffer that GreyOf can copy back.
    GlobalParam::use_cuda = 1;
  }
  // Restoring here too keeps settings changed inside a test from reaching later tests, including
  // the GLTexture ones.
  void TearDown() override { GlobalParam::RestoreDefaults(); }
};

// The grey input as the CUDA back end reads it, brought to the host.
cv::Mat GreyOf(const GLTexInput& input) {
  // Sized by the input's own width and height, which can be smaller than the pixels given because
  // of cropping and down-sampling.
  cv::Mat out(input.GetImgHeight(), input.GetImgWidth(), CV_32F);
  const std::size_t bytes = out.total() * sizeof(float);
  // A copied input lives in device memory, while borrowed host pixels are read with a host-to-host
  // copy, so one helper serves both.
  const cudaMemcpyKind kind = input.owned_on_device ? cudaMemcpyDeviceToHost : cudaMemcpyHostToHost;
  EXPECT_EQ(cudaMemcpy(out.data, input.data, bytes, kind), cudaSuccess);
  return out;
}

// 8-bit pixels of a BGR image in an input layout: converted by the OpenCV
// code `to_layout` (-1 keeps BGR), luminance-alpha given a constant alpha.
cv::Mat InLayout(const cv::Mat& bgr, unsigned format, int to_layout) {
  // The clone is the result when no conversion is asked for, so the output never shares pixels
  // with bgr.
  cv::Mat pixels = bgr.clone();
  if (to_layout >= 0) cv::cvtColor(bgr, pixels, to_layout);
  if (format == kGlLuminanceAlpha) {
    // A fixed alpha of 7 leaves all image content in the luminance channel, which is the only
    // channel the expected grey takes.
    cv::Mat alpha(pixels.size(), CV_8U, cv::Scalar(7));
    cv::merge(std::vector<cv::Mat>{pixels, alpha}, pixels);
  }
  return pixels;
}

// Loads pixels from the host or through device memory.
bool Load(GLTexInput& input, const cv::Mat& pixels, unsigned format, unsigned type, bool device,
          void** device_copy) {
  // The host path never touches device_copy, so callers may pass nullptr for host loads.
  if (!device) return input.LoadHostPixels(pixels.cols, pixels.rows, pixels.data, format, type);
  const std::size_t bytes = pixels.total() * pixels.elemSize();
  // The caller frees *device_copy only after its checks, because a device load may keep reading
  // this buffer in place.
  EXPECT_EQ(cudaMalloc(device_copy, bytes), cudaSuccess);
  cudaMemcpy(*device_copy, pixels.data, bytes, cudaMemcpyHostToDevice);
  return input.LoadDevicePixels(pixels.cols, pixels.rows, *device_copy, format, type);
}

TEST_F(GLTexInputTest, EveryLayoutGivesOpenCvsGrey) {
  cv::Mat bgr = cv::imread(kData + "/graf1.png", cv::IMREAD_COLOR);
  ASSERT_FALSE(bgr.empty());
  // Worked: at 101x67 the loaded width should be cropped to 100, the largest multiple of 4, while
  // the height stays 67.
  cv::resize(bgr, bgr, cv::Size(101, 67), 0, 0, cv::INTER_AREA);  // width not a multiple of 4

  struct Layout {
    unsigned format;
    int to_layout;  // OpenCV conversion from BGR, or -1 for none
    int to_grey;    // OpenCV conversion of that layout to grey, or -1: first channel
  };
  // Each layout is paired with the OpenCV conversions into it and back to grey, so the expected
  // values come from OpenCV, not from the code under test.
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
  // An 8-bit value v becomes v for bytes, v*257 for shorts (255*257 = 65535, so white stays full)
  // and v/255 for floats; the tolerances allow one byte level, two 16-bit levels and float
  // rounding.
  const std::vector<Type> types = {{kGlUnsignedByte, CV_8U, 1.0, 1.0 / 255 + 1e-6},
                                   {kGlUnsignedShort, CV_16U, 257.0, 2.0 / 65535},
                                   {kGlFloat, CV_32F, 1.0 / 255, 1e-5}};
  for (const Layout& layout : layouts) {
    const cv::Mat pixels8 = InLayout(bgr, layout.format, layout.to_layout);
    for (const Type& type : types) {
      cv::Mat pixels;
      // Keeps the layout's channel count and changes only the depth.
      pixels8.convertTo(pixels, CV_MAKETYPE(type.depth, pixels8.channels()), type.scale);
      cv::Mat expected;
      if (layout.to_grey >= 0) {
        cv::cvtColor(pixels, expected, layout.to_grey);
      } else {
        cv::extractChannel(pixels, expected, 0);
      }
      // Normalises the reference to 0..1: an 8-bit grey of 128 becomes 128/255 ≈ 0.502, the same
      // value the 16-bit path gives for 128*257/65535.
      expected.convertTo(expected, CV_32F,
                         type.depth == CV_8U    ? 1.0 / 255
                         : type.depth == CV_16U ? 1.0 / 65535
                                                : 1.0);
      for (bool device : {false, true}) {
        GLTexInput input;
        void* device_copy = nullptr;
        ASSERT_TRUE(Load(input, pixels, layout.format, type.type, device, &device_copy));
        // The input is expected to be cropped to 100 wide, with no down-sampling at this size.
        EXPECT_EQ(input.GetImgWidth(), 100);
        EXPECT_EQ(input.GetImgHeight(), 67);
        EXPECT_EQ(input.downsample_level, 0);
        const cv::Mat grey = GreyOf(input);
        // Only the first 100 columns of the reference are compared, matching the crop.
        const double error = cv::norm(grey, expected(cv::Rect(0, 0, 100, 67)), cv::NORM_INF);
        // The format, type and path are streamed in hex because every combination shares this one
        // loop.
        EXPECT_LE(error, type.tolerance)
            << std::hex << layout.format << " " << type.type << (device ? " device" : " host");
        cudaFree(device_copy);
      }
    }
  }
}

TEST_F(GLTexInputTest, WhiteIsSlightlyAboveOne) {
  for (unsigned type : {kGlUnsignedByte, kGlUnsignedShort}) {
    // cv::Scalar::all(65535) saturates to 255 in an 8-bit image, so both images are full white.
    cv::Mat white(4, 8, type == kGlUnsignedByte ? CV_8UC3 : CV_16UC3, cv::Scalar::all(65535));
    for (bool device : {false, true}) {
      GLTexInput input;
      void* device_copy = nullptr;
      ASSERT_TRUE(Load(input, white, kGlRgb, type, device, &device_copy));
      const cv::Mat grey = GreyOf(input);
      // Full white is expected to come out as 65536/65535, a little above 1, for bytes and shorts
      // alike; (3, 7) is the last pixel.
      EXPECT_FLOAT_EQ(grey.at<float>(3, 7), 65536.0f / 65535.0f);
      cudaFree(device_copy);
    }
  }
}

TEST_F(GLTexInputTest, LargeInputIsSampledEveryFourthPixel) {
  // Larger than the default max_working_dimension of 3200, so the loader has to down-sample.
  cv::Mat big(3000, 7000, CV_8U);
  for (int y = 0; y < big.rows; ++y) {
    // The values wrap modulo 256 and change with both x and y, so a sample taken from the wrong
    // place would be caught.
    for (int x = 0; x < big.cols; ++x) big.at<uint8_t>(y, x) = static_cast<uint8_t>(x * 7 + y * 13);
  }
  // Verbose output is needed for the down-sampling report compared below.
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
    // Worked: 7000 halves to 3500, still above 3200, then to 1750, so level 2 gives 1750x750; the
    // width is then cropped to 1748, a multiple of 4.
    EXPECT_EQ(input.downsample_level, 2);
    ASSERT_EQ(input.GetImgWidth(), 1748);
    ASSERT_EQ(input.GetImgHeight(), 750);
    EXPECT_EQ(input.luminance_state, 2);
    const cv::Mat grey = GreyOf(input);
    int wrong = 0;
    for (int y = 0; y < 750; ++y) {
      for (int x = 0; x < 1748; ++x) {
        // Level 2 is expected to keep pixel (4y, 4x) exactly, with no averaging; each mismatch
        // adds 1 to wrong.
        wrong += grey.at<float>(y, x) != big.at<uint8_t>(4 * y, 4 * x) / 255.0f;
      }
    }
    EXPECT_EQ(wrong, 0);
    cudaFree(device_copy);
  }
}

TEST_F(GLTexInputTest, FirstOctaveHalvesInputPreparedOnTheCpu) {
  const cv::Mat grey(48, 64, CV_8U, cv::Scalar(9));
  // With CPU preparation on by default, first_octave 1 halves 64x48 to 32x24 during the load.
  GlobalParam::first_octave = 1;
  GLTexInput input;
  ASSERT_TRUE(input.LoadHostPixels(64, 48, grey.data, kGlLuminance, kGlUnsignedByte));
  EXPECT_EQ(input.downsample_level, 1);
  EXPECT_EQ(input.GetImgWidth(), 32);
  EXPECT_EQ(input.GetImgHeight(), 24);
  // With CPU preparation off, the same load keeps full size and level 0.
  GlobalParam::prepare_input_on_cpu = 0;
  ASSERT_TRUE(input.LoadHostPixels(64, 48, grey.data, kGlLuminance, kGlUnsignedByte));
  EXPECT_EQ(input.downsample_level, 0);
  EXPECT_EQ(input.GetImgWidth(), 64);
}

TEST_F(GLTexInputTest, GreyFloatsAreReadInPlaceOrCopied) {
  // Width a multiple of 4: the caller's buffer itself.
  std::vector<float> pixels(641 * 480);
  // Each 641-value row counts 0..640, so a value equals its column when rows are read 641 wide.
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<float>(i % 641);
  float* device = nullptr;
  ASSERT_EQ(cudaMalloc(&device, pixels.size() * 4), cudaSuccess);
  cudaMemcpy(device, pixels.data(), pixels.size() * 4, cudaMemcpyHostToDevice);
  GLTexInput input;
  // Grey floats with a width that is a multiple of 4 are expected to be read from the caller's
  // buffer without a copy.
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
  // Worked: row 479, column 639 is index 479*641+639, which is 639 mod 641, and row 1, column 0 is
  // index 641, which is 0; so the copy steps by the source width 641, not 640.
  EXPECT_EQ(grey.at<float>(479, 639), 639.0f);
  EXPECT_EQ(grey.at<float>(1, 0), 0.0f);

  // The host form copies too and leaves the caller's pixels as they were.
  std::vector<float> small(30);
  for (int i = 0; i < 30; ++i) small[i] = static_cast<float>(i);
  const std::vector<float> before = small;
  // Width 10 is cropped to 8 in a host copy: row 1 starts at source index 10, and (2, 7) is 2*10+7
  // = 27.
  ASSERT_TRUE(input.LoadHostPixels(10, 3, small.data(), kGlLuminance, kGlFloat));
  EXPECT_EQ(small, before);
  EXPECT_FALSE(input.owned_on_device);
  EXPECT_EQ(input.GetImgWidth(), 8);
  const cv::Mat rows = GreyOf(input);
  EXPECT_EQ(rows.at<float>(1, 0), 10.0f);
  EXPECT_EQ(rows.at<float>(2, 7), 27.0f);
  // Width 8 needs no crop, so the host floats are borrowed and data points at the caller's vector.
  ASSERT_TRUE(input.LoadHostPixels(8, 3, small.data(), kGlLuminance, kGlFloat));
  EXPECT_EQ(input.data, small.data());
  // Dropping the borrowed pointer stops the input from referring to memory the caller owns.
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
  // 0x1234 is a format value outside the accepted ones. The third case shows size is checked
  // before format: 5000 exceeds the default texture_size_limit of 4096, and that message wins.
  // Width 3 crops to 0.
  const std::vector<Case> cases = {
      {64, 48, 0x1234, kGlUnsignedByte, "Input format not supported under current settings.\n"},
      {64, 48, kGlRgb, 0x1404, "Input format not supported under current settings.\n"},
      {5000, 48, 0x1234, kGlUnsignedByte, "Input images is too big to fit into a texture\n"},
      {3, 48, kGlLuminance, kGlUnsignedByte, "Input image too small: 3x48 leaves no pixels\n"},
  };
  for (const Case& c : cases) {
    for (bool device : {false, true}) {
      GLTexInput input;
      // Each case starts from a successful load, so the test checks that a refusal clears the
      // earlier pixels instead of leaving them.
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
  // Width 62 is not a multiple of 4, so the load must copy into a buffer of its own, which is the
  // allocation made to fail here.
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
  // The failed allocation must not leave a pending CUDA error that a later call would report.
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  // The same load succeeds afterwards, so the failure left the input usable.
  EXPECT_TRUE(input.LoadDevicePixels(62, 48, device, kGlLuminance, kGlUnsignedByte));
  cudaFree(device);
  reset_stand_in_device();
}
#endif

TEST_F(GLTexInputTest, LoadsAfterTheOtherKindReleaseTheirOwnBuffer) {
  // Width 62 crops to 60, so every load keeps a buffer of its own.
  const cv::Mat grey(48, 62, CV_8U, cv::Scalar(9));
  void* device = nullptr;
  ASSERT_EQ(cudaMalloc(&device, grey.total()), cudaSuccess);
  GLTexInput input;
  ASSERT_TRUE(input.LoadHostPixels(62, 48, grey.data, kGlLuminance, kGlUnsignedByte));
  EXPECT_FALSE(input.owned_on_device);
  // Each switch between host and device loads changes where the owned buffer lives, and
  // owned_on_device must follow it.
  ASSERT_TRUE(input.LoadDevicePixels(62, 48, device, kGlLuminance, kGlUnsignedByte));
  EXPECT_TRUE(input.owned_on_device);
  ASSERT_TRUE(input.LoadHostPixels(62, 48, grey.data, kGlLuminance, kGlUnsignedByte));
  EXPECT_FALSE(input.owned_on_device);
  ASSERT_TRUE(input.LoadDevicePixels(62, 48, device, kGlLuminance, kGlUnsignedByte));
  cudaFree(device);
}

TEST_F(GLTexInputTest, SixteenBitFilesAreReadAsEightBit) {
  cv::Mat bgr = cv::imread(kData + "/graf1.png", cv::IMREAD_COLOR);
  // 200 is a multiple of 4, so nothing is cropped and the whole grey image is compared.
  cv::resize(bgr, bgr, cv::Size(200, 160), 0, 0, cv::INTER_AREA);
  cv::Mat wide;
  // Scaling by 257 makes each 16-bit value an exact multiple of its 8-bit source, so reading the
  // file as 8-bit should give the original bytes back.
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
  // A tolerance of one grey level.
  EXPECT_LE(cv::norm(GreyOf(input), expected, cv::NORM_INF), 1.0 / 255 + 1e-6);
}

// Loads a real image saved as an 8-bit grey BMP, whose pixels are palette
// indices: a layout outside the input table, refused as such pixels given
// directly are.
void ExpectPaletteFileRefused(GLTexInput& input) {
  testing::TempDir dir;
  const std::string path = dir.file("box.bmp");
  // IMREAD_GRAYSCALE gives one channel, so the BMP written is 8-bit grey.
  ASSERT_TRUE(cv::imwrite(path, cv::imread(kData + "/box.png", cv::IMREAD_GRAYSCALE)));
  int width = 0;
  int height = 0;
  ::testing::internal::CaptureStderr();
  // The refusal is expected to carry the same message as an unsupported format given directly.
  EXPECT_FALSE(input.LoadImageFile(path.c_str(), width, height));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Input format not supported under current settings.\n");
}

TEST_F(GLTexInputTest, PaletteFilesAreRefused) {
  GLTexInput input;
  ExpectPaletteFileRefused(input);
  EXPECT_EQ(input.data, nullptr);
  EXPECT_EQ(input.owned_buffer, nullptr);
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
    // width and height report the file's own size before any crop, while GetImgWidth below may be
    // smaller.
    EXPECT_EQ(width, expected.cols);
    EXPECT_EQ(height, expected.rows);
    cv::Mat levels;
    // Converting to CV_32S rounds to the nearest integer, so 0.502*255 becomes 128.
    GreyOf(input).convertTo(levels, CV_32S, 255.0);  // rounded to grey levels
    cv::Mat reference;
    // The reference is cut to the loaded size so that cropped columns are not compared.
    expected(cv::Rect(0, 0, input.GetImgWidth(), input.GetImgHeight())).convertTo(reference, CV_32S);
    EXPECT_LE(cv::norm(levels, reference, cv::NORM_INF), 1.0) << name;
  }
}

// The OpenGL back end's input: its texture, read back as the pyramids read it.
class GLTexture : public testing::GLBagTest {
 protected:
  // The other tests of this program expect no current context.
  void TearDown() override {
    // The base teardown runs first, and only then is the context released.
    GLBagTest::TearDown();
    LiteWindow::ReleaseCurrent();
  }
  // The grey input of the texture (its red channel), w x h.
  static cv::Mat TextureGrey(GLTexInput& input) {
    const int w = input.GetImgWidth();
    const int h = input.GetImgHeight();
    std::vector<float> values = testing::Download(input, w, h, GL_LUMINANCE);
    EXPECT_EQ(values.size(), static_cast<std::size_t>(w) * h);
    // The resize keeps the Mat built below within the vector even when the size check above fails.
    values.resize(static_cast<std::size_t>(w) * h);
    // The clone is needed because the Mat would otherwise point into values, which is freed on
    // return.
    return cv::Mat(h, w, CV_32F, values.data()).clone();
  }
};

// One table of input kinds: every layout in every type, at full size and
// down-sampled, loaded on the OpenGL back end with and without the CPU
// preparation, against the CUDA back end's host conversion and its device
// kernels.
TEST_F(GLTexture, EveryInputKindGivesTheCudaBackEndsGrey) {
  LoadBag(false);
  cv::Mat bgr = cv::imread(kData + "/graf1.png", cv::IMREAD_COLOR);
  ASSERT_FALSE(bgr.empty());
  // An odd width: rows of 8-bit pixels are not 4-byte aligned.
  cv::resize(bgr, bgr, cv::Size(61, 47), 0, 0, cv::INTER_AREA);
  struct Layout {
    unsigned format;
    int to_layout;  // OpenCV conversion from BGR, or -1 for none
  };
  const std::vector<Layout> layouts = {
      {kGlLuminance, cv::COLOR_BGR2GRAY}, {kGlLuminanceAlpha, cv::COLOR_BGR2GRAY},
      {kGlRgb, cv::COLOR_BGR2RGB},        {kGlBgr, -1},
      {kGlRgba, cv::COLOR_BGR2RGBA},      {kGlBgra, cv::COLOR_BGR2BGRA},
  };
  struct Type {
    unsigned type;
    int depth;
    double scale;  // from 8-bit values
    double levels;  // grey levels of the type; 0 for floats
  };
  const std::vector<Type> types = {{kGlUnsignedByte, CV_8U, 1.0, 255.0},
                                   {kGlUnsignedShort, CV_16U, 257.0, 65535.0},
                                   {kGlFloat, CV_32F, 1.0 / 255, 0.0}};
  for (const Layout& layout : layouts) {
    const cv::Mat pixels8 = InLayout(bgr, layout.format, layout.to_layout);
    const bool colour = layout.format != kGlLuminance && layout.format != kGlLuminanceAlpha;
    for (const Type& type : types) {
      cv::Mat pixels;
      pixels8.convertTo(pixels, CV_MAKETYPE(type.depth, pixels8.channels()), type.scale);
      for (int max_dimension : {3200, 40}) {
        // Worked: 40 is below the width 61, so the second pass down-samples once and 61x47 becomes
        // 30x23 (61>>1, 47>>1).
        const int level = max_dimension < 61 ? 1 : 0;
        GlobalParam::max_working_dimension = max_dimension;
        // The CUDA back end: host conversion and device kernels agree, the
        // width cropped to a multiple of 4.
        GlobalParam::use_cuda = 1;
        // The CUDA back end's grey serves as the reference for the OpenGL back end.
        GLTexInput host, device;
        void* device_copy = nullptr;
        ASSERT_TRUE(Load(host, pixels, layout.format, type.type, false, nullptr));
        ASSERT_TRUE(Load(device, pixels, layout.format, type.type, true, &device_copy));
        const cv::Mat expected = GreyOf(host);
        EXPECT_LE(cv::norm(GreyOf(device), expected, cv::NORM_INF), 1e-6);
        cudaFree(device_copy);
        // Switches to the OpenGL back end for the loads below.
        GlobalParam::use_cuda = 0;
        for (int prepare : {1, 0}) {
          const std::string what = std::to_string(layout.format) + " type " +
                                   std::to_string(type.type) + " level " +
                                   std::to_string(level) + " prep " + std::to_string(prepare);
          GlobalParam::prepare_input_on_cpu = prepare;
          GLTexInput input;
          ASSERT_TRUE(input.LoadHostPixels(pixels.cols, pixels.rows, pixels.data, layout.format,
                                           type.type))
              << what;
          // On the OpenGL back end the pixels go into the texture, so data keeps no buffer.
          EXPECT_EQ(input.data, nullptr) << what;
          EXPECT_EQ(input.luminance_state, 1) << what;
          EXPECT_EQ(input.downsample_level, level) << what;
          // Unlike CUDA's multiple-of-4 width, 61 or 30 stays uncropped, so only the reference's
          // columns are compared below.
          ASSERT_EQ(input.GetImgWidth(), 61 >> level) << what;
          ASSERT_EQ(input.GetImgHeight(), 47 >> level) << what;
          const cv::Mat grey = TextureGrey(input);
          // Integers prepared on the CPU are rounded to the type's levels
          // (and divided by 65536, not 65535); colour turned grey on the GPU
          // keeps the float weights.
          const bool rounded = type.levels > 0 && colour && (prepare || level > 0);
          // Worked: for bytes, 0.5/255 + 1/65536 + 1e-6 ≈ 0.00198; unrounded results get 2e-5 for
          // float differences.
          const double tolerance = rounded ? 0.5 / type.levels + 1.0 / 65536 + 1e-6 : 2e-5;
          EXPECT_LE(cv::norm(grey(cv::Rect(0, 0, expected.cols, expected.rows)), expected,
                             cv::NORM_INF),
                    tolerance)
              << what;
          if (rounded) {
            // A rounded result times its level count should land near an integer: within 0.001 for
            // bytes and about 0.257 for shorts.
            cv::Mat scaled = grey * type.levels, nearest;
            scaled.convertTo(nearest, CV_32S);
            nearest.convertTo(nearest, CV_32F);
            EXPECT_LE(cv::norm(scaled, nearest, cv::NORM_INF), 1e-3 * type.levels / 255) << what;
          }
        }
      }
    }
  }
}

TEST_F(GLTexture, ColourWithoutAShaderBagStaysColour) {
  GlobalParam::use_cuda = 0;
  GlobalParam::prepare_input_on_cpu = 0;
  const cv::Mat rgb(6, 5, CV_8UC3, cv::Scalar(10, 20, 30));
  GLTexInput input;
  ASSERT_TRUE(input.LoadHostPixels(5, 6, rgb.data, kGlRgb, kGlUnsignedByte));
  // With no shader bag loaded and CPU preparation off, colour input is expected to stay colour.
  EXPECT_EQ(input.luminance_state, 0);
  const std::vector<float> rgba = testing::Download(input, 5, 6, GL_RGBA);
  ASSERT_EQ(rgba.size(), 5u * 6 * 4);
  // Index 29 is the last of the 5*6 pixels; under kGlRgb the Scalar's first channel, 10, is red
  // and its third, 30, is blue.
  EXPECT_FLOAT_EQ(rgba[4 * 29 + 0], 10.0f / 255);
  EXPECT_FLOAT_EQ(rgba[4 * 29 + 2], 30.0f / 255);
}

// Layouts outside the table go to OpenGL as they are; the ones it refuses
// end the load instead of leaving the previous image in the texture.
TEST_F(GLTexture, OtherLayoutsArePassedToOpenGL) {
  LoadBag(false);
  GlobalParam::use_cuda = 0;
  GLTexInput input;
  const std::vector<float> red(4 * 3, 0.5f);
  // GL_RED is not in the engine's table and goes to OpenGL unchanged.
  ASSERT_TRUE(input.LoadHostPixels(4, 3, red.data(), GL_RED, kGlFloat));
  EXPECT_EQ(input.luminance_state, 1);
  // Only red is set, so the expected grey is the red weight 0.299 times 0.5.
  EXPECT_NEAR(TextureGrey(input).at<float>(2, 3), 0.299f * 0.5f, 1e-6);

  const std::vector<uint32_t> half(4 * 3, 0x80000000u);
  // 0x80000000 is half of the 32-bit range, so it reads as about 0.5.
  ASSERT_TRUE(input.LoadHostPixels(4, 3, half.data(), kGlLuminance, GL_UNSIGNED_INT));
  EXPECT_NEAR(TextureGrey(input).at<float>(1, 1), 0.5f, 1e-6);

  ::testing::internal::CaptureStderr();
  // A format OpenGL refuses ends the load, so the earlier image cannot be read by mistake.
  EXPECT_FALSE(input.LoadHostPixels(4, 3, red.data(), 0x1234, kGlFloat));
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("OpenGL refused the input pixels"),
            std::string::npos);
  EXPECT_FALSE(input.HasTexturePixels());
  // OpenGL would take palette indices, as black.
  ExpectPaletteFileRefused(input);
  EXPECT_FALSE(input.HasTexturePixels());
  // Device pixels are a CUDA path: the OpenGL back end only takes their size.
  ASSERT_TRUE(input.LoadDevicePixels(4, 3, red.data(), kGlLuminance, kGlFloat));
  EXPECT_FALSE(input.HasTexturePixels());
  EXPECT_EQ(input.GetImgWidth(), 4);
}

}  // namespace
}  // namespace quellam
