#pragma once

#include <sys/types.h>

#include <string>

namespace quellam {

// What a run must undo however it ends: temporary files to remove and
// appended files to cut back to their length before the append. Entries are
// undone on std::exit (an atexit handler) and on SIGINT or SIGTERM (a
// handler that undoes them with async-signal-safe calls only, then re-raises
// the signal so the process still ends by it). An owner that finishes
// normally forgets its entry first.
//
//   const int slot = remember_temporary(".a.sift.123.0.tmp");
//   ... write, rename ...
//   forget_cleanup(slot);
//
// Registration is thread-safe. At most kCleanupSlots entries are live at
// once; a full table or an overlong path returns -1 and the entry is simply
// not protected.
inline constexpr int kCleanupSlots = 64;

// Installs the handlers (once; later calls do nothing). Called by the first
// registration, so owners need not call it.
void install_run_cleanup();

int remember_temporary(const std::string& path);
// `fd` stays open for as long as the entry lives; `length` is what the file
// is cut back to.
int remember_append(int fd, off_t length);
// Marks the slot's owner as writing (true) or not (false): a signal that
// arrives while another thread writes waits for that write to end before it
// cuts the file, so that no block lands after the cut. Returns false when
// cleanup has begun, and the write must not start.
bool begin_append_write(int slot);
void end_append_write(int slot);
// Forgets the entry without undoing it; -1 is ignored.
void forget_cleanup(int slot);

}  // namespace quellam
