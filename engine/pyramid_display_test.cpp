// The viewer operations of the pyramids (level textures and display buffers)
// after whole runs on a scaled-down real image: the CUDA pyramid on the device
// stand-in with an OpenGL context on Mesa, and both OpenGL pyramids.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "engine/back_ends.h"
#include "engine/cuda/cu_tex_image_test_support.h"
#include "engine/cuda/pyramid_cu.h"
#include "engine/gl/gl_test_support.h"
#include "engine/gl/pyramid_gl.h"
#include "engine/sift_engine.h"

#if defined(QUELLAM_CUDA_STAND_IN)
#include "platform/cuda/stand_in_device.h"
#endif

namespace quellam {
namespace {

using testing::Download;

// graf1 at a third of its size: 266 x 213.
const cv::Mat& SmallGraf() {
  static const cv::Mat image = [] {
    cv::Mat grey = cv::imread(std::string(QUELLAM_TEST_DATA) + "/graf1.png", cv::IMREAD_GRAYSCALE);
    cv::Mat small;
    cv::resize(grey, small, cv::Size(), 1.0 / 3, 1.0 / 3, cv::INTER_AREA);
    return small;
  }();
  return image;
}

std::vector<float> ReadBuffer(unsigned buffer) {
  glBindBuffer(GL_PIXEL_PACK_BUFFER, buffer);
  GLint size = 0;
  glGetBufferParameteriv(GL_PIXEL_PACK_BUFFER, GL_BUFFER_SIZE, &size);
  std::vector<float> values(static_cast<std::size_t>(std::max(size, 0)) / sizeof(float));
  if (!values.empty()) {
    glGetBufferSubData(GL_PIXEL_PACK_BUFFER, 0, values.size() * sizeof(float), values.data());
  }
  glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
  return values;
}

// Every test runs with the viewer on and an OpenGL context, the CUDA ones too.
class GLViewer : public ::testing::Test {
 protected:
  void SetUp() override {
    GlobalParam::RestoreDefaults();
    RestoreBackEnds();
    ASSERT_EQ(GlobalUtil::CreateGLContext(), 1);
    GlobalUtil::CheckGLSupport(0);
    ASSERT_EQ(GlobalParam::graphics_state, 2);
    GlobalParam::viewer_mode = 1;
  }
  void TearDown() override {
    engine_.reset();
    GlobalParam::RestoreDefaults();
    RestoreBackEnds();
#if defined(QUELLAM_CUDA_STAND_IN)
    reset_stand_in_device();
#endif
  }

  SiftPyramid* Run(std::vector<const char*> words) {
    engine_ = std::make_unique<SiftEngine>();
    engine_->ParseArguments(static_cast<int>(words.size()), words.data());
    if (engine_->CreateGraphicsContext() != 2) return nullptr;
    const cv::Mat& image = SmallGraf();
    if (!engine_->RunOnHostPixels(image.cols, image.rows, image.data, kGlLuminance,
                                  kGlUnsignedByte)) {
      return nullptr;
    }
    keys_.resize(4 * static_cast<std::size_t>(engine_->FeatureCount()));
    engine_->CopyFeatures(keys_.data(), nullptr);
    return engine_->Pyramid();
  }

  std::unique_ptr<SiftEngine> engine_;
  std::vector<float> keys_;
};

// What the viewer shows of a CUDA level image: the grey rules of the display
// kernels, applied to the level as downloaded.
std::vector<float> CudaPicture(int kind, const std::vector<float>& image,
                               const std::vector<float>& dog, int w, int h) {
  std::vector<float> out;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const bool border = x == 0 || y == 0 || x == w - 1 || y == h - 1;
      const std::size_t i = static_cast<std::size_t>(y) * w + x;
      const float grey =
          border ? 0.5f : std::clamp(0.5f + 20.0f * (kind == 2 ? dog[i] : image[i]), 0.0f, 1.0f);
      if (kind == 0) {
        out.push_back(image[i]);
      } else if (kind == 1) {
        out.push_back(grey);
      } else if (kind == 3) {
        out.push_back(border ? 0.0f : 5.0f * image[2 * i]);
      } else if (image[4 * i] > 0) {
        out.insert(out.end(), {1, 0, 0, 1});
      } else if (image[4 * i] < 0) {
        out.insert(out.end(), {0, 1, 0, 1});
      } else {
        out.insert(out.end(), {grey, grey, grey, 1});
      }
    }
  }
  return out;
}

