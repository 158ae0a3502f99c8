/*
 * Runs ASIFT on the device: the input is uploaded once, then each tilt of the lattice is
 * described, either the input itself for the untilted tilt or one simulated view per rotation.
 * Keypoints land in keys[i][j] by tilt and rotation, and their total is returned. Views that
 * cannot hold a keypoint at the engine's smallest scale are skipped, and a recorded stage failure
 * stops the remaining rotations of each tilt. CUDA events time the whole run.
 */
#include "describe/compute_asift_keypoints_cuda.h"

#include <cuda_runtime.h>

#include <cstdio>

#include "describe/asift_view_sampling.h"
#include "describe/cuda_asift_kernels.h"
#include "describe/gpu_sift_glue.h"
#include "engine/stage_failure.h"

namespace quellam {

namespace {

// Makes view (t, theta) from the input on the device and describes it; a
// failed step leaves the view without keypoints.
int describe_tilted_view(const TextureView<float>& input, float t, float theta,
                         std::vector<AsiftKeypoint>& list) {
  float* view = nullptr;
  int w_t = 0, h_t = 0;
  // A failed make returns 0 before describing, so list stays as it was.
  if (!make_simulated_view_gpu(input, t, theta, view, w_t, h_t)) return 0;
  const int kept = sift_view_gpu(view, w_t, h_t, input.width(), input.height(), t, theta, list);
  cudaFree(view);
  return kept;
}

}  // namespace

int cuda_asift_keypoints(const float* pixels, int width, int height, int num_tilt,
                         AsiftViewKeypoints& keys) {
  // keys is cleared so the caller sees no views at all.
  if (num_tilt > kMaxCudaAsiftTilts) {
    std::printf("The CUDA variant supports at most %d tilts, not %d.\n", kMaxCudaAsiftTilts,
                num_tilt);
    keys.clear();
    return 0;
  }
  cudaEvent_t start = nullptr, stop = nullptr;
  cudaEventCreate(&start);
  cudaEventCreate(&stop);
  cudaEventRecord(start);

  // A negative num_tilt gives empty keys, and the tilt loop below does not run.
  keys.assign(num_tilt > 0 ? num_tilt : 0, {});
  int total = 0;
  float* device_input = nullptr;
  TextureView<float> input;
  // The size is computed in size_t so that width * height * 4 does not overflow int.
  const std::size_t bytes = static_cast<std::size_t>(width) * height * sizeof(float);
  if (cudaMalloc(&device_input, bytes) != cudaSuccess) {
    const char* cause = cudaGetErrorString(cudaGetLastError());
    std::fprintf(stderr, "cuda_asift_keypoints: %s\n", cause);
    note_stage_failure("cuda_asift_keypoints", cause);
    device_input = nullptr;
  } else if (upload_input_image(device_input, pixels, width, height, input)) {
    // This is decided once per input; when it is false, every tilted tilt keeps n empty lists.
    const bool tilted_views =
        tilted_views_can_hold_keypoints(width, height, engine_min_keypoint_sigma());
    for (int i = 0; i < num_tilt; ++i) {
      const float t = asift_tilt(i);
      // The untilted view is described straight from the device buffer, into a single list.
      if (t == 1.0f) {
        keys[i].resize(1);
        total += sift_view_gpu_float(device_input, width, height, 1.0f, 0.0f, keys[i][0]);
        continue;
      }
      const int n = asift_rotation_count(t);
      keys[i].resize(n);
      for (int j = 0; j < n && tilted_views; ++j) {
        // The image fails once a stage has; its other views would only
        // repeat the failure.
        if (!stage_failure().empty()) break;
        const float theta = asift_rotation_theta(j, n, kAsiftCudaPi);
        // Views that the per-view rule rejects stay empty, without being made.
        if (!tilted_view_can_hold_keypoints(width, height, t, theta, engine_min_keypoint_sigma())) {
          continue;
        }
        total += describe_tilted_view(input, t, theta, keys[i][j]);
      }
    }
  }

  cudaEventRecord(stop);
  cudaEventSynchronize(stop);
  float ms = 0.0f;
  cudaEventElapsedTime(&ms, start, stop);
  std::printf("GPU Asift time is: %g second(s)\n", ms / 1000.0);
  cudaEventDestroy(start);
  cudaEventDestroy(stop);
  // device_input is freed on every path, and it is null when the allocation failed.
  cudaFree(device_input);
  return total;
}

int compute_asift_keypoints_cuda(const float* pixels, int width, int height, int num_tilt,
                                 AsiftViewKeypoints& keys) {
  const int total = cuda_asift_keypoints(pixels, width, height, num_tilt, keys);
  // A failed stage gives a count of what was left, not of the image.
  if (stage_failure().empty()) std::printf("%d ASIFT keypoints are detected. \n", total);
  return total;
}

}  // namespace quellam
