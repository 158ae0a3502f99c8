/*
 * Implements the CUDA runtime calls on the host, with plain heap memory as device memory.
 * Allocations are tracked in one mutex-guarded map, and the tracked totals are what cudaMemGetInfo
 * reports. Copies and memsets check device pointers against that map before touching memory.
 * Device count, memory size and fault counters are process-wide and are seeded from the
 * environment at start-up. The last error and the selected device are per thread. Every failing
 * call funnels through record_error, which is what cudaGetLastError and cudaPeekAtLastError read.
 * Launches run to completion before returning, so synchronisation and events never wait.
 */
#include "platform/cuda/stand_in_runtime.h"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/cuda/stand_in_device.h"
#include "platform/cuda/stand_in_state.h"

namespace quellam {
namespace {

constexpr std::size_t kAllocationAlignment = 256;

// "512" gives 512 << 20 bytes; "0", "", "12x" or an unset variable give the default.
std::size_t memory_from_environment() {
  if (const char* text = std::getenv("QUELLAM_CUDA_STAND_IN_MEMORY_MB")) {
    char* end = nullptr;
    const unsigned long long mb = std::strtoull(text, &end, 10);
    if (end != text && *end == '\0' && mb > 0) return static_cast<std::size_t>(mb) << 20;
  }
  return kStandInDefaultMemoryBytes;
}

// A count of devices; anything but a number keeps the one device.
int count_from_environment() {
  const char* text = std::getenv("QUELLAM_CUDA_STAND_IN_DEVICES");
  if (text == nullptr) return 1;
  char* end = nullptr;
  const long count = std::strtol(text, &end, 10);
  // "-1", "abc" and "3x" fall back to 1 device; "0" gives no device.
  if (end == text || *end != '\0' || count < 0) return 1;
  // Capped at kStandInMaxDevices, so "40", or an overflowing value that strtol turns into
  // LONG_MAX, yields 16.
  return static_cast<int>(std::min(count, static_cast<long>(kStandInMaxDevices)));
}

// Live allocations by start address, for the memory total and for checking the
// device side of copies.
struct DeviceMemory {
  std::mutex mutex;
  // Keyed by start address with the rounded size; ordered so upper_bound can find the allocation
  // containing any pointer.
  std::map<const char*, std::size_t> allocations;
  // Sum of rounded sizes; it can exceed total after set_stand_in_global_memory shrinks it, which
  // the free-space formulas allow for.
  std::size_t in_use = 0;
  std::size_t total = memory_from_environment();
};

DeviceMemory& device_memory() {
  static DeviceMemory memory;
  return memory;
}

std::atomic<int> device_count{count_from_environment()};
std::atomic<int> allocation_faults{0};
std::atomic<int> launch_faults{0};

// Per thread, so each thread sees only its own errors, as with the CUDA runtime.
thread_local cudaError_t last_error = cudaSuccess;
// Also per thread; reset_stand_in_device therefore resets only the calling thread's selection.
thread_local int current_device = 0;

// Takes one pending fault, if any.
bool take_fault(std::atomic<int>& faults) {
  // On failure compare_exchange_weak reloads `pending`, so the loop retries until it decrements or
  // sees no fault left; zero or negative counts inject nothing.
  int pending = faults.load();
  while (pending > 0 && !faults.compare_exchange_weak(pending, pending - 1)) {
  }
  return pending > 0;
}

// True when [p, p + count) lies inside one live allocation.
bool is_device_range(const void* p, std::size_t count) {
  DeviceMemory& memory = device_memory();
  const char* start = static_cast<const char*>(p);
  std::lock_guard lock(memory.mutex);
  // upper_bound finds the first allocation starting after p; the one before it is the only
  // candidate that can contain p.
  auto it = memory.allocations.upper_bound(start);
  if (it == memory.allocations.begin()) return false;
  --it;
  const std::size_t offset = static_cast<std::size_t>(start - it->first);
  // For a 256-byte allocation at A: p = A + 200 with count 56 passes, count 57 fails. Subtracting
  // instead of adding avoids overflow.
  return offset <= it->second && count <= it->second - offset;
}

struct ErrorText {
  cudaError_t code;
  const char* name;
  const char* text;
};

constexpr ErrorText kErrorTexts[] = {
    {cudaSuccess, "cudaSuccess", "no error"},
    {cudaErrorInvalidValue, "cudaErrorInvalidValue", "invalid argument"},
    {cudaErrorMemoryAllocation, "cudaErrorMemoryAllocation", "out of memory"},
    {cudaErrorInitializationError, "cudaErrorInitializationError", "initialization error"},
    {cudaErrorInvalidConfiguration, "cudaErrorInvalidConfiguration",
     "invalid configuration argument"},
    {cudaErrorInvalidSymbol, "cudaErrorInvalidSymbol", "invalid device symbol"},
    {cudaErrorInvalidDevicePointer, "cudaErrorInvalidDevicePointer", "invalid device pointer"},
    {cudaErrorInvalidMemcpyDirection, "cudaErrorInvalidMemcpyDirection",
     "invalid copy direction for memcpy"},
    {cudaErrorNoDevice, "cudaErrorNoDevice", "no CUDA-capable device is detected"},
    {cudaErrorInvalidDevice, "cudaErrorInvalidDevice", "invalid device ordinal"},
    {cudaErrorMapBufferObjectFailed, "cudaErrorMapBufferObjectFailed",
     "mapping of buffer object failed"},
    {cudaErrorUnmapBufferObjectFailed, "cudaErrorUnmapBufferObjectFailed",
     "unmapping of buffer object failed"},
    {cudaErrorAlreadyMapped, "cudaErrorAlreadyMapped", "resource already mapped"},
    {cudaErrorNotMapped, "cudaErrorNotMapped", "resource not mapped"},
    {cudaErrorInvalidGraphicsContext, "cudaErrorInvalidGraphicsContext",
     "invalid OpenGL or DirectX context"},
    {cudaErrorInvalidResourceHandle, "cudaErrorInvalidResourceHandle", "invalid resource handle"},
    {cudaErrorNotReady, "cudaErrorNotReady", "device not ready"},
    {cudaErrorLaunchOutOfResources, "cudaErrorLaunchOutOfResources",
     "too many resources requested for launch"},
    {cudaErrorLaunchFailure, "cudaErrorLaunchFailure", "unspecified launch failure"},
    {cudaErrorNotSupported, "cudaErrorNotSupported", "operation not supported"},
    {cudaErrorUnknown, "cudaErrorUnknown", "unknown error"},
};

// Linear search over the table; codes not listed yield null, which the two string functions turn
// into fallback text.
const ErrorText* find_error(cudaError_t error) {
  for (const ErrorText& entry : kErrorTexts) {
    if (entry.code == error) return &entry;
  }
  return nullptr;
}

}  // namespace

cudaError_t record_error(cudaError_t error) {
  // Success never overwrites a pending error, so the first failure survives successful calls until
  // it is read.
  if (error != cudaSuccess) last_error = error;
  return error;
}

cudaError_t check_device_present() {
  return device_count.load() > 0 ? cudaSuccess : record_error(cudaErrorNoDevice);
}

bool take_launch_fault() { return take_fault(launch_faults); }

void set_stand_in_device_present(bool present) { device_count = present ? 1 : 0; }

void set_stand_in_device_count(int count) {
  device_count = std::clamp(count, 0, kStandInMaxDevices);
}

void set_stand_in_global_memory(std::size_t bytes) {
  DeviceMemory& memory = device_memory();
  std::lock_guard lock(memory.mutex);
  memory.total = bytes;
}

// Overwrites any faults still pending instead of adding to them.
void fail_next_stand_in_allocations(int count) { allocation_faults = count; }
void fail_next_stand_in_launches(int count) { launch_faults = count; }

// Live allocations and the last error are left as they are.
void reset_stand_in_device() {
  device_count = 1;
  current_device = 0;
  allocation_faults = 0;
  launch_faults = 0;
  set_stand_in_global_memory(kStandInDefaultMemoryBytes);
}

// Copies to or from a __constant__ or __device__ symbol's host storage. expected_kind is the
// direction the calling wrapper implies.
cudaError_t stand_in_copy_symbol(void* symbol, std::size_t symbol_size, std::size_t offset,
                                 void* dst, const void* src, std::size_t count, cudaMemcpyKind kind,
                                 cudaMemcpyKind expected_kind) {
  if (cudaError_t error = check_device_present()) return error;
  if (kind != expected_kind && kind != cudaMemcpyDeviceToDevice && kind != cudaMemcpyDefault) {
    return record_error(cudaErrorInvalidMemcpyDirection);
  }
  // Checked as count > symbol_size - offset only after offset <= symbol_size, so no overflow: a
  // 36-byte symbol with offset 32 accepts at most 4 bytes.
  if (symbol == nullptr || offset > symbol_size || count > symbol_size - offset) {
    return record_error(cudaErrorInvalidValue);
  }
  if (count > 0 && (dst == nullptr || src == nullptr)) return record_error(cudaErrorInvalidValue);
  if (count > 0) std::memmove(dst, src, count);
  return cudaSuccess;
}

}  // namespace quellam