TEST_F(GLViewer, CudaLevelTexturesShowTheLevelImages) {
  auto* pyramid = dynamic_cast<PyramidCU*>(Run({"-fo", "0", "-v", "0", "-cuda"}));
  ASSERT_NE(pyramid, nullptr);
  ASSERT_GT(pyramid->FeatureCount(), 0);
  const int fo = pyramid->first_octave_in_force;
  const int lmin = pyramid->param.level_min;
  struct Case {
    int octave, level, kind;
  };
  for (const Case c : {Case{fo, lmin, 0}, Case{fo, 0, 1}, Case{fo + 1, 1, 2}, Case{fo, 1, 3},
                       Case{fo + 2, 2, 0}}) {
    SCOPED_TRACE(::testing::Message() << c.octave << " " << c.level << " " << c.kind);
    CuTexImage* level = pyramid->GetLevelImage(c.octave, c.level - lmin, c.kind);
    CuTexImage* dog = pyramid->GetLevelImage(c.octave, c.level - lmin, kLevelDog);
    const int w = level->width(), h = level->height();
    GLTexImage* texture = pyramid->GetLevelTexture(c.octave, c.level, c.kind);
    ASSERT_NE(texture, nullptr);
    EXPECT_EQ(texture->GetImgWidth(), w);
    EXPECT_EQ(texture->GetImgHeight(), h);
    const std::vector<float> expected =
        CudaPicture(c.kind, testing::download(*level), testing::download(*dog), w, h);
    const std::vector<float> shown = Download(*texture, w, h, c.kind == 2 ? GL_RGBA : GL_LUMINANCE);
    ASSERT_EQ(shown.size(), expected.size());
    EXPECT_EQ(shown, expected);
  }
  GLTexImage* base = pyramid->GetLevelTexture(fo, lmin);
  EXPECT_EQ(base->GetImgWidth(), pyramid->GetLevelImage(fo, kLevelGaussian)->width());

  // A kind not shown, a level or an octave the image does not have, and a
  // DOG below its first level: the texture sized 0 x 0.
  const int last = fo + pyramid->octave_count - 1;
  for (const Case c : {Case{fo, lmin, 4}, Case{fo, lmin, 7}, Case{fo, lmin, -1}, Case{fo - 1, 0, 0},
                       Case{last + 1, 0, 0}, Case{fo, lmin - 1, 0},
                       Case{fo, pyramid->param.level_max + 1, 0}, Case{fo, lmin, 1}}) {
    GLTexImage* texture = pyramid->GetLevelTexture(c.octave, c.level, c.kind);
    ASSERT_NE(texture, nullptr);
    EXPECT_EQ(texture->GetImgWidth(), 0) << c.octave << " " << c.level << " " << c.kind;
    EXPECT_EQ(texture->GetImgHeight(), 0) << c.octave << " " << c.level << " " << c.kind;
  }
  EXPECT_GT(pyramid->GetLevelTexture(last, 0, 0)->GetImgWidth(), 0);
}

// Walks the display buffers of every detection level: point i of a level,
// taken to input coordinates, must be the engine's keypoint of that place in
// level order; `box` then checks the point's box (box_floats values a box),
// given the point, the box, the keypoint and the octave's scale. Returns the
// number of points seen.
int CheckDisplayBuffers(
    SiftPyramid* pyramid, const std::vector<float>& keys, std::size_t box_floats,
    const std::function<void(const float*, const float*, const float*, float)>& box) {
  const int d = pyramid->param.dog_levels;
  const int levels = d * pyramid->octave_count;
  EXPECT_GE(static_cast<int>(pyramid->display_boxes.size()), levels);
  EXPECT_GE(static_cast<int>(pyramid->display_points.size()), levels);
  int next = 0;
  for (int l = 0; l < levels && l < static_cast<int>(pyramid->display_boxes.size()); ++l) {
    const int n = pyramid->level_feature_counts[l];
    if (n == 0) continue;
    SCOPED_TRACE(::testing::Message() << "level " << l);
    const std::vector<float> points = ReadBuffer(pyramid->display_points[l]);
    const std::vector<float> boxes = ReadBuffer(pyramid->display_boxes[l]);
    EXPECT_GE(points.size(), 4u * n);
    EXPECT_GE(boxes.size(), box_floats * n);
    if (points.size() < 4u * n || boxes.size() < box_floats * n) return next;
    const float g = std::ldexp(1.0f, pyramid->first_octave_in_force + l / d);
    for (int i = 0; i < n && 4u * (next + 1) <= keys.size(); ++i, ++next) {
      const float* p = &points[4 * i];
      const float* k = &keys[4 * next];
      EXPECT_NEAR((p[0] - 0.5f) * g + 0.5f, k[0], 1e-3) << i;
      EXPECT_NEAR((p[1] - 0.5f) * g + 0.5f, k[1], 1e-3) << i;
      box(p, &boxes[box_floats * i], k, g);
    }
  }
  return next;
}

