#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <thread>
#include <vector>

#include "platform/cuda/launch_test_kernels.h"

#if defined(QUELLAM_CUDA_STAND_IN)
#include "platform/cuda/block_runner.h"
#endif

namespace quellam {
namespace {

// A device copy of a host vector, freed at the end of the scope.
template <class T>
class DeviceVector {
 public:
  // Allocates size_ * sizeof(T) bytes and uploads the host contents. Failures are reported as
  // non-fatal expectations, so the test goes on and shows them beside its own checks.
  explicit DeviceVector(const std::vector<T>& host) : size_(host.size()) {
    EXPECT_EQ(cudaMalloc(&data_, bytes()), cudaSuccess);
    EXPECT_EQ(cudaMemcpy(data_, host.data(), bytes(), cudaMemcpyHostToDevice), cudaSuccess);
  }
  // Uploads `size` copies of `value`. A sentinel such as -1 makes any slot the kernel never wrote
  // stand out in the comparison.
  explicit DeviceVector(std::size_t size, T value = T{})
      : DeviceVector(std::vector<T>(size, value)) {}
  // Copying is deleted so that each allocation has exactly one owner, and the destructor frees it
  // once.
  ~DeviceVector() { cudaFree(data_); }
  DeviceVector(const DeviceVector&) = delete;
  DeviceVector& operator=(const DeviceVector&) = delete;

  T* get() const { return data_; }
  // Copies all size_ elements back into a fresh host vector.
  std::vector<T> download() const {
    std::vector<T> host(size_);
    EXPECT_EQ(cudaMemcpy(host.data(), data_, bytes(), cudaMemcpyDeviceToHost), cudaSuccess);
    return host;
  }

 private:
  std::size_t bytes() const { return size_ * sizeof(T); }
  T* data_ = nullptr;
  std::size_t size_ = 0;
};

// The seeded mt19937 draws the same values on every run, so a failure can be reproduced. Both low
// and high are included in the range.
std::vector<int> random_ints(int n, int low, int high, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> dist(low, high);
  std::vector<int> v(n);
  for (int& x : v) x = dist(rng);
  return v;
}

class LaunchTest : public ::testing::Test {
 protected:
  // cudaGetLastError also clears the error, so the fixture starts clean and leaves clean even when
  // a test leaks an error.
  void SetUp() override { ASSERT_EQ(cudaGetLastError(), cudaSuccess); }
  void TearDown() override { EXPECT_EQ(cudaGetLastError(), cudaSuccess); }
};

TEST_F(LaunchTest, BlockReductionWithBarriersMatchesDirectSums) {
  // Block sizes from two warps to the maximum; n leaves the last block partial.
  for (int threads : {64, 256, 1024}) {
    // Example with threads 64: n = 357, so blocks = (357 + 63) / 64 = 6, and the last block sums
    // only 37 elements.
    const int n = 5 * threads + 37;
    const std::vector<int> in = random_ints(n, -1000, 1000, threads);
    DeviceVector<int> d_in(in);
    const int blocks = (n + threads - 1) / threads;
    DeviceVector<int> d_sums(blocks, -1);
    launch_block_sums(d_in.get(), n, d_sums.get(), threads);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    const std::vector<int> sums = d_sums.download();
    for (int b = 0; b < blocks; ++b) {
      // Clamps to n so that the partial last block is compared only over the elements that exist.
      const int end = std::min(n, (b + 1) * threads);
      EXPECT_EQ(sums[b], std::accumulate(in.begin() + b * threads, in.begin() + end, 0))
          << "threads " << threads << " block " << b;
    }
  }
}

// Launches from several host threads at once: one takes the helper threads,
// the others run on their own thread; all results are whole.
TEST_F(LaunchTest, ConcurrentLaunchesFromSeveralHostThreads) {
  // 65536 / 256 gives exactly 256 full blocks. The values run from -32768 upward, so each block
  // has a different sum.
  const int n = 1 << 16, threads = 256;
  std::vector<int> in(n);
  std::iota(in.begin(), in.end(), -n / 2);
  std::vector<std::thread> launchers;
  // This is vector<int> rather than vector<bool>, because vector<bool> packs its flags into shared
  // words, and concurrent writes from the launchers to ok[t] would then race.
  std::vector<int> ok(4, 0);
  for (int t = 0; t < 4; ++t) {
    launchers.emplace_back([&, t] {
      // Each launcher owns its buffers, so only the launches themselves run concurrently.
      DeviceVector<int> d_in(in);
      DeviceVector<int> d_sums(n / threads, 0);
      bool all = true;
      for (int round = 0; round < 20; ++round) {
        launch_block_sums(d_in.get(), n, d_sums.get(), threads);
        const std::vector<int> sums = d_sums.download();
        for (int b = 0; b < n / threads; ++b) {
          all &= sums[b] ==
                 std::accumulate(in.begin() + b * threads, in.begin() + (b + 1) * threads, 0);
        }
      }
      ok[t] = all && cudaGetLastError() == cudaSuccess;
    });
  }
  for (std::thread& t : launchers) t.join();
  EXPECT_EQ(ok, std::vector<int>(4, 1));
}

TEST_F(LaunchTest, TiledTransposeInSharedMemory) {
  // Sizes off the 32-pixel tile in both directions, and one below a tile.
  for (auto [width, height] : {std::pair{70, 45}, std::pair{32, 96}, std::pair{5, 3}}) {
    // Width 70 and height 45 leave partial tiles on both axes. The 5x3 case is smaller than a
    // single tile.
    std::vector<float> in(width * height);
    std::iota(in.begin(), in.end(), 0.0f);
    DeviceVector<float> d_in(in);
    DeviceVector<float> d_out(in.size(), -1.0f);
    launch_transpose(d_in.get(), d_out.get(), width, height);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    const std::vector<float> out = d_out.download();
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        // The transpose stores input pixel (x, y) at column y of output row x, so its index is x *
        // height + y.
        ASSERT_EQ(out[x * height + y], in[y * width + x])
            << width << "x" << height << " at " << x << "," << y;
      }
    }
  }
}

