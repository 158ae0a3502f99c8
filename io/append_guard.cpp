#include "io/append_guard.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "io/file_lock.h"
#include "io/replacing_file.h"
#include "io/run_cleanup.h"

namespace quellam {

namespace {

// The byte before `length` ('\n' when it cannot be read).
char last_byte(const std::string& path, off_t length, int fd) {
  char last = '\n';
  if (fd >= 0 && ::pread(fd, &last, 1, length - 1) == 1) return last;
  const int own = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (own < 0) return '\n';
  if (::pread(own, &last, 1, length - 1) != 1) last = '\n';
  ::close(own);
  return last;
}

}  // namespace

bool lacks_final_line_end(const std::string& path, uintmax_t length, int fd) {
  return length > 0 && last_byte(path, static_cast<off_t>(length), fd) != '\n';
}

AppendGuard::AppendGuard(std::string path, bool on_new_line) : path_(std::move(path)) {
  open_by_path();
  if (fd_ < 0) return;
  struct stat st {};
  int error = ::fstat(fd_, &st) != 0 ? errno : 0;
  // Waited for outside the clean-up's lock, so that a signal meanwhile still
  // ends the run.
  if (error == 0 && S_ISREG(st.st_mode)) error = lock_whole_file(fd_, F_WRLCK, true);
  if (error != 0) {
    fail(error);
    ::close(fd_);
    fd_ = -1;
    return;
  }
  start(on_new_line);
}

AppendGuard::AppendGuard(const FileLock& held, std::string path, bool on_new_line)
    : path_(std::move(path)), borrowed_(true) {
  fd_ = held.descriptor();
  if (fd_ < 0 || !set_status_flags(fd_, O_APPEND, 0)) {
    fd_ = -1;
    fail(held.held() ? errno : EBADF);
    return;
  }
  start(on_new_line);
}

void AppendGuard::open_by_path() {
  // Opened before a signal's clean-up can run, and never after it: a file
  // it removed would be made again.
  const auto hold = hold_cleanup();
  if (cleanup_started()) {
    fail(EINTR);
    return;
  }
  // Not blocking: a pipe without a reader would hold off the clean-up for
  // as long as none comes. A file made here is not kept by a crash until its
  // folder is synced too.
  constexpr int kFlags = O_WRONLY | O_APPEND | O_NONBLOCK | O_CLOEXEC;
  for (int attempt = 0; attempt < 2 && fd_ < 0; ++attempt) {
    fd_ = ::open(path_.c_str(), kFlags);
    if (fd_ >= 0 || errno != ENOENT) break;
    fd_ = ::open(path_.c_str(), kFlags | O_CREAT | O_EXCL, 0666);
    created_ = fd_ >= 0;
    if (fd_ < 0 && errno != EEXIST) break;
  }
  if (fd_ < 0) {
    if (errno == ENXIO) {
      reason_ = "a pipe no process reads";
    } else {
      fail(errno);
    }
    return;
  }
  if (!set_status_flags(fd_, 0, O_NONBLOCK)) {
    fail(errno);
    ::close(fd_);
    fd_ = -1;
  }
}

void AppendGuard::start(bool on_new_line) {
  const auto hold = hold_cleanup();
  struct stat st {};
  const int error = cleanup_started() ? EINTR : ::fstat(fd_, &st) != 0 ? errno : 0;
  if (error != 0) {
    fail(error);
    close_descriptor();
    return;
  }
  // A pipe or a device cannot be cut back; it is written as it stands.
  length_ = S_ISREG(st.st_mode) ? st.st_size : -1;
  if (length_ >= 0) slot_ = remember_append(fd_, length_);
  needs_line_end_ = on_new_line && length_ > 0 && lacks_final_line_end(path_, length_, fd_);
}

AppendGuard::~AppendGuard() {
  if (done_ || fd_ < 0) return;
  const auto hold = hold_cleanup();
  if (length_ >= 0) (void)::ftruncate(fd_, length_);
  forget_cleanup(slot_);
  close_descriptor();
}

void AppendGuard::close_descriptor() {
  if (fd_ >= 0 && !borrowed_) ::close(fd_);
  fd_ = -1;
}

void AppendGuard::fail(int error) {
  if (reason_.empty()) {
    reason_ = error != 0 ? std::generic_category().message(error) : "write failed";
  }
  if (fd_ >= 0 && length_ >= 0) (void)::ftruncate(fd_, length_);
}

bool AppendGuard::append(std::string_view bytes) {
  if (fd_ < 0 || done_ || !reason_.empty()) {
    if (reason_.empty()) fail(EBADF);
    return false;
  }
  if (needs_line_end_ && !bytes.empty()) {
    needs_line_end_ = false;
    if (!append("\n")) return false;
  }
  if (!begin_append_write(slot_)) {
    fail(EINTR);
    return false;
  }
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int error = n < 0 ? errno : EIO;
      end_append_write(slot_);
      fail(error);
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  end_append_write(slot_);
  return true;
}

bool AppendGuard::commit() {
  if (done_) return false;
  if (fd_ < 0 || !reason_.empty()) {
    if (reason_.empty()) fail(EBADF);
    done_ = true;
    forget_cleanup(slot_);
    close_descriptor();
    return false;
  }
  // Delayed allocation on some file systems reports a full disk only here.
  if (length_ >= 0 && ::fsync(fd_) != 0) fail(errno);
  if (created_ && reason_.empty()) {
    int error = 0;
    if (!sync_folder_of(path_, error)) fail(error);
  }
  // The entry goes before the descriptor does, and no signal's clean-up
  // runs in between: a later append may get the same descriptor number.
  const auto hold = hold_cleanup();
  const bool kept = reason_.empty();
  done_ = true;
  forget_cleanup(slot_);
  if (borrowed_ || !kept) {
    close_descriptor();
    return kept;
  }
  // A copy keeps the description, and with it the lock, until a failed
  // close is undone: no other writer appends in between.
  const int copy = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (::close(fd_) != 0) {
    reason_ = std::generic_category().message(errno);
    if (length_ >= 0) (void)::ftruncate(copy, length_);
  }
  if (copy >= 0) ::close(copy);
  fd_ = -1;
  return reason_.empty();
}

bool append_whole(const std::string& path, std::string_view bytes, std::string& reason,
                  bool on_new_line) {
  AppendGuard out(path, on_new_line);
  const bool written = out.append(bytes) && out.commit();
  reason = out.reason();
  return written;
}

}  // namespace quellam
