#include "io/append_guard.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "io/replacing_file.h"
#include "io/run_cleanup.h"

namespace quellam {

namespace {

// The byte before `length` ('\n' when it cannot be read).
char last_byte(const std::string& path, off_t length) {
  char last = '\n';
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return last;
  if (::pread(fd, &last, 1, length - 1) != 1) last = '\n';
  ::close(fd);
  return last;
}

}  // namespace

bool lacks_final_line_end(const std::string& path, uintmax_t length) {
  return length > 0 && last_byte(path, static_cast<off_t>(length)) != '\n';
}

AppendGuard::AppendGuard(std::string path, bool on_new_line) : path_(std::move(path)) {
  // Opened and registered before a signal's clean-up can run, and never
  // after it: a file it removed would be made again.
  const auto hold = hold_cleanup();
  if (cleanup_started()) {
    fail(EINTR);
    return;
  }
  // A file made here is not kept by a crash until its folder is synced too.
  for (int attempt = 0; attempt < 2 && fd_ < 0; ++attempt) {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd_ >= 0 || errno != ENOENT) break;
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0666);
    created_ = fd_ >= 0;
    if (fd_ < 0 && errno != EEXIST) break;
  }
  if (fd_ < 0) {
    fail(errno);
    return;
  }
  struct stat st {};
  if (::fstat(fd_, &st) != 0) {
    fail(errno);
    ::close(fd_);
    fd_ = -1;
    return;
  }
  // A pipe or a device cannot be cut back; it is written as it stands.
  length_ = S_ISREG(st.st_mode) ? st.st_size : -1;
  if (length_ >= 0) slot_ = remember_append(fd_, length_);
  needs_line_end_ = on_new_line && length_ > 0 && lacks_final_line_end(path_, length_);
}

AppendGuard::~AppendGuard() {
  if (done_ || fd_ < 0) return;
  const auto hold = hold_cleanup();
  if (length_ >= 0) (void)::ftruncate(fd_, length_);
  forget_cleanup(slot_);
  ::close(fd_);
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
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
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
  if (::close(fd_) != 0 && kept) {
    reason_ = std::generic_category().message(errno);
    // The descriptor is gone; cut back by name.
    if (length_ >= 0) (void)::truncate(path_.c_str(), length_);
    fd_ = -1;
    return false;
  }
  fd_ = -1;
  return kept;
}

bool append_whole(const std::string& path, std::string_view bytes, std::string& reason,
                  bool on_new_line) {
  AppendGuard out(path, on_new_line);
  const bool written = out.append(bytes) && out.commit();
  reason = out.reason();
  return written;
}

}  // namespace quellam
