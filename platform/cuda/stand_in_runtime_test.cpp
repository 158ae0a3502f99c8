// The stand-in device's own behaviour: its settings and injected faults, which
// only the host build has.
#include <gtest/gtest.h>

#if defined(QUELLAM_CUDA_STAND_IN)

#include <cuda_runtime.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/cuda/launch_test_kernels.h"
#include "platform/cuda/stand_in_device.h"

namespace quellam {
namespace {

// One mebibyte; the default global memory checked below is 4096 * kMiB, that is 4 GiB.
constexpr std::size_t kMiB = std::size_t{1} << 20;

class StandInDeviceTest : public ::testing::Test {
 protected:
  // Resets the device's settings and injected faults to the one-device default. Then it asserts
  // the last error is cudaSuccess, so an error left unread cannot leak into this test's error
  // checks.
  void SetUp() override {
    reset_stand_in_device();
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  }
  void TearDown() override {
    reset_stand_in_device();
    // Reads and clears the last error, since several tests end with an error they caused on
    // purpose.
    cudaGetLastError();
  }
};

TEST_F(StandInDeviceTest, DefaultDeviceQuery) {
  int count = -1;
  ASSERT_EQ(cudaGetDeviceCount(&count), cudaSuccess);
  EXPECT_EQ(count, 1);
  cudaDeviceProp prop;
  ASSERT_EQ(cudaGetDeviceProperties(&prop, 0), cudaSuccess);
  EXPECT_NE(std::string(prop.name).find("host stand-in"), std::string::npos) << prop.name;
  EXPECT_EQ(prop.major, 7);
  EXPECT_EQ(prop.minor, 5);
  EXPECT_EQ(prop.totalGlobalMem, 4096 * kMiB);
  EXPECT_EQ(prop.maxThreadsPerBlock, 1024);
  // With the default count of 1, device 1 is out of range. The failing calls record
  // cudaErrorInvalidDevice, which cudaGetLastError then returns.
  EXPECT_EQ(cudaGetDeviceProperties(&prop, 1), cudaErrorInvalidDevice);
  EXPECT_EQ(cudaSetDevice(1), cudaErrorInvalidDevice);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidDevice);
}

TEST_F(StandInDeviceTest, SeveralDevicesCanBeSelected) {
  set_stand_in_device_count(2);
  int count = 0;
  ASSERT_EQ(cudaGetDeviceCount(&count), cudaSuccess);
  EXPECT_EQ(count, 2);
  cudaDeviceProp prop;
  EXPECT_EQ(cudaGetDeviceProperties(&prop, 1), cudaSuccess);
  EXPECT_EQ(cudaSetDevice(1), cudaSuccess);
  int device = -1;
  ASSERT_EQ(cudaGetDevice(&device), cudaSuccess);
  EXPECT_EQ(device, 1);
  // A failed cudaSetDevice keeps the earlier selection: device stays 1, as the next lines check.
  EXPECT_EQ(cudaSetDevice(2), cudaErrorInvalidDevice);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidDevice);
  ASSERT_EQ(cudaGetDevice(&device), cudaSuccess);
  EXPECT_EQ(device, 1);
}

TEST_F(StandInDeviceTest, GlobalMemorySetTo1024MiB) {
  // One setting shows up in both places: the properties' totalGlobalMem and cudaMemGetInfo's
  // total.
  set_stand_in_global_memory(1024 * kMiB);
  cudaDeviceProp prop;
  ASSERT_EQ(cudaGetDeviceProperties(&prop, 0), cudaSuccess);
  EXPECT_EQ(prop.totalGlobalMem, 1024 * kMiB);
  std::size_t free = 0, total = 0;
  ASSERT_EQ(cudaMemGetInfo(&free, &total), cudaSuccess);
  EXPECT_EQ(total, 1024 * kMiB);
}

