// Descriptor-matching kernels of the CUDA matcher: the byte dot-product
// matrix (plain and geometry-guided), the row matches and the column match.
//
// Descriptors are 128 unsigned bytes packed as 8 uint4 texels per feature; the
// dot product of two stored unit descriptors is about 512^2 times the cosine
// of their angle.

#include <cuda_runtime.h>

#include <cmath>

#include "engine/cuda/cu_tex_image.h"
#include "engine/cuda/cuda_kernels.h"
#include "platform/cuda/launch.h"
#include "platform/cuda/texture_view.h"

namespace quellam {

namespace {

constexpr int kTexelsPerDescriptor = 8;
constexpr int kMultiplyBlock = 128;
constexpr int kRowsPerGroup = 8;
constexpr int kRowMatchBlock = 32;
constexpr int kColumnMatchBlock = 32;
constexpr int kGuidedPenalty = -262144;

struct Matrix3 {
  float m[9];
};

// The byte dot product of two packed descriptors, as one loop over the 128
// bytes so that the host compiler turns it into vector multiply-adds.
QUELLAM_HOST_DEVICE inline int descriptor_dot(const uint4* a, const uint4* b) {
  const unsigned char* x = reinterpret_cast<const unsigned char*>(a);
  const unsigned char* y = reinterpret_cast<const unsigned char*>(b);
  int sum = 0;
  for (int k = 0; k < 16 * kTexelsPerDescriptor; ++k) sum += x[k] * y[k];
  return sum;
}

// Keeps the best and second-best values with the index of the best; ties keep
// the earlier index.
QUELLAM_HOST_DEVICE inline void track_best(int d, int index, int& best, int& second,
                                           int& best_index) {
  if (d > best) {
    second = best;
    best = d;
    best_index = index;
  } else {
    second = max(second, d);
  }
}

// The angle of a byte dot product, in float32 as the tests compare it: the
// cosine is limited to 1 (rounded bytes can exceed 512^2) and acos taken in
// double precision.
QUELLAM_HOST_DEVICE inline float dot_angle(int dot) {
  const float cosine = min(static_cast<float>(dot) / 262144.0f, 1.0f);
  return static_cast<float>(acos(static_cast<double>(cosine)));
}

QUELLAM_HOST_DEVICE inline bool homography_agrees(const Matrix3& h, float2 p, float2 q,
                                                  float limit) {
  const float x = h.m[0] * p.x + h.m[1] * p.y + h.m[2];
  const float y = h.m[3] * p.x + h.m[4] * p.y + h.m[5];
  const float z = h.m[6] * p.x + h.m[7] * p.y + h.m[8];
  return fabsf(x / z - q.x) < limit && fabsf(y / z - q.y) < limit;
}

// Sampson-style epipolar distance of (p, q) under F.
QUELLAM_HOST_DEVICE inline bool epipolar_agrees(const Matrix3& f, float2 p, float2 q, float limit) {
  const float l0 = f.m[0] * p.x + f.m[1] * p.y + f.m[2];
  const float l1 = f.m[3] * p.x + f.m[4] * p.y + f.m[5];
  const float l2 = f.m[6] * p.x + f.m[7] * p.y + f.m[8];
  const float k0 = f.m[0] * q.x + f.m[3] * q.y + f.m[6];
  const float k1 = f.m[1] * q.x + f.m[4] * q.y + f.m[7];
  const float e = q.x * l0 + q.y * l1 + l2;
  return e * e / (l0 * l0 + l1 * l1 + k0 * k0 + k1 * k1) < limit;
}

struct Guidance {
  TextureView<float2> loc1;
  TextureView<float2> loc2;
  Matrix3 h;
  float hdistmax;
  Matrix3 f;
  float fdistmax;
};

// One block: 128 set-2 columns against the 8 set-1 rows of one group, staged
// in shared memory. Guided, a pair whose locations disagree with H or F gets
// the penalty; a column no row of which agrees skips its dot products.
template <bool kGuided>
__device__ void multiply_group(TextureView<uint4> d1, TextureView<uint4> d2, int* dot, int num1,
                               int num2, int4* cand, const Guidance& guide) {
  __shared__ uint4 rows[kRowsPerGroup * kTexelsPerDescriptor];
  const int t = threadIdx.x;
  const int first_row = blockIdx.y * kRowsPerGroup;
  if (t < kRowsPerGroup * kTexelsPerDescriptor) {
    rows[t] = d1.fetch(first_row * kTexelsPerDescriptor + t);
  }
  __syncthreads();
  const int c = blockIdx.x * blockDim.x + t;
  if (c >= num2) return;
  uint4 column[kTexelsPerDescriptor];
  for (int k = 0; k < kTexelsPerDescriptor; ++k) column[k] = d2.fetch(c * kTexelsPerDescriptor + k);
  const int row_count = min(kRowsPerGroup, num1 - first_row);

  int penalty[kRowsPerGroup] = {0, 0, 0, 0, 0, 0, 0, 0};
  bool any_agrees = true;
  if (kGuided) {
    const float2 q = guide.loc2.fetch(c);
    any_agrees = false;
    for (int r = 0; r < row_count; ++r) {
      const float2 p = guide.loc1.fetch(first_row + r);
      const bool agrees = homography_agrees(guide.h, p, q, guide.hdistmax) &&
                          epipolar_agrees(guide.f, p, q, guide.fdistmax);
      penalty[r] = agrees ? 0 : kGuidedPenalty;
      any_agrees = any_agrees || agrees;
    }
  }

  int best = 0, second = 0, best_index = -1;
  for (int r = 0; r < row_count; ++r) {
    const int d = any_agrees ? descriptor_dot(rows + r * kTexelsPerDescriptor, column) : 0;
    const int scored = d + penalty[r];
    dot[(first_row + r) * num2 + c] = max(scored, 0);
    track_best(scored, first_row + r, best, second, best_index);
  }
  if (cand != nullptr) cand[blockIdx.y * num2 + c] = make_int4(best, best_index, second, 0);
}

__global__ void MultiplyDescriptor_Kernel(TextureView<uint4> d1, TextureView<uint4> d2, int* dot,
                                          int num1, int num2, int4* cand) {
  multiply_group<false>(d1, d2, dot, num1, num2, cand, Guidance{});
}

__global__ void MultiplyDescriptorG_Kernel(TextureView<uint4> d1, TextureView<uint4> d2, int* dot,
                                           int num1, int num2, int4* cand, Guidance guide) {
  multiply_group<true>(d1, d2, dot, num1, num2, cand, guide);
}

// One block of 32 threads per set-1 row: each thread scans every 32nd column,
// then the best, second-best and index are merged pairwise in shared memory.
// `inclusive` accepts at equality with the limits and writes both angles.
template <bool kInclusive>
__device__ void match_row(TextureView<int> dot, int num2, int* match, float* dist1, float* dist2,
                          float distmax, float ratiomax) {
  __shared__ int dotmax[kRowMatchBlock];
  __shared__ int dotnxt[kRowMatchBlock];
  __shared__ int dotidx[kRowMatchBlock];
  const int t = threadIdx.x;
  const int row = blockIdx.y;
  int best = 0, second = 0, best_index = -1;
  for (int j = t; j < num2; j += kRowMatchBlock) {
    track_best(dot.fetch(row * num2 + j), j, best, second, best_index);
  }
  dotmax[t] = best;
  dotnxt[t] = second;
  dotidx[t] = best_index;
  for (int s = kRowMatchBlock / 2; s > 0; s >>= 1) {
    __syncthreads();
    if (t < s) {
      const int a = dotmax[t];
      const int b = dotmax[t + s];
      if (b > a) {
        dotnxt[t] = max(a, dotnxt[t + s]);
        dotidx[t] = dotidx[t + s];
      } else {
        dotnxt[t] = max(dotnxt[t], b);
      }
      dotmax[t] = max(a, b);
    }
  }
  if (t != 0) return;
  const float d1 = dot_angle(dotmax[0]);
  const float d2 = dot_angle(dotnxt[0]);
  const float ratio_limit = d2 * ratiomax;
  const bool accepted =
      kInclusive ? d1 <= distmax && d1 <= ratio_limit : d1 < distmax && d1 < ratio_limit;
  match[row] = accepted ? dotidx[0] : -1;
  if (kInclusive) {
    dist1[row] = d1;
    dist2[row] = d2;
  }
}

__global__ void RowMatch_Kernel(TextureView<int> dot, int num2, int* match, float distmax,
                                float ratiomax) {
  match_row<false>(dot, num2, match, nullptr, nullptr, distmax, ratiomax);
}

__global__ void RowMatch_Kernel_HACK(TextureView<int> dot, int num2, int* match, float* dist1,
                                     float* dist2, float distmax, float ratiomax) {
  match_row<true>(dot, num2, match, dist1, dist2, distmax, ratiomax);
}

// One thread per set-2 column: merges the per-group candidates (best, index,
// second) down the column.
__global__ void ColMatch_Kernel(TextureView<int4> cand, int num2, int groups, int* match,
                                float distmax, float ratiomax) {
  const int c = blockIdx.x * blockDim.x + threadIdx.x;
  if (c >= num2) return;
  const int4 first = cand.fetch(c);
  int best = first.x, best_index = first.y, second = first.z;
  for (int g = 1; g < groups; ++g) {
    const int4 v = cand.fetch(g * num2 + c);
    if (best < v.x) {
      second = max(best, v.z);
      best = v.x;
      best_index = v.y;
    } else {
      second = max(second, v.x);
    }
  }
  const float d1 = dot_angle(best);
  const float d2 = dot_angle(second);
  match[c] = d1 < distmax && d1 < d2 * ratiomax ? best_index : -1;
}

int descriptor_count(const CuTexImage* des) { return des->width() / kTexelsPerDescriptor; }

TextureView<uint4> descriptor_view(const CuTexImage* des) {
  return {reinterpret_cast<const uint4*>(des->data()), des->width(), des->height()};
}

int* int_data(CuTexImage* image) { return reinterpret_cast<int*>(image->data()); }

int row_groups(int num1) { return (num1 + kRowsPerGroup - 1) / kRowsPerGroup; }

dim3 multiply_grid(int num1, int num2) {
  return dim3((num2 + kMultiplyBlock - 1) / kMultiplyBlock, row_groups(num1));
}

// Sizes the outputs of a multiplication; false when there is nothing to do.
bool prepare_products(CuTexImage* des1, CuTexImage* des2, CuTexImage* dot, CuTexImage* cand,
                      int& num1, int& num2) {
  num1 = descriptor_count(des1);
  num2 = descriptor_count(des2);
  dot->InitTexture(num2, num1, 1);
  if (cand != nullptr) cand->InitTexture(num2, row_groups(num1), 4);
  return num1 > 0 && num2 > 0 && dot->data() != nullptr &&
         (cand == nullptr || cand->data() != nullptr);
}

int4* candidate_data(CuTexImage* cand) {
  return cand == nullptr ? nullptr : reinterpret_cast<int4*>(cand->data());
}

Matrix3 matrix3(const float m[9]) {
  Matrix3 out;
  for (int k = 0; k < 9; ++k) out.m[k] = m[k];
  return out;
}

}  // namespace

void CudaKernels::MultiplyDescriptors(CuTexImage* des1, CuTexImage* des2, CuTexImage* dot,
                                      CuTexImage* cand) {
  int num1 = 0, num2 = 0;
  if (!prepare_products(des1, des2, dot, cand, num1, num2)) return;
  launch_kernel<MultiplyDescriptor_Kernel>(
      with_barriers(multiply_grid(num1, num2), dim3(kMultiplyBlock)), descriptor_view(des1),
      descriptor_view(des2), int_data(dot), num1, num2, candidate_data(cand));
  ReportCudaError("MultiplyDescriptor");
}

void CudaKernels::MultiplyDescriptorsGuided(CuTexImage* des1, CuTexImage* des2, CuTexImage* loc1,
                                            CuTexImage* loc2, CuTexImage* dot, CuTexImage* cand,
                                            const float H[9], float hdistmax, const float F[9],
                                            float fdistmax) {
  int num1 = 0, num2 = 0;
  if (!prepare_products(des1, des2, dot, cand, num1, num2)) return;
  const Guidance guide{loc1->view2(), loc2->view2(), matrix3(H), hdistmax, matrix3(F), fdistmax};
  launch_kernel<MultiplyDescriptorG_Kernel>(
      with_barriers(multiply_grid(num1, num2), dim3(kMultiplyBlock)), descriptor_view(des1),
      descriptor_view(des2), int_data(dot), num1, num2, candidate_data(cand), guide);
  ReportCudaError("MultiplyDescriptor");
}

void CudaKernels::MatchRows(CuTexImage* dot, CuTexImage* match, float distmax, float ratiomax) {
  const int num1 = dot->height(), num2 = dot->width();
  match->InitTexture(num1, 1, 1);
  if (num1 <= 0 || match->data() == nullptr) return;
  const TextureView<int> dots(reinterpret_cast<const int*>(dot->data()), num2, num1);
  launch_kernel<RowMatch_Kernel>(with_barriers(dim3(1, num1), dim3(kRowMatchBlock)), dots, num2,
                                 int_data(match), distmax, ratiomax);
}

void CudaKernels::LaunchRowMatchWithDistances(CuTexImage* dot, CuTexImage* match, CuTexImage* dist1,
                                              CuTexImage* dist2, float distmax, float ratiomax) {
  const int num1 = dot->height(), num2 = dot->width();
  match->InitTexture(num1, 1, 1);
  dist1->InitTexture(num1, 1, 1);
  dist2->InitTexture(num1, 1, 1);
  if (num1 <= 0 || match->data() == nullptr || dist1->data() == nullptr ||
      dist2->data() == nullptr) {
    return;
  }
  const TextureView<int> dots(reinterpret_cast<const int*>(dot->data()), num2, num1);
  launch_kernel<RowMatch_Kernel_HACK>(with_barriers(dim3(1, num1), dim3(kRowMatchBlock)), dots,
                                      num2, int_data(match), dist1->data(), dist2->data(), distmax,
                                      ratiomax);
}

void CudaKernels::MatchColumns(CuTexImage* cand, CuTexImage* match, float distmax, float ratiomax) {
  const int num2 = cand->width(), groups = cand->height();
  match->InitTexture(num2, 1, 1);
  if (num2 <= 0 || match->data() == nullptr) return;
  launch_kernel<ColMatch_Kernel>(
      barrier_free(dim3((num2 + kColumnMatchBlock - 1) / kColumnMatchBlock),
                   dim3(kColumnMatchBlock)),
      cand->view_int4(), num2, groups, int_data(match), distmax, ratiomax);
}

}  // namespace quellam
