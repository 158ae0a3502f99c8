#include "io/run_cleanup.h"

#include <limits.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace quellam {

namespace {

enum SlotState : int { kFree = 0, kFilling = 1, kLive = 2 };

struct Slot {
  std::atomic<int> state{kFree};
  bool append = false;
  char path[PATH_MAX] = {};
  int fd = -1;
  off_t length = 0;
  // Thread id of a write in progress, 0 when none.
  std::atomic<long> writer{0};
};

Slot slots[kCleanupSlots];
std::atomic<bool> cleaning{false};
std::once_flag installed;

long thread_id() { return static_cast<long>(::syscall(SYS_gettid)); }

int claim_slot() {
  install_run_cleanup();
  for (int i = 0; i < kCleanupSlots; ++i) {
    int expected = kFree;
    if (slots[i].state.compare_exchange_strong(expected, kFilling)) return i;
  }
  return -1;
}

// Async-signal-safe: atomics, nanosleep, ftruncate and unlink only.
void undo_all() {
  cleaning.store(true);
  const long self = thread_id();
  for (Slot& slot : slots) {
    if (slot.state.load() != kLive) continue;
    if (slot.append) {
      // A write on another thread may still land; wait for it (bounded, in
      // case that thread is stopped) so that the cut comes after it.
      for (int waited = 0; waited < 2000; ++waited) {
        const long writer = slot.writer.load();
        if (writer == 0 || writer == self) break;
        const timespec ms{0, 1000 * 1000};
        ::nanosleep(&ms, nullptr);
      }
      while (::ftruncate(slot.fd, slot.length) != 0 && errno == EINTR) {
      }
    } else {
      ::unlink(slot.path);
    }
    slot.state.store(kFree);
  }
}

void on_signal(int signal_number) {
  const int saved = errno;
  undo_all();
  errno = saved;
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
}

void install_signal(int signal_number) {
  struct sigaction old {};
  if (::sigaction(signal_number, nullptr, &old) != 0) return;
  // A shell that started the run with the signal ignored meant it so.
  if (old.sa_handler == SIG_IGN) return;
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  ::sigaction(signal_number, &action, nullptr);
}

}  // namespace

void install_run_cleanup() {
  std::call_once(installed, [] {
    std::atexit(undo_all);
    install_signal(SIGINT);
    install_signal(SIGTERM);
  });
}

int remember_temporary(const std::string& path) {
  if (path.size() >= PATH_MAX) return -1;
  const int i = claim_slot();
  if (i < 0) return -1;
  Slot& slot = slots[i];
  slot.append = false;
  std::memcpy(slot.path, path.c_str(), path.size() + 1);
  slot.state.store(kLive);
  return i;
}

int remember_append(int fd, off_t length) {
  const int i = claim_slot();
  if (i < 0) return -1;
  Slot& slot = slots[i];
  slot.append = true;
  slot.fd = fd;
  slot.length = length;
  slot.writer.store(0);
  slot.state.store(kLive);
  return i;
}

bool begin_append_write(int slot) {
  if (slot >= 0) slots[slot].writer.store(thread_id());
  if (!cleaning.load()) return true;
  if (slot >= 0) slots[slot].writer.store(0);
  return false;
}

void end_append_write(int slot) {
  if (slot >= 0) slots[slot].writer.store(0);
}

void forget_cleanup(int slot) {
  if (slot < 0 || slot >= kCleanupSlots) return;
  slots[slot].writer.store(0);
  slots[slot].state.store(kFree);
}

}  // namespace quellam
