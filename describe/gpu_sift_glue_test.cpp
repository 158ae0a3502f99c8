// The glue's keypoints against the CPU SIFT's on the same image: both must
// put a keypoint at the same place, pixel centres at integer coordinates, on
// either engine back end and at each first octave both detectors take.

#include "describe/gpu_sift_glue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "describe/cpu_sift.h"
#include "describe/test_images.h"
#include "engine/global_param.h"
#include "tests/support/fresh_engine.h"

namespace quellam {
namespace {

struct Offsets {
  int pairs = 0;
  double median_x = 0, median_y = 0;
};

// Median offset (a minus b) of the keypoints that are each other's nearest,
// within a pixel and of about the same scale.
Offsets mutual_nearest_offsets(const std::vector<AsiftKeypoint>& a,
                               const std::vector<AsiftKeypoint>& b) {
  auto nearest = [](const AsiftKeypoint& k, const std::vector<AsiftKeypoint>& in) {
    int best = -1;
    double best_d = 1.0;
    for (size_t j = 0; j < in.size(); ++j) {
      if (std::abs(std::log(k.scale / in[j].scale)) > 0.2) continue;
      const double d = std::hypot(k.x - in[j].x, k.y - in[j].y);
      if (d < best_d) {
        best_d = d;
        best = static_cast<int>(j);
      }
    }
    return best;
  };
  std::vector<double> dx, dy;
  for (size_t i = 0; i < a.size(); ++i) {
    const int j = nearest(a[i], b);
    if (j < 0 || nearest(b[j], a) != static_cast<int>(i)) continue;
    dx.push_back(a[i].x - b[j].x);
    dy.push_back(a[i].y - b[j].y);
  }
  Offsets o;
  o.pairs = static_cast<int>(dx.size());
  if (o.pairs == 0) return o;
  std::nth_element(dx.begin(), dx.begin() + o.pairs / 2, dx.end());
  std::nth_element(dy.begin(), dy.begin() + o.pairs / 2, dy.end());
  o.median_x = dx[o.pairs / 2];
  o.median_y = dy[o.pairs / 2];
  return o;
}

struct Case {
  const char* back_end;
  int first_octave;
  bool centre_origin = false;  // the engine told to put (0, 0) at a pixel centre
};

void PrintTo(const Case& c, std::ostream* out) {
  *out << c.back_end << " first octave " << c.first_octave
       << (c.centre_origin ? " centre origin" : "");
}

class GlueKeypoints : public ::testing::TestWithParam<Case> {};

TEST_P(GlueKeypoints, LieWhereTheCpuSiftPutsThem) {
  const Case c = GetParam();
  const cv::Mat grey = testing::load_grey_test_image("graf1.png", 320);
  ASSERT_FALSE(grey.empty());
  const std::vector<float> pixels = testing::to_vector(grey);
  std::vector<uint8_t> bytes(pixels.size());
  std::vector<float> levels(pixels.size());
  for (size_t i = 0; i < pixels.size(); ++i) {
    bytes[i] = static_cast<uint8_t>(std::lround(pixels[i]));
    levels[i] = bytes[i];
  }

  // Each case sets up an engine of its own.
  const testing::FreshEngine fresh;
  const std::string octave = std::to_string(c.first_octave);
  std::vector<const char*> words = {"-fo", octave.c_str(), "-v", "0", "-di"};
  if (std::string(c.back_end) == "cuda") words.push_back("-cuda");
  if (c.centre_origin) words.push_back("-loweo");
  gpu_sift->ParseArguments(static_cast<int>(words.size()), words.data());
  ASSERT_EQ(gpu_sift->CreateGraphicsContext(), 2);
  ASSERT_EQ(GlobalParam::use_cuda, std::string(c.back_end) == "cuda" ? 1 : 0);
  std::vector<AsiftKeypoint> engine;
  sift_view_gpu_bytes(bytes.data(), engine, grey.cols, grey.rows);

  std::vector<AsiftKeypoint> cpu;
  SiftConfig config;
  init_sift_config(config);
  config.first_octave = c.first_octave;
  detect_cpu_sift_keypoints(levels.data(), cpu, grey.cols, grey.rows, config);

  const Offsets o = mutual_nearest_offsets(engine, cpu);
  ASSERT_GT(o.pairs, 100) << engine.size() << " engine, " << cpu.size() << " CPU keypoints";
  EXPECT_LE(std::abs(o.median_x), 0.05) << o.pairs << " pairs";
  EXPECT_LE(std::abs(o.median_y), 0.05) << o.pairs << " pairs";
}

INSTANTIATE_TEST_SUITE_P(BackEnds, GlueKeypoints,
                         ::testing::Values(Case{"cuda", 0}, Case{"gl", 0}, Case{"cuda", -1},
                                           Case{"gl", -1}, Case{"cuda", 0, true}),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.back_end) + "_first_octave_" +
                                  (info.param.first_octave < 0 ? "minus" : "") +
                                  std::to_string(std::abs(info.param.first_octave)) +
                                  (info.param.centre_origin ? "_centre_origin" : "");
                         });

}  // namespace
}  // namespace quellam
