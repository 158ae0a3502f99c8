#include "engine/cuda/cuda_kernels.h"

#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "describe/image_filters.h"
#include "describe/test_images.h"
#include "engine/cuda/cu_tex_image_test_support.h"
#include "engine/global_param.h"

#if defined(QUELLAM_CUDA_STAND_IN)
#include "platform/cuda/stand_in_device.h"
#endif

namespace quellam {
namespace {

// 2π as a float; one bin of the 36-bin orientation histogram spans kTwoPi / 36, that is 10
// degrees.
constexpr float kTwoPi = 6.283185307179586f;

using testing::download;
using testing::upload;

// graf1.png, grey 0..1, scaled to the given width.
std::vector<float> graf(int w, int* h) {
  // Width w, with the height following the aspect ratio (area resampling); the height goes back
  // through h.
  cv::Mat image = testing::load_grey_test_image("graf1.png", w);
  *h = image.rows;
  std::vector<float> values = testing::to_vector(image);
  // From 0..255 to 0..1.
  for (float& v : values) v /= 255.0f;
  return values;
}

// Largest difference over the pixels at least `margin` from every edge.
float interior_difference(const std::vector<float>& a, const std::vector<float>& b, int w, int h,
                          int margin) {
  float worst = 0.0f;
  // Compares only x in margin..w-margin-1, and y likewise. With margin equal to half the filter
  // width, every compared pixel has all its taps inside the image, so border handling cannot
  // affect it.
  for (int y = margin; y < h - margin; ++y) {
    for (int x = margin; x < w - margin; ++x) {
      worst = std::max(worst, std::fabs(a[y * w + x] - b[y * w + x]));
    }
  }
  return worst;
}

TEST(GaussianTapsTest, WidthFollowsSigmaWithinLimits) {
  // Width is 2 ceil(4 sigma - 0.5) + 1, clamped to 5..33: sigma 1 gives 2 x 4 + 1 = 9 and sigma 2
  // gives 17; sigma 10 gives 81, clamped to 33; sigma 0.3 gives 3, raised to 5.
  struct Case {
    float sigma;
    int width;
  } cases[] = {{1.0f, 9}, {0.5f, 5}, {10.0f, 33}, {2.0f, 17}, {0.3f, 5}};
  for (const Case& c : cases) {
    float taps[33];
    int width = 0;
    ASSERT_TRUE(CudaKernels::GaussianTaps(c.sigma, 4.0f, taps, &width));
    EXPECT_EQ(width, c.width) << c.sigma;
    // Taps are normalised and symmetric, so they sum to 1 and the first equals the last.
    EXPECT_NEAR(std::accumulate(taps, taps + width, 0.0f), 1.0f, 1e-5f);
    EXPECT_FLOAT_EQ(taps[0], taps[width - 1]);
  }
  float taps[33];
  int width = 0;
  // A sigma of zero has no taps; GaussianBlur copies instead.
  EXPECT_FALSE(CudaKernels::GaussianTaps(0.0f, 4.0f, taps, &width));
}

TEST(GaussianBlurTest, MatchesTheCpuConvolutionAwayFromTheBorders) {
  int h = 0;
  const int w = 203;  // not a multiple of the block widths
  const std::vector<float> image = graf(w, &h);
  CuTexImage src, dst, tmp;
  upload(src, image, w, h);
  dst.InitTexture(w, h);
  tmp.InitTexture(w, h, 4);
  for (float sigma : {0.7f, 1.6f, 2.5f, 6.0f}) {
    float taps[33];
    int width = 0;
    ASSERT_TRUE(CudaKernels::GaussianTaps(sigma, 4.0f, taps, &width));
    std::vector<float> cpu(image.size());
    // CPU reference: rows, then columns, with the same taps and mirrored borders; the column pass
    // runs in place.
    convolve_rows(image.data(), cpu.data(), w, h, taps, width, kMirrorBoundary);
    convolve_columns(cpu.data(), cpu.data(), w, h, taps, width, kMirrorBoundary);
    CudaKernels::GaussianBlur(&dst, &src, &tmp, sigma);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_LT(interior_difference(download(dst), cpu, w, h, width / 2), 1e-5f) << sigma;
  }
  // In place, as the pyramid filters its first level.
  CudaKernels::GaussianBlur(&src, &src, &tmp, 1.6f);
  CuTexImage fresh;
  upload(fresh, image, w, h);
  CudaKernels::GaussianBlur(&dst, &fresh, &tmp, 1.6f);
  EXPECT_EQ(download(src), download(dst));
}

TEST(GaussianBlurTest, ZeroSigmaCopies) {
  const std::vector<float> image = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  CuTexImage src, dst, tmp;
  upload(src, image, 4, 3);
  dst.InitTexture(4, 3);
  tmp.InitTexture(4, 3);
  // Sigma 0 makes GaussianBlur copy src, so the output equals the input exactly, with no filtering
  // error.
  CudaKernels::GaussianBlur(&dst, &src, &tmp, 0.0f);
  EXPECT_EQ(download(dst), image);
}

TEST(SamplingTest, UpsampleInterpolatesALinearRampExactly) {
  const int w = 37, h = 11;
  std::vector<float> ramp(w * h);
  for (int y = 0; y < h; ++y) {
    // The ramp is linear in x and y, so linear interpolation between neighbouring source pixels
    // reproduces it up to rounding.
    for (int x = 0; x < w; ++x) ramp[y * w + x] = 0.5f * x + 2.0f * y;
  }
  CuTexImage src, dst;
  upload(src, ramp, w, h);
  for (int k = 1; k <= 3; ++k) {
    const int f = 1 << k;
    dst.InitTexture(w * f, h * f);
    CudaKernels::Upsample(&dst, &src, k);
    const std::vector<float> up = download(dst);
    // Away from the last column and row, where the source has no next pixel.
    for (int y = 0; y < (h - 1) * f; ++y) {
      for (int x = 0; x < (w - 1) * f; ++x) {
        // Output pixel x at factor f samples source position x / f. With f = 4, x = 6 reads 1.5,
        // between source pixels 1 and 2, where the ramp is 0.75 plus the y term.
        ASSERT_NEAR(up[y * w * f + x], 0.5f * x / f + 2.0f * y / f, 1e-4f) << k << " " << x;
      }
    }
  }
}

TEST(SamplingTest, DownsampleEqualsTheCpuSubsampling) {
  int h = 0;
  const int w = 160;
  const std::vector<float> image = graf(w, &h);
  CuTexImage src, dst;
  upload(src, image, w, h);
  for (int k = 1; k <= 4; ++k) {
    std::vector<float> cpu;
    int cw = 0, ch = 0;
    // The CPU subsampling fixes the output size, and Downsample keeps dst's size, so dst takes cw
    // x ch first; k goes up to 4, a factor of 16.
    subsample_image(image.data(), cpu, static_cast<float>(1 << k), w, h, cw, ch);
    dst.InitTexture(cw, ch);
    CudaKernels::Downsample(&dst, &src, k);
    // Subsampling does no arithmetic, so the values must match exactly.
    EXPECT_EQ(download(dst), cpu) << k;
  }
}

TEST(SamplingTest, ReduceChannelsWeightsOrTakesTheFirst) {
  const std::vector<float> rgba = {1, 0, 0, 9, 0, 1, 0, 9, 0, 0, 1, 9, 0.5f, 0.5f, 0.5f, 9};
  CuTexImage src, dst;
  upload(src, rgba, 2, 2, 4);
  dst.InitTexture(2, 2);
  // With convert, the luminance weights 0.299, 0.587 and 0.114 apply, as the pure red, green and
  // blue pixels show. A grey 0.5 stays 0.5 because the weights sum to 1, and the alpha 9 never
  // counts.
  CudaKernels::ReduceChannels(&dst, &src, 1);
  const std::vector<float> grey = download(dst);
  EXPECT_NEAR(grey[0], 0.299f, 1e-6f);
  EXPECT_NEAR(grey[1], 0.587f, 1e-6f);
  EXPECT_NEAR(grey[2], 0.114f, 1e-6f);
  EXPECT_NEAR(grey[3], 0.5f, 1e-6f);
  // Without convert, the first channel is taken as is.
  CudaKernels::ReduceChannels(&dst, &src, 0);
  EXPECT_EQ(download(dst), (std::vector<float>{1, 0, 0, 0.5f}));
}

TEST(DogAndGradientTest, MatchTheCpuDifferenceAndGradient) {
  int h = 0;
  const int w = 150;
  const std::vector<float> image = graf(w, &h);
  std::vector<float> blurred(image.size());
  // level is a blurred copy of previous, so their difference is a real DoG.
  gaussian_convolution(image.data(), blurred.data(), w, h, 1.2f);
  CuTexImage level, previous, dog, gradient;
  upload(previous, image, w, h);
  upload(level, blurred, w, h);
  dog.InitTexture(w, h);
  gradient.InitTexture(w, h, 2);
  CudaKernels::MakeDogAndGradient(&level, &previous, &dog, &gradient);
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  std::vector<float> difference(image.size()), magnitude(image.size()), angle(image.size());
  combine_images(blurred.data(), 1.0f, image.data(), -1.0f, difference.data(), w * h);
  // The DoG is a plain subtraction and must match the CPU one exactly.
  EXPECT_EQ(download(dog), difference);
  image_gradient(blurred.data(), magnitude.data(), angle.data(), w, h);
  const std::vector<float> g = download(gradient);
  float worst_magnitude = 0.0f, worst_angle = 0.0f;
  for (int y = 1; y < h - 1; ++y) {
    for (int x = 1; x < w - 1; ++x) {
      const int i = y * w + x;
      // The kernel's magnitude is half of image_gradient's, hence the factor 2; border pixels are
      // skipped.
      worst_magnitude = std::max(worst_magnitude, std::fabs(2.0f * g[2 * i] - magnitude[i]));
      // Angles are compared only where the gradient is not near zero, since a vanishing gradient
      // has no stable direction.
      if (magnitude[i] > 1e-3f) {
        float d = std::fabs(g[2 * i + 1] - angle[i]);
        // Angles differ on a circle: 3.1 and -3.1 are 6.2 apart directly but about 0.08 around the
        // circle, and the smaller distance counts.
        d = std::min(d, kTwoPi - d);
        worst_angle = std::max(worst_angle, d);
      }
    }
  }
  EXPECT_LT(worst_magnitude, 1e-5f);
  EXPECT_LT(worst_angle, 1e-4f);
}

// Three DoG levels around a bright blob at (cx, cy): strongest in the middle
// level, so the blob centre is a scale-space maximum.
struct DogTriple {
  int w = 31, h = 29;
  std::vector<float> p, c, n;
};

DogTriple blob(float cx, float cy) {
  DogTriple t;
  auto level = [&](float amplitude, float sigma) {
    std::vector<float> v(t.w * t.h);
    for (int y = 0; y < t.h; ++y) {
      for (int x = 0; x < t.w; ++x) {
        const float d2 = (x - cx) * (x - cx) + (y - cy) * (y - cy);
        v[y * t.w + x] = amplitude * std::exp(-d2 / (2 * sigma * sigma));
      }
    }
    return v;
  };
  // The middle level is strongest at the centre (0.1 against 0.06 and 0.07), so the centre
  // outranks its neighbours in scale as well as in space.
  t.p = level(0.06f, 2.6f);
  t.c = level(0.1f, 3.0f);
  t.n = level(0.07f, 3.4f);
  return t;
}

std::vector<float> find_keypoints(const DogTriple& t, const KeypointTest& test) {
  CuTexImage p, c, n, keymap;
  upload(p, t.p, t.w, t.h);
  upload(c, t.c, t.w, t.h);
  upload(n, t.n, t.w, t.h);
  keymap.InitTexture(t.w, t.h, 4);
  // The keymap is cleared before the call, so the keypoints read back are the ones this launch
  // marked.
  std::vector<float> zero(t.w * t.h * 4, 0.0f);
  keymap.UploadFromHost(zero.data());
  CudaKernels::FindKeypoints(&p, &c, &n, &keymap, test);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  return download(keymap);
}

std::vector<std::pair<int, int>> keypoint_pixels(const std::vector<float>& keymap, int w) {
  std::vector<std::pair<int, int>> pixels;
  // A texel is (type, dx, dy, ds); a non-zero type marks a keypoint, and texel i is pixel (i % w,
  // i / w).
  for (std::size_t i = 0; i < keymap.size() / 4; ++i) {
    if (keymap[4 * i] != 0.0f)
      pixels.emplace_back(static_cast<int>(i) % w, static_cast<int>(i) / w);
  }
  return pixels;
}

TEST(FindKeypointsTest, BlobCentreIsAMaximumWithItsSubPixelOffset) {
  const DogTriple t = blob(15.3f, 13.8f);
  KeypointTest test;
  test.subpixel = false;
  std::vector<float> map = find_keypoints(t, test);
  // Without subpixel, the keypoint sits at the nearest pixel, (15, 14) for the centre (15.3,
  // 13.8), with offset 0.
  ASSERT_EQ(keypoint_pixels(map, t.w), (std::vector<std::pair<int, int>>{{15, 14}}));
  EXPECT_EQ(map[4 * (14 * t.w + 15)], 1.0f);
  EXPECT_EQ(map[4 * (14 * t.w + 15) + 1], 0.0f);

  test.subpixel = true;
  map = find_keypoints(t, test);
  ASSERT_EQ(keypoint_pixels(map, t.w), (std::vector<std::pair<int, int>>{{15, 14}}));
  const float* texel = &map[4 * (14 * t.w + 15)];
  // With subpixel, the offsets recover the centre's remainder: 15.3 - 15 = 0.3 and 13.8 - 14 =
  // -0.2.
  EXPECT_NEAR(texel[1], 0.3f, 0.1f);
  EXPECT_NEAR(texel[2], -0.2f, 0.1f);

  // The negated blob is a minimum.
  DogTriple negative = t;
  for (auto* v : {&negative.p, &negative.c, &negative.n}) {
    for (float& x : *v) x = -x;
  }
  map = find_keypoints(negative, test);
  ASSERT_EQ(keypoint_pixels(map, t.w).size(), 1u);
  // Minima are marked with type -1, maxima with 1.
  EXPECT_EQ(map[4 * (14 * t.w + 15)], -1.0f);
}

TEST(FindKeypointsTest, RejectsFlatWeakEdgeAndTiedCandidates) {
  KeypointTest test;
  DogTriple flat;
  // Equal values everywhere leave no pixel standing above its neighbours.
  flat.p = flat.c = flat.n = std::vector<float>(flat.w * flat.h, 0.3f);
  EXPECT_TRUE(keypoint_pixels(find_keypoints(flat, test), flat.w).empty());

  DogTriple weak = blob(15.0f, 14.0f);
  for (auto* v : {&weak.p, &weak.c, &weak.n}) {
    for (float& x : *v) x *= 0.04f;  // peak 0.004, below 0.8 x 0.02 / 3
  }
  EXPECT_TRUE(keypoint_pixels(find_keypoints(weak, test), weak.w).empty());

  // A ridge along y: strong but an edge.
  DogTriple ridge = blob(15.0f, 14.0f);
  for (auto* v : {&ridge.p, &ridge.c, &ridge.n}) {
    for (int y = 0; y < ridge.h; ++y) {
      // Every row becomes a copy of row 14, so the values change along x only.
      for (int x = 0; x < ridge.w; ++x) (*v)[y * ridge.w + x] = (*v)[14 * ridge.w + x];
    }
    for (int y = 0; y < ridge.h; ++y) (*v)[y * ridge.w + 15] += 0.0001f * std::abs(y - 14);
  }
  EXPECT_TRUE(keypoint_pixels(find_keypoints(ridge, test), ridge.w).empty());

  // Equal to the left neighbour: never a keypoint; equal to the one above: kept.
  DogTriple tie = blob(15.0f, 14.0f);
  const int centre = 14 * tie.w + 15;
  tie.c[centre - 1] = tie.c[centre];
  EXPECT_TRUE(keypoint_pixels(find_keypoints(tie, test), tie.w).empty());
  tie = blob(15.0f, 14.0f);
  tie.c[centre - tie.w] = tie.c[centre];
  test.subpixel = false;
  const std::vector<std::pair<int, int>> kept = keypoint_pixels(find_keypoints(tie, test), tie.w);
  EXPECT_NE(std::find(kept.begin(), kept.end(), std::pair{15, 14}), kept.end());
}

// Histogram pyramid over a keypoint map, then the walk: the list holds every
// interior keypoint pixel once.
TEST(FeatureListKernelsTest, HistogramWalkFindsEveryInteriorKeypoint) {
  // Odd sizes, so the histogram levels' widths do not divide evenly.
  const int w = 203, h = 57;
  std::mt19937 random(7);
  std::vector<float> map(w * h * 4, 0.0f);
  std::set<std::pair<int, int>> expected;
  // Repeated positions collapse in the set, and border pixels are kept out of it, because the
  // expected list holds interior pixels only.
  for (int i = 0; i < 600; ++i) {
    const int x = static_cast<int>(random() % w), y = static_cast<int>(random() % h);
    map[4 * (y * w + x)] = (random() & 1) ? 1.0f : -1.0f;
    if (x > 0 && x < w - 1 && y > 0 && y < h - 1) expected.emplace(x, y);
  }
  CuTexImage keymap;
  upload(keymap, map, w, h, 4);
  // Levels from the finest (width (w + 2) / 4) to width 1.
  std::vector<int> widths;
  // Each level packs four cells of the level below into an int4, along x only, with h rows kept
  // throughout: 203 gives (203 + 2) >> 2 = 51, then (51 + 3) >> 2 = 13, then 4, then 1.
  for (int b = (w + 2) >> 2;; b = (b + 3) >> 2) {
    widths.push_back(b);
    if (b == 1) break;
  }
  std::vector<CuTexImage> levels(widths.size());
  for (std::size_t i = 0; i < widths.size(); ++i) levels[i].InitTexture(widths[i], h, 4);
  CudaKernels::InitHistogramLevel(&keymap, &levels[0]);
  for (std::size_t i = 1; i < levels.size(); ++i) {
    CudaKernels::ReduceHistogramLevel(&levels[i - 1], &levels[i]);
  }
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  // The top level holds int counts in float storage; memcpy reads their bits back as ints.
  std::vector<float> top = download(levels.back());
  std::vector<int> counts(top.size());
  std::memcpy(counts.data(), top.data(), top.size() * sizeof(int));
  std::vector<int> seeds;
  for (int r = 0; r < h; ++r) {
    for (int k = 0; k < 4; ++k) {
      // Row r's four counts, one per component k, seed one list entry (k, r, t, 0) per keypoint,
      // with t numbering the keypoints within that component.
      for (int t = 0; t < counts[4 * r + k]; ++t) seeds.insert(seeds.end(), {k, r, t, 0});
    }
  }
  // The counts add up to the interior keypoints only, so the border is never counted.
  ASSERT_EQ(seeds.size() / 4, expected.size());
  CuTexImage list;
  list.InitTexture(static_cast<int>(seeds.size() / 4), 1, 4);
  list.UploadFromHost(seeds.data());
  // The walk descends from the level below the top to the finest, each step narrowing an entry's
  // position; afterwards an entry's first two ints are its keypoint's x and y.
  for (int i = static_cast<int>(levels.size()) - 2; i >= 0; --i) {
    CudaKernels::WalkFeatureList(&list, &levels[i]);
  }
  std::vector<float> walked_floats = download(list);
  std::vector<int> walked(walked_floats.size());
  std::memcpy(walked.data(), walked_floats.data(), walked.size() * sizeof(int));
  std::set<std::pair<int, int>> found;
  for (std::size_t i = 0; i < walked.size(); i += 4) found.emplace(walked[i], walked[i + 1]);
  EXPECT_EQ(found, expected);
}

// A gradient image whose every pixel points at `angle` with magnitude 1, plus
// optional extra directions inside given columns.
std::vector<float> uniform_gradient(int w, int h, float angle) {
  // Two floats per pixel, magnitude then angle, the layout the gradient images use.
  std::vector<float> g(w * h * 2);
  for (int i = 0; i < w * h; ++i) {
    g[2 * i] = 1.0f;
    g[2 * i + 1] = angle;
  }
  return g;
}

std::vector<float> orient(const std::vector<float>& gradient, int w, int h,
                          const std::vector<float>& features, const OrientationSettings& s) {
  CuTexImage g, list;
  upload(g, gradient, w, h, 2);
  upload(list, features, static_cast<int>(features.size() / 4), 1, 4);
  // Sigma 2 and sigma step 1.26 are fixed, and no keymap is given; the list is rewritten in place
  // and read back.
  CudaKernels::ComputeOrientations(&list, &g, nullptr, 2.0f, 1.26f, s);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  return download(list);
}

// An orientation slot can hold packed 16-bit codes rather than a float angle, so the bits are
// compared.
std::uint32_t word_of(float v) {
  std::uint32_t w;
  std::memcpy(&w, &v, sizeof w);
  return w;
}

TEST(OrientationTest, OneBinGivesItsCentre) {
  const int w = 40, h = 40;
  OrientationSettings s;
  s.given = true;
  for (int m : {0, 7, 20, 35}) {
    // The angle lies 0.3 of a bin into bin m and is written negative past half a circle: m = 20
    // gives 20.3 x 10 - 360 = -157 degrees.
    const float angle = (m + 0.3f) * kTwoPi / 36 - (m >= 18 ? kTwoPi : 0.0f);
    const std::vector<float> out = orient(uniform_gradient(w, h, angle), w, h, {20, 20, 2, 0}, s);
    // A single filled bin yields its centre in 0..2π, (m + 0.5) x 10 degrees, rather than the
    // exact angle: 205 degrees for m = 20.
    EXPECT_NEAR(out[3], (m + 0.5f) * kTwoPi / 36, 1e-4f) << m;
    // Position and scale pass through unchanged.
    EXPECT_EQ(out[0], 20.0f);
    EXPECT_EQ(out[2], 2.0f);
  }
  // No gradient at all: flat histogram, bin centre of bin 0 instead of 0/0.
  std::vector<float> none(w * h * 2, 0.0f);
  const std::vector<float> out = orient(none, w, h, {20, 20, 2, 0}, s);
  EXPECT_NEAR(out[3], 0.5f * kTwoPi / 36, 1e-6f);
}

TEST(OrientationTest, MultiplePeaksKeepTheTwoHighestAsCodes) {
  const int w = 60, h = 60;
  // Three directions interleaved, of slightly different strength: all three
  // peaks pass 0.8 of the highest.
  std::vector<float> g = uniform_gradient(w, h, 0.0f);
  // Bins 5, 15 and 25, the last given as a negative angle.
  const float angles[3] = {(5 + 0.5f) * kTwoPi / 36, (15 + 0.5f) * kTwoPi / 36,
                           (25 + 0.5f) * kTwoPi / 36 - kTwoPi};
  const float strength[3] = {0.9f, 1.0f, 0.95f};
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // (x + y) % 3 spreads the three directions evenly over any window.
      const int i = y * w + x, k = (x + y) % 3;
      g[2 * i] = strength[k];
      g[2 * i + 1] = angles[k];
    }
  }
  OrientationSettings s;
  s.max_orientations = 2;
  s.subpixel = false;
  // Seeds are integer positions (int4) as list generation leaves them.
  std::vector<int> seed = {29, 30, 0, 0};
  std::vector<float> features(4);
  std::memcpy(features.data(), seed.data(), sizeof(int) * 4);
  const std::vector<float> out = orient(g, w, h, features, s);
  // The integer seed's x comes back as the pixel centre 29.5, and the scale as the sigma passed
  // in.
  EXPECT_EQ(out[0], 29.5f);
  EXPECT_EQ(out[2], 2.0f);
  const std::uint32_t word = word_of(out[3]);
  // Two 16-bit codes share the orientation's bits: the strongest peak in the low half and the
  // second in the high half, with 0xffff marking an empty half.
  const unsigned low = word & 0xffff, high = word >> 16;
  ASSERT_NE(low, 0xffffu);
  ASSERT_NE(high, 0xffffu);
  // Codes are 65535 steps of the circle; compare in bins.
  auto bin_of = [](unsigned code) { return code / 65535.0f * 36.0f; };
  // Bin 15.5 is code 15.5 / 36 x 65535 ≈ 28216; the weakest peak, bin 5, is dropped at two
  // orientations.
  EXPECT_NEAR(bin_of(low), 15.5f, 0.05f);
  EXPECT_NEAR(bin_of(high), 25.5f, 0.05f);
  // One peak only: the high code is empty.
  const std::vector<float> single = orient(uniform_gradient(w, h, angles[0]), w, h, features, s);
  EXPECT_EQ(word_of(single[3]) >> 16, 0xffffu);
  EXPECT_NEAR(bin_of(word_of(single[3]) & 0xffff), 5.5f, 0.01f);
  // No gradient: no peak at all.
  const std::vector<float> none = orient(std::vector<float>(w * h * 2, 0.0f), w, h, features, s);
  // No peak leaves both halves empty, with all bits set.
  EXPECT_EQ(word_of(none[3]), 0xffffffffu);
}

