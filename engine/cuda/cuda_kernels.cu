#include <cuda_runtime.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include "engine/cuda/cuda_kernels.h"
#include "engine/global_param.h"
#include "engine/stage_failure.h"
#include "platform/cuda/launch.h"

namespace quellam {

// Taps of the current Gaussian filter.
__constant__ float d_kernel[33];

namespace {

constexpr float kTwoPi = 6.283185307179586f;

int blocks_for(int n, int threads) { return (n + threads - 1) / threads; }

// Prints a launch error under the label but leaves it recorded, so that the
// stage's own check still marks the run as failed.
void report_launch_error(const char* label) {
  const cudaError_t error = cudaPeekAtLastError();
  if (error != cudaSuccess) std::fprintf(stderr, "%s:\t%s\n", label, cudaGetErrorString(error));
}

// ---------------------------------------------------------------------------
// Gaussian filtering: one kernel pair per filter width, so the tap loops unroll.

constexpr int kFilterHBlock = 128;
constexpr int kFilterVColumns = 16;
constexpr int kFilterVThreadRows = 32;
constexpr int kFilterVRows = 128;

template <int W>
__global__ void FilterH(TextureView<float> src, float* dst, int width, int height) {
  constexpr int kHalf = W / 2;
  __shared__ float row[kFilterHBlock + W - 1];
  const int y = blockIdx.y;
  const int first = blockIdx.x * kFilterHBlock - kHalf;
  for (int i = threadIdx.x; i < kFilterHBlock + W - 1; i += kFilterHBlock) {
    const int col = min(max(first + i, 0), width - 1);
    row[i] = src.fetch(y * width + col);
  }
  __syncthreads();
  const int x = blockIdx.x * kFilterHBlock + threadIdx.x;
  if (x >= width || y >= height) return;
  float sum = 0.0f;
  for (int k = 0; k < W; ++k) sum += d_kernel[k] * row[threadIdx.x + k];
  dst[y * width + x] = sum;
}

template <int W>
__global__ void FilterV(TextureView<float> src, float* dst, int width, int height) {
  constexpr int kHalf = W / 2;
  __shared__ float tile[kFilterVRows + W - 1][kFilterVColumns];
  const int x = blockIdx.x * kFilterVColumns + threadIdx.x;
  const int first = blockIdx.y * kFilterVRows - kHalf;
  for (int r = threadIdx.y; r < kFilterVRows + W - 1; r += kFilterVThreadRows) {
    const int y = min(max(first + r, 0), height - 1);
    tile[r][threadIdx.x] = x < width ? src.fetch(y * width + x) : 0.0f;
  }
  __syncthreads();
  if (x >= width) return;
  for (int i = 0; i < kFilterVRows / kFilterVThreadRows; ++i) {
    const int r = threadIdx.y + i * kFilterVThreadRows;
    const int y = blockIdx.y * kFilterVRows + r;
    if (y >= height) break;
    float sum = 0.0f;
    for (int k = 0; k < W; ++k) sum += d_kernel[k] * tile[r + k][threadIdx.x];
    dst[y * width + x] = sum;
  }
}

template <int W>
void filter_pair(CuTexImage* dst, CuTexImage* src, CuTexImage* tmp) {
  const int width = src->width(), height = src->height();
  launch_kernel<FilterH<W>>(
      with_barriers(dim3(blocks_for(width, kFilterHBlock), height), dim3(kFilterHBlock)),
      src->view(), tmp->data(), width, height);
  report_launch_error("FilterH");
  launch_kernel<FilterV<W>>(
      with_barriers(dim3(blocks_for(width, kFilterVColumns), blocks_for(height, kFilterVRows)),
                    dim3(kFilterVColumns, kFilterVThreadRows)),
      tmp->view(), dst->data(), width, height);
  report_launch_error("FilterV");
}

using FilterPair = void (*)(CuTexImage*, CuTexImage*, CuTexImage*);
constexpr FilterPair kFilterPairs[] = {
    filter_pair<5>,  filter_pair<7>,  filter_pair<9>,  filter_pair<11>, filter_pair<13>,
    filter_pair<15>, filter_pair<17>, filter_pair<19>, filter_pair<21>, filter_pair<23>,
    filter_pair<25>, filter_pair<27>, filter_pair<29>, filter_pair<31>, filter_pair<33>,
};

// ---------------------------------------------------------------------------
// Sampling and input conversion.

template <int K>
__global__ void UpsampleKernel(TextureView<float> src, float* dst, int src_width) {
  constexpr int F = 1 << K;
  const int x = blockIdx.x * blockDim.x + threadIdx.x;
  if (x >= src_width) return;
  const int y = blockIdx.y;
  const int r = y >> K;
  const float fy = static_cast<float>(y & (F - 1)) / F;
  const int p = r * src_width + x;
  float a = src.fetch(p);
  float b = src.fetch(p + 1);
  if (fy > 0.0f) {
    a = (1.0f - fy) * a + fy * src.fetch(p + src_width);
    b = (1.0f - fy) * b + fy * src.fetch(p + src_width + 1);
  }
  float* out = dst + static_cast<long long>(y) * src_width * F + F * x;
  for (int j = 0; j < F; ++j) {
    const float w = static_cast<float>(j) / F;
    out[j] = (1.0f - w) * a + w * b;
  }
}

// K = 0 takes the factor as an argument.
template <int K>
__global__ void DownsampleKernel(TextureView<float> src, float* dst, int src_width, int dst_width,
                                 int dst_height, int k) {
  const int shift = K > 0 ? K : k;
  const int x = blockIdx.x * blockDim.x + threadIdx.x;
  const int y = blockIdx.y;
  if (x >= dst_width || y >= dst_height) return;
  dst[y * dst_width + x] = src.fetch((y << shift) * src_width + min(x << shift, src_width - 1));
}

__global__ void ReduceChannelsKernel(TextureView<float4> rgba, TextureView<float> first, float* dst,
                                     int n, int convert) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n) return;
  if (convert) {
    const float4 p = rgba.fetch(i);
    dst[i] = 0.299f * p.x + 0.587f * p.y + 0.114f * p.z;
  } else {
    dst[i] = first.fetch(4 * i);
  }
}

