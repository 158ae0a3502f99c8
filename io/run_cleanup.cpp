#include "io/run_cleanup.h"

#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace quellam {

namespace {

struct Slot {
  bool live = false;
  bool append = false;
  char path[PATH_MAX] = {};
  int fd = -1;
  off_t length = 0;
};

constexpr int kHandledSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

// Never destroyed: the atexit handler and the waiting thread use them while
// static objects go away.
std::recursive_mutex& cleanup_lock() {
  static auto* lock = new std::recursive_mutex;
  return *lock;
}
Slot slots[kCleanupSlots];
bool cleaning = false;
std::once_flag installed;
std::atomic<bool> waiter_started{false};
pthread_t waiter;
sigset_t handled;

// Under the lock.
void undo_all_locked() {
  cleaning = true;
  for (Slot& slot : slots) {
    if (!slot.live) continue;
    if (slot.append) {
      while (::ftruncate(slot.fd, slot.length) != 0 && errno == EINTR) {
      }
    } else {
      ::unlink(slot.path);
    }
    slot.live = false;
  }
}

void undo_at_exit() {
  const auto hold = hold_cleanup();
  undo_all_locked();
}

// Runs on a thread that does not block the signal (SIGPIPE raised by its own
// write, or a thread older than the installation): pthread_kill is
// async-signal-safe, and the waiting thread blocks the signal, so it stays
// pending there for sigwait.
void forward_signal(int signal_number) {
  const int saved = errno;
  if (waiter_started.load()) ::pthread_kill(waiter, signal_number);
  errno = saved;
}

[[noreturn]] void wait_for_signals() {
  for (;;) {
    int signal_number = 0;
    if (::sigwait(&handled, &signal_number) != 0) continue;
    // Kept until the process ends: nothing may write after the undo.
    cleanup_lock().lock();
    undo_all_locked();
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(signal_number, &fallback, nullptr);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signal_number);
    ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    ::raise(signal_number);
    ::_exit(128 + signal_number);
  }
}

int claim_slot_locked() {
  for (int i = 0; i < kCleanupSlots; ++i) {
    if (!slots[i].live) return i;
  }
  return -1;
}

}  // namespace

std::unique_lock<std::recursive_mutex> hold_cleanup() {
  return std::unique_lock<std::recursive_mutex>(cleanup_lock());
}

bool cleanup_started() {
  const auto hold = hold_cleanup();
  return cleaning;
}

void install_run_cleanup() {
  std::call_once(installed, [] {
    std::atexit(undo_at_exit);
    sigemptyset(&handled);
    for (const int signal_number : kHandledSignals) {
      struct sigaction old {};
      if (::sigaction(signal_number, nullptr, &old) != 0) continue;
      // A shell that started the run with the signal ignored meant it so.
      if (old.sa_handler == SIG_IGN) continue;
      sigaddset(&handled, signal_number);
    }
    sigset_t blocked = handled;
    // A failed write to a closed pipe raises SIGPIPE on the writing thread:
    // blocked there it would never reach the waiting thread.
    sigdelset(&blocked, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
    // The waiting thread blocks all of them, SIGPIPE too, so that they wait
    // there for sigwait.
    sigset_t before;
    ::pthread_sigmask(SIG_BLOCK, &handled, &before);
    std::thread waiting(wait_for_signals);
    waiter = waiting.native_handle();
    // It lives as long as the process and ends with it.
    waiting.detach();
    waiter_started.store(true);
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    for (const int signal_number : kHandledSignals) {
      if (!sigismember(&handled, signal_number)) continue;
      struct sigaction action {};
      action.sa_handler = forward_signal;
      action.sa_mask = handled;
      action.sa_flags = SA_RESTART;
      ::sigaction(signal_number, &action, nullptr);
    }
  });
}

int remember_temporary(const std::string& path) {
  if (path.size() >= PATH_MAX) return -1;
  install_run_cleanup();
  const auto hold = hold_cleanup();
  const int i = claim_slot_locked();
  if (i < 0) return -1;
  Slot& slot = slots[i];
  slot.append = false;
  std::memcpy(slot.path, path.c_str(), path.size() + 1);
  slot.live = true;
  return i;
}

int remember_append(int fd, off_t length) {
  install_run_cleanup();
  const auto hold = hold_cleanup();
  const int i = claim_slot_locked();
  if (i < 0) return -1;
  Slot& slot = slots[i];
  slot.append = true;
  slot.fd = fd;
  slot.length = length;
  slot.live = true;
  return i;
}

bool begin_append_write(int) {
  cleanup_lock().lock();
  if (!cleaning) return true;
  cleanup_lock().unlock();
  return false;
}

void end_append_write(int) { cleanup_lock().unlock(); }

void forget_cleanup(int slot) {
  if (slot < 0 || slot >= kCleanupSlots) return;
  const auto hold = hold_cleanup();
  slots[slot].live = false;
}

}  // namespace quellam
