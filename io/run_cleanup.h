#pragma once

#include <sys/types.h>

#include <mutex>
#include <string>

namespace quellam {

// What a run must undo however it ends: temporary files to remove and
// appended files to cut back to their length before the append. Entries are
// undone on std::exit (an atexit handler) and on SIGINT, SIGTERM, SIGHUP or
// SIGPIPE, after which the process still ends by that signal. An owner that
// finishes normally forgets its entry first.
//
//   const int slot = remember_temporary(".a.sift.123.0.tmp");
//   ... write, rename ...
//   forget_cleanup(slot);
//
// The signals are blocked in every thread and taken by one waiting thread,
// which undoes the entries under the same lock that registration, appends
// and commits take: a signal on any thread (an OpenMP worker, say) can
// neither cut a batch that was committed nor a file that took a forgotten
// entry's descriptor. SIGPIPE is raised on the thread whose write failed and
// cannot wait blocked there; its handler hands it to the waiting thread.
// Threads started before install_run_cleanup keep their mask; the same
// handler forwards what reaches them.
//
// At most kCleanupSlots entries are live at once; a full table or an
// overlong path returns -1 and the entry is simply not protected.
inline constexpr int kCleanupSlots = 64;

// Installs the signal handling (once; later calls do nothing). main calls it
// before any thread starts; the first registration calls it too.
void install_run_cleanup();

int remember_temporary(const std::string& path);
// `fd` stays open for as long as the entry lives; `length` is what the file
// is cut back to.
int remember_append(int fd, off_t length);
// Holds off the clean-up while the owner writes to its appended file
// (begin .. end): a signal meanwhile is handled after the write, so no block
// lands after the cut. Returns false, holding nothing, when the clean-up has
// begun and the write must not start.
bool begin_append_write(int slot);
void end_append_write(int slot);
// Forgets the entry without undoing it; -1 is ignored.
void forget_cleanup(int slot);

// Whether the clean-up has run (std::exit is under way); a file made from
// then on would stay. Call under hold_cleanup.
bool cleanup_started();

// The lock the clean-up takes: an owner holds it across a step that must not
// be split by the clean-up (a creation and its registration, a rename and
// the entry's removal). Recursive, so the registration calls work under it.
std::unique_lock<std::recursive_mutex> hold_cleanup();

}  // namespace quellam
