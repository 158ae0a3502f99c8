#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace quellam {

class FileLock;

// Appends one batch to a file so that the batch lands whole or not at all.
// A regular file is locked for the guard's life with the lock FileLock takes
// (waited for), and its length is taken under that lock; on a failed write,
// on destruction without commit, on std::exit and on the signals of
// io/run_cleanup.h the file is cut back to that length, so that earlier
// content, and what other writers appended before, stays and no entry is
// left cut mid-line for the next run to append onto.
//
//   AppendGuard out("./matchings.txt");
//   if (!out.append(entries) || !out.commit()) report(out.path(), out.reason());
//
// Every writer of the file takes the lock: the guard's own, or a FileLock
// the guard writes through.
class AppendGuard {
 public:
  // Opens (creating it if needed) `path` for appending. With `on_new_line`,
  // a file whose last line has no line end gets one before the first bytes
  // appended, so that they do not run into that line. A pipe or a device is
  // written as it stands (nothing to lock or cut back); a pipe no process
  // reads is refused rather than waited on.
  explicit AppendGuard(std::string path, bool on_new_line = false);
  // Appends through the descriptor of `held`, which holds the file's lock
  // and outlives the guard: the bytes land in the locked file even when its
  // name was removed or replaced meanwhile. `path` names it in messages.
  AppendGuard(const FileLock& held, std::string path, bool on_new_line = false);
  AppendGuard(const AppendGuard&) = delete;
  AppendGuard& operator=(const AppendGuard&) = delete;
  // Cuts the file back unless committed.
  ~AppendGuard();

  bool is_open() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }

  // Writes all of `bytes` after what the guard wrote so far. False (with the
  // file cut back and the reason kept) when the file never opened or the
  // write fails; every later call then fails too.
  bool append(std::string_view bytes);
  // Flushes the batch to disk (and the folder, for a file the guard made)
  // and keeps it. False, with the file cut back,
  // when any write, the flush or the close failed.
  bool commit();
  // Why opening, a write or the commit failed: the system's error text.
  const std::string& reason() const { return reason_; }

 private:
  void open_by_path();
  // Takes the length to cut back to and registers it for the clean-up.
  void start(bool on_new_line);
  void fail(int error);
  // Lets go of the descriptor (a held lock's stays open).
  void close_descriptor();

  std::string path_;
  int fd_ = -1;
  bool borrowed_ = false;
  off_t length_ = 0;
  int slot_ = -1;
  std::string reason_;
  bool done_ = false;
  bool created_ = false;
  bool needs_line_end_ = false;
};

// Whether the file at `path`, `length` bytes long, ends without a line end, so
// that an append on a new line starts one byte later. `fd`, when readable, is
// read instead of the path.
bool lacks_final_line_end(const std::string& path, uintmax_t length, int fd = -1);

// Appends `bytes` to the file at `path` through an AppendGuard (`on_new_line`
// as there). On failure
// `reason` gets the system's error text and false is returned.
bool append_whole(const std::string& path, std::string_view bytes, std::string& reason,
                  bool on_new_line = false);

}  // namespace quellam
