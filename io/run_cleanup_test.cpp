#include "io/run_cleanup.h"

#include <gtest/gtest.h>
#include <omp.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "io/append_guard.h"
#include "io/replacing_file.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace quellam {
namespace {

namespace fs = std::filesystem;
using testing::read_file;

constexpr int kWriters = 6;
// Batch sizes no two of which share a multiple below the files' lengths, so
// that a file cut to another file's length shows.
constexpr size_t kBatchBytes[kWriters] = {1009, 1013, 1019, 1021, 1031, 1033};
constexpr size_t kReplacedBytes = 4099;
constexpr const char* kChildFolder = "QUELLAM_SIGNAL_TEST_FOLDER";

std::string batch_file(int writer) { return "list" + std::to_string(writer) + ".txt"; }
std::string replaced_file(int writer) { return "data" + std::to_string(writer) + ".dat"; }

// The signalled process: OpenMP workers that append whole batches (in two
// writes each) and replace a file, as fast as they can, until a signal ends
// the process. Never returns.
[[noreturn]] void append_until_signalled(const fs::path& folder) {
  install_run_cleanup();
#pragma omp parallel num_threads(kWriters)
  {
    const int writer = omp_get_thread_num();
    const std::string batch(kBatchBytes[writer], static_cast<char>('a' + writer));
    const std::string replaced(kReplacedBytes, static_cast<char>('A' + writer));
    for (;;) {
      AppendGuard out((folder / batch_file(writer)).string());
      out.append(std::string_view(batch).substr(0, 500));
      out.append(std::string_view(batch).substr(500));
      if (!out.commit()) break;
      std::string reason;
      if (!replace_file((folder / replaced_file(writer)).string(), replaced, reason)) break;
    }
  }
  std::_Exit(3);
}

// A folder for one signalled run, on a memory file system where there is
// one: there no disk sync hides the windows a signal can hit.
class SignalFolder {
 public:
  SignalFolder() {
    std::error_code ec;
    std::string pattern = fs::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0
                              ? "/dev/shm/quellam-signal-XXXXXX"
                              : (fs::temp_directory_path() / "quellam-signal-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~SignalFolder() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  SignalFolder(const SignalFolder&) = delete;
  SignalFolder& operator=(const SignalFolder&) = delete;
  const fs::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

// A signal sent to the process while its threads append and replace files
// (taken on whichever thread; the workers are OpenMP threads) leaves every
// appended file holding whole batches only, none cut to another file's
// length, every replaced file whole, and no temporary file.
TEST(RunCleanup, SignalDuringAppendsOnManyThreadsLeavesWholeBatches) {
  if (const char* folder = std::getenv(kChildFolder)) append_until_signalled(folder);
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  std::mt19937 random(20261216);
  const int kSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGPIPE};
  for (int trial = 0; trial < 12; ++trial) {
    const int signal_number = kSignals[trial % std::size(kSignals)];
    SCOPED_TRACE("trial " + std::to_string(trial) + ", signal " + std::to_string(signal_number));
    const SignalFolder dir;
    ASSERT_FALSE(dir.path().empty());
    const int delay_ms = std::uniform_int_distribution<int>(20, 120)(random);
    const auto result = testing::run_program(
        self, {"--gtest_filter=RunCleanup.SignalDuringAppendsOnManyThreadsLeavesWholeBatches"},
        dir.path().string(), {std::string(kChildFolder) + "=" + dir.path().string()},
        [&](pid_t pid) {
          // Once every writer has committed a batch.
          for (int polls = 0; polls < 5000; ++polls) {
            int started = 0;
            for (int w = 0; w < kWriters; ++w) {
              std::error_code ec;
              started += fs::exists(dir.file(replaced_file(w)), ec) ? 1 : 0;
            }
            if (started == kWriters) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
          ::kill(pid, signal_number);
        });
    EXPECT_EQ(result.exit_code, 128 + signal_number) << result.err;
    for (int w = 0; w < kWriters; ++w) {
      const std::string appended = read_file(dir.file(batch_file(w)));
      EXPECT_GT(appended.size(), 0u);
      EXPECT_EQ(appended.size() % kBatchBytes[w], 0u) << batch_file(w);
      EXPECT_EQ(appended.find_first_not_of(static_cast<char>('a' + w)), std::string::npos);
      EXPECT_EQ(read_file(dir.file(replaced_file(w))),
                std::string(kReplacedBytes, static_cast<char>('A' + w)));
    }
    for (const fs::directory_entry& entry : fs::directory_iterator(dir.path())) {
      EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
    }
  }
}

}  // namespace
}  // namespace quellam