// Point i of level l, taken to input coordinates, is the engine's keypoint of
// that place in level order; its box starts at the point and reaches out to
// three times its scale.
TEST_F(GLViewer, CudaDisplayBuffersHoldABoxAndAPointPerFeature) {
  auto* pyramid = dynamic_cast<PyramidCU*>(Run({"-fo", "0", "-v", "0", "-cuda"}));
  ASSERT_NE(pyramid, nullptr);
  const int points = CheckDisplayBuffers(
      pyramid, keys_, 40, [](const float* p, const float* box, const float* k, float g) {
        EXPECT_EQ(p[2], 0.0f);
        EXPECT_EQ(p[3], 1.0f);
        EXPECT_FLOAT_EQ(box[0], p[0]);
        EXPECT_FLOAT_EQ(box[1], p[1]);
        EXPECT_NEAR(std::hypot(box[4] - p[0], box[5] - p[1]), 3 * k[2] / g, 1e-3);
      });
  EXPECT_EQ(points, pyramid->FeatureCount());
}

// The packed pyramid's Gaussian texel holds 2 x 2 pixels.
std::vector<float> GaussianPixels(GLTexImage* texture, bool packed) {
  const int w = texture->GetImgWidth(), h = texture->GetImgHeight();
  if (!packed) return testing::Channel(Download(*texture, w, h, GL_RGBA), 0);
  const int tw = texture->GetDrawWidth();
  const std::vector<float> texels = Download(*texture, tw, texture->GetDrawHeight(), GL_RGBA);
  std::vector<float> pixels;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      pixels.push_back(texels[4 * ((y / 2) * tw + x / 2) + (x & 1) + 2 * (y & 1)]);
    }
  }
  return pixels;
}

// Both OpenGL pyramids: the level texture of an octave is that octave's own
// (size and Gaussian values as the CUDA back end computes them); none outside
// the image's octaves, levels and kinds. Display buffers as on CUDA, with the
// feature texels (x, y, orientation, scale) as points and four box corners.
TEST_F(GLViewer, OpenGLLevelTexturesAndDisplayBuffers) {
  auto* cuda = dynamic_cast<PyramidCU*>(Run({"-fo", "0", "-v", "0", "-cuda"}));
  ASSERT_NE(cuda, nullptr);
  const std::vector<float> cuda_level = testing::download(*cuda->GetLevelImage(1, 1, 0));
  const int cuda_width = cuda->GetLevelImage(1, 1, 0)->width();
  for (const char* kind : {"-unpack", "-pack"}) {
    SCOPED_TRACE(kind);
    GlobalParam::RestoreDefaults();
    GlobalParam::viewer_mode = 1;
    SiftPyramid* pyramid = Run({"-fo", "0", "-v", "0", kind});
    ASSERT_NE(pyramid, nullptr);
    ASSERT_GT(pyramid->FeatureCount(), 0);
    const int lmin = pyramid->param.level_min;

    // Octave 1, level 0 (index 1): 133 x 106.
    GLTexImage* level = pyramid->GetLevelTexture(1, lmin + 1, 0);
    ASSERT_NE(level, nullptr);
    EXPECT_EQ(pyramid->GetLevelTexture(1, lmin + 1), level);
    ASSERT_EQ(level->GetImgWidth(), SmallGraf().cols / 2);
    ASSERT_EQ(level->GetImgHeight(), SmallGraf().rows / 2);
    const std::vector<float> gl = GaussianPixels(level, std::string(kind) == "-pack");
    double difference = 0;
    int compared = 0;
    for (int y = 8; y < level->GetImgHeight() - 8; ++y) {
      for (int x = 8; x < level->GetImgWidth() - 8; ++x, ++compared) {
        difference += std::fabs(gl[y * level->GetImgWidth() + x] - cuda_level[y * cuda_width + x]);
      }
    }
    EXPECT_LT(difference / compared, 2e-3);

    const int last = pyramid->octave_count - 1;
    EXPECT_EQ(pyramid->GetLevelTexture(-1, lmin, 0), nullptr);
    EXPECT_EQ(pyramid->GetLevelTexture(last + 1, lmin, 0), nullptr);
    EXPECT_EQ(pyramid->GetLevelTexture(0, lmin - 1, 0), nullptr);
    EXPECT_EQ(pyramid->GetLevelTexture(0, pyramid->param.level_max + 1, 0), nullptr);
    EXPECT_EQ(pyramid->GetLevelTexture(0, lmin, 5), nullptr);
    EXPECT_NE(pyramid->GetLevelTexture(last, lmin + 1, kGLRotation), nullptr);

    const int points = CheckDisplayBuffers(
        pyramid, keys_, 16, [](const float* p, const float* box, const float* k, float g) {
          EXPECT_NEAR(p[3] * g, k[2], 1e-3);
          const float r = 3 * std::fabs(p[3]);
          const float corners[4][2] = {{-r, -r}, {r, -r}, {r, r}, {-r, r}};
          for (int c = 0; c < 4; ++c) {
            EXPECT_NEAR(box[4 * c], p[0] + corners[c][0], 1e-3);
            EXPECT_NEAR(box[4 * c + 1], p[1] + corners[c][1], 1e-3);
          }
        });
    EXPECT_EQ(points, pyramid->FeatureCount());
  }
}

}  // namespace
}  // namespace quellam
