#include "platform/cuda/block_runner.h"

#include <omp.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#if !defined(__x86_64__) || !defined(__linux__)
#include <boost/context/detail/fcontext.hpp>
#endif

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
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

namespace quellam {
namespace {

#if defined(__x86_64__) && defined(__linux__)
// The fibers' own context switch. Boost's also saves and restores the x87 and
// SSE control words, and loading them stalls the pipeline at every barrier;
// the fibers of a block share their OS thread's floating-point settings and no
// kernel changes them, so only the callee-saved registers move here.
namespace ctx {

using fcontext_t = void*;
struct transfer_t {
  fcontext_t fctx;
  void* data;
};

extern "C" transfer_t quellam_jump_fiber(fcontext_t to, void* data);
extern "C" void quellam_start_fiber();

// A context that, when first jumped to, calls fn(transfer_t{from, data}); fn
// never returns.
fcontext_t make_fcontext(void* top, std::size_t, void (*fn)(transfer_t)) {
  // The entry's call needs a 16-byte aligned stack: seven slots below an
  // aligned top leave it so after the registers and the start address are popped.
  auto t = reinterpret_cast<std::uintptr_t>(top) & ~std::uintptr_t{15};
  void** sp = reinterpret_cast<void**>(t - 7 * sizeof(void*));
  for (int i = 0; i < 6; ++i) sp[i] = nullptr;
  sp[0] = reinterpret_cast<void*>(fn);  // r12
  sp[6] = reinterpret_cast<void*>(&quellam_start_fiber);
  return sp;
}

transfer_t jump_fcontext(fcontext_t to, void* data) { return quellam_jump_fiber(to, data); }

}  // namespace ctx

// Leaves the suspended context's stack pointer in rax and the data in rdx,
// which is where a transfer_t is returned.
asm(R"(
  .pushsection .text
  .p2align 4
  .globl quellam_jump_fiber
  .hidden quellam_jump_fiber
  .type quellam_jump_fiber, @function
quellam_jump_fiber:
  pushq %rbp
  pushq %rbx
  pushq %r15
  pushq %r14
  pushq %r13
  pushq %r12
  movq %rsp, %rax
  movq %rdi, %rsp
  popq %r12
  popq %r13
  popq %r14
  popq %r15
  popq %rbx
  popq %rbp
  popq %r8
  movq %rsi, %rdx
  jmp *%r8
  .size quellam_jump_fiber, .-quellam_jump_fiber

  .p2align 4
  .globl quellam_start_fiber
  .hidden quellam_start_fiber
  .type quellam_start_fiber, @function
quellam_start_fiber:
  movq %rax, %rdi
  movq %rdx, %rsi
  callq *%r12
  ud2
  .size quellam_start_fiber, .-quellam_start_fiber
  .popsection
)");
#else
namespace ctx = boost::context::detail;
#endif

[[noreturn]] void kernel_fault(const char* message) {
  std::fprintf(stderr, "CUDA stand-in: %s\n", message);
  std::fflush(stderr);
  std::abort();
}

unsigned long long splitmix64(unsigned long long& state) {
  unsigned long long z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

ThreadOrderMode& order_in_force() {
  static ThreadOrderMode mode = [] {
    ThreadOrderMode m;
    if (!parse_thread_order(std::getenv("QUELLAM_CUDA_STAND_IN_THREAD_ORDER"), &m)) {
      kernel_fault(
          "QUELLAM_CUDA_STAND_IN_THREAD_ORDER is none of \"index\", \"reverse\", \"shuffle:SEED\"");
    }
    return m;
  }();
  return mode;
}

// order[p]: the linear thread index that runs at position p of a pass. The
// shuffle depends only on the seed, the block and the pass, so a run repeats
// whichever OS thread takes the block.
void arrange(std::vector<unsigned int>& order, unsigned int count, const ThreadOrderMode& mode,
             unsigned long long block, unsigned long long pass) {
  order.resize(count);
  for (unsigned int p = 0; p < count; ++p) {
    order[p] = mode.order == ThreadOrder::kReverse ? count - 1 - p : p;
  }
  if (mode.order != ThreadOrder::kShuffle) return;
  unsigned long long state =
      mode.seed ^ (block * 0xD1B54A32D192ED03ull) ^ (pass * 0xAEF17502108EF2D9ull);
  for (unsigned int p = count - 1; p > 0; --p) {
    std::swap(order[p], order[splitmix64(state) % (p + 1)]);
  }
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
  ~StackPool() { release(); }
  // True when the stacks were mapped anew (contexts on the old ones are gone).
  bool reserve(std::size_t count) {
    if (count <= count_) return false;
    release();
    count_ = count;
    void* p = mmap(nullptr, slot_bytes() * count_, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) kernel_fault("cannot map fiber stacks");
    base_ = static_cast<char*>(p);
    for (std::size_t i = 0; i < count_; ++i) mprotect(base_ + i * slot_bytes(), page(), PROT_NONE);
    return true;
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
  void release() {
    if (base_ == nullptr) return;
#if defined(QUELLAM_ASAN_FIBERS)
    // Frames left on the stacks keep their redzones poisoned; memory mapped at
    // these addresses later must not inherit them.
    __asan_unpoison_memory_region(base_, slot_bytes() * count_);
#endif
    munmap(base_, slot_bytes() * count_);
    base_ = nullptr;
  }
  char* base_ = nullptr;
  std::size_t count_ = 0;
};

enum class FiberState : unsigned char { kRunnable, kAtBlockBarrier, kAtWarpBarrier, kDone };

struct Fiber {
  ctx::fcontext_t context = nullptr;
  uint3 index{};
  FiberState state = FiberState::kRunnable;
  // The context is parked at the end of a finished thread and runs the next
  // block's thread of the same index when resumed.
  bool parked = false;
  void* fake_stack = nullptr;
  const void* stack_bottom = nullptr;
  std::size_t stack_size = 0;
};

// Runs the threads of one block as fibers, round robin: each runs until it waits
// at a barrier or returns, then hands over directly to the next runnable thread;
// after the last one the scheduler opens the barrier once every thread that has
// not returned waits there. Returned threads count as arrived. __syncwarp waits
// the same way for the threads of one warp (32 consecutive thread indices).
class FiberBlock {
 public:
  // `block`: the block's linear index, which seeds a shuffled order.
  void run(const BlockRun& run, unsigned long long block, const ThreadOrderMode& mode);
  // Called by the running fiber at a barrier.
  void wait(FiberState barrier);

 private:
  static void entry(ctx::transfer_t from);
  // The first runnable fiber from position `first` of the pass on; the
  // scheduler's slot when none.
  unsigned int next_runnable(unsigned int first) const;
  unsigned int position(unsigned int fiber) const {
    return order_.empty() ? fiber : position_[fiber];
  }
  // A new order for the next pass (checking modes only).
  void rearrange();
  // Switches from the current fiber (or the scheduler) to `target`.
  void switch_to(unsigned int target);
  void arrived_from(ctx::transfer_t from);
  void open_warp_if_complete(unsigned int warp);
  unsigned int scheduler() const { return count_; }

  StackPool stacks_;
  // count_ fibers, then the scheduler's slot.
  std::vector<Fiber> fibers_;
  std::vector<unsigned short> warp_live_;
  std::vector<unsigned short> warp_waiting_;
  ThreadBody body_ = nullptr;
  const void* params_ = nullptr;
  uint3 dim_{};
  unsigned int count_ = 0;
  unsigned int current_ = 0;
  unsigned int live_ = 0;
  unsigned int block_waiting_ = 0;
  // Empty in index order; otherwise the fiber at each position and the
  // position of each fiber.
  std::vector<unsigned int> order_;
  std::vector<unsigned int> position_;
  ThreadOrderMode mode_;
  unsigned long long block_ = 0;
  unsigned long long pass_ = 0;
};

thread_local FiberBlock fiber_block;
// The block whose fibers run on this OS thread; null outside barrier-using kernels.
thread_local FiberBlock* active_fiber_block = nullptr;

unsigned int FiberBlock::next_runnable(unsigned int first) const {
  if (order_.empty()) {
    unsigned int i = first;
    while (i < count_ && fibers_[i].state != FiberState::kRunnable) ++i;
    return i;
  }
  for (unsigned int p = first; p < count_; ++p) {
    if (fibers_[order_[p]].state == FiberState::kRunnable) return order_[p];
  }
  return count_;
}

void FiberBlock::rearrange() {
  arrange(order_, count_, mode_, block_, pass_++);
  position_.resize(count_);
  for (unsigned int p = 0; p < count_; ++p) position_[order_[p]] = p;
}

// Every switch passes the slot of the context it leaves; the context arriving
// stores the suspended context there.
void FiberBlock::arrived_from(ctx::transfer_t from) {
  Fiber* left = static_cast<Fiber*>(from.data);
  left->context = from.fctx;
}

void FiberBlock::switch_to(unsigned int target) {
  Fiber& self = fibers_[current_];
  Fiber& next = fibers_[target];
  current_ = target;
  if (target != scheduler()) threadIdx = next.index;
#if defined(QUELLAM_ASAN_FIBERS)
  __sanitizer_start_switch_fiber(&self.fake_stack, next.stack_bottom, next.stack_size);
#endif
  const ctx::transfer_t from = ctx::jump_fcontext(next.context, &self);
#if defined(QUELLAM_ASAN_FIBERS)
  __sanitizer_finish_switch_fiber(self.fake_stack, nullptr, nullptr);
#endif
  arrived_from(from);
}

void FiberBlock::entry(ctx::transfer_t from) {
  FiberBlock& block = fiber_block;
#if defined(QUELLAM_ASAN_FIBERS)
  Fiber& scheduler = block.fibers_[block.scheduler()];
  const void* from_bottom = nullptr;
  std::size_t from_size = 0;
  __sanitizer_finish_switch_fiber(nullptr, &from_bottom, &from_size);
  if (from.data == &scheduler) {
    scheduler.stack_bottom = from_bottom;
    scheduler.stack_size = from_size;
  }
#endif
  block.arrived_from(from);
  // A fiber outlives its thread: once the thread has returned it waits here
  // for the same thread index of a later block, which saves making a context
  // for every thread of every block.
  while (true) {
    block.body_(block.params_);
    const unsigned int i = block.current_;
    block.fibers_[i].state = FiberState::kDone;
    block.fibers_[i].parked = true;
    --block.live_;
    --block.warp_live_[i / 32];
    block.open_warp_if_complete(i / 32);
    block.switch_to(block.next_runnable(block.position(i) + 1));
  }
}

void FiberBlock::wait(FiberState barrier) {
  const unsigned int i = current_;
  fibers_[i].state = barrier;
  if (barrier == FiberState::kAtBlockBarrier) {
    ++block_waiting_;
  } else {
    ++warp_waiting_[i / 32];
    open_warp_if_complete(i / 32);
  }
  switch_to(next_runnable(position(i) + 1));
}

void FiberBlock::open_warp_if_complete(unsigned int warp) {
  if (warp_waiting_[warp] == 0 || warp_waiting_[warp] != warp_live_[warp]) return;
  warp_waiting_[warp] = 0;
  const unsigned int end = std::min((warp + 1) * 32, count_);
  for (unsigned int j = warp * 32; j < end; ++j) {
    if (fibers_[j].state == FiberState::kAtWarpBarrier) fibers_[j].state = FiberState::kRunnable;
  }
}

void FiberBlock::run(const BlockRun& run, unsigned long long block, const ThreadOrderMode& mode) {
  body_ = run.thread_body;
  params_ = run.params;
  const uint3 dim = run.block;
  count_ = dim.x * dim.y * dim.z;
  const unsigned int warps = (count_ + 31) / 32;
  const bool moved = stacks_.reserve(count_);
  if (moved || fibers_.size() != count_ + 1 || dim.x != dim_.x || dim.y != dim_.y ||
      dim.z != dim_.z) {
    dim_ = dim;
    fibers_.assign(count_ + 1, Fiber{});
    unsigned int i = 0;
    for (unsigned int z = 0; z < dim.z; ++z) {
      for (unsigned int y = 0; y < dim.y; ++y) {
        for (unsigned int x = 0; x < dim.x; ++x, ++i) fibers_[i].index = uint3{x, y, z};
      }
    }
  }
  for (unsigned int i = 0; i < count_; ++i) {
    Fiber& fiber = fibers_[i];
    fiber.state = FiberState::kRunnable;
    if (fiber.parked) continue;
    fiber.stack_bottom = stacks_.bottom(i);
    fiber.stack_size = stacks_.size(i);
#if defined(QUELLAM_ASAN_FIBERS)
    // A finished fiber leaves from inside its last frames, whose redzones stay
    // poisoned; a reused stack would report them as overflows.
    __asan_unpoison_memory_region(stacks_.bottom(i), fiber.stack_size);
#endif
    fiber.context = ctx::make_fcontext(stacks_.bottom(i) + fiber.stack_size, fiber.stack_size,
                                       &FiberBlock::entry);
    fiber.fake_stack = nullptr;
  }
  warp_live_.assign(warps, 32);
  if (count_ % 32 != 0) warp_live_.back() = count_ % 32;
  warp_waiting_.assign(warps, 0);
  live_ = count_;
  block_waiting_ = 0;
  current_ = scheduler();
  mode_ = mode;
  block_ = block;
  pass_ = 0;
  if (mode.order == ThreadOrder::kIndex) order_.clear();
  active_fiber_block = this;
  while (true) {
    if (mode.order != ThreadOrder::kIndex) rearrange();
    const unsigned int first = next_runnable(0);
    if (first != scheduler()) {
      // Returns once a pass has reached the last thread.
      switch_to(first);
      continue;
    }
    if (live_ == 0) break;
    if (block_waiting_ != live_) {
      kernel_fault(
          "threads of one block wait at different barriers (a barrier inside divergent code)");
    }
    block_waiting_ = 0;
    for (unsigned int i = 0; i < count_; ++i) {
      if (fibers_[i].state == FiberState::kAtBlockBarrier) fibers_[i].state = FiberState::kRunnable;
    }
  }
  active_fiber_block = nullptr;
}

constexpr long long kSerialLaunchThreads = 2048;

// A barrier-free block in a checking mode: one thread at a time, in the
// mode's order.
void run_threads_in_order(const BlockRun& run, unsigned long long block,
                          const ThreadOrderMode& mode) {
  thread_local std::vector<unsigned int> order;
  const dim3 dim = run.block;
  arrange(order, dim.x * dim.y * dim.z, mode, block, 0);
  for (const unsigned int i : order) {
    threadIdx = uint3{i % dim.x, (i / dim.x) % dim.y, i / (dim.x * dim.y)};
    run.thread_body(run.params);
  }
}

// Runs the blocks of one block range on the calling OS thread.
void run_block_range(const BlockRun& run, long long first, long long last) {
  const unsigned long long blocks_xy = 1ull * run.grid.x * run.grid.y;
  gridDim = run.grid;
  blockDim = run.block;
  dynamic_shared.reserve(run.dynamic_shared_bytes);
  const ThreadOrderMode mode = thread_order();
  for (long long b = first; b < last; ++b) {
    const unsigned long long u = static_cast<unsigned long long>(b);
    blockIdx = uint3{static_cast<unsigned int>(u % run.grid.x),
                     static_cast<unsigned int>((u / run.grid.x) % run.grid.y),
                     static_cast<unsigned int>(u / blocks_xy)};
    if (run.barriers) {
      fiber_block.run(run, u, mode);
    } else if (mode.order != ThreadOrder::kIndex) {
      run_threads_in_order(run, u, mode);
    } else {
      run.block_body(run.params);
    }
  }
}

// Helper threads for launches. The launching thread works on the blocks too and
// takes them in chunks from a shared counter, so a helper that the operating
// system has not scheduled yet delays nothing: on a loaded machine the launch
// simply runs on fewer threads. Helpers spin briefly for the next launch and
// then sleep, so idle helpers leave the cores to others.
class LaunchPool {
 public:
  ~LaunchPool() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

  // Runs all blocks with up to `helpers` helper threads; false when the pool is
  // taken by a launch from another thread (the caller then runs them alone).
  bool run(const BlockRun& run, long long blocks, int helpers) {
    std::unique_lock launch(launch_mutex_, std::try_to_lock);
    if (!launch.owns_lock()) return false;
    {
      std::lock_guard lock(mutex_);
      while (static_cast<int>(threads_.size()) < helpers) {
        threads_.emplace_back([this] { helper(); });
      }
      run_ = &run;
      blocks_ = blocks;
      chunk_ = std::max<long long>(1, blocks / (8LL * (helpers + 1)));
      next_.store(0);
      joined_ = 0;
      wanted_ = helpers;
      generation_.fetch_add(1);
    }
    wake_.notify_all();
    work();
    std::unique_lock lock(mutex_);
    wanted_ = joined_;  // no more helpers join this launch
    done_.wait(lock, [this] { return active_ == 0; });
    run_ = nullptr;
    return true;
  }

 private:
  void work() {
    const BlockRun& run = *run_;
    while (true) {
      const long long first = next_.fetch_add(chunk_);
      if (first >= blocks_) break;
      run_block_range(run, first, std::min(first + chunk_, blocks_));
    }
  }

  void helper() {
    unsigned long long seen = generation_.load();
    while (true) {
      for (int spin = 0; spin < 500 && generation_.load(std::memory_order_relaxed) == seen;
           ++spin) {
        __builtin_ia32_pause();
      }
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stop_ || generation_.load() != seen; });
      if (stop_) return;
      seen = generation_.load();
      if (joined_ >= wanted_) continue;
      ++joined_;
      ++active_;
      lock.unlock();
      work();
      lock.lock();
      if (--active_ == 0) done_.notify_one();
    }
  }

  std::mutex launch_mutex_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::vector<std::thread> threads_;
  std::atomic<unsigned long long> generation_{0};
  std::atomic<long long> next_{0};
  const BlockRun* run_ = nullptr;
  long long blocks_ = 0;
  long long chunk_ = 1;
  int wanted_ = 0;
  int joined_ = 0;
  int active_ = 0;
  bool stop_ = false;
};

LaunchPool& launch_pool() {
  static LaunchPool pool;
  return pool;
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

bool parse_thread_order(const char* text, ThreadOrderMode* mode) {
  ThreadOrderMode m;
  const std::string word = text == nullptr ? "" : text;
  const std::string shuffle = "shuffle:";
  if (word == "reverse") {
    m.order = ThreadOrder::kReverse;
  } else if (word.compare(0, shuffle.size(), shuffle) == 0) {
    const std::string digits = word.substr(shuffle.size());
    if (digits.empty() || digits.size() > 19 ||
        digits.find_first_not_of("0123456789") != std::string::npos) {
      return false;
    }
    m.order = ThreadOrder::kShuffle;
    m.seed = std::stoull(digits);
  } else if (!word.empty() && word != "index") {
    return false;
  }
  *mode = m;
  return true;
}

ThreadOrderMode thread_order() { return order_in_force(); }

void set_thread_order(ThreadOrderMode mode) { order_in_force() = mode; }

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
  const long long blocks = static_cast<long long>(1ull * run.grid.x * run.grid.y * run.grid.z);
  // Launches of a few threads run on the calling thread: waking helpers costs
  // microseconds. Larger ones use at most one thread per block.
  const long long threads = blocks * run.block.x * run.block.y * run.block.z;
  const int helpers =
      threads < kSerialLaunchThreads
          ? 0
          : static_cast<int>(std::min<long long>(omp_get_max_threads(), blocks)) - 1;
  if (helpers > 0 && launch_pool().run(run, blocks, helpers)) return;
  run_block_range(run, 0, blocks);
}

}  // namespace quellam
