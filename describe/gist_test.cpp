/*
 * Tests gist_from_image and two of its building blocks. A synthetic image with noise in one block
 * of one channel checks where values land in the descriptor. The shared test images, described
 * once per suite, check four things: blur and JPEG recompression keep a copy nearest its original,
 * flat images give almost nothing, the last scale's four filters differ, and concurrent calls with
 * separate work buffers agree exactly. Smaller tests pin the size limit of color_gist_scaletab,
 * the prefilter's low-pass gain and the refusal of empty or single-channel input.
 */
#include "describe/gist.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/shared_images.h"

namespace quellam {
namespace {

using ::quellam::testing::kSharedImages;

cv::Mat load(const std::string& name) {
  cv::Mat image = cv::imread(std::string(QUELLAM_TEST_DATA) + "/" + name, cv::IMREAD_COLOR);
  // Records a failure for a missing image but still returns it, so the suite goes on.
  EXPECT_FALSE(image.empty()) << name;
  return image;
}

GistDescriptor gist(const cv::Mat& image) {
  const std::optional<GistDescriptor> d = gist_from_image(image, cv::Mat());
  EXPECT_TRUE(d.has_value());
  // A failed description is recorded and replaced by a default descriptor, so the indexing done by
  // callers stays in range.
  return d.value_or(GistDescriptor{});
}

double distance(const GistDescriptor& a, const GistDescriptor& b) {
  double sum = 0.0;
  // Euclidean distance over all values, summed in double.
  for (size_t i = 0; i < a.size(); ++i) sum += (a[i] - b[i]) * (a[i] - b[i]);
  return std::sqrt(sum);
}

float max_abs(const GistDescriptor& d) {
  float m = 0.0f;
  for (float v : d) m = std::max(m, std::abs(v));
  return m;
}

// The shared images and their descriptors, computed once for the suite.
class GistImages : public ::testing::Test {
 protected:
  // Runs once before the suite's tests; images_[i] and descriptors_[i] follow the order of
  // kSharedImages, which the failure messages rely on.
  static void SetUpTestSuite() {
    for (const char* name : kSharedImages) {
      images_.push_back(load(name));
      descriptors_.push_back(gist(images_.back()));
    }
  }
  // Frees the static images and descriptors so they do not outlive the suite.
  static void TearDownTestSuite() {
    images_.clear();
    descriptors_.clear();
  }
  static inline std::vector<cv::Mat> images_;
  static inline std::vector<GistDescriptor> descriptors_;
};

struct BlockCase {
  int plane;  // 0 red, 1 green, 2 blue
  int x_block;
  int y_block;
};
void PrintTo(const BlockCase& c, std::ostream* os) {
  *os << "plane " << c.plane << " block " << c.x_block << "," << c.y_block;
}

class GistLayout : public ::testing::TestWithParam<BlockCase> {};

// Noise in one 32 x 32 block of one channel of an otherwise flat 128 x 128
// image must show up only at that plane's entries for that block.
TEST_P(GistLayout, TextureInOneBlockLightsItsIndices) {
  const BlockCase c = GetParam();
  // A flat image of the descriptor's own side, with three distinct channel values.
  cv::Mat image(kGistImageSide, kGistImageSide, CV_8UC3, cv::Scalar(90, 120, 150));
  // With the 128-pixel side and 32-pixel blocks stated above, this is 32.
  const int side = kGistImageSide / kGistBlocks;
  cv::Mat noise(side, side, CV_8UC1);
  // A fixed seed keeps the noise, and with it the thresholds below, the same on every run.
  cv::RNG rng(7);
  rng.fill(noise, cv::RNG::UNIFORM, 0, 256);
  cv::Mat block = image(cv::Rect(c.x_block * side, c.y_block * side, side, side));
  // Planes count red first while the matrix stores blue first, so plane 0 is channel 2; for
  // BlockCase{0, 2, 1} the noise goes into channel 2 of columns 64..95, rows 32..63.
  const int channel = 2 - c.plane;  // blue-green-red order
  // Copies noise channel 0 into the chosen channel of the block, which is a view into image,
  // leaving the other two channels flat.
  cv::mixChannels(&noise, 1, &block, 1, std::vector<int>{0, channel}.data(), 1);

  const GistDescriptor d = gist(image);
  const float lit_max = max_abs(d);
  ASSERT_GT(lit_max, 0.0f);
  for (int plane = 0; plane < 3; ++plane) {
    for (int f = 0; f < kGistFilters; ++f) {
      const float lit = d[gist_value_index(c.plane, f, c.x_block, c.y_block)];
      for (int xb = 0; xb < kGistBlocks; ++xb) {
        for (int yb = 0; yb < kGistBlocks; ++yb) {
          const float v = d[gist_value_index(plane, f, xb, yb)];
          if (plane != c.plane) {
            // Other planes must stay near zero relative to the strongest value anywhere in the
            // descriptor.
            EXPECT_LT(v, 1e-3f * lit_max) << "plane " << plane << " filter " << f;
          } else if (xb != c.x_block || yb != c.y_block) {
            // Within the lit plane, every other block must stay below half of the lit block's
            // value for the same filter.
            EXPECT_LT(v, 0.5f * lit) << "filter " << f << " block " << xb << "," << yb;
          }
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Blocks, GistLayout,
                         ::testing::Values(BlockCase{0, 2, 1}, BlockCase{1, 0, 3},
                                           BlockCase{2, 3, 0}));

TEST_F(GistImages, AlteredCopyIsNearerToItsOriginalThanToAnyOtherImage) {
  // Two alterations: a 5 x 5 Gaussian blur with sigma 1, and a JPEG round trip at quality 60.
  const std::vector<std::pair<const char*, std::function<cv::Mat(const cv::Mat&)>>> alterations = {
      {"blur",
       [](const cv::Mat& m) {
         cv::Mat out;
         cv::GaussianBlur(m, out, cv::Size(5, 5), 1.0);
         return out;
       }},
      {"jpeg",
       [](const cv::Mat& m) {
         std::vector<uchar> bytes;
         cv::imencode(".jpg", m, bytes, {cv::IMWRITE_JPEG_QUALITY, 60});
         return cv::imdecode(bytes, cv::IMREAD_COLOR);
       }},
  };
  for (const auto& [what, alter] : alterations) {
    for (size_t i = 0; i < images_.size(); ++i) {
      const GistDescriptor altered = gist(alter(images_[i]));
      // The copy's distance to its own original must be below its distance to every other shared
      // image's descriptor.
      const double own = distance(altered, descriptors_[i]);
      for (size_t j = 0; j < images_.size(); ++j) {
        if (j == i) continue;
        EXPECT_LT(own, distance(altered, descriptors_[j]))
            << what << " of " << kSharedImages[i] << " vs " << kSharedImages[j];
      }
    }
  }
}

TEST_F(GistImages, UniformImageGivesNearZeroDescriptor) {
  float real_max = 0.0f;
  // The yardstick for "near zero" is the largest magnitude over all real descriptors.
  for (const GistDescriptor& d : descriptors_) real_max = std::max(real_max, max_abs(d));
  for (const cv::Scalar& colour :
       {cv::Scalar(0, 0, 0), cv::Scalar(255, 255, 255), cv::Scalar(200, 120, 30)}) {
    // Flat images of a size other than the descriptor's side, in black, white and one mixed
    // colour.
    const cv::Mat flat(300, 200, CV_8UC3, colour);
    EXPECT_LT(max_abs(gist(flat)), 1e-4f * real_max) << colour;
  }
}

// With 16 * o^2 / 32^2 taken in integers the four filters of the last scale
// lose their angular term and become one filter.
TEST_F(GistImages, FourOrientationScaleHasDistinctFilters) {
  for (size_t i = 0; i < descriptors_.size(); ++i) {
    const GistDescriptor& d = descriptors_[i];
    std::vector<float> energy;
    // Filters 16 to 19 of plane 0; each energy sums one filter over all 16 blocks, with b / 4 as
    // the x block and b % 4 as the y block.
    for (int f = 16; f < 20; ++f) {
      float sum = 0.0f;
      for (int b = 0; b < 16; ++b) sum += d[gist_value_index(0, f, b / 4, b % 4)];
      energy.push_back(sum);
    }
    for (size_t a = 0; a < energy.size(); ++a) {
      for (size_t b = a + 1; b < energy.size(); ++b) {
        // Every pair of the four sums must differ by more than 1e-4 of the first; identical
        // filters would give equal sums.
        EXPECT_GT(std::abs(energy[a] - energy[b]), 1e-4f * energy[a]) << kSharedImages[i];
      }
    }
  }
}

TEST_F(GistImages, ConcurrentCallsGiveIdenticalDescriptors) {
  constexpr int kThreads = 4;
  std::vector<std::vector<GistDescriptor>> results(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread owns its work matrix, so the threads share only the read-only images and write
      // only their own results slot.
      cv::Mat work(kGistImageSide, kGistImageSide, CV_8UC3);
      for (const cv::Mat& image : images_) {
        results[t].push_back(gist_from_image(image, work).value_or(GistDescriptor{}));
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (int t = 0; t < kThreads; ++t) {
    for (size_t i = 0; i < images_.size(); ++i) {
      // Each thread's results must match the single-threaded descriptors exactly, not merely
      // closely.
      EXPECT_EQ(results[t][i], descriptors_[i]) << "thread " << t << " " << kSharedImages[i];
    }
  }
}

TEST(ColorGistScaletab, RefusesSidesBelowEightPixels) {
  struct Case {
    int width;
    int height;
    bool accepted;
  };
  // Either side below 8 is refused; 8 x 8 is the smallest accepted.
  for (const Case c : {Case{7, 200, false}, Case{200, 7, false}, Case{8, 8, true}}) {
    ColorImage image(c.width, c.height);
    // Fills c1 with the repeating values 0, 10, ..., 120.
    for (size_t i = 0; i < image.c1.size(); ++i) image.c1[i] = static_cast<float>(i % 13) * 10.0f;
    ::testing::internal::CaptureStderr();
    const std::vector<float> values = color_gist_scaletab(image, 4, 3, kGistOrientations);
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (c.accepted) {
      // Accepted: a full descriptor's worth of values and nothing on standard error.
      EXPECT_EQ(values.size(), static_cast<size_t>(kGistValues));
      EXPECT_EQ(err, "");
    } else {
      EXPECT_TRUE(values.empty());
      // Refused: an empty vector and exactly this one line on standard error.
      EXPECT_EQ(err, "Error: color_gist_scaletab() - Image not big enough !\n");
    }
  }
}

// The prefilter's low-pass on the padded plane of a 128 x 128 image: gain 1
// at zero frequency, one half at radius 4, its width the float32 constant
// 4 / sqrt(ln 2) value for value.
TEST(GistLowPass, HalvesAtRadiusFourWithAFloatWidth) {
  // The 128 x 128 image padded by 10 gives a square plane 138 pixels on a side.
  constexpr int32_t side = kGistImageSide + 10;
  const std::vector<float> gf = gist_low_pass_filter(side, side);
  ASSERT_EQ(gf.size(), static_cast<size_t>(side * side));
  // The width is computed in double and then rounded to float32, so the filter's float arithmetic
  // can be matched exactly below.
  const float s1 = static_cast<float>(4 / std::sqrt(std::log(2.0)));
  struct Case {
    int fx, fy;
  };
  for (const Case c : {Case{0, 0}, Case{4, 0}, Case{0, -4}, Case{3, 4}, Case{-7, 2}, Case{10, -11},
                       Case{-13, -9}, Case{25, 3}}) {
    SCOPED_TRACE(::testing::Message() << "frequency " << c.fx << ", " << c.fy);
    const double r2 = c.fx * c.fx + c.fy * c.fy;
    // Negative frequencies wrap around the plane: fy = -4 is row 134 and fx = -7 is column 131.
    const float gain = gf[((c.fy + side) % side) * side + (c.fx + side) % side];
    // 0.5^(r2/16) is one half at radius 4 (r2 = 16) and one quarter at r2 = 32.
    EXPECT_NEAR(gain / std::pow(0.5, r2 / 16), 1.0, 1e-5);
    // exp(-r2 / s1^2) with s1^2 = 16 / ln 2 equals 0.5^(r2/16); here it is compared bit for bit
    // with the float formula.
    EXPECT_EQ(gain, static_cast<float>(std::exp(-r2 / (s1 * s1))));
  }
}

TEST(GistFromImage, RefusesEmptyAndGreyImages) {
  // An empty matrix and an 8-bit single-channel image both give no descriptor.
  EXPECT_FALSE(gist_from_image(cv::Mat(), cv::Mat()).has_value());
  EXPECT_FALSE(gist_from_image(cv::Mat(64, 64, CV_8UC1, cv::Scalar(3)), cv::Mat()).has_value());
}

}  // namespace
}  // namespace quellam
