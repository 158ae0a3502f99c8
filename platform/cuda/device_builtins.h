#pragma once

// What nvcc gives device code, for the host build: the qualifiers, the built-in
// index variables, barriers, atomics and the math intrinsics the kernels use.
//
// Index variables are per OS thread and set by the block runner before each
// kernel thread runs (block_runner.h). __shared__ storage is a thread_local
// static: every thread of a block runs on one OS thread, barrier-using blocks as
// fibers of that thread, and a block finishes before the next starts there, so
// the storage is private to the block. __constant__ and __device__ variables are
// ordinary globals filled with cudaMemcpyToSymbol.

#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>

#include "platform/cuda/block_runner.h"
#include "platform/cuda/vector_types.h"

#define __host__
#define __device__
#define __global__
#define __constant__
#define __forceinline__ inline __attribute__((always_inline))
#define __shared__ __attribute__((tls_model("initial-exec"))) static thread_local
#define __launch_bounds__(...)
#define __align__(n) __attribute__((aligned(n)))

inline constinit thread_local __attribute__((tls_model("initial-exec"))) uint3 threadIdx{};
inline constinit thread_local __attribute__((tls_model("initial-exec"))) uint3 blockIdx{};
inline constinit thread_local __attribute__((tls_model("initial-exec"))) uint3 blockDim{};
inline constinit thread_local __attribute__((tls_model("initial-exec"))) uint3 gridDim{};
inline constexpr int warpSize = 32;

// A hard error in a kernel launched as barrier-free.
inline void __syncthreads() { quellam::block_barrier(); }
inline void __syncwarp(unsigned = 0xffffffffu) { quellam::warp_barrier(); }
inline void __threadfence() { std::atomic_thread_fence(std::memory_order_seq_cst); }
inline void __threadfence_block() { std::atomic_thread_fence(std::memory_order_seq_cst); }

// Atomics are relaxed, as on the device; they work on shared and global memory.
namespace quellam {
template <class T>
inline T atomic_fetch_add(T* address, T value) {
  return std::atomic_ref<T>(*address).fetch_add(value, std::memory_order_relaxed);
}
// Stores v when it is `better` than the old value; returns the old value.
template <class T, class Better>
inline T atomic_store_if(T* address, T v, Better better) {
  std::atomic_ref<T> ref(*address);
  T old = ref.load(std::memory_order_relaxed);
  while (better(v, old) && !ref.compare_exchange_weak(old, v, std::memory_order_relaxed)) {
  }
  return old;
}
}  // namespace quellam

inline int atomicAdd(int* a, int v) { return quellam::atomic_fetch_add(a, v); }
inline unsigned int atomicAdd(unsigned int* a, unsigned int v) {
  return quellam::atomic_fetch_add(a, v);
}
inline unsigned long long atomicAdd(unsigned long long* a, unsigned long long v) {
  return quellam::atomic_fetch_add(a, v);
}
inline float atomicAdd(float* a, float v) { return quellam::atomic_fetch_add(a, v); }
inline int atomicSub(int* a, int v) { return quellam::atomic_fetch_add(a, -v); }
inline unsigned int atomicSub(unsigned int* a, unsigned int v) {
  return quellam::atomic_fetch_add(a, 0u - v);
}
template <class T>
inline T atomicExch(T* a, T v) {
  return std::atomic_ref<T>(*a).exchange(v, std::memory_order_relaxed);
}
template <class T>
inline T atomicCAS(T* a, T compare, T v) {
  std::atomic_ref<T>(*a).compare_exchange_strong(compare, v, std::memory_order_relaxed);
  return compare;
}
template <class T>
inline T atomicMax(T* a, T v) {
  return quellam::atomic_store_if(a, v, [](T x, T y) { return y < x; });
}
template <class T>
inline T atomicMin(T* a, T v) {
  return quellam::atomic_store_if(a, v, [](T x, T y) { return x < y; });
}
template <class T>
inline T atomicOr(T* a, T v) {
  return std::atomic_ref<T>(*a).fetch_or(v, std::memory_order_relaxed);
}
template <class T>
inline T atomicAnd(T* a, T v) {
  return std::atomic_ref<T>(*a).fetch_and(v, std::memory_order_relaxed);
}

// min and max as device code has them, for equal argument types.
inline int min(int a, int b) { return a < b ? a : b; }
inline int max(int a, int b) { return a < b ? b : a; }
inline unsigned int min(unsigned int a, unsigned int b) { return a < b ? a : b; }
inline unsigned int max(unsigned int a, unsigned int b) { return a < b ? b : a; }
inline long long min(long long a, long long b) { return a < b ? a : b; }
inline long long max(long long a, long long b) { return a < b ? b : a; }
inline float min(float a, float b) { return std::fmin(a, b); }
inline float max(float a, float b) { return std::fmax(a, b); }
inline double min(double a, double b) { return std::fmin(a, b); }
inline double max(double a, double b) { return std::fmax(a, b); }

// Fast-math intrinsics: on the host they are the exact functions, which lie
// within the intrinsics' documented error.
inline float __expf(float x) { return std::exp(x); }
inline float __logf(float x) { return std::log(x); }
inline float __log2f(float x) { return std::log2(x); }
inline float __powf(float x, float y) { return std::pow(x, y); }
inline float __sinf(float x) { return std::sin(x); }
inline float __cosf(float x) { return std::cos(x); }
inline void __sincosf(float x, float* s, float* c) {
  *s = std::sin(x);
  *c = std::cos(x);
}
inline float __fdividef(float x, float y) { return x / y; }
inline float __frcp_rn(float x) { return 1.0f / x; }
inline float __fsqrt_rn(float x) { return std::sqrt(x); }
inline float __saturatef(float x) { return x < 0.0f ? 0.0f : (x > 1.0f ? 1.0f : x); }
inline float rsqrtf(float x) { return 1.0f / std::sqrt(x); }
inline double rsqrt(double x) { return 1.0 / std::sqrt(x); }
inline int __float_as_int(float x) { return std::bit_cast<int>(x); }
inline unsigned int __float_as_uint(float x) { return std::bit_cast<unsigned int>(x); }
inline float __int_as_float(int x) { return std::bit_cast<float>(x); }
inline float __uint_as_float(unsigned int x) { return std::bit_cast<float>(x); }
inline int __float2int_rn(float x) { return static_cast<int>(std::nearbyint(x)); }
inline int __float2int_rz(float x) { return static_cast<int>(x); }
inline int __float2int_rd(float x) { return static_cast<int>(std::floor(x)); }
inline int __float2int_ru(float x) { return static_cast<int>(std::ceil(x)); }
inline float __int2float_rn(int x) { return static_cast<float>(x); }
inline int __mul24(int x, int y) { return x * y; }
inline unsigned int __umul24(unsigned int x, unsigned int y) { return x * y; }
inline int __popc(unsigned int x) { return std::popcount(x); }
inline int __clz(int x) { return std::countl_zero(static_cast<unsigned int>(x)); }
inline int __ffs(int x) { return x == 0 ? 0 : std::countr_zero(static_cast<unsigned int>(x)) + 1; }
template <class T>
inline T __ldg(const T* p) {
  return *p;
}
