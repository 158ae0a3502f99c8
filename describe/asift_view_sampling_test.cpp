#include "describe/asift_view_sampling.h"

#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "describe/cuda_asift_kernels.h"
#include "describe/simulated_view.h"

namespace quellam {
namespace {

TEST(AsiftLattice, TiltsRotationsAndBlurLengthsFollowTheRule) {
  struct Row {
    float t;
    int rotations;
    int blur_length;
  };
  const Row rows[] = {{1.0f, 1, 0},          {1.41421354f, 4, 11},  {1.99999988f, 5, 13},
                      {2.82842684f, 7, 19},  {3.99999952f, 10, 27}, {5.65685368f, 14, 37},
                      {7.99999857f, 20, 53}, {11.313706f, 29, 73},  {15.9999962f, 40, 103}};
  for (int i = 0; i < 9; ++i) {
    SCOPED_TRACE(i);
    const float t = asift_tilt(i);
    EXPECT_NEAR(t, rows[i].t, 1e-6f * rows[i].t);
    EXPECT_EQ(asift_rotation_count(t), rows[i].rotations);
    if (i > 0) {
      EXPECT_EQ(gaussian_blur_length(asift_antialias_sigma(t)), rows[i].blur_length);
    }
  }
  // The float powers are the labels, not the exact ones.
  EXPECT_EQ(asift_tilt(2), 1.99999988f);
  EXPECT_EQ(asift_tilt(4), 3.99999952f);

  auto views = [](int num_tilt) {
    int total = 0;
    for (int i = 0; i < num_tilt; ++i) total += asift_rotation_count(asift_tilt(i));
    return total;
  };
  EXPECT_EQ(views(1), 1);
  EXPECT_EQ(views(7), 61);
  EXPECT_EQ(gaussian_blur_length(0.1f), 3);
}

TEST(AsiftLattice, FirstTiltTurnsInExactEighths) {
  const float expected[] = {0.0f, 45.0f, 90.0f, 135.0f};
  for (int j = 0; j < 4; ++j) {
    EXPECT_EQ(asift_rotation_theta(j, 4, kAsiftCpuPi), expected[j]);
    EXPECT_EQ(asift_rotation_theta(j, 4, kAsiftCudaPi), expected[j]);
  }
}

TEST(BackprojectKeypoint, UndoesAPlainTilt) {
  float x = 31.0f, y = 12.5f;
  backproject_keypoint(x, y, 100, 80, asift_tilt(2), 1.0f, 0.0f);
  EXPECT_FLOAT_EQ(x, 31.0f);
  EXPECT_NEAR(y, 25.0f, 1e-5f);
}

// The bright spot of a made view, found as the weighted centre of what lies
// above the grey background: the whole spot, so that a spot squeezed to a
// row or two keeps its centre.
bool spot_centre(const std::vector<float>& view, int w, int h, float& cx, float& cy) {
  double sum = 0, sx = 0, sy = 0;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const double v = view[y * w + x] - 128.0 - 1.0;
      if (v <= 0) continue;
      sum += v;
      sx += v * x;
      sy += v * y;
    }
  }
  if (sum == 0) return false;
  cx = static_cast<float>(sx / sum);
  cy = static_cast<float>(sy / sum);
  return true;
}

// How a variant makes view (t, theta) of a w x h input and maps a view
// position back: the CPU variants on the host, the CUDA variant with its
// device kernels. Returns false when a step failed.
struct ViewRoute {
  const char* name;
  bool (*make)(const std::vector<float>& image, int w, int h, float t, float theta,
               std::vector<float>& view, int& vw, int& vh);
  bool (*backproject)(float& x, float& y, int w, int h, float t, float theta);
};

const ViewRoute kCpuRoute = {"CPU",
                             [](const std::vector<float>& image, int w, int h, float t, float theta,
                                std::vector<float>& view, int& vw, int& vh) {
                               make_simulated_view(image.data(), w, h, t, theta, view, vw, vh);
                               return true;
                             },
                             [](float& x, float& y, int w, int h, float t, float theta) {
                               backproject_keypoint(x, y, w, h, t, 1.0f, theta);
                               return true;
                             }};

