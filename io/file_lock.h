#pragma once

#include <string>

namespace quellam {

// Takes the lock of a whole file on `fd` (F_WRLCK or F_RDLCK): an open file
// description lock, so that closing other descriptors of the file keeps it,
// two locks of one process conflict like those of two processes, and NFS
// clients take it as a byte-range lock on the server, so the nodes of a
// cluster see it too. With `wait` it waits for other holders to let go, else
// it fails with EAGAIN at once. Returns 0 or the system's error number.
int lock_whole_file(int fd, short type, bool wait);

// Adds and removes file status flags (O_APPEND, O_NONBLOCK) of `fd`.
bool set_status_flags(int fd, int add, int remove);

// Reads `size` bytes of `fd` from `at`, fewer only at its end: the count
// read, or -1 (errno set). Interrupted reads are taken up again.
long read_at(int fd, char* buffer, size_t size, long at);

// An exclusive lock on a whole regular file (lock_whole_file), held while the
// object lives, that a second writer of the file is refused by instead of
// waiting. Only writers that take the lock are kept out. The locked file is
// read, written and cut through descriptor(): a name removed or replaced
// meanwhile does not lead to another file.
//
//   FileLock lock;
//   if (!lock.acquire(path, true)) report(path, lock.reason());
class FileLock {
 public:
  FileLock() = default;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  ~FileLock();

  // Locks `path`, creating an empty file first when `create` is set and
  // there is none. False, with reason() saying why, when the file cannot be
  // opened, is no regular file (a pipe would block or swallow what is
  // written) or another holder has it (busy() is then true).
  bool acquire(const std::string& path, bool create);
  // A reader's lock: refused while a writer holds the file, held beside
  // other readers; the file may be read-only.
  bool acquire_shared(const std::string& path);
  void release();

  bool held() const { return fd_ >= 0; }
  bool busy() const { return busy_; }
  const std::string& reason() const { return reason_; }
  // The locked file's descriptor (-1 when none is held); it stays the
  // lock's.
  int descriptor() const { return fd_; }

  // The whole locked file. False, with reason() set, when it cannot be read.
  bool read_all(std::string& bytes);
  // Whether `path` still names the locked file.
  bool names(const std::string& path) const;

 private:
  bool lock(const std::string& path, int open_flags, short type);

  int fd_ = -1;
  bool busy_ = false;
  std::string reason_;
};

}  // namespace quellam