// ---------------------------------------------------------------------------
// Detection.

__global__ void DogAndGradientKernel(TextureView<float> c, TextureView<float> p, float* dog,
                                     float2* gradient, int width, int height) {
  const int x = blockIdx.x * blockDim.x + threadIdx.x;
  const int y = blockIdx.y;
  if (x >= width || y >= height) return;
  const int i = y * width + x;
  const float v = c.fetch(i);
  dog[i] = v - p.fetch(i);
  if (gradient == nullptr) return;
  const float gx = c.fetch(i + 1) - c.fetch(i - 1);
  const float gy = c.fetch(i + width) - c.fetch(i - width);
  const float magnitude = 0.5f * sqrtf(gx * gx + gy * gy);
  const float angle = magnitude > 0.0f ? atan2f(gy, gx) : 0.0f;
  gradient[i] = make_float2(magnitude, angle);
}

struct KeypointKernelValues {
  int width, right, bottom;
  float first_threshold, threshold, edge_ratio;
  int subpixel;
};

// Solves h o = -g (3 x 3) by elimination with partial pivoting. Rows are x, y,
// s; ties of the first pivot go to y, then s, then x; of the second to y when it
// remains, else to x. False when a pivot is below 1e-10.
__device__ bool solve_offset(float h[3][3], const float g[3], float o[3]) {
  float a[3][4];
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) a[i][j] = h[i][j];
    a[i][3] = -g[i];
  }
  int order[3];
  // First pivot.
  int best = 1;
  if (fabsf(a[2][0]) > fabsf(a[best][0])) best = 2;
  if (fabsf(a[0][0]) > fabsf(a[best][0])) best = 0;
  order[0] = best;
  int rest[2], n = 0;
  for (int i = 0; i < 3; ++i) {
    if (i != best) rest[n++] = i;
  }
  // Second pivot: preference y, then x, then s.
  auto rank = [](int row) { return row == 1 ? 0 : (row == 0 ? 1 : 2); };
  int first = rank(rest[0]) < rank(rest[1]) ? rest[0] : rest[1];
  int second = first == rest[0] ? rest[1] : rest[0];
  const int r0 = order[0];
  if (static_cast<double>(fabsf(a[r0][0])) < 1e-10) return false;
  for (int k = 0; k < 2; ++k) {
    const int r = k == 0 ? first : second;
    const float f = a[r][0] / a[r0][0];
    for (int j = 0; j < 4; ++j) a[r][j] -= f * a[r0][j];
  }
  if (fabsf(a[second][1]) > fabsf(a[first][1])) {
    const int t = first;
    first = second;
    second = t;
  }
  order[1] = first;
  order[2] = second;
  if (static_cast<double>(fabsf(a[first][1])) < 1e-10) return false;
  {
    const float f = a[second][1] / a[first][1];
    for (int j = 1; j < 4; ++j) a[second][j] -= f * a[first][j];
  }
  if (static_cast<double>(fabsf(a[second][2])) < 1e-10) return false;
  o[2] = a[order[2]][3] / a[order[2]][2];
  o[1] = (a[order[1]][3] - a[order[1]][2] * o[2]) / a[order[1]][1];
  o[0] = (a[order[0]][3] - a[order[0]][2] * o[2] - a[order[0]][1] * o[1]) / a[order[0]][0];
  return true;
}

// Maximum candidates need v >= every value, minimum candidates v <= (ties pass).
__device__ __forceinline__ bool beats(float v, float other, bool maximum) {
  return maximum ? v >= other : v <= other;
}

