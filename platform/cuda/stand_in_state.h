#pragma once

// Device state shared by the stand-in's runtime calls and its block runner.

#include <cstddef>

#include "platform/cuda/stand_in_runtime.h"

namespace quellam {

inline constexpr std::size_t kStandInSharedMemoryBytes = 48 * 1024;
inline constexpr int kStandInMaxThreadsPerBlock = 1024;

// Records a failure as the calling thread's last error and returns it.
cudaError_t record_error(cudaError_t error);
// cudaErrorNoDevice (recorded) when the device is set to be absent.
cudaError_t check_device_present();
// Takes one injected launch failure, if one is pending.
bool take_launch_fault();

}  // namespace quellam
