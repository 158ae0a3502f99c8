#pragma once

// Host launchers of the kernels that test the launch path. The kernels live in
// a .cu file, so they run on the stand-in here and compile with nvcc in the
// CUDA build. Pointers are device pointers; errors are left for
// cudaGetLastError, as after `<<<>>>`.

#include <cuda_runtime.h>

#include <cstddef>

#include "platform/cuda/texture_view.h"

namespace quellam {

// block_sums[b] = sum of in[b * threads .. (b + 1) * threads), zero past n. A
// shared-memory tree with __syncthreads, the last 32 steps with __syncwarp;
// the partial sums live in dynamic shared memory. threads: a power of two >= 64.
void launch_block_sums(const int* in, int n, int* block_sums, int threads);

// out (height x width) = transpose of in (width x height), through 32 x 33
// shared tiles, 32 x 8 threads per tile.
void launch_transpose(const float* in, float* out, int width, int height);

// Threads at i >= n return before the block's barrier; the others reverse
// their part of the block: out[i] = in[first + last - i] within each block.
void launch_reverse_in_block(const int* in, int* out, int n, int threads);

// Counts values into bins (values in 0..bin_count-1, bin_count <= 64) with
// shared atomics, added to the global bins once per block; also counts the
// values >= threshold into one global counter.
void launch_histogram(const int* values, int n, int* bins, int bin_count, int threshold,
                      int* above_threshold);

// out[i] = taps[i % kTapCount] * in[i], taps in constant memory.
inline constexpr int kTapCount = 9;
cudaError_t set_taps(const float* taps, std::size_t count);
void launch_apply_taps(const float* in, float* out, int n);

// Reads a width x height view shifted by (dx, dy), both as a 2-D fetch and as a
// linear fetch shifted by dx + dy * width: out_2d and out_linear are width x height.
void launch_shifted_fetch(TextureView<float> view, int dx, int dy, float* out_2d, float* out_linear,
                          float* out_clamped);

// out[i] = value for every thread of the given launch shape (barrier-free).
void launch_fill(int* out, int value, dim3 grid, dim3 block);

// Calls __syncthreads although launched barrier-free: a hard error on the stand-in.
void launch_barrier_in_barrier_free_kernel(int* out);

// One block of `threads` (<= 1024): each thread stores t + 1 in shared memory
// and then reads its neighbour's slot, out[t] = slot[(t + 1) % threads]. With
// `barrier` a __syncthreads separates the store from the read (out[t] is
// (t + 1) % threads + 1); without it the read races with the neighbour's store.
void launch_neighbour_read(int* out, int threads, bool barrier);

// One barrier-free block: out[k] is the index of the k-th thread to take a
// ticket from a global counter (zero before the launch).
void launch_arrival_order(int* out, int* counter, int threads);

}  // namespace quellam