__global__ void FindKeypointsKernel(TextureView<float> P, TextureView<float> C,
                                    TextureView<float> N, float4* keymap, KeypointKernelValues k) {
  const int x = blockIdx.x * blockDim.x + threadIdx.x;
  const int y = blockIdx.y * blockDim.y + threadIdx.y;
  if (x <= 0 || y <= 0 || x >= k.right || y >= k.bottom) return;
  const int w = k.width;
  const int p = y * w + x;
  float4 result = make_float4(0.0f, 0.0f, 0.0f, 0.0f);
  const float v = C.fetch(p);
  float4* out = keymap + p;
  if (fabsf(v) <= k.first_threshold) {
    *out = result;
    return;
  }
  const float L = C.fetch(p - 1), R = C.fetch(p + 1);
  if (min(L, R) <= v && v <= max(L, R)) {
    *out = result;
    return;
  }
  const bool maximum = v > max(L, R);
  const float UL = C.fetch(p - w - 1), U = C.fetch(p - w), UR = C.fetch(p - w + 1);
  const float DL = C.fetch(p + w - 1), D = C.fetch(p + w), DR = C.fetch(p + w + 1);
  if (!beats(v, UL, maximum) || !beats(v, U, maximum) || !beats(v, UR, maximum) ||
      !beats(v, DL, maximum) || !beats(v, D, maximum) || !beats(v, DR, maximum)) {
    *out = result;
    return;
  }
  const float dxx = L + R - 2.0f * v;
  const float dyy = U + D - 2.0f * v;
  const float dxy = 0.25f * (UL + DR - DL - UR);
  const float det = dxx * dyy - dxy * dxy;
  const float trace = dxx + dyy;
  if (det <= 0.0f || trace * trace > det * k.edge_ratio) {
    *out = result;
    return;
  }
  for (int dy = -1; dy <= 1; ++dy) {
    for (int dx = -1; dx <= 1; ++dx) {
      const int q = p + dy * w + dx;
      if (!beats(v, P.fetch(q), maximum) || !beats(v, N.fetch(q), maximum)) {
        *out = result;
        return;
      }
    }
  }
  const float type = maximum ? 1.0f : -1.0f;
  if (!k.subpixel) {
    *out = make_float4(type, 0.0f, 0.0f, 0.0f);
    return;
  }
  const float pc = P.fetch(p), nc = N.fetch(p);
  const float g[3] = {0.5f * (R - L), 0.5f * (D - U), 0.5f * (nc - pc)};
  const float dss = pc + nc - 2.0f * v;
  const float dxs = 0.25f * (P.fetch(p - 1) + N.fetch(p + 1) - N.fetch(p - 1) - P.fetch(p + 1));
  const float dys = 0.25f * (P.fetch(p - w) + N.fetch(p + w) - N.fetch(p - w) - P.fetch(p + w));
  float h[3][3] = {{dxx, dxy, dxs}, {dxy, dyy, dys}, {dxs, dys, dss}};
  float o[3] = {0.0f, 0.0f, 0.0f};
  if (!solve_offset(h, g, o)) {
    *out = make_float4(type, 0.0f, 0.0f, 0.0f);
    return;
  }
  const float refined = v + 0.5f * (g[0] * o[0] + g[1] * o[1] + g[2] * o[2]);
  const bool keep = fabsf(refined) > k.threshold && fabsf(o[0]) < 1.0f && fabsf(o[1]) < 1.0f &&
                    fabsf(o[2]) < 1.0f;
  *out = make_float4(keep ? type : 0.0f, o[0], o[1], o[2]);
}

// ---------------------------------------------------------------------------
// List generation.

__global__ void InitHistogramKernel(TextureView<float4> keymap, int4* hist, int hist_width,
                                    int hist_height) {
  const int x = blockIdx.x * blockDim.x + threadIdx.x;
  const int y = blockIdx.y;
  if (x >= hist_width || y >= hist_height) return;
  int4 cell = make_int4(0, 0, 0, 0);
  const int map_width = keymap.width();
  if (y > 0 && y < hist_height - 1) {
    int c[4];
    for (int k = 0; k < 4; ++k) {
      const int col = 4 * x + k;
      c[k] = col > 0 && col < map_width - 1 && keymap.fetch(col, y).x != 0.0f ? 1 : 0;
    }
    cell = make_int4(c[0], c[1], c[2], c[3]);
  }
  hist[y * hist_width + x] = cell;
}