using quellam::check_device_present;
using quellam::record_error;

cudaError_t cudaGetDeviceCount(int* count) {
  if (count == nullptr) return record_error(cudaErrorInvalidValue);
  *count = 0;
  if (cudaError_t error = check_device_present()) return error;
  *count = quellam::device_count.load();
  return cudaSuccess;
}

cudaError_t cudaGetDeviceProperties(cudaDeviceProp* prop, int device) {
  if (prop == nullptr) return record_error(cudaErrorInvalidValue);
  if (cudaError_t error = check_device_present()) return error;
  if (device < 0 || device >= quellam::device_count.load()) {
    return record_error(cudaErrorInvalidDevice);
  }
  *prop = cudaDeviceProp{};
  // The reported processor count and name text come from OpenMP, so they follow the host's cores.
  std::snprintf(prop->name, sizeof(prop->name), "Quellam host stand-in (CPU, %d threads)",
                omp_get_max_threads());
  {
    quellam::DeviceMemory& memory = quellam::device_memory();
    std::lock_guard lock(memory.mutex);
    prop->totalGlobalMem = memory.total;
  }
  prop->sharedMemPerBlock = quellam::kStandInSharedMemoryBytes;
  prop->regsPerBlock = 65536;
  prop->warpSize = 32;
  prop->maxThreadsPerBlock = quellam::kStandInMaxThreadsPerBlock;
  prop->maxThreadsDim[0] = 1024;
  prop->maxThreadsDim[1] = 1024;
  prop->maxThreadsDim[2] = 64;
  prop->maxGridSize[0] = 2147483647;
  prop->maxGridSize[1] = 65535;
  prop->maxGridSize[2] = 65535;
  prop->totalConstMem = 65536;
  prop->major = 7;
  prop->minor = 5;
  prop->multiProcessorCount = omp_get_num_procs();
  return cudaSuccess;
}