TEST_F(StandInDeviceTest, NoDevice) {
  set_stand_in_device_present(false);
  int count = -1;
  EXPECT_EQ(cudaGetDeviceCount(&count), cudaErrorNoDevice);
  // count is written as 0 even though the call fails.
  EXPECT_EQ(count, 0);
  EXPECT_EQ(cudaGetLastError(), cudaErrorNoDevice);
  EXPECT_STREQ(cudaGetErrorString(cudaErrorNoDevice), "no CUDA-capable device is detected");
  // p starts non-null, so the check below proves a failed cudaMalloc writes nullptr.
  void* p = reinterpret_cast<void*>(1);
  EXPECT_EQ(cudaMalloc(&p, 16), cudaErrorNoDevice);
  EXPECT_EQ(p, nullptr);
  // The launch returns nothing; its failure is seen only through the last error.
  launch_fill(nullptr, 1, dim3(1), dim3(1));
  EXPECT_EQ(cudaGetLastError(), cudaErrorNoDevice);
}

TEST_F(StandInDeviceTest, InjectedAllocationFailure) {
  // Exactly one failure is injected: the next cudaMalloc fails and the one after it succeeds.
  fail_next_stand_in_allocations(1);
  float* p = reinterpret_cast<float*>(1);
  EXPECT_EQ(cudaMalloc(&p, 1024), cudaErrorMemoryAllocation);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(cudaGetLastError(), cudaErrorMemoryAllocation);
  ASSERT_EQ(cudaMalloc(&p, 1024), cudaSuccess);
  EXPECT_EQ(cudaFree(p), cudaSuccess);
}

TEST_F(StandInDeviceTest, AllocationsBeyondGlobalMemoryFail) {
  // With 1 MiB (1024 KiB), taking 768 KiB leaves 256 KiB, so the 512 KiB request fails and free
  // reads 256 * 1024. Once a is freed, the same request fits.
  set_stand_in_global_memory(kMiB);
  void* a = nullptr;
  void* b = nullptr;
  ASSERT_EQ(cudaMalloc(&a, 768 * 1024), cudaSuccess);
  EXPECT_EQ(cudaMalloc(&b, 512 * 1024), cudaErrorMemoryAllocation);
  std::size_t free = 0, total = 0;
  ASSERT_EQ(cudaMemGetInfo(&free, &total), cudaSuccess);
  EXPECT_EQ(free, 256 * 1024u);
  ASSERT_EQ(cudaFree(a), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&b, 512 * 1024), cudaSuccess);
  EXPECT_EQ(cudaFree(b), cudaSuccess);
  // Still the failure from the first request for b, because successful calls leave the last error
  // as it was.
  EXPECT_EQ(cudaGetLastError(), cudaErrorMemoryAllocation);
}

