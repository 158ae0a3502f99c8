/*
 * Implements the whole-file open-file-description lock and the FileLock holder built on it. lock()
 * opens the path without blocking and refuses anything but a regular file. It then turns blocking
 * back on for later reads and writes, and tries the lock once without waiting. On failure it
 * closes the descriptor and records why, setting busy only for the errors a conflicting lock
 * gives. The holder owns its descriptor alone: a move hands it over and leaves -1 behind, and
 * release() or the destructor closes it, which drops the lock.
 */
#include "io/file_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace quellam {

namespace {

std::string system_text(int error) { return std::generic_category().message(error); }

}  // namespace

int lock_whole_file(int fd, short type, bool wait) {
  // The zeroed l_start and l_len cover the whole file, including bytes appended later.
  struct flock whole {};
  whole.l_type = type;
  whole.l_whence = SEEK_SET;
  // EINTR is retried only when waiting. A non-waiting attempt returns its error at once.
  while (::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &whole) != 0) {
    if (!wait || errno != EINTR) return errno;
  }
  return 0;
}

bool set_status_flags(int fd, int add, int remove) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, (flags | add) & ~remove) == 0;
}

long read_at(int fd, char* buffer, size_t size, long at) {
  size_t done = 0;
  while (done < size) {
    // pread leaves the descriptor's file offset untouched, and each pass continues after the bytes
    // already read.
    const ssize_t n = ::pread(fd, buffer + done, size - done, static_cast<off_t>(at + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<long>(done);
}

FileLock::FileLock(FileLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), busy_(other.busy_), reason_(std::move(other.reason_)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    // Any lock this object already holds is dropped before it takes over the other's.
    release();
    fd_ = std::exchange(other.fd_, -1);
    busy_ = other.busy_;
    reason_ = std::move(other.reason_);
  }
  return *this;
}

FileLock::~FileLock() { release(); }

bool FileLock::acquire(const std::string& path, bool create) {
  // A write lock needs a descriptor open for writing.
  return lock(path, O_RDWR | (create ? O_CREAT : 0), F_WRLCK);
}

bool FileLock::acquire_shared(const std::string& path) { return lock(path, O_RDONLY, F_RDLCK); }

bool FileLock::lock(const std::string& path, int open_flags, short type) {
  // Calling acquire again on a holder first drops the lock it holds.
  release();
  busy_ = false;
  reason_.clear();
  // Not blocking: opening a pipe for reading waits for a writer.
  const int fd = ::open(path.c_str(), open_flags | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd < 0) {
    reason_ = system_text(errno);
    return false;
  }
  struct stat st {};
  int error = ::fstat(fd, &st) != 0 ? errno : 0;
  if (error == 0 && !S_ISREG(st.st_mode)) {
    ::close(fd);
    reason_ = "not a regular file";
    return false;
  }
  if (error == 0 && !set_status_flags(fd, 0, O_NONBLOCK)) error = errno;
  if (error == 0) error = lock_whole_file(fd, type, false);
  if (error != 0) {
    ::close(fd);
    // EAGAIN and EACCES are the errors fcntl gives for a conflicting lock. Any other error is
    // reported with its system text and busy stays false.
    busy_ = error == EAGAIN || error == EACCES;
    reason_ = busy_ ? "another process is writing it" : system_text(error);
    return false;
  }
  fd_ = fd;
  return true;
}

void FileLock::release() {
  if (fd_ < 0) return;
  // Closing the last descriptor of the description drops the lock.
  ::close(fd_);
  fd_ = -1;
}

bool FileLock::read_all(std::string& bytes) {
  bytes.clear();
  char chunk[1 << 16];
  // Reading starts at offset 0 whatever the descriptor's position. A file of exactly 65536 bytes
  // needs a second read that returns 0.
  for (long at = 0;;) {
    const long n = read_at(fd_, chunk, sizeof chunk, at);
    if (n < 0) {
      reason_ = system_text(errno);
      return false;
    }
    bytes.append(chunk, static_cast<size_t>(n));
    if (static_cast<size_t>(n) < sizeof chunk) return true;
    at += n;
  }
}

bool FileLock::names(const std::string& path) const {
  struct stat held {
  }, named{};
  // The same device and inode mean the name still leads to the locked file, not to one created in
  // its place.
  return fd_ >= 0 && ::fstat(fd_, &held) == 0 && ::stat(path.c_str(), &named) == 0 &&
         held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

}  // namespace quellam
