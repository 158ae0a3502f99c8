#pragma once

// How the host build runs a kernel launch: blocks spread over all cores (the
// launching thread and helper threads, as many as OpenMP's thread count);
// within a block the threads of a barrier-free kernel run as a plain loop,
// those of a barrier-using kernel as cooperative fibers that switch at each
// barrier. Kernel code reaches this only through launch.h and the built-ins.

#include <cstddef>

#include "platform/cuda/vector_types.h"

namespace quellam {

// Runs all threads of the current block (barrier-free kernels).
using BlockBody = void (*)(const void* params);
// Runs the current thread (barrier-using kernels).
using ThreadBody = void (*)(const void* params);

struct BlockRun {
  dim3 grid;
  dim3 block;
  std::size_t dynamic_shared_bytes = 0;
  bool barriers = false;
  BlockBody block_body = nullptr;
  ThreadBody thread_body = nullptr;
  const void* params = nullptr;
};

// The order in which the threads of a block run between two barriers. On a
// device it is unspecified; the stand-in runs them in index order unless a
// checking mode is chosen with QUELLAM_CUDA_STAND_IN_THREAD_ORDER ("reverse",
// or "shuffle:SEED" for a seeded shuffle, drawn anew for every block and
// every pass between barriers). A kernel whose results change with the order
// races on a device.
enum class ThreadOrder { kIndex, kReverse, kShuffle };
struct ThreadOrderMode {
  ThreadOrder order = ThreadOrder::kIndex;
  unsigned long long seed = 0;
};
// Reads the variable's value ("index", "reverse", "shuffle:SEED"; null or
// empty: index order); false for any other text.
bool parse_thread_order(const char* text, ThreadOrderMode* mode);
// The mode in force: read from the environment on first use; tests of the
// stand-in set it directly, never while a launch runs.
ThreadOrderMode thread_order();
void set_thread_order(ThreadOrderMode mode);

// Checks the launch as the runtime does, records any error as the last error,
// and runs every block when there is none.
void run_kernel_blocks(const BlockRun& run);

// __syncthreads and __syncwarp of the host build.
void block_barrier();
void warp_barrier();

// Start of the current block's dynamic shared memory (16-byte aligned).
void* dynamic_shared_memory();

}  // namespace quellam