cudaError_t cudaSetDevice(int device) {
  if (cudaError_t error = check_device_present()) return error;
  if (device < 0 || device >= quellam::device_count.load()) {
    return record_error(cudaErrorInvalidDevice);
  }
  quellam::current_device = device;
  return cudaSuccess;
}

cudaError_t cudaGetDevice(int* device) {
  if (device == nullptr) return record_error(cudaErrorInvalidValue);
  if (cudaError_t error = check_device_present()) return error;
  *device = quellam::current_device;
  return cudaSuccess;
}

// Launches finish before they return, so there is never work to wait for.
cudaError_t cudaDeviceSynchronize() { return check_device_present(); }

cudaError_t cudaDeviceReset() {
  if (cudaError_t error = check_device_present()) return error;
  quellam::last_error = cudaSuccess;
  return cudaSuccess;
}

cudaError_t cudaMalloc(void** devPtr, std::size_t size) {
  if (devPtr == nullptr) return record_error(cudaErrorInvalidValue);
  *devPtr = nullptr;
  if (cudaError_t error = check_device_present()) return error;
  // Zero bytes succeeds with a null pointer and consumes no injected fault.
  if (size == 0) return cudaSuccess;
  if (quellam::take_fault(quellam::allocation_faults))
    return record_error(cudaErrorMemoryAllocation);
  quellam::DeviceMemory& memory = quellam::device_memory();
  // Rounded up to 256 bytes: 1 becomes 256 and 300 becomes 512. This is also the size multiple
  // aligned_alloc requires.
  const std::size_t rounded = (size + quellam::kAllocationAlignment - 1) /
                              quellam::kAllocationAlignment * quellam::kAllocationAlignment;
  // Rounding wraps only for sizes within 255 of SIZE_MAX; the wrapped value is then smaller than
  // size.
  if (rounded < size) return record_error(cudaErrorMemoryAllocation);
  {
    std::lock_guard lock(memory.mutex);
    if (rounded > memory.total - std::min(memory.total, memory.in_use)) {
      return record_error(cudaErrorMemoryAllocation);
    }
    // The bytes are reserved under the lock before the real allocation, so two concurrent calls
    // cannot both fit into the last free space.
    memory.in_use += rounded;
  }
  void* p = std::aligned_alloc(quellam::kAllocationAlignment, rounded);
  std::lock_guard lock(memory.mutex);
  if (p == nullptr) {
    // The host allocation failed, so the reservation is given back.
    memory.in_use -= rounded;
    return record_error(cudaErrorMemoryAllocation);
  }
  memory.allocations.emplace(static_cast<const char*>(p), rounded);
  *devPtr = p;
  return cudaSuccess;
}

cudaError_t cudaFree(void* devPtr) {
  // Null is accepted even with no device present.
  if (devPtr == nullptr) return cudaSuccess;
  if (cudaError_t error = check_device_present()) return error;
  quellam::DeviceMemory& memory = quellam::device_memory();
  {
    std::lock_guard lock(memory.mutex);
    auto it = memory.allocations.find(static_cast<const char*>(devPtr));
    // Only exact start addresses are freed; interior pointers and pointers freed twice give
    // cudaErrorInvalidValue.
    if (it == memory.allocations.end()) return record_error(cudaErrorInvalidValue);
    memory.in_use -= it->second;
    memory.allocations.erase(it);
  }
  std::free(devPtr);
  return cudaSuccess;
}

