#include "describe/gpu_sift_glue.h"

#include <cmath>

#include "describe/asift_view_sampling.h"
#include "describe/cuda_asift_kernels.h"
#include "engine/global_param.h"
#include "platform/clock.h"

namespace quellam {

SiftEngine* gpu_sift = new SiftEngine(1);
int gpu_sift_ready = 0;

namespace {

// OpenGL format and type words of the engine's input.
constexpr unsigned kLuminance = 0x1909;
constexpr unsigned kUnsignedByte = 0x1401;
constexpr unsigned kFloat = 0x1406;

// The engine's features of the last run, copied out.
struct EngineFeatures {
  int count = 0;
  std::vector<float> keys;         // x, y, scale, orientation
  std::vector<float> descriptors;  // 128 a feature
};

EngineFeatures copy_engine_features() {
  EngineFeatures f;
  f.count = gpu_sift->FeatureCount();
  if (f.count < 0) f.count = 0;
  f.keys.resize(static_cast<size_t>(f.count) * 4);
  f.descriptors.resize(static_cast<size_t>(f.count) * 128);
  if (f.count > 0) gpu_sift->CopyFeatures(f.keys.data(), f.descriptors.data());
  // The engine puts (0, 0) at the top-left pixel's corner unless told
  // otherwise; every ASIFT variant, the view sampling and the back-projection
  // put it at that pixel's centre. Half a view pixel left in becomes t / 2
  // input pixels after the back-projection.
  if (!GlobalParam::centre_origin) {
    for (int k = 0; k < f.count; ++k) {
      f.keys[4 * k] -= 0.5f;
      f.keys[4 * k + 1] -= 0.5f;
    }
  }
  return f;
}

void fill_keypoint(AsiftKeypoint& key, const EngineFeatures& f, int k, float t, float theta) {
  key.x = f.keys[4 * k];
  key.y = f.keys[4 * k + 1];
  key.scale = f.keys[4 * k + 2];
  key.orientation = f.keys[4 * k + 3];
  key.t = t;
  key.theta = theta;
  const float* d = &f.descriptors[static_cast<size_t>(k) * 128];
  for (int v = 0; v < 128; ++v) key.descriptor[v] = d[v] * 512.0f;
}

}  // namespace

double engine_min_keypoint_sigma() { return std::ldexp(1.0, gpu_sift->FirstOctave()); }

double sift_view_gpu_bytes(const uint8_t* pixels, std::vector<AsiftKeypoint>& list, int width,
                           int height) {
  const WallClock clock;
  if (gpu_sift->RunOnHostPixels(width, height, pixels, kLuminance, kUnsignedByte)) {
    const EngineFeatures f = copy_engine_features();
    list.resize(f.count);
    for (int k = 0; k < f.count; ++k) fill_keypoint(list[k], f, k, 0.0f, 0.0f);
  }
  return clock.seconds();
}

int sift_view_gpu_float(const float* device_pixels, int width, int height, float t, float theta,
                        std::vector<AsiftKeypoint>& list) {
  if (!gpu_sift->RunOnDevicePixels(width, height, device_pixels, kLuminance, kFloat)) return 0;
  const EngineFeatures f = copy_engine_features();
  list.resize(f.count);
  for (int k = 0; k < f.count; ++k) fill_keypoint(list[k], f, k, t, theta);
  return f.count;
}

int sift_view_gpu(const float* device_view, int view_width, int view_height, int image_width,
                  int image_height, float t, float theta, std::vector<AsiftKeypoint>& list) {
  if (!gpu_sift->RunOnDevicePixels(view_width, view_height, device_view, kLuminance, kFloat)) {
    return 0;
  }
  EngineFeatures f = copy_engine_features();
  const double r = theta * kAsiftCudaPi / 180;
  const float s = static_cast<float>(std::sin(r)), c = static_cast<float>(std::cos(r));
  std::vector<int> flags(f.count, 0);
  int kept = 0;
  if (!filter_keypoints_gpu(f.keys.data(), flags.data(), kept, f.count, image_width, image_height,
                            s, c, theta, static_cast<float>(1.0 / t))) {
    return 0;
  }
  list.resize(kept);
  int next = 0;
  for (int k = 0; k < f.count && next < kept; ++k) {
    if (flags[k]) fill_keypoint(list[next++], f, k, t, theta);
  }
  list.resize(next);
  return next;
}

}  // namespace quellam