__global__ void ReduceHistogramKernel(TextureView<int4> src, int4* dst, int dst_width,
                                      int dst_height) {
  const int x = blockIdx.x * blockDim.x + threadIdx.x;
  const int y = blockIdx.y * blockDim.y + threadIdx.y;
  if (x >= dst_width || y >= dst_height) return;
  const int src_width = src.width();
  int sum[4] = {0, 0, 0, 0};
  for (int j = 0; j < 4 && 4 * x + j < src_width; ++j) {
    const int4 c = src.fetch(4 * x + j, y);
    sum[j] = c.x + c.y + c.z + c.w;
  }
  dst[y * dst_width + x] = make_int4(sum[0], sum[1], sum[2], sum[3]);
}

__global__ void WalkFeatureListKernel(int4* list, int n, TextureView<int4> hist) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n) return;
  const int4 e = list[i];
  const int4 h = hist.fetch(e.x, e.y);
  int4 out;
  if (e.z >= h.x + h.y + h.z) {
    out = make_int4(4 * e.x + 3, e.y, e.z - (h.x + h.y + h.z), e.w);
  } else if (e.z >= h.x + h.y) {
    out = make_int4(4 * e.x + 2, e.y, e.z - (h.x + h.y), e.w);
  } else if (e.z >= h.x) {
    out = make_int4(4 * e.x + 1, e.y, e.z - h.x, e.w);
  } else {
    out = make_int4(4 * e.x, e.y, e.z, e.w);
  }
  list[i] = out;
}

// ---------------------------------------------------------------------------
// Orientations.

// Pixel centres within (rx, ry) of (cx, cy), one pixel in from the gradient's
// edges, where the central differences are whole.
struct SampleWindow {
  float x0, x1, y0, y1;
};

__device__ SampleWindow sample_window(float cx, float cy, float rx, float ry,
                                      const TextureView<float2>& gradient) {
  const float width = static_cast<float>(gradient.width());
  const float height = static_cast<float>(gradient.height());
  return {fmaxf(1.5f, floorf(cx - rx) + 0.5f), fminf(width - 1.5f, floorf(cx + rx) + 0.5f),
          fmaxf(1.5f, floorf(cy - ry) + 0.5f), fminf(height - 1.5f, floorf(cy + ry) + 0.5f)};
}

struct OrientationKernelValues {
  float sigma, sigma_step, gaussian_factor, window_factor;
  int orientation_count, given, subpixel, keep_sign;
};

// Sub-bin position of the peak at bin i (circular neighbours); the bin centre
// when the three values give no parabola.
__device__ float peak_position(const float* h, int i) {
  const float hm = h[(i + 35) % 36], hp = h[(i + 1) % 36];
  const float denominator = 2.0f * h[i] - hp - hm;
  const float shift = denominator > 0.0f ? 0.5f * (hp - hm) / denominator : 0.0f;
  return i + 0.5f + shift;
}

__device__ unsigned int orientation_code(float position) {
  float q = position / 36.0f;
  if (q < 0.0f) q += 1.0f;
  return static_cast<unsigned int>(floorf(q * 65535.0f)) & 0xffffu;
}

__global__ void OrientationKernel(float4* list, int n, TextureView<float2> gradient,
                                  TextureView<float4> keymap, OrientationKernelValues k) {
  const int index = blockIdx.x * blockDim.x + threadIdx.x;
  if (index >= n) return;
  float x, y, s;
  if (k.given) {
    const float4 f = list[index];
    x = f.x;
    y = f.y;
    s = f.z;
  } else {
    const int4 position = reinterpret_cast<const int4*>(list)[index];
    x = position.x + 0.5f;
    y = position.y + 0.5f;
    s = k.sigma;
    if (k.subpixel || k.keep_sign) {
      const float4 key = keymap.fetch(position.x, position.y);
      if (k.subpixel) {
        x += key.y;
        y += key.z;
        s *= powf(k.sigma_step, key.w);
      }
      if (k.keep_sign) s *= key.x;
    }
  }
  if (k.orientation_count == 0) {
    list[index] = make_float4(x, y, s, 0.0f);
    return;
  }
  float hist[36];
  for (int i = 0; i < 36; ++i) hist[i] = 0.0f;
  const float radius = fabsf(s) * k.window_factor;
  const float sigma_w = s * k.gaussian_factor;
  const float inv_two_sigma2 = 1.0f / (2.0f * sigma_w * sigma_w);
  const float r2 = radius * radius + 0.5f;
  const SampleWindow win = sample_window(x, y, radius, radius, gradient);
  for (float py = win.y0; py <= win.y1; py += 1.0f) {
    for (float px = win.x0; px <= win.x1; px += 1.0f) {
      const float dx = px - x, dy = py - y;
      const float d2 = dx * dx + dy * dy;
      if (d2 >= r2) continue;
      const float2 g = gradient.fetch_clamped(static_cast<int>(px), static_cast<int>(py));
      int bin = static_cast<int>(floorf(g.y * 36.0f / kTwoPi));
      if (bin < 0) bin += 36;
      bin = min(max(bin, 0), 35);
      hist[bin] += g.x * __expf(-d2 * inv_two_sigma2);
    }
  }
  for (int pass = 0; pass < 6; ++pass) {
    const float first = hist[0];
    float previous = hist[35];
    for (int i = 0; i < 36; ++i) {
      const float current = hist[i];
      const float next = i == 35 ? first : hist[i + 1];
      hist[i] = (previous + current + next) / 3.0f;
      previous = current;
    }
  }
  if (k.orientation_count == 1 || k.given) {
    int m = 0;
    for (int i = 1; i < 36; ++i) {
      if (hist[i] > hist[m]) m = i;
    }
    list[index] = make_float4(x, y, s, peak_position(hist, m) * kTwoPi / 36.0f);
    return;
  }
  float maximum = 0.0f;
  for (int i = 0; i < 36; ++i) maximum = fmaxf(maximum, hist[i]);
  const float threshold = 0.8f * maximum;
  float best = 0.0f, second = 0.0f, best_position = 0.0f, second_position = 0.0f;
  int peaks = 0;
  for (int i = 0; i < 36; ++i) {
    const float h = hist[i];
    if (h > threshold && h > hist[(i + 35) % 36] && h > hist[(i + 1) % 36] && h > second) {
      const float position = peak_position(hist, i);
      if (h > best) {
        second = best;
        second_position = best_position;
        best = h;
        best_position = position;
      } else {
        second = h;
        second_position = position;
      }
      ++peaks;
    }
  }
  const unsigned int low = peaks >= 1 ? orientation_code(best_position) : 0xffffu;
  const unsigned int high = peaks >= 2 ? orientation_code(second_position) : 0xffffu;
  list[index] = make_float4(x, y, s, __uint_as_float(low | (high << 16)));
}

