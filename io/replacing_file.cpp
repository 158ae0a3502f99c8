#include "io/replacing_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>

#include "io/run_cleanup.h"

namespace quellam {

namespace {

namespace fs = std::filesystem;

// A name in the folder of `target` that no other writer, in this process or
// another, uses at the same time; made here, empty, so nothing else takes it.
std::string make_temporary(const std::string& target, int& error) {
  static std::atomic<unsigned> counter{0};
  const fs::path folder = fs::path(target).parent_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name(1, '.');
    name.append(fs::path(target).filename().string());
    for (const auto number :
         {static_cast<unsigned long>(::getpid()), static_cast<unsigned long>(counter++)}) {
      name.append(1, '.').append(std::to_string(number));
    }
    name.append(".tmp");
    const std::string temporary = (folder / name).string();
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      ::close(fd);
      return temporary;
    }
    if (errno != EEXIST) break;
  }
  error = errno;
  return {};
}

bool sync_to_disk(const std::string& path, int& error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0) {
    error = errno;
    if (fd >= 0) ::close(fd);
    return false;
  }
  ::close(fd);
  return true;
}

// Why writing to `path` fails, found by writing a block more: a stream keeps
// no error code, and the cause (a full disk, a quota, an I/O error) outlasts
// the write that met it. The block lands in a file about to be removed.
int probe_write_error(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return errno;
  static const char block[64 * 1024] = {};
  const int error = ::write(fd, block, sizeof block) < 0 ? errno : 0;
  ::close(fd);
  return error;
}

}  // namespace

ReplacingFile::ReplacingFile(std::string path) : path_(std::move(path)), target_(path_) {
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(target_, ec))) {
    const fs::path resolved = fs::canonical(target_, ec);
    if (!ec) target_ = resolved.string();
  }
  struct stat old {};
  const bool exists = ::stat(target_.c_str(), &old) == 0;
  if (exists && !S_ISREG(old.st_mode)) {
    out_.open(target_, std::ios::binary | std::ios::trunc);
    if (!out_.is_open()) fail(errno);
    return;
  }
  int error = 0;
  temporary_ = make_temporary(target_, error);
  if (temporary_.empty()) {
    fail(error);
    return;
  }
  cleanup_slot_ = remember_temporary(temporary_);
  keep_mode_ = exists;
  mode_ = old.st_mode & 07777;
  out_.open(temporary_, std::ios::binary | std::ios::trunc);
  if (!out_.is_open()) fail(errno);
}

ReplacingFile::~ReplacingFile() {
  if (done_) return;
  if (out_.is_open()) out_.close();
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
  forget_cleanup(cleanup_slot_);
}

void ReplacingFile::fail(int error) {
  reason_ = error != 0 ? std::generic_category().message(error) : "write failed";
}

bool ReplacingFile::commit() {
  if (done_) return false;
  done_ = true;
  // A file that never opened, a failed write and a failed close all leave
  // the fail bit; errno tells the cause only when the close itself failed.
  errno = 0;
  if (out_.is_open()) out_.close();
  // A reason already given means the file never opened or a write failed.
  bool written = !out_.fail() && reason_.empty();
  if (!written && reason_.empty()) {
    fail(errno != 0 || temporary_.empty() ? errno : probe_write_error(temporary_));
  }
  if (temporary_.empty()) return written;
  if (!written) {
    ::unlink(temporary_.c_str());
    forget_cleanup(cleanup_slot_);
    return false;
  }
  int error = 0;
  if (keep_mode_ && ::chmod(temporary_.c_str(), mode_) != 0) {
    error = errno;
  } else if (sync_to_disk(temporary_, error) &&
             ::rename(temporary_.c_str(), target_.c_str()) != 0) {
    error = errno;
  }
  if (error != 0) ::unlink(temporary_.c_str());
  forget_cleanup(cleanup_slot_);
  if (error == 0) return true;
  fail(error);
  return false;
}

void ReplacingFile::write(std::string_view bytes) {
  if (!out_.is_open() || !out_.good()) return;
  errno = 0;
  out_.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (out_.bad() && reason_.empty()) fail(errno);
}

bool replace_file(const std::string& path, std::string_view bytes, std::string& reason) {
  ReplacingFile out(path);
  out.write(bytes);
  const bool written = out.commit();
  reason = out.reason();
  return written;
}

}  // namespace quellam