std::vector<float> describe_features(const std::vector<float>& gradient, int w, int h,
                                     const std::vector<float>& features, bool rectangular,
                                     bool dynamic_indexing = false) {
  CuTexImage g, list, descriptors;
  upload(g, gradient, w, h, 2);
  upload(list, features, static_cast<int>(features.size() / 4), 1, 4);
  // Grid factor 3 with normalisation on; the kernel sizes descriptors to 128 floats per feature.
  CudaKernels::ComputeDescriptors(&list, &g, &descriptors, rectangular, 3.0f, true,
                                  dynamic_indexing);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  return download(descriptors);
}

TEST(DescriptorTest, NormalisedClippedAndZeroStaysZero) {
  int h = 0;
  const int w = 120;
  const std::vector<float> image = graf(w, &h);
  std::vector<float> magnitude(image.size()), angle(image.size());
  image_gradient(image.data(), magnitude.data(), angle.data(), w, h);
  std::vector<float> g(image.size() * 2);
  for (std::size_t i = 0; i < image.size(); ++i) {
    g[2 * i] = magnitude[i];
    g[2 * i + 1] = angle[i];
  }
  // (x, y, scale, orientation), or rectangles (left, top, width, height).
  const std::vector<float> squares = {60, 40, 3, 0.4f, 30, 30, 2, -2.5f, 20, 20, 16, 24};
  const std::vector<float> rectangles = {40, 30, 24, 20, 10, 10, 16, 16, 60, 40, 20, 12};
  for (bool rectangular : {false, true}) {
    const std::vector<float> d =
        describe_features(g, w, h, rectangular ? rectangles : squares, rectangular);
    ASSERT_EQ(d.size(), 3u * 128);
    // The "-di" variant of the kernel computes the same values.
    EXPECT_EQ(describe_features(g, w, h, rectangular ? rectangles : squares, rectangular, true), d)
        << rectangular;
    for (int f = 0; f < 3; ++f) {
      float sum = 0.0f, largest = 0.0f;
      for (int i = 0; i < 128; ++i) {
        sum += d[f * 128 + i] * d[f * 128 + i];
        largest = std::max(largest, d[f * 128 + i]);
      }
      EXPECT_NEAR(sum, 1.0f, 1e-4f) << f << " " << rectangular;
      // After the first normalisation, clipping at 0.2 can only shorten the vector, so the second
      // normalisation scales entries up; 0.2 / sqrt(0.5) ≈ 0.283 bounds them.
      EXPECT_LE(largest, 0.2f / std::sqrt(0.5f)) << f << " " << rectangular;
    }
  }
  const std::vector<float> flat =
      describe_features(std::vector<float>(g.size(), 0.0f), w, h, {60, 40, 3, 0.4f}, false);
  // A zero gradient gives 128 zeros; the normalisation does not turn them into NaN.
  EXPECT_EQ(flat, std::vector<float>(128, 0.0f));
}

