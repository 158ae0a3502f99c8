#include "platform/cuda/block_runner.h"

#include <omp.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <boost/context/detail/fcontext.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/cuda/device_builtins.h"
#include "platform/cuda/stand_in_state.h"

#if defined(__SANITIZE_ADDRESS__)
#define QUELLAM_ASAN_FIBERS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUELLAM_ASAN_FIBERS 1
#endif
#endif

#if defined(QUELLAM_ASAN_FIBERS)
#include <sanitizer/common_interface_defs.h>
#endif

namespace quellam {
namespace {

namespace ctx = boost::context::detail;

[[noreturn]] void kernel_fault(const char* message) {
  std::fprintf(stderr, "CUDA stand-in: %s\n", message);
  std::fflush(stderr);
  std::abort();
}

// Dynamic shared memory of the block running on this OS thread.
struct SharedBuffer {
  void* data = nullptr;
  std::size_t size = 0;
  ~SharedBuffer() { std::free(data); }
  void reserve(std::size_t bytes) {
    if (bytes <= size) return;
    std::free(data);
    size = (bytes + 63) / 64 * 64;
    data = std::aligned_alloc(64, size);
    if (data == nullptr) kernel_fault("no host memory for dynamic shared memory");
  }
};

thread_local SharedBuffer dynamic_shared;

#if defined(QUELLAM_ASAN_FIBERS)
// The sanitizer instruments more stack per frame.
constexpr std::size_t kFiberStackBytes = 256 * 1024;
#else
constexpr std::size_t kFiberStackBytes = 64 * 1024;
#endif

// Stacks for the fibers of one OS thread, kept for the thread's life. Each has a
// guard page below it, so an overflow faults instead of corrupting a neighbour.
class StackPool {
 public:
  ~StackPool() {
    if (base_ != nullptr) munmap(base_, slot_bytes() * count_);
  }
  void reserve(std::size_t count) {
    if (count <= count_) return;
    if (base_ != nullptr) munmap(base_, slot_bytes() * count_);
    count_ = count;
    void* p = mmap(nullptr, slot_bytes() * count_, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) kernel_fault("cannot map fiber stacks");
    base_ = static_cast<char*>(p);
    for (std::size_t i = 0; i < count_; ++i) mprotect(base_ + i * slot_bytes(), page(), PROT_NONE);
  }
  // Lowest usable address and size of stack i.
  char* bottom(std::size_t i) const { return base_ + i * slot_bytes() + page(); }
  // The tops are staggered by cache lines: otherwise every fiber's saved context
  // falls into the same cache set.
  std::size_t size(std::size_t i) const { return kFiberStackBytes - (i % 61) * 64; }

 private:
  static std::size_t page() {
    static const std::size_t bytes = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return bytes;
  }
  static std::size_t slot_bytes() { return kFiberStackBytes + page(); }
  char* base_ = nullptr;
  std::size_t count_ = 0;
};

enum class FiberState : unsigned char { kRunnable, kAtBlockBarrier, kAtWarpBarrier, kDone };

struct Fiber {
  ctx::fcontext_t context = nullptr;
  FiberState state = FiberState::kRunnable;
  void* fake_stack = nullptr;
};

// Runs the threads of one block as fibers, round robin: each runs until it waits
// at a barrier or returns; a barrier opens once every thread of its scope that
// has not returned waits there. Returned threads count as arrived.
class FiberBlock {
 public:
  void run(const BlockRun& run);
  void wait(FiberState barrier);

 private:
  static void entry(ctx::transfer_t from);
  void resume(unsigned int i);
  void switch_to_scheduler(bool finished);
  void arrived(unsigned int i);
  void open_warp_if_complete(unsigned int warp);

