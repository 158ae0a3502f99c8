#pragma once

#include <string>

namespace quellam {

// An exclusive lock on a whole file, held while the object lives, that a
// second writer of the file is refused by instead of waiting. It is an open
// file description lock: closing other descriptors of the file keeps it, two
// locks of one process conflict like those of two processes, and NFS clients
// take it as a byte-range lock on the server, so the nodes of a cluster see
// it too. Only writers that take the lock are kept out.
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
  // opened or another holder has it (busy() is then true).
  bool acquire(const std::string& path, bool create);
  // A reader's lock: refused while a writer holds the file, held beside
  // other readers; the file may be read-only.
  bool acquire_shared(const std::string& path);
  void release();

  bool held() const { return fd_ >= 0; }
  bool busy() const { return busy_; }
  const std::string& reason() const { return reason_; }

 private:
  bool lock(const std::string& path, int open_flags, short type);

  int fd_ = -1;
  bool busy_ = false;
  std::string reason_;
};

}  // namespace quellam