TEST_F(LaunchTest, ReturnedThreadsCountAsArrivedAtLaterBarriers) {
  const int threads = 128;
  // n = 306 gives three blocks, and the last one holds only 50 elements.
  const int n = 2 * threads + 50;  // the last block has 78 idle threads
  const std::vector<int> in = random_ints(n, 0, 1 << 20, 7);
  DeviceVector<int> d_in(in);
  DeviceVector<int> d_out(n, -1);
  launch_reverse_in_block(d_in.get(), d_out.get(), n, threads);
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  const std::vector<int> out = d_out.download();
  for (int i = 0; i < n; ++i) {
    // Reversal within a block: for i = 260, first = 256 and last = 305, so the expected value is
    // in[256 + 305 - 260] = in[301].
    const int first = i / threads * threads;
    const int last = std::min(n, first + threads) - 1;
    ASSERT_EQ(out[i], in[first + last - i]) << i;
  }
}

TEST_F(LaunchTest, SharedAndGlobalAtomics) {
  const int n = 10000;
  const int bins = 37;
  const int threshold = 30;
  // The values lie in [0, 36], so every value has a bin, and those from 30 to 36 count as above
  // the threshold.
  const std::vector<int> values = random_ints(n, 0, bins - 1, 3);
  DeviceVector<int> d_values(values);
  DeviceVector<int> d_bins(bins, 0);
  DeviceVector<int> d_above(1, 0);
  launch_histogram(d_values.get(), n, d_bins.get(), bins, threshold, d_above.get());
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  std::vector<int> expected(bins, 0);
  for (int v : values) ++expected[v];
  EXPECT_EQ(d_bins.download(), expected);
  EXPECT_EQ(d_above.download()[0],
            std::count_if(values.begin(), values.end(), [&](int v) { return v >= threshold; }));
}

TEST_F(LaunchTest, ConstantMemoryFromSymbolCopy) {
  std::vector<float> taps(kTapCount);
  // The taps are 1..kTapCount and the inputs run from -20 to 79. Each product is exact, so
  // EXPECT_EQ on floats holds.
  std::iota(taps.begin(), taps.end(), 1.0f);
  ASSERT_EQ(set_taps(taps.data(), taps.size()), cudaSuccess);
  const int n = 100;
  std::vector<float> in(n);
  std::iota(in.begin(), in.end(), -20.0f);
  DeviceVector<float> d_in(in);
  DeviceVector<float> d_out(n, 0.0f);
  launch_apply_taps(d_in.get(), d_out.get(), n);
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  const std::vector<float> out = d_out.download();
  for (int i = 0; i < n; ++i) EXPECT_EQ(out[i], taps[i % kTapCount] * in[i]) << i;

  // A copy past the end of the symbol is refused and leaves it unchanged.
  std::vector<float> too_many(kTapCount + 1, 0.0f);
  // One element more than the symbol holds is refused.
  EXPECT_EQ(set_taps(too_many.data(), too_many.size()), cudaErrorInvalidValue);
  // Reading the error clears it, which keeps TearDown from failing on it.
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
  // Relaunching gives the same output as before, which shows that the refused copy left the taps
  // unchanged.
  launch_apply_taps(d_in.get(), d_out.get(), n);
  EXPECT_EQ(d_out.download(), out);
}