TEST_F(StandInDeviceTest, InjectedLaunchFailureSkipsTheKernel) {
  int* out = nullptr;
  ASSERT_EQ(cudaMalloc(&out, 32 * sizeof(int)), cudaSuccess);
  ASSERT_EQ(cudaMemset(out, 0, 32 * sizeof(int)), cudaSuccess);
  // The injected failure skips the kernel, so the buffer keeps the memset's zeros. The next launch
  // runs and fills it with 3.
  fail_next_stand_in_launches(1);
  launch_fill(out, 3, dim3(1), dim3(32));
  EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchFailure);
  std::vector<int> host(32, -1);
  ASSERT_EQ(cudaMemcpy(host.data(), out, 32 * sizeof(int), cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(host, std::vector<int>(32, 0));
  launch_fill(out, 3, dim3(1), dim3(32));
  ASSERT_EQ(cudaMemcpy(host.data(), out, 32 * sizeof(int), cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(host, std::vector<int>(32, 3));
  EXPECT_EQ(cudaFree(out), cudaSuccess);
}

TEST_F(StandInDeviceTest, CopiesMustStayInsideAnAllocation) {
  char* p = nullptr;
  ASSERT_EQ(cudaMalloc(&p, 100), cudaSuccess);
  std::vector<char> host(512, 1);
  // Offset 50 plus 50 bytes ends exactly at the 100 requested bytes.
  EXPECT_EQ(cudaMemcpy(p + 50, host.data(), 50, cudaMemcpyHostToDevice), cudaSuccess);
  // The allocation is rounded to 256 bytes, as on the device.
  EXPECT_EQ(cudaMemcpy(p, host.data(), 257, cudaMemcpyHostToDevice), cudaErrorInvalidValue);
  // The source is host memory, inside no allocation, so a device-to-host copy from it is rejected.
  EXPECT_EQ(cudaMemcpy(host.data(), host.data() + 256, 16, cudaMemcpyDeviceToHost),
            cudaErrorInvalidValue);
  // 200 + 100 = 300 runs past the 256 bytes the allocation was rounded to.
  EXPECT_EQ(cudaMemset(p + 200, 0, 100), cudaErrorInvalidValue);
  // cudaFree needs the allocation's start; the inner pointer is rejected and the allocation stays,
  // to be freed on the next line.
  EXPECT_EQ(cudaFree(p + 1), cudaErrorInvalidValue);
  EXPECT_EQ(cudaFree(p), cudaSuccess);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
}

TEST_F(StandInDeviceTest, EventsMeasureWallTime) {
  cudaEvent_t start, end;
  ASSERT_EQ(cudaEventCreate(&start), cudaSuccess);
  ASSERT_EQ(cudaEventCreate(&end), cudaSuccess);
  float ms = -1.0f;
  // Neither event has been recorded yet, so no elapsed time exists.
  EXPECT_EQ(cudaEventElapsedTime(&ms, start, end), cudaErrorInvalidResourceHandle);
  ASSERT_EQ(cudaEventRecord(start), cudaSuccess);
  ASSERT_EQ(cudaEventRecord(end), cudaSuccess);
  ASSERT_EQ(cudaEventSynchronize(end), cudaSuccess);
  ASSERT_EQ(cudaEventElapsedTime(&ms, start, end), cudaSuccess);
  // Only non-negative is checked, since the events measure wall time.
  EXPECT_GE(ms, 0.0f);
  EXPECT_EQ(cudaEventDestroy(start), cudaSuccess);
  EXPECT_EQ(cudaEventDestroy(end), cudaSuccess);
  cudaGetLastError();
}

// The environment is read at start-up; a death test runs in a fresh process.
TEST(StandInDeviceDeathTest, SettingsFromTheEnvironment) {
  // The threadsafe style starts the test binary afresh for each EXPECT_EXIT. The child therefore
  // reads the variables set just before it at start-up. Exit code 3 means the check held and 4
  // means it did not.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  setenv("QUELLAM_CUDA_STAND_IN_DEVICES", "0", 1);
  EXPECT_EXIT(
      {
        int count = -1;
        std::exit(cudaGetDeviceCount(&count) == cudaErrorNoDevice && count == 0 ? 3 : 4);
      },
      ::testing::ExitedWithCode(3), "");
  setenv("QUELLAM_CUDA_STAND_IN_DEVICES", "2", 1);
  EXPECT_EXIT(
      {
        int count = -1;
        std::exit(cudaGetDeviceCount(&count) == cudaSuccess && count == 2 ? 3 : 4);
      },
      ::testing::ExitedWithCode(3), "");
  // Cleared so the memory check runs with the default device count.
  unsetenv("QUELLAM_CUDA_STAND_IN_DEVICES");
  setenv("QUELLAM_CUDA_STAND_IN_MEMORY_MB", "1024", 1);
  EXPECT_EXIT(
      {
        cudaDeviceProp prop;
        std::exit(cudaGetDeviceProperties(&prop, 0) == cudaSuccess &&
                          prop.totalGlobalMem == 1024 * kMiB
                      ? 3
                      : 4);
      },
      ::testing::ExitedWithCode(3), "");
  // Cleared so later tests in this process see no setting.
  unsetenv("QUELLAM_CUDA_STAND_IN_MEMORY_MB");
}

}  // namespace
}  // namespace quellam

#endif
