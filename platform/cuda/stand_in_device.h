#pragma once

// Settings of the host build's stand-in CUDA device, for tests and for users
// without a GPU. The device reports compute capability 7.5 and a name that says
// it is the host stand-in; its kernels run on all cores.
//
// At start-up two environment variables may change the defaults:
//   QUELLAM_CUDA_STAND_IN_DEVICES    the device count (0: no device; default 1)
//   QUELLAM_CUDA_STAND_IN_MEMORY_MB  global memory in MiB (default 4096)
// The functions below override them; reset_stand_in_device restores the
// built-in defaults and clears pending faults.

#include <cstddef>

namespace quellam {

inline constexpr std::size_t kStandInDefaultMemoryBytes = std::size_t{4096} << 20;
inline constexpr int kStandInMaxDevices = 16;

void set_stand_in_device_present(bool present);
// Several devices, for device selection: all are alike and share one memory.
void set_stand_in_device_count(int count);
// Total global memory; allocations fail once the live ones would exceed it.
void set_stand_in_global_memory(std::size_t bytes);
// The next `count` cudaMalloc calls fail with cudaErrorMemoryAllocation.
void fail_next_stand_in_allocations(int count);
// The next `count` kernel launches record cudaErrorLaunchFailure and do not run.
// The error is the last error until read, like any launch error; unlike a real
// kernel fault it does not disable the device for later calls.
void fail_next_stand_in_launches(int count);
void reset_stand_in_device();

}  // namespace quellam
