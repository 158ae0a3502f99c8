#pragma once

// One way to launch a kernel, in both builds (`<<<>>>` is not C++). Include it in
// a .cu file; in the CUDA build nvcc compiles that file and this becomes
// `kernel<<<grid, block, shared>>>(args...)`, in the host build the launch runs
// on the CPU through the device stand-in.
//
//   __global__ void scale(float* data, int n, float factor) {
//     const int i = blockIdx.x * blockDim.x + threadIdx.x;
//     if (i < n) data[i] *= factor;
//   }
//   quellam::launch_kernel<scale>(quellam::barrier_free(dim3((n + 127) / 128), dim3(128)),
//                                 data, n, 2.0f);
//
//   __global__ void block_sum(const int* in, int* out) {
//     __shared__ int part[256];
//     part[threadIdx.x] = in[blockIdx.x * 256 + threadIdx.x];
//     for (int s = 128; s > 0; s >>= 1) {
//       __syncthreads();
//       if (threadIdx.x < s) part[threadIdx.x] += part[threadIdx.x + s];
//     }
//     if (threadIdx.x == 0) out[blockIdx.x] = part[0];
//   }
//   quellam::launch_kernel<block_sum>(quellam::with_barriers(dim3(blocks), dim3(256)), in, out);
//
// Declare every kernel that calls __syncthreads or __syncwarp (directly or in a
// function it calls) with `with_barriers`; in the host build a barrier inside a
// kernel launched `barrier_free` stops the process with a message. Barrier-free
// kernels run much faster there, so use them for everything else.
//
// The third argument of both is the dynamic shared memory per block in bytes,
// declared in the kernel with QUELLAM_DYNAMIC_SHARED(type, name). Static
// `__shared__` arrays need nothing at the launch.
//
// Errors are those of `<<<>>>`: a block above 1024 threads or an empty or
// oversized grid records cudaErrorInvalidConfiguration as the last error, read
// with cudaGetLastError. Kernel arguments are passed by value as in CUDA (no
// references); every thread gets its own copy of the parameters.
//
// Warp-synchronous code is not supported: put __syncthreads or __syncwarp
// between the steps of a reduction.
//
// Constant memory: declare `__constant__ float taps[33];` at namespace scope in
// the .cu file that uses it (one definition, as nvcc needs without separate
// compilation) and fill it with cudaMemcpyToSymbol(taps, host, bytes).
//
// Building: a target with .cu sources links quellam_cuda, which brings the
// stand-in (host build) or the CUDA runtime (CUDA build). In the host build each
// thread of a barrier-using kernel runs on its own 64 KiB stack; large
// per-thread arrays belong in shared or global memory there as on a GPU.

#include <cuda_runtime.h>

#include <cstddef>
#include <tuple>
#include <type_traits>
#include <utility>

#if !defined(QUELLAM_CUDA_STAND_IN) && !defined(__CUDACC__)
#error "kernels are launched from .cu files"
#endif

namespace quellam {

struct KernelLaunch {
  dim3 grid;
  dim3 block;
  std::size_t dynamic_shared_bytes = 0;
  bool barriers = false;
};

// A kernel that never waits at a barrier.
inline KernelLaunch barrier_free(dim3 grid, dim3 block, std::size_t dynamic_shared_bytes = 0) {
  return {grid, block, dynamic_shared_bytes, false};
}

// A kernel that calls __syncthreads or __syncwarp.
inline KernelLaunch with_barriers(dim3 grid, dim3 block, std::size_t dynamic_shared_bytes = 0) {
  return {grid, block, dynamic_shared_bytes, true};
}

#if defined(QUELLAM_CUDA_STAND_IN)

template <class Kernel>
struct KernelParams;
template <class... P>
struct KernelParams<void (*)(P...)> {
  using type = std::tuple<std::decay_t<P>...>;
};

template <auto Kernel, class Params>
void run_kernel_block(const void* p) {
  const Params& params = *static_cast<const Params*>(p);
  const uint3 dim = blockDim;
  for (unsigned int z = 0; z < dim.z; ++z) {
    for (unsigned int y = 0; y < dim.y; ++y) {
      for (unsigned int x = 0; x < dim.x; ++x) {
        threadIdx = uint3{x, y, z};
        std::apply(Kernel, params);
      }
    }
  }
}

template <auto Kernel, class Params>
void run_kernel_thread(const void* p) {
  std::apply(Kernel, *static_cast<const Params*>(p));
}

template <auto Kernel, class... Args>
void launch_kernel(const KernelLaunch& launch, Args&&... args) {
  using Params = typename KernelParams<decltype(Kernel)>::type;
  const Params params(std::forward<Args>(args)...);
  BlockRun run;
  run.grid = launch.grid;
  run.block = launch.block;
  run.dynamic_shared_bytes = launch.dynamic_shared_bytes;
  run.barriers = launch.barriers;
  run.block_body = &run_kernel_block<Kernel, Params>;
  run.thread_body = &run_kernel_thread<Kernel, Params>;
  run.params = &params;
  run_kernel_blocks(run);
}

#define QUELLAM_DYNAMIC_SHARED(type, name) \
  type* const name = static_cast<type*>(::quellam::dynamic_shared_memory())

#else

template <auto Kernel, class... Args>
void launch_kernel(const KernelLaunch& launch, Args&&... args) {
  // clang-format off
  Kernel<<<launch.grid, launch.block, launch.dynamic_shared_bytes>>>(std::forward<Args>(args)...);
  // clang-format on
}

#define QUELLAM_DYNAMIC_SHARED(type, name) extern __shared__ __align__(16) type name[]

#endif

}  // namespace quellam