TEST_F(LaunchTest, TextureViewReadsZeroOrTheClampedEdgeOutsideTheBuffer) {
  const int width = 9, height = 6;
  std::vector<float> image(width * height);
  // The pixel values start at 1, so the 0 returned for a fetch outside the image can never be
  // mistaken for a real pixel.
  std::iota(image.begin(), image.end(), 1.0f);
  DeviceVector<float> d_image(image);
  const TextureView<float> view(d_image.get(), width, height);
  for (auto [dx, dy] : {std::pair{0, 0}, std::pair{3, -2}, std::pair{-10, 1}, std::pair{2, 7}}) {
    DeviceVector<float> d_2d(image.size(), -1.0f);
    DeviceVector<float> d_linear(image.size(), -1.0f);
    DeviceVector<float> d_clamped(image.size(), -1.0f);
    launch_shifted_fetch(view, dx, dy, d_2d.get(), d_linear.get(), d_clamped.get());
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    const std::vector<float> out_2d = d_2d.download();
    const std::vector<float> out_linear = d_linear.download();
    const std::vector<float> out_clamped = d_clamped.download();
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        const int sx = x + dx, sy = y + dy;
        const bool inside = sx >= 0 && sx < width && sy >= 0 && sy < height;
        EXPECT_EQ(out_2d[y * width + x], inside ? image[sy * width + sx] : 0.0f)
            << dx << "," << dy << " at " << x << "," << y;
        // The linear fetch wraps across rows and stops only at the buffer's ends.
        const int i = y * width + x + dx + dy * width;
        const bool in_buffer = i >= 0 && i < width * height;
        EXPECT_EQ(out_linear[y * width + x], in_buffer ? image[i] : 0.0f)
            << dx << "," << dy << " at " << i;
        // The clamped fetch always reads a pixel, namely the nearest edge pixel on each axis.
        const int cx = std::clamp(sx, 0, width - 1), cy = std::clamp(sy, 0, height - 1);
        EXPECT_EQ(out_clamped[y * width + x], image[cy * width + cx]) << dx << "," << dy;
      }
    }
  }
}

TEST_F(LaunchTest, EveryThreadOfAThreeDimensionalLaunchRunsOnce) {
  const dim3 grid(3, 2, 2);
  const dim3 block(4, 3, 2);
  // 3*2*2 = 12 blocks of 4*3*2 = 24 threads each cover 288 elements. A missing thread would leave
  // a 0 among the 5s.
  const int n = 12 * 24;
  DeviceVector<int> d_out(n, 0);
  launch_fill(d_out.get(), 5, grid, block);
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_EQ(d_out.download(), std::vector<int>(n, 5));
}

struct BadShape {
  const char* what;
  dim3 grid;
  dim3 block;
};

TEST_F(LaunchTest, InvalidShapesRecordInvalidConfigurationUntilRead) {
  const BadShape shapes[] = {
      {"1025 threads", dim3(1), dim3(1025)},
      {"32 x 33 threads", dim3(1), dim3(32, 33)},
      {"block z above 64", dim3(1), dim3(1, 1, 65)},
      {"empty block", dim3(1), dim3(0)},
      {"empty grid", dim3(0), dim3(32)},
      {"grid y above 65535", dim3(1, 65536), dim3(1)},
  };
  DeviceVector<int> d_out(32, 0);
  for (const BadShape& shape : shapes) {
    launch_fill(d_out.get(), 9, shape.grid, shape.block);
    // Later successful calls leave the error in place; peeking does not clear it.
    int* scratch = nullptr;
    // A successful call does not overwrite the pending launch error.
    ASSERT_EQ(cudaMalloc(&scratch, 64), cudaSuccess);
    ASSERT_EQ(cudaFree(scratch), cudaSuccess);
    // The peek leaves the error in place. The first get returns and clears it, so the second get
    // sees success.
    EXPECT_EQ(cudaPeekAtLastError(), cudaErrorInvalidConfiguration) << shape.what;
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration) << shape.what;
    EXPECT_EQ(cudaGetLastError(), cudaSuccess) << shape.what;
  }
  // The kernel never ran.
  EXPECT_EQ(d_out.download(), std::vector<int>(32, 0));
  EXPECT_STREQ(cudaGetErrorString(cudaErrorInvalidConfiguration), "invalid configuration argument");
}

#if defined(QUELLAM_CUDA_STAND_IN)

