// Display kernels of the viewer: level images turned into grey or colour
// pictures, and the feature lists turned into vertex lists (points and boxes)
// for OpenGL buffers. Nothing in the extraction path calls them.

#include <cuda_runtime.h>

#include <cmath>

#include "engine/cuda/cu_tex_image.h"
#include "engine/cuda/cuda_kernels.h"
#include "platform/cuda/launch.h"
#include "platform/cuda/texture_view.h"

namespace quellam {

namespace {

constexpr int kDisplayBlock = 16;
constexpr int kVertexBlock = 64;
constexpr int kBoxVertices = 10;

QUELLAM_HOST_DEVICE inline bool on_border(int x, int y, int width, int height) {
  return x == 0 || y == 0 || x == width - 1 || y == height - 1;
}

QUELLAM_HOST_DEVICE inline float dog_grey(float v) {
  return fminf(fmaxf(0.5f + 20.0f * v, 0.0f), 1.0f);
}

__global__ void DogDisplayKernel(TextureView<float> dog, float* out, int width, int height) {
  const int x = blockIdx.x * blockDim.x + threadIdx.x;
  const int y = blockIdx.y * blockDim.y + threadIdx.y;
  if (x >= width || y >= height) return;
  out[y * width + x] = on_border(x, y, width, height) ? 0.5f : dog_grey(dog.fetch(x, y));
}

__global__ void GradientDisplayKernel(TextureView<float2> gradient, float* out, int width,
                                      int height) {
  const int x = blockIdx.x * blockDim.x + threadIdx.x;
  const int y = blockIdx.y * blockDim.y + threadIdx.y;
  if (x >= width || y >= height) return;
  out[y * width + x] = on_border(x, y, width, height) ? 0.0f : 5.0f * gradient.fetch(x, y).x;
}

// Maxima red, minima green, every other pixel the DOG's grey.
__global__ void KeypointDisplayKernel(TextureView<float4> keymap, TextureView<float> dog,
                                      float4* out, int width, int height) {
  const int x = blockIdx.x * blockDim.x + threadIdx.x;
  const int y = blockIdx.y * blockDim.y + threadIdx.y;
  if (x >= width || y >= height) return;
  const float type = keymap.fetch(x, y).x;
  float4 colour;
  if (type > 0.0f) {
    colour = make_float4(1.0f, 0.0f, 0.0f, 1.0f);
  } else if (type < 0.0f) {
    colour = make_float4(0.0f, 1.0f, 0.0f, 1.0f);
  } else {
    const float g = on_border(x, y, width, height) ? 0.5f : dog_grey(dog.fetch(x, y));
    colour = make_float4(g, g, g, 1.0f);
  }
  out[y * width + x] = colour;
}

__global__ void KeypointPointsKernel(TextureView<float4> list, float4* out, int n) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n) return;
  const float4 f = list.fetch(i);
  out[i] = make_float4(f.x, f.y, 0.0f, 1.0f);
}

// Five segments in the feature's frame: centre to (r, 0), then the four sides.
__global__ void KeypointBoxesKernel(TextureView<float4> list, float4* out, int n) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n) return;
  const float4 f = list.fetch(i);
  const float r = fabsf(3.0f * f.z);
  const float c = cosf(f.w), s = sinf(f.w);
  const float u[kBoxVertices] = {0.0f, r, r, r, r, -r, -r, -r, -r, r};
  const float v[kBoxVertices] = {0.0f, 0.0f, -r, r, r, r, r, -r, -r, -r};
  float4* box = out + kBoxVertices * i;
  for (int k = 0; k < kBoxVertices; ++k) {
    box[k] = make_float4(f.x + u[k] * c - v[k] * s, f.y + u[k] * s + v[k] * c, 0.0f, 1.0f);
  }
}

dim3 image_grid(int width, int height) {
  return dim3((width + kDisplayBlock - 1) / kDisplayBlock,
              (height + kDisplayBlock - 1) / kDisplayBlock);
}

bool has_pixels(const CuTexImage* image) {
  return image != nullptr && image->data() != nullptr && image->width() > 0 && image->height() > 0;
}

}  // namespace

void CudaKernels::ConvertDogForDisplay(CuTexImage* dog, CuTexImage* dst) {
  if (!has_pixels(dog)) return;
  const int w = dog->width(), h = dog->height();
  dst->InitTexture(w, h, 1);
  if (dst->data() == nullptr) return;
  launch_kernel<DogDisplayKernel>(
      barrier_free(image_grid(w, h), dim3(kDisplayBlock, kDisplayBlock)), dog->view(), dst->data(),
      w, h);
  ReportCudaError("DisplayConvertDOG");
}

void CudaKernels::ConvertGradientForDisplay(CuTexImage* gradient, CuTexImage* dst) {
  if (!has_pixels(gradient)) return;
  const int w = gradient->width(), h = gradient->height();
  dst->InitTexture(w, h, 1);
  if (dst->data() == nullptr) return;
  launch_kernel<GradientDisplayKernel>(
      barrier_free(image_grid(w, h), dim3(kDisplayBlock, kDisplayBlock)), gradient->view2(),
      dst->data(), w, h);
  ReportCudaError("DisplayConvertGRD");
}

void CudaKernels::ConvertKeypointsForDisplay(CuTexImage* keymap, CuTexImage* dog, CuTexImage* dst) {
  if (!has_pixels(keymap)) return;
  const int w = keymap->width(), h = keymap->height();
  dst->InitTexture(w, h, 4);
  if (dst->data() == nullptr) return;
  const TextureView<float> dog_view = dog != nullptr ? dog->view() : TextureView<float>();
  launch_kernel<KeypointDisplayKernel>(
      barrier_free(image_grid(w, h), dim3(kDisplayBlock, kDisplayBlock)), keymap->view4(), dog_view,
      reinterpret_cast<float4*>(dst->data()), w, h);
}

void CudaKernels::MakeKeypointPoints(CuTexImage* list, CuTexImage* points) {
  const int n = list->width();
  if (n <= 0 || list->data() == nullptr) return;
  points->InitTexture(n, 1, 4);
  if (points->data() == nullptr) return;
  launch_kernel<KeypointPointsKernel>(
      barrier_free(dim3((n + kVertexBlock - 1) / kVertexBlock), dim3(kVertexBlock)), list->view4(),
      reinterpret_cast<float4*>(points->data()), n);
  ReportCudaError("DisplayKeyPoint");
}

void CudaKernels::MakeKeypointBoxes(CuTexImage* list, CuTexImage* boxes) {
  const int n = list->width();
  if (n <= 0 || list->data() == nullptr) return;
  boxes->InitTexture(n * kBoxVertices, 1, 4);
  if (boxes->data() == nullptr) return;
  launch_kernel<KeypointBoxesKernel>(
      barrier_free(dim3((n + kVertexBlock - 1) / kVertexBlock), dim3(kVertexBlock)), list->view4(),
      reinterpret_cast<float4*>(boxes->data()), n);
}

}  // namespace quellam