// A gradient just above the feature's orientation lands at bin position 8.0
// after rounding: it belongs to bin 0, not to a ninth bin.
TEST(DescriptorTest, BinPositionEightWrapsToBinZero) {
  const int w = 40;
  const std::vector<float> g = uniform_gradient(w, w, 1e-8f);
  const std::vector<float> d = describe_features(g, w, w, {20, 20, 2, 0}, false);
  ASSERT_EQ(d.size(), 128u);
  for (int cell = 0; cell < 16; ++cell) {
    // Each of the 4 x 4 cells holds 8 bins starting at 8 x cell, and only bin 0 is filled.
    EXPECT_GT(d[8 * cell], 0.0f) << cell;
    for (int bin = 1; bin < 8; ++bin) EXPECT_EQ(d[8 * cell + bin], 0.0f) << cell << " " << bin;
  }
}

// A descriptor turns with its feature: a gradient field turned by 90 degrees
// about the feature, described with the orientation turned likewise, gives the
// same values.
TEST(DescriptorTest, TurnsWithTheFeature) {
  const int w = 64;
  int h = 0;
  std::vector<float> image = graf(w, &h);
  // Made square: the extra rows are zero when the scaled image is shorter and are dropped when it
  // is taller.
  image.resize(w * w);
  h = w;
  // The image turned by 90 degrees: (x, y) -> (w - 1 - y, x).
  std::vector<float> turned(w * w);
  for (int y = 0; y < w; ++y) {
    for (int x = 0; x < w; ++x) turned[x * w + (w - 1 - y)] = image[y * w + x];
  }
  auto gradient_of = [&](const std::vector<float>& im) {
    std::vector<float> m(im.size()), a(im.size()), g(im.size() * 2);
    image_gradient(im.data(), m.data(), a.data(), w, w);
    for (std::size_t i = 0; i < im.size(); ++i) {
      g[2 * i] = m[i];
      g[2 * i + 1] = a[i];
    }
    return g;
  };
  const float o = 0.3f;
  // Pixel centre (32.5, 30.5) maps to (w - 30.5, 32.5).
  const std::vector<float> a =
      describe_features(gradient_of(image), w, w, {32.5f, 30.5f, 2.5f, o}, false);
  const std::vector<float> b =
      describe_features(gradient_of(turned), w, w, {w - 30.5f, 32.5f, 2.5f, o + kTwoPi / 4}, false);
  float dot = 0.0f;
  for (int i = 0; i < 128; ++i) dot += a[i] * b[i];
  // Unit descriptors have a dot product of 1 when they are equal; 0.99 leaves room for small
  // sampling differences.
  EXPECT_GT(dot, 0.99f);
}