TEST(ThreadOrder, VariableWords) {
  struct Case {
    const char* text;
    bool valid;
    ThreadOrder order;
    unsigned long long seed;
  };
  const Case cases[] = {
      {nullptr, true, ThreadOrder::kIndex, 0},
      {"", true, ThreadOrder::kIndex, 0},
      {"index", true, ThreadOrder::kIndex, 0},
      {"reverse", true, ThreadOrder::kReverse, 0},
      {"shuffle:0", true, ThreadOrder::kShuffle, 0},
      {"shuffle:18446744073", true, ThreadOrder::kShuffle, 18446744073ull},
      {"shuffle:", false, ThreadOrder::kIndex, 0},
      {"shuffle:-1", false, ThreadOrder::kIndex, 0},
      {"shuffle:7x", false, ThreadOrder::kIndex, 0},
      {"shuffle:99999999999999999999", false, ThreadOrder::kIndex, 0},
      {"Reverse", false, ThreadOrder::kIndex, 0},
      {"random", false, ThreadOrder::kIndex, 0},
  };
  for (const Case& c : cases) {
    ThreadOrderMode mode;
    // A seed is planted beforehand, so a valid parse must overwrite it; "index" and "reverse" are
    // expected to reset it to 0.
    mode.seed = 12345;
    const char* what = c.text ? c.text : "(unset)";
    ASSERT_EQ(parse_thread_order(c.text, &mode), c.valid) << what;
    // After a refused parse the mode is not checked at all.
    if (!c.valid) continue;
    EXPECT_EQ(mode.order, c.order) << what;
    EXPECT_EQ(mode.seed, c.seed) << what;
  }
}

// Sets the stand-in's thread order for a scope, whatever the environment says.
class ScopedThreadOrder {
 public:
  // Saves the mode in force before replacing it, and the destructor restores it, so later tests
  // run under the order the environment chose.
  explicit ScopedThreadOrder(const char* word) : previous_(thread_order()) {
    ThreadOrderMode mode;
    EXPECT_TRUE(parse_thread_order(word, &mode)) << word;
    set_thread_order(mode);
  }
  ~ScopedThreadOrder() { set_thread_order(previous_); }

 private:
  ThreadOrderMode previous_;
};

// Runs launch_arrival_order under the named mode with a zeroed counter and returns what it wrote.
// The test below treats the output as the order in which the threads ran.
std::vector<int> arrival_order(const char* word, int threads) {
  ScopedThreadOrder order(word);
  DeviceVector<int> d_out(threads, -1);
  DeviceVector<int> d_counter(1, 0);
  launch_arrival_order(d_out.get(), d_counter.get(), threads);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  return d_out.download();
}

TEST_F(LaunchTest, TheThreadOrderModesRunEveryThreadOnceInTheirOrder) {
  const int n = 96;
  std::vector<int> index(n);
  std::iota(index.begin(), index.end(), 0);
  EXPECT_EQ(arrival_order("index", n), index);
  EXPECT_EQ(arrival_order("reverse", n), std::vector<int>(index.rbegin(), index.rend()));
  // A shuffle must be a permutation of the index order and must differ from it. The same seed must
  // give the same order, and a different seed a different one.
  const std::vector<int> shuffled = arrival_order("shuffle:1", n);
  std::vector<int> sorted = shuffled;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, index);
  EXPECT_NE(shuffled, index);
  EXPECT_EQ(arrival_order("shuffle:1", n), shuffled);
  EXPECT_NE(arrival_order("shuffle:2", n), shuffled);
}

// A read of another thread's shared store without a barrier between them
// passes in index order; the other orders give another result.
TEST_F(LaunchTest, AnotherThreadOrderExposesAMissingBarrier) {
  const int n = 64;
  auto neighbour_read = [&](const char* word, bool barrier) {
    ScopedThreadOrder order(word);
    DeviceVector<int> d_out(n, -1);
    launch_neighbour_read(d_out.get(), n, barrier);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    return d_out.download();
  };
  std::vector<int> expected(n);
  // Example with n = 64: thread 0 expects 2, and thread 63 expects (64 % 64) + 1 = 1.
  for (int t = 0; t < n; ++t) expected[t] = (t + 1) % n + 1;
  for (const char* word : {"index", "reverse", "shuffle:3"}) {
    EXPECT_EQ(neighbour_read(word, true), expected) << word;
  }
  // With the barrier, all orders agree. Without it, index order is the reference, and the other
  // orders must produce a different result.
  const std::vector<int> racing = neighbour_read("index", false);
  EXPECT_NE(neighbour_read("reverse", false), racing);
  EXPECT_NE(neighbour_read("shuffle:3", false), racing);
}

TEST(LaunchDeathTest, BarrierInBarrierFreeKernelIsAHardError) {
  // The threadsafe style re-executes the test binary to run only the death statement, instead of
  // forking a process that may already hold launch helper threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        int* out = nullptr;
        cudaMalloc(&out, 32 * sizeof(int));
        launch_barrier_in_barrier_free_kernel(out);
      },
      "__syncthreads in a kernel launched as barrier-free");
}

#endif

}  // namespace
}  // namespace quellam