const ViewRoute kCudaRoute = {
    "CUDA",
    [](const std::vector<float>& image, int w, int h, float t, float theta,
       std::vector<float>& view, int& vw, int& vh) {
      float* input = nullptr;
      if (cudaMalloc(&input, image.size() * sizeof(float)) != cudaSuccess) return false;
      TextureView<float> texture;
      float* device_view = nullptr;
      bool ok = upload_input_image(input, image.data(), w, h, texture) &&
                make_simulated_view_gpu(texture, t, theta, device_view, vw, vh);
      if (ok) {
        view.resize(static_cast<size_t>(vw) * vh);
        ok = cudaMemcpy(view.data(), device_view, view.size() * sizeof(float),
                        cudaMemcpyDeviceToHost) == cudaSuccess;
      }
      cudaFree(device_view);
      cudaFree(input);
      return ok;
    },
    [](float& x, float& y, int w, int h, float t, float theta) {
      const double r = theta * kAsiftCudaPi / 180;
      // A scale small enough that the border check keeps the point.
      float key[4] = {x, y, 0.01f, 0.0f};
      int flag = 0, counter = 0;
      if (!filter_keypoints_gpu(key, &flag, counter, 1, w, h, static_cast<float>(std::sin(r)),
                                static_cast<float>(std::cos(r)), theta, 1.0f / t) ||
          flag != 1) {
        return false;
      }
      x = key[0];
      y = key[1];
      return true;
    }};

TEST(BackprojectKeypoint, ReturnsAFeatureOfAViewToItsInputPosition) {
  // A bright round spot on a grey image, seen in every view of seven tilts
  // (both sides of 90 degrees); its centre in each view maps back onto the
  // spot, for every variant's views and back-projection.
  const int w = 240, h = 180;
  for (const ViewRoute& route : {kCpuRoute, kCudaRoute}) {
    for (const auto& [x0, y0] : {std::pair(41.0f, 57.0f), std::pair(187.0f, 142.0f)}) {
      std::vector<float> image(w * h);
      for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
          const float d2 = (x - x0) * (x - x0) + (y - y0) * (y - y0);
          image[y * w + x] = 128.0f + 120.0f * std::exp(-d2 / (2 * 5.0f * 5.0f));
        }
      }
      float worst = 0;
      for (int i = 1; i < 7; ++i) {
        const float t = asift_tilt(i);
        const int n = asift_rotation_count(t);
        for (int j = 0; j < n; ++j) {
          const bool cuda = route.make == kCudaRoute.make;
          const float theta = asift_rotation_theta(j, n, cuda ? kAsiftCudaPi : kAsiftCpuPi);
          SCOPED_TRACE(::testing::Message()
                       << route.name << " spot " << x0 << " t " << t << " theta " << theta);
          std::vector<float> view;
          int vw = 0, vh = 0;
          ASSERT_TRUE(route.make(image, w, h, t, theta, view, vw, vh));
          float x = 0, y = 0;
          ASSERT_TRUE(spot_centre(view, vw, vh, x, y));
          ASSERT_TRUE(route.backproject(x, y, w, h, t, theta));
          EXPECT_LT(std::hypot(x - x0, y - y0), 0.1f);
          worst = std::max(worst, std::hypot(x - x0, y - y0));
        }
      }
      std::printf("%s spot (%g, %g): worst error %.3f px\n", route.name, x0, y0, worst);
    }
  }
}

// Position in the (t, theta) view of input point (x, y): the inverse of the
// back-projection, which is affine.
void view_position(float x, float y, int w, int h, float t, float theta, float& u, float& v) {
  float ox = 0, oy = 0, ax = 1, ay = 0, bx = 0, by = 1;
  backproject_keypoint(ox, oy, w, h, t, 1.0f, theta);
  backproject_keypoint(ax, ay, w, h, t, 1.0f, theta);
  backproject_keypoint(bx, by, w, h, t, 1.0f, theta);
  const double a = ax - ox, b = bx - ox, c = ay - oy, d = by - oy, det = a * d - b * c;
  u = static_cast<float>((d * (x - ox) - b * (y - oy)) / det);
  v = static_cast<float>((-c * (x - ox) + a * (y - oy)) / det);
}