#if defined(QUELLAM_CUDA_STAND_IN)
class CheckCudaDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_stand_in_device();
    GlobalParam::RestoreDefaults();
    cudaGetLastError();
  }
  void TearDown() override {
    reset_stand_in_device();
    GlobalParam::RestoreDefaults();
    cudaGetLastError();
  }
};

TEST_F(CheckCudaDeviceTest, NoDevice) {
  // With no device, CheckCudaDevice fails, prints the runtime's error under its own label, and
  // leaves the memory figure at 0.
  set_stand_in_device_present(false);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(CudaKernels::CheckCudaDevice(0), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "CheckCudaDevice:\tno CUDA-capable device is detected\n");
  EXPECT_EQ(GlobalParam::gpu_memory_mb, 0);
}

TEST_F(CheckCudaDeviceTest, OneDeviceSetsTheLimitsInMiB) {
  // 1536 MiB in bytes; the figure is stored back in MiB.
  set_stand_in_global_memory(std::size_t{1536} << 20);
  // Verbose makes the texture limit change print its note on standard output.
  GlobalParam::verbose = 1;
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(CudaKernels::CheckCudaDevice(0), 1);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "NOTE: changing maximum texture dimension to 32768\n");
  EXPECT_EQ(GlobalParam::texture_size_limit, 32768);
  EXPECT_EQ(GlobalParam::gpu_memory_mb, 1536);
}

