#include "io/file_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace quellam {

FileLock::FileLock(FileLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), busy_(other.busy_), reason_(std::move(other.reason_)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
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
  release();
  busy_ = false;
  reason_.clear();
  const int fd = ::open(path.c_str(), open_flags | O_CLOEXEC, 0666);
  if (fd < 0) {
    reason_ = std::generic_category().message(errno);
    return false;
  }
  struct flock whole {};
  whole.l_type = type;
  whole.l_whence = SEEK_SET;
  if (::fcntl(fd, F_OFD_SETLK, &whole) != 0) {
    const int error = errno;
    ::close(fd);
    busy_ = error == EAGAIN || error == EACCES;
    reason_ = busy_ ? "another process is writing it" : std::generic_category().message(error);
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

}  // namespace quellam