  StackPool stacks_;
  std::vector<Fiber> fibers_;
  std::vector<unsigned short> warp_live_;
  std::vector<unsigned short> warp_waiting_;
  ThreadBody body_ = nullptr;
  const void* params_ = nullptr;
  uint3 dim_{};
  unsigned int current_ = 0;
  unsigned int live_ = 0;
  unsigned int block_waiting_ = 0;
  ctx::fcontext_t scheduler_ = nullptr;
  void* scheduler_fake_stack_ = nullptr;
  const void* scheduler_stack_bottom_ = nullptr;
  std::size_t scheduler_stack_size_ = 0;
};

thread_local FiberBlock fiber_block;
// The block whose fibers run on this OS thread; null outside barrier-using kernels.
thread_local FiberBlock* active_fiber_block = nullptr;

void FiberBlock::entry(ctx::transfer_t from) {
  FiberBlock* block = static_cast<FiberBlock*>(from.data);
  block->scheduler_ = from.fctx;
#if defined(QUELLAM_ASAN_FIBERS)
  __sanitizer_finish_switch_fiber(nullptr, &block->scheduler_stack_bottom_,
                                  &block->scheduler_stack_size_);
#endif
  block->body_(block->params_);
  block->fibers_[block->current_].state = FiberState::kDone;
  block->switch_to_scheduler(true);
}

void FiberBlock::switch_to_scheduler(bool finished) {
#if defined(QUELLAM_ASAN_FIBERS)
  Fiber& fiber = fibers_[current_];
  __sanitizer_start_switch_fiber(finished ? nullptr : &fiber.fake_stack, scheduler_stack_bottom_,
                                 scheduler_stack_size_);
#else
  (void)finished;
#endif
  ctx::transfer_t back = ctx::jump_fcontext(scheduler_, nullptr);
  scheduler_ = back.fctx;
#if defined(QUELLAM_ASAN_FIBERS)
  __sanitizer_finish_switch_fiber(fiber.fake_stack, nullptr, nullptr);
#endif
}

void FiberBlock::resume(unsigned int i) {
  current_ = i;
  threadIdx = uint3{i % dim_.x, (i / dim_.x) % dim_.y, i / (dim_.x * dim_.y)};
#if defined(QUELLAM_ASAN_FIBERS)
  __sanitizer_start_switch_fiber(&scheduler_fake_stack_, stacks_.bottom(i), stacks_.size(i));
#endif
  ctx::transfer_t back = ctx::jump_fcontext(fibers_[i].context, this);
#if defined(QUELLAM_ASAN_FIBERS)
  __sanitizer_finish_switch_fiber(scheduler_fake_stack_, nullptr, nullptr);
#endif
  fibers_[i].context = back.fctx;
}

void FiberBlock::wait(FiberState barrier) {
  fibers_[current_].state = barrier;
  switch_to_scheduler(false);
}

void FiberBlock::open_warp_if_complete(unsigned int warp) {
  if (warp_waiting_[warp] == 0 || warp_waiting_[warp] != warp_live_[warp]) return;
  warp_waiting_[warp] = 0;
  const unsigned int end = std::min<unsigned int>((warp + 1) * 32, fibers_.size());
  for (unsigned int j = warp * 32; j < end; ++j) {
    if (fibers_[j].state == FiberState::kAtWarpBarrier) fibers_[j].state = FiberState::kRunnable;
  }
}

void FiberBlock::arrived(unsigned int i) {
  const unsigned int warp = i / 32;
  switch (fibers_[i].state) {
    case FiberState::kDone:
      --live_;
      --warp_live_[warp];
      open_warp_if_complete(warp);
      break;
    case FiberState::kAtBlockBarrier:
      ++block_waiting_;
      break;
    case FiberState::kAtWarpBarrier:
      ++warp_waiting_[warp];
      open_warp_if_complete(warp);
      break;
    case FiberState::kRunnable:
      break;
  }
}

void FiberBlock::run(const BlockRun& run) {
  body_ = run.thread_body;
  params_ = run.params;
  dim_ = run.block;
  const unsigned int n = dim_.x * dim_.y * dim_.z;
  const unsigned int warps = (n + 31) / 32;
  stacks_.reserve(n);
  fibers_.assign(n, Fiber{});
  warp_live_.assign(warps, 0);
  warp_waiting_.assign(warps, 0);
  for (unsigned int i = 0; i < n; ++i) {
    fibers_[i].context = ctx::make_fcontext(stacks_.bottom(i) + stacks_.size(i), stacks_.size(i),
                                            &FiberBlock::entry);
    ++warp_live_[i / 32];
  }
  live_ = n;
  block_waiting_ = 0;
  active_fiber_block = this;
  while (live_ > 0) {
    bool ran = false;
    for (unsigned int i = 0; i < n; ++i) {
      if (fibers_[i].state != FiberState::kRunnable) continue;
      ran = true;
      resume(i);
      arrived(i);
    }
    if (ran) continue;
    if (live_ == 0) break;
    if (block_waiting_ != live_) {
      kernel_fault(
          "threads of one block wait at different barriers (a barrier inside divergent code)");
    }
    block_waiting_ = 0;
    for (Fiber& fiber : fibers_) {
      if (fiber.state == FiberState::kAtBlockBarrier) fiber.state = FiberState::kRunnable;
    }
  }
  active_fiber_block = nullptr;
}

cudaError_t check_launch(const BlockRun& run) {
  const dim3& b = run.block;
  const dim3& g = run.grid;
  const unsigned long long threads = 1ull * b.x * b.y * b.z;
  if (b.x == 0 || b.y == 0 || b.z == 0 || b.x > 1024 || b.y > 1024 || b.z > 64 ||
      threads > static_cast<unsigned long long>(kStandInMaxThreadsPerBlock)) {
    return cudaErrorInvalidConfiguration;
  }
  if (g.x == 0 || g.y == 0 || g.z == 0 || g.x > 2147483647u || g.y > 65535 || g.z > 65535) {
    return cudaErrorInvalidConfiguration;
  }
  if (run.dynamic_shared_bytes > kStandInSharedMemoryBytes) return cudaErrorInvalidValue;
  return cudaSuccess;
}

}  // namespace

void block_barrier() {
  if (active_fiber_block == nullptr) {
    kernel_fault("__syncthreads in a kernel launched as barrier-free (launch it with_barriers)");
  }
  active_fiber_block->wait(FiberState::kAtBlockBarrier);
}

void warp_barrier() {
  if (active_fiber_block == nullptr) {
    kernel_fault("__syncwarp in a kernel launched as barrier-free (launch it with_barriers)");
  }
  active_fiber_block->wait(FiberState::kAtWarpBarrier);
}

void* dynamic_shared_memory() { return dynamic_shared.data; }

void run_kernel_blocks(const BlockRun& run) {
  if (check_device_present() != cudaSuccess) return;
  if (cudaError_t error = check_launch(run)) {
    record_error(error);
    return;
  }
  if (take_launch_fault()) {
    record_error(cudaErrorLaunchFailure);
    return;
  }
  const unsigned long long blocks_xy = 1ull * run.grid.x * run.grid.y;
  const long long blocks = static_cast<long long>(blocks_xy * run.grid.z);
  const long long threads = blocks * run.block.x * run.block.y * run.block.z;
  const int workers = omp_get_max_threads();
  // Small launches are not worth waking the other cores for.
  const bool parallel = blocks > 1 && threads >= 4096 && workers > 1;
  const long long chunk = std::max<long long>(1, blocks / (8LL * workers));
#pragma omp parallel if (parallel)
  {
    gridDim = run.grid;
    blockDim = run.block;
    dynamic_shared.reserve(run.dynamic_shared_bytes);
#pragma omp for schedule(dynamic, chunk)
    for (long long b = 0; b < blocks; ++b) {
      const unsigned long long u = static_cast<unsigned long long>(b);
      blockIdx = uint3{static_cast<unsigned int>(u % run.grid.x),
                       static_cast<unsigned int>((u / run.grid.x) % run.grid.y),
                       static_cast<unsigned int>(u / blocks_xy)};
      if (run.barriers) {
        fiber_block.run(run);
      } else {
        run.block_body(run.params);
      }
    }
  }
}

}  // namespace quellam