// The tilted views of the default lattice, labelled as on the CPU side.
struct TiltedView {
  float t, theta, s, c;
};
std::vector<TiltedView> tilted_views() {
  std::vector<TiltedView> views;
  for (int i = 1; i < 7; ++i) {
    const float t = asift_tilt(i);
    const int n = asift_rotation_count(t);
    for (int j = 0; j < n; ++j) {
      const float theta = asift_rotation_theta(j, n, kAsiftCpuPi);
      const float r = static_cast<float>(theta * kAsiftCpuPi / 180);
      views.push_back({t, theta, std::sin(r), std::cos(r)});
    }
  }
  return views;
}

TEST(BorderCheck, KeepsSupportInsideTheInputOutlineOnly) {
  const int w = 200, h = 160;
  const float t = asift_tilt(2);
  const int n = asift_rotation_count(t);
  for (int j = 0; j < n; ++j) {
    const float theta = asift_rotation_theta(j, n, kAsiftCpuPi);
    SCOPED_TRACE(theta);
    const float r = static_cast<float>(theta * kAsiftCpuPi / 180);
    const float s = std::sin(r), c = std::cos(r);
    auto kept = [&](float x, float y, float sigma) {
      float u, v;
      view_position(x, y, w, h, t, theta, u, v);
      return keypoint_clear_of_view_border(u, v, sigma, w, h, 1.0f / t, theta, s, c);
    };
    EXPECT_TRUE(kept(w / 2.0f, h / 2.0f, 1.0f));
    // Large enough that the disc crosses an edge, though its centre is inside.
    EXPECT_FALSE(kept(w / 2.0f, h / 2.0f, 12.0f));
    // Points near each input edge, and well inside it.
    for (float inset : {2.0f, 40.0f}) {
      const bool expected = inset > 20.0f;
      EXPECT_EQ(kept(inset, h / 2.0f, 1.0f), expected) << inset;
      EXPECT_EQ(kept(w - inset, h / 2.0f, 1.0f), expected) << inset;
      EXPECT_EQ(kept(w / 2.0f, inset, 1.0f), expected) << inset;
      EXPECT_EQ(kept(w / 2.0f, h - inset, 1.0f), expected) << inset;
    }
  }
}

// A rotated view's bounding box has background corners outside the input's
// outline, far from all four of its lines: over every view of the lattice, a
// position the check keeps lies inside the outline, so it back-projects into
// the input, clear of its edges.
TEST(BorderCheck, KeepsNothingInTheBackgroundCornersOfARotatedView) {
  const int w = 400, h = 320;
  const float sigma = 1.0f;
  int kept_anywhere = 0;
  for (const TiltedView& view : tilted_views()) {
    const float t = view.t, theta = view.theta, s = view.s, c = view.c;
    const RotatedBox box =
        rotated_box(w, h, static_cast<float>(std::cos(theta * kRotationPi / 180)),
                    static_cast<float>(std::sin(theta * kRotationPi / 180)));
    const int view_w = box.width(), view_h = asift_view_height(box.height(), t);
    // The box corners are background in every rotated view.
    if (theta > 0) {
      for (const auto& [u, v] : {std::pair{0.5f, 0.5f},
                                 {view_w - 1.5f, 0.5f},
                                 {0.5f, view_h - 1.5f},
                                 {view_w - 1.5f, view_h - 1.5f}}) {
        EXPECT_FALSE(keypoint_clear_of_view_border(u, v, sigma, w, h, 1.0f / t, theta, s, c))
            << "t " << t << " theta " << theta << " corner " << u << ", " << v;
      }
    }
    for (float v = 0.5f; v < view_h; v += 2.0f) {
      for (float u = 0.5f; u < view_w; u += 2.0f) {
        if (!keypoint_clear_of_view_border(u, v, sigma, w, h, 1.0f / t, theta, s, c)) continue;
        ++kept_anywhere;
        float x = u, y = v;
        backproject_keypoint(x, y, w, h, t, 1.0f, theta);
        // The outline is the input's, up to the one-pixel difference between
        // its corners (w, h) and the box's sampled ones (w - 1, h - 1).
        const float inset = kAsiftBorderFactor * sigma - 1.5f;
        ASSERT_TRUE(x > inset && x < w - inset && y > inset && y < h - inset)
            << "t " << t << " theta " << theta << " view " << u << ", " << v << " -> " << x << ", "
            << y;
      }
    }
  }
  EXPECT_GT(kept_anywhere, 0);
}