TEST_F(CheckCudaDeviceTest, TwoDevicesSelectByIndex) {
  set_stand_in_device_count(2);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(CudaKernels::CheckCudaDevice(1), 1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  int device = -1;
  cudaGetDevice(&device);
  EXPECT_EQ(device, 1);
  // The limits are left alone with more than one device.
  EXPECT_EQ(GlobalParam::texture_size_limit, GlobalSettings{}.texture_size_limit);
  // Puts device 0 back for the tests that follow.
  cudaSetDevice(0);
}

TEST_F(CheckCudaDeviceTest, OutOfRangeIndexWarnsAndUsesTheCurrentDevice) {
  set_stand_in_device_count(2);
  ::testing::internal::CaptureStderr();
  // An index past the device count still succeeds, on the current device 0, after an error and a
  // warning.
  EXPECT_EQ(CudaKernels::CheckCudaDevice(5), 1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "\nERROR:   Cannot set device to 5\n\nWARNING: Use # 0 device instead (out of 2)\n");
}

TEST(ReportCudaErrorTest, PrintsTheLabelAndClears) {
  reset_stand_in_device();
  cudaGetLastError();
  EXPECT_EQ(CudaKernels::ReportCudaError("stage"), 0);
  fail_next_stand_in_launches(1);
  CuTexImage image;
  image.InitTexture(8, 8);
  CudaKernels::Downsample(&image, &image, 0);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(CudaKernels::ReportCudaError("stage"), 1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "stage:\tunspecified launch failure\n");
  // ReportCudaError cleared the error it printed.
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

TEST(ReportCudaErrorTest, FilterFailureIsPrintedAndStaysForTheStageCheck) {
  reset_stand_in_device();
  cudaGetLastError();
  CuTexImage src, dst, tmp;
  src.InitTexture(16, 16);
  dst.InitTexture(16, 16);
  tmp.InitTexture(16, 16);
  fail_next_stand_in_launches(1);
  ::testing::internal::CaptureStderr();
  CudaKernels::GaussianBlur(&dst, &src, &tmp, 1.0f);
  const std::string err = ::testing::internal::GetCapturedStderr();
  // GaussianBlur prints the failure under the label FilterH.
  EXPECT_NE(err.find("FilterH:\tunspecified launch failure"), std::string::npos) << err;
  // Printing inside GaussianBlur leaves the error in place, unlike ReportCudaError, so the stage's
  // own check still sees it.
  EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchFailure);
}
#endif

}  // namespace
}  // namespace quellam