// ---------------------------------------------------------------------------
// Descriptors.

// With dynamic indexing ("-di") the two bins are addressed directly; without
// it the eight bins are walked with constant indices, which keeps them in
// registers on devices that would move an indexed array to local memory. Both
// add the same values in the same order.
template <bool kDynamic>
__device__ __forceinline__ void add_to_bins(float* bins, float b, float weight) {
  const float fb = floorf(b);
  const int i = static_cast<int>(fb);
  const float f = b - fb;
  const int low = ((i % 8) + 8) % 8, high = ((i + 1) % 8 + 8) % 8;
  if (kDynamic) {
    bins[low] += weight * (1.0f - f);
    bins[high] += weight * f;
    return;
  }
  for (int k = 0; k < 8; ++k) {
    if (k == low) bins[k] += weight * (1.0f - f);
  }
  for (int k = 0; k < 8; ++k) {
    if (k == high) bins[k] += weight * f;
  }
}

template <bool kDynamic>
__global__ void DescriptorKernel(TextureView<float4> list, TextureView<float2> gradient,
                                 float* descriptors, int n, float grid_factor) {
  const int t = blockIdx.x * blockDim.x + threadIdx.x;
  const int feature = t >> 4;
  if (feature >= n) return;
  const int column = t & 3, row = (t >> 2) & 3;
  const float4 f = list.fetch(feature);
  float o = f.w;
  if (o > kTwoPi * 0.5f) o -= kTwoPi;
  const float c = fabsf(f.z * grid_factor);
  const float co = cosf(o), so = sinf(o);
  const float cs = c * co, sn = c * so;
  const float cu = column - 1.5f, cv = row - 1.5f;
  const float cx = f.x + cu * cs - cv * sn;
  const float cy = f.y + cu * sn + cv * cs;
  const float reach = fabsf(cs) + fabsf(sn);
  const SampleWindow win = sample_window(cx, cy, reach, reach, gradient);
  float bins[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  const float inv_c = 1.0f / c;
  for (float py = win.y0; py <= win.y1; py += 1.0f) {
    for (float px = win.x0; px <= win.x1; px += 1.0f) {
      const float dx = px - cx, dy = py - cy;
      const float u = (dx * co + dy * so) * inv_c;
      const float v = (dy * co - dx * so) * inv_c;
      if (!(fabsf(u) < 1.0f && fabsf(v) < 1.0f)) continue;
      const float2 g = gradient.fetch_clamped(static_cast<int>(px), static_cast<int>(py));
      const float su = cu + u, sv = cv + v;
      const float weight =
          g.x * (1.0f - fabsf(u)) * (1.0f - fabsf(v)) * __expf(-(su * su + sv * sv) / 8.0f);
      float b = (o - g.y) * 8.0f / kTwoPi;
      if (b < 0.0f) b += 8.0f;
      add_to_bins<kDynamic>(bins, b, weight);
    }
  }
  float* out = descriptors + 8 * (16 * feature + row * 4 + column);
  for (int i = 0; i < 8; ++i) out[i] = bins[i];
}

template <bool kDynamic>
__global__ void RectangleDescriptorKernel(TextureView<float4> list, TextureView<float2> gradient,
                                          float* descriptors, int n) {
  const int t = blockIdx.x * blockDim.x + threadIdx.x;
  const int feature = t >> 4;
  if (feature >= n) return;
  const int column = t & 3, row = (t >> 2) & 3;
  const float4 f = list.fetch(feature);
  const float cw = f.z / 4.0f, ch = f.w / 4.0f;
  const float cx = f.x + (column + 0.5f) * cw;
  const float cy = f.y + (row + 0.5f) * ch;
  const SampleWindow win = sample_window(cx, cy, cw, ch, gradient);
  float bins[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  for (float py = win.y0; py <= win.y1; py += 1.0f) {
    for (float px = win.x0; px <= win.x1; px += 1.0f) {
      const float u = (px - cx) / cw, v = (py - cy) / ch;
      if (!(fabsf(u) < 1.0f && fabsf(v) < 1.0f)) continue;
      const float2 g = gradient.fetch_clamped(static_cast<int>(px), static_cast<int>(py));
      const float weight = g.x * (1.0f - fabsf(u)) * (1.0f - fabsf(v));
      float b = -g.y * 8.0f / kTwoPi;
      if (b < 0.0f) b += 8.0f;
      add_to_bins<kDynamic>(bins, b, weight);
    }
  }
  float* out = descriptors + 8 * (16 * feature + row * 4 + column);
  for (int i = 0; i < 8; ++i) out[i] = bins[i];
}

// Unit length, values clipped at 0.2, unit length again. A descriptor without
// any gradient stays zero.
__global__ void NormalizeDescriptorKernel(float4* descriptors, int n) {
  const int feature = blockIdx.x * blockDim.x + threadIdx.x;
  if (feature >= n) return;
  float4* d = descriptors + 32 * feature;
  float sum = 0.0f;
  for (int i = 0; i < 32; ++i)
    sum += d[i].x * d[i].x + d[i].y * d[i].y + d[i].z * d[i].z + d[i].w * d[i].w;
  if (!(sum > 0.0f)) return;
  float scale = rsqrtf(sum);
  sum = 0.0f;
  for (int i = 0; i < 32; ++i) {
    float4 v = d[i];
    v.x = fminf(v.x * scale, 0.2f);
    v.y = fminf(v.y * scale, 0.2f);
    v.z = fminf(v.z * scale, 0.2f);
    v.w = fminf(v.w * scale, 0.2f);
    d[i] = v;
    sum += v.x * v.x + v.y * v.y + v.z * v.z + v.w * v.w;
  }
  if (!(sum > 0.0f)) return;
  scale = rsqrtf(sum);
  for (int i = 0; i < 32; ++i) {
    d[i].x *= scale;
    d[i].y *= scale;
    d[i].z *= scale;
    d[i].w *= scale;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Host side.

int CudaKernels::CheckCudaDevice(int device) {
  int count = 0;
  if (cudaGetDeviceCount(&count) != cudaSuccess || count <= 0) {
    const cudaError_t error = cudaGetLastError();
    if (error != cudaSuccess) {
      std::fprintf(stderr, "%s:\t", "CheckCudaDevice");
      std::fprintf(stderr, "%s\n", cudaGetErrorString(error));
    }
    return 0;
  }
  if (count == 1) {
    cudaDeviceProp prop;
    if (cudaGetDeviceProperties(&prop, 0) != cudaSuccess ||
        (prop.major == 9999 && prop.minor == 9999)) {
      cudaGetLastError();
      std::fprintf(stderr, "CheckCudaDevice: no device supporting CUDA.\n");
      return 0;
    }
    GlobalParam::texture_size_limit = 32768;
    // In MiB: the memory cap and every other reader of the figure work in MB.
    GlobalParam::gpu_memory_mb = static_cast<int>(prop.totalGlobalMem / 1048576);
    if (GlobalParam::verbose) {
      std::printf("NOTE: changing maximum texture dimension to %d\n", 32768);
    }
  }
  if (device > 0 && device < count) {
    cudaSetDevice(device);
    ReportCudaError("cudaSetDevice\n");
  }
  int current = 0;
  cudaGetDevice(&current);
  if (current != device) {
    std::fprintf(stderr,
                 "\nERROR:   Cannot set device to %d\n\nWARNING: Use # %d device instead (out of "
                 "%d)\n",
                 device, current, count);
  }
  return 1;
}

int CudaKernels::ReportCudaError(const char* label) {
  const cudaError_t error = cudaGetLastError();
  if (error == cudaSuccess) return 0;
  if (label != nullptr) std::fprintf(stderr, "%s:\t", label);
  std::fprintf(stderr, "%s\n", cudaGetErrorString(error));
  note_stage_failure(label != nullptr ? label : "CUDA", cudaGetErrorString(error));
  return 1;
}

void CudaKernels::WaitForDevice() { cudaDeviceSynchronize(); }

bool CudaKernels::GaussianTaps(float sigma, float width_factor, float* taps, int* width) {
  if (!(sigma > 0.0f)) return false;
  int half = static_cast<int>(std::ceil(static_cast<double>(width_factor) * sigma - 0.5));
  int w = 2 * half + 1;
  if (w > 33) {
    w = 33;
    half = 16;
  } else if (w < 5) {
    w = 5;
    half = 2;
  }
  float sum = 0.0f;
  for (int i = -half; i <= half; ++i) {
    taps[i + half] = std::exp(-0.5f * i * i / (sigma * sigma));
    sum += taps[i + half];
  }
  for (int i = 0; i < w; ++i) taps[i] /= sum;
  *width = w;
  return true;
}

void CudaKernels::GaussianBlur(CuTexImage* dst, CuTexImage* src, CuTexImage* tmp, float sigma,
                               float width_factor) {
  if (src->data() == nullptr || dst->data() == nullptr) return;
  float taps[33];
  int width = 0;
  if (!GaussianTaps(sigma, width_factor, taps, &width)) {
    // No blur asked: the filter would divide by zero.
    if (dst != src)
      cudaMemcpy(dst->data(), src->data(), src->byte_count(), cudaMemcpyDeviceToDevice);
    return;
  }
  if (tmp->data() == nullptr) return;
  cudaMemcpyToSymbol(d_kernel, taps, width * sizeof(float));
  kFilterPairs[(width - 5) / 2](dst, src, tmp);
}

void CudaKernels::Upsample(CuTexImage* dst, CuTexImage* src, int log2_factor) {
  const int w = src->width(), h = src->height();
  if (w <= 0 || h <= 0 || dst->data() == nullptr) return;
  const dim3 grid(blocks_for(w, 128), h << (log2_factor > 0 ? log2_factor : 0));
  switch (log2_factor) {
    case 1:
      launch_kernel<UpsampleKernel<1>>(barrier_free(grid, dim3(128)), src->view(), dst->data(), w);
      break;
    case 2:
      launch_kernel<UpsampleKernel<2>>(barrier_free(grid, dim3(128)), src->view(), dst->data(), w);
      break;
    case 3:
      launch_kernel<UpsampleKernel<3>>(barrier_free(grid, dim3(128)), src->view(), dst->data(), w);
      break;
    default:
      break;
  }
}

void CudaKernels::Downsample(CuTexImage* dst, CuTexImage* src, int log2_factor) {
  const int w = dst->width(), h = dst->height();
  if (w <= 0 || h <= 0 || dst->data() == nullptr) return;
  const KernelLaunch launch = barrier_free(dim3(blocks_for(w, 128), h), dim3(128));
  const int sw = src->width();
  switch (log2_factor) {
    case 1:
      launch_kernel<DownsampleKernel<1>>(launch, src->view(), dst->data(), sw, w, h, 1);
      break;
    case 2:
      launch_kernel<DownsampleKernel<2>>(launch, src->view(), dst->data(), sw, w, h, 2);
      break;
    case 3:
      launch_kernel<DownsampleKernel<3>>(launch, src->view(), dst->data(), sw, w, h, 3);
      break;
    default:
      launch_kernel<DownsampleKernel<0>>(launch, src->view(), dst->data(), sw, w, h, log2_factor);
      break;
  }
}

void CudaKernels::ReduceChannels(CuTexImage* dst, CuTexImage* src, int convert) {
  const int n = dst->height() * src->width();
  if (n <= 0 || dst->data() == nullptr) return;
  launch_kernel<ReduceChannelsKernel>(barrier_free(dim3(blocks_for(n, 128)), dim3(128)),
                                      src->view4(), src->view(), dst->data(), n, convert);
}

void CudaKernels::MakeDogAndGradient(CuTexImage* level, CuTexImage* previous, CuTexImage* dog,
                                     CuTexImage* gradient) {
  const int w = level->width(), h = level->height();
  if (w <= 0 || h <= 0 || dog->data() == nullptr) return;
  float2* g = gradient != nullptr && gradient->data() != nullptr
                  ? reinterpret_cast<float2*>(gradient->data())
                  : nullptr;
  launch_kernel<DogAndGradientKernel>(barrier_free(dim3(blocks_for(w, 128), h), dim3(128)),
                                      level->view(), previous->view(), dog->data(), g, w, h);
}

void CudaKernels::FindKeypoints(CuTexImage* previous, CuTexImage* dog, CuTexImage* next,
                                CuTexImage* keymap, const KeypointTest& test) {
  const int w = dog->width(), h = dog->height();
  if (w <= 0 || h <= 0 || keymap->data() == nullptr) return;
  KeypointKernelValues k;
  k.width = w;
  k.right = w - 1;
  k.bottom = h - 1;
  k.first_threshold = test.subpixel ? 0.8f * test.dog_threshold : test.dog_threshold;
  k.threshold = test.dog_threshold;
  k.edge_ratio = (test.edge_threshold + 1.0f) * (test.edge_threshold + 1.0f) / test.edge_threshold;
  k.subpixel = test.subpixel ? 1 : 0;
  launch_kernel<FindKeypointsKernel>(
      barrier_free(dim3(blocks_for(w, 8), blocks_for(h, 8)), dim3(8, 8)), previous->view(),
      dog->view(), next->view(), reinterpret_cast<float4*>(keymap->data()), k);
}

void CudaKernels::InitHistogramLevel(CuTexImage* keymap, CuTexImage* hist) {
  const int w = (keymap->width() + 2) >> 2, h = hist->height();
  if (w <= 0 || h <= 0 || hist->data() == nullptr) return;
  launch_kernel<InitHistogramKernel>(barrier_free(dim3(blocks_for(w, 128), h), dim3(128)),
                                     keymap->view4(), reinterpret_cast<int4*>(hist->data()), w, h);
}

void CudaKernels::ReduceHistogramLevel(CuTexImage* src, CuTexImage* dst) {
  const int w = dst->width(), h = dst->height();
  if (w <= 0 || h <= 0 || dst->data() == nullptr) return;
  int k = 0;
  for (int v = (2 * w) / 3; v > 1 && k < 7; v >>= 1) ++k;
  const dim3 block(1u << k, 1u << (7 - k));
  launch_kernel<ReduceHistogramKernel>(
      barrier_free(dim3(blocks_for(w, block.x), blocks_for(h, block.y)), block), src->view_int4(),
      reinterpret_cast<int4*>(dst->data()), w, h);
}

void CudaKernels::WalkFeatureList(CuTexImage* list, CuTexImage* hist) {
  const int n = list->width();
  if (n <= 0 || list->data() == nullptr) return;
  launch_kernel<WalkFeatureListKernel>(barrier_free(dim3(blocks_for(n, 128)), dim3(128)),
                                       reinterpret_cast<int4*>(list->data()), n, hist->view_int4());
}

void CudaKernels::ComputeOrientations(CuTexImage* list, CuTexImage* gradient, CuTexImage* keymap,
                                      float sigma, float sigma_step, const OrientationSettings& s) {
  const int n = list->width();
  if (n <= 0 || list->data() == nullptr) return;
  OrientationKernelValues k;
  k.sigma = sigma;
  k.sigma_step = sigma_step;
  k.gaussian_factor = 1.5f;
  k.window_factor = s.window_factor * 1.5f;
  k.orientation_count = s.max_orientations;
  k.given = s.given ? 1 : 0;
  k.subpixel = s.subpixel ? 1 : 0;
  k.keep_sign = s.keep_sign ? 1 : 0;
  const int block = n < 64 ? 16 : 64;
  launch_kernel<OrientationKernel>(barrier_free(dim3(blocks_for(n, block)), dim3(block)),
                                   reinterpret_cast<float4*>(list->data()), n, gradient->view2(),
                                   keymap != nullptr ? keymap->view4() : TextureView<float4>(), k);
  report_launch_error("ComputeOrientation");
}

void CudaKernels::ComputeDescriptors(CuTexImage* list, CuTexImage* gradient,
                                     CuTexImage* descriptors, bool rectangular, float grid_factor,
                                     bool normalise, bool dynamic_indexing) {
  const int n = list->width();
  if (n <= 0) return;
  descriptors->InitTexture(128 * n, 1, 1);
  if (descriptors->data() == nullptr || list->data() == nullptr) return;
  const KernelLaunch launch = barrier_free(dim3(blocks_for(16 * n, 64)), dim3(64));
  if (rectangular && dynamic_indexing) {
    launch_kernel<RectangleDescriptorKernel<true>>(launch, list->view4(), gradient->view2(),
                                                   descriptors->data(), n);
  } else if (rectangular) {
    launch_kernel<RectangleDescriptorKernel<false>>(launch, list->view4(), gradient->view2(),
                                                    descriptors->data(), n);
  } else if (dynamic_indexing) {
    launch_kernel<DescriptorKernel<true>>(launch, list->view4(), gradient->view2(),
                                          descriptors->data(), n, grid_factor);
  } else {
    launch_kernel<DescriptorKernel<false>>(launch, list->view4(), gradient->view2(),
                                           descriptors->data(), n, grid_factor);
  }
  report_launch_error("ComputeDescriptor");
  if (normalise) {
    launch_kernel<NormalizeDescriptorKernel>(barrier_free(dim3(blocks_for(n, 32)), dim3(32)),
                                             reinterpret_cast<float4*>(descriptors->data()), n);
    report_launch_error("ComputeDescriptor");
  }
}

}  // namespace quellam