// The thinness rule agrees with the border check: below the side it names
// no position of any tilted view keeps a keypoint of that scale, at and above
// it the middle of the input does in some view.
TEST(BorderCheck, ThinInputsKeepNoKeypointInAnyTiltedView) {
  const float sigma = 0.5f;  // the engine's smallest at first octave -1
  for (const int side : {3, 8, 9, 12}) {
    SCOPED_TRACE(side);
    const int w = 300, h = side;
    bool any_kept = false;
    for (const TiltedView& view : tilted_views()) {
      const float t = view.t, theta = view.theta, s = view.s, c = view.c;
      for (float y = 0.25f; y < h; y += 0.25f) {
        float u, v;
        view_position(w / 2.0f, y, w, h, t, theta, u, v);
        any_kept |= keypoint_clear_of_view_border(u, v, sigma, w, h, 1.0f / t, theta, s, c);
      }
    }
    EXPECT_EQ(tilted_views_can_hold_keypoints(w, h, sigma), side >= 9);
    EXPECT_EQ(any_kept, side >= 9);
    EXPECT_EQ(tilted_views_can_hold_keypoints(h, w, sigma),
              tilted_views_can_hold_keypoints(w, h, sigma));
  }
}

// View by view: a view that cannot hold a keypoint keeps none at any
// position of the input, and one that can keeps one at the centre of the
// outline, the position farthest from each of its sides. Strips just above the thinness
// rule keep only some of their views.
TEST(BorderCheck, ViewByViewRuleAgreesWithTheCheck) {
  const float sigma = 0.7f;
  for (const auto& [w, h] : {std::pair{300, 10}, {300, 13}, {300, 16}, {40, 30}, {12, 300}}) {
    SCOPED_TRACE(std::to_string(w) + " x " + std::to_string(h));
    int views = 0, holding = 0;
    for (const TiltedView& view : tilted_views()) {
      const float t = view.t, theta = view.theta, s = view.s, c = view.c;
      const auto kept = [&](float x, float y) {
        float u, v;
        view_position(x, y, w, h, t, theta, u, v);
        return keypoint_clear_of_view_border(u, v, sigma, w, h, 1.0f / t, theta, s, c);
      };
      const bool can = tilted_view_can_hold_keypoints(w, h, t, theta, sigma);
      ++views;
      holding += can ? 1 : 0;
      // The centre of the outline the check draws in the view.
      const float cu = (std::fabs(w * c) + h * s) / 2, cv = (h * std::fabs(c) + w * s) / (2 * t);
      EXPECT_EQ(keypoint_clear_of_view_border(cu, cv, sigma, w, h, 1.0f / t, theta, s, c), can)
          << "t " << t << " theta " << theta;
      if (can) continue;
      for (float y = 0.5f; y < h; y += 0.5f) {
        for (float x = 0.5f; x < w; x += std::max(0.5f, w / 60.0f)) {
          ASSERT_FALSE(kept(x, y)) << "t " << t << " theta " << theta << " at " << x << ", " << y;
        }
      }
    }
    const bool thin = std::min(w, h) < 2 * kAsiftBorderFactor * sigma;
    EXPECT_EQ(holding == 0, thin);
    if (std::min(w, h) == 13) {
      EXPECT_GT(holding, 0);
      EXPECT_LT(holding, views);
    }
  }
}

TEST(FilterViewKeypoints, DropsBorderKeypointsAndMapsTheRestBack) {
  const int w = 200, h = 160;
  const float t = asift_tilt(1), theta = 135.0f;
  std::vector<AsiftKeypoint> keys(2);
  view_position(100.0f, 80.0f, w, h, t, theta, keys[0].x, keys[0].y);
  view_position(1.0f, 80.0f, w, h, t, theta, keys[1].x, keys[1].y);
  keys[0].scale = keys[1].scale = 1.5f;
  filter_view_keypoints(keys, w, h, t, theta);
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_NEAR(keys[0].x, 100.0f, 1e-2f);
  EXPECT_NEAR(keys[0].y, 80.0f, 1e-2f);
}

}  // namespace
}  // namespace quellam