cudaError_t cudaMemGetInfo(std::size_t* free, std::size_t* total) {
  if (free == nullptr || total == nullptr) return record_error(cudaErrorInvalidValue);
  if (cudaError_t error = check_device_present()) return error;
  quellam::DeviceMemory& memory = quellam::device_memory();
  std::lock_guard lock(memory.mutex);
  *total = memory.total;
  *free = memory.total - std::min(memory.total, memory.in_use);
  return cudaSuccess;
}

cudaError_t cudaMemcpy(void* dst, const void* src, std::size_t count, cudaMemcpyKind kind) {
  if (cudaError_t error = check_device_present()) return error;
  // Relies on the enumerators running from cudaMemcpyHostToHost to cudaMemcpyDefault.
  if (kind < cudaMemcpyHostToHost || kind > cudaMemcpyDefault) {
    return record_error(cudaErrorInvalidMemcpyDirection);
  }
  if (count == 0) return cudaSuccess;
  if (dst == nullptr || src == nullptr) return record_error(cudaErrorInvalidValue);
  const bool device_dst = kind == cudaMemcpyHostToDevice || kind == cudaMemcpyDeviceToDevice;
  const bool device_src = kind == cudaMemcpyDeviceToHost || kind == cudaMemcpyDeviceToDevice;
  // HostToHost and Default check neither side, so any two host pointers are copied.
  if ((device_dst && !quellam::is_device_range(dst, count)) ||
      (device_src && !quellam::is_device_range(src, count))) {
    return record_error(cudaErrorInvalidValue);
  }
  // memmove because device-to-device copies may overlap within one allocation.
  std::memmove(dst, src, count);
  return cudaSuccess;
}

cudaError_t cudaMemset(void* devPtr, int value, std::size_t count) {
  if (cudaError_t error = check_device_present()) return error;
  if (count == 0) return cudaSuccess;
  if (devPtr == nullptr || !quellam::is_device_range(devPtr, count)) {
    return record_error(cudaErrorInvalidValue);
  }
  std::memset(devPtr, value, count);
  return cudaSuccess;
}

cudaError_t cudaGetLastError() {
  // Reading clears the error; cudaPeekAtLastError below leaves it in place.
  const cudaError_t error = quellam::last_error;
  quellam::last_error = cudaSuccess;
  return error;
}

cudaError_t cudaPeekAtLastError() { return quellam::last_error; }

const char* cudaGetErrorString(cudaError_t error) {
  const quellam::ErrorText* entry = quellam::find_error(error);
  return entry != nullptr ? entry->text : "unrecognized error code";
}

const char* cudaGetErrorName(cudaError_t error) {
  const quellam::ErrorText* entry = quellam::find_error(error);
  // Unknown codes are named cudaErrorUnknown.
  return entry != nullptr ? entry->name : "cudaErrorUnknown";
}

// An event is the wall-clock time of its last record.
struct CUevent_st {
  std::chrono::steady_clock::time_point time;
  bool recorded = false;
};

cudaError_t cudaEventCreate(cudaEvent_t* event) {
  if (event == nullptr) return record_error(cudaErrorInvalidValue);
  if (cudaError_t error = check_device_present()) return error;
  *event = new CUevent_st;
  return cudaSuccess;
}

cudaError_t cudaEventDestroy(cudaEvent_t event) {
  if (event == nullptr) return record_error(cudaErrorInvalidResourceHandle);
  delete event;
  return cudaSuccess;
}

cudaError_t cudaEventRecord(cudaEvent_t event, cudaStream_t) {
  if (event == nullptr) return record_error(cudaErrorInvalidResourceHandle);
  // Launches return only after they finish, so the host clock here also times the device work.
  event->time = std::chrono::steady_clock::now();
  event->recorded = true;
  return cudaSuccess;
}

cudaError_t cudaEventSynchronize(cudaEvent_t event) {
  if (event == nullptr) return record_error(cudaErrorInvalidResourceHandle);
  // Records never wait for work, so there is nothing to wait for.
  return cudaSuccess;
}

cudaError_t cudaEventElapsedTime(float* ms, cudaEvent_t start, cudaEvent_t end) {
  if (ms == nullptr) return record_error(cudaErrorInvalidValue);
  if (start == nullptr || end == nullptr) return record_error(cudaErrorInvalidResourceHandle);
  if (!start->recorded || !end->recorded) return record_error(cudaErrorInvalidResourceHandle);
  *ms = std::chrono::duration<float, std::milli>(end->time - start->time).count();
  return cudaSuccess;
}
