#include "io/replacing_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "io/run_cleanup.h"

namespace quellam {

namespace {

namespace fs = std::filesystem;

// The temporary names of `target`: ".NAME.PID.N.tmp" in its folder.
std::string temporary_prefix(const fs::path& target) {
  std::string prefix(1, '.');
  prefix.append(target.filename().string()).push_back('.');
  return prefix;
}

// The writer's process id when `name` is one of `prefix`'s temporary names.
bool temporary_owner(const std::string& name, const std::string& prefix, long& pid) {
  constexpr std::string_view kSuffix = ".tmp";
  if (name.size() <= prefix.size() + kSuffix.size() ||
      name.compare(0, prefix.size(), prefix) != 0 ||
      name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0) {
    return false;
  }
  const std::string middle =
      name.substr(prefix.size(), name.size() - prefix.size() - kSuffix.size());
  const size_t dot = middle.find('.');
  if (dot == 0 || dot == std::string::npos || dot + 1 == middle.size()) return false;
  for (size_t i = 0; i < middle.size(); ++i) {
    if (i != dot && (middle[i] < '0' || middle[i] > '9')) return false;
  }
  if (dot > 9) return false;
  pid = std::stol(middle.substr(0, dot));
  return true;
}

// Whether `name` has the form of a temporary name, ".NAME.PID.N.tmp", of a
// process that is gone.
bool temporary_of_ended_process(const std::string& name) {
  long pid = 0;
  const std::string target = temporary_file_target(name);
  return !target.empty() && temporary_owner(name, temporary_prefix(target), pid) &&
         pid != ::getpid() && pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

// Removes the temporary files of `target` that a run killed outright
// (SIGKILL, a crash, a lost node) left behind. A file is stale when its
// writer's process is gone here and nobody holds its lock: a live writer
// holds it, on this machine or another one sharing the folder. A folder is
// listed once per process: a collection writes thousands of files into one
// folder, and listing it for each would cost the square of their number.
void remove_stale_temporaries(const fs::path& target) {
  static std::mutex mutex;
  static std::map<fs::path, std::vector<fs::path>> stale_by_folder;
  const std::string prefix = temporary_prefix(target);
  const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  std::lock_guard<std::mutex> lock(mutex);
  auto [listed, first_time] = stale_by_folder.try_emplace(folder);
  std::vector<fs::path>& stale = listed->second;
  if (first_time) {
    std::error_code ec;
    for (fs::directory_iterator entries(folder, ec), end; !ec && entries != end;
         entries.increment(ec)) {
      if (temporary_of_ended_process(entries->path().filename().string())) {
        stale.push_back(entries->path());
      }
    }
  }
  for (auto it = stale.begin(); it != stale.end();) {
    long pid = 0;
    if (!temporary_owner(it->filename().string(), prefix, pid)) {
      ++it;
      continue;
    }
    const int fd = ::open(it->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0) {
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) ::unlink(it->c_str());
      ::close(fd);
    }
    it = stale.erase(it);
  }
}

// A name in the folder of `target` that no other writer, in this process or
// another, uses at the same time; made here, empty, and registered for the
// clean-up before it exists (the caller holds the clean-up's lock), so that
// no signal leaves it behind. `lock_fd`
// holds its lock for as long as the writer lives.
std::string make_temporary(const std::string& target, int& slot, int& lock_fd, int& error) {
  static std::atomic<unsigned> counter{0};
  const fs::path folder = fs::path(target).parent_path();
  remove_stale_temporaries(target);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = temporary_prefix(target);
    name.append(std::to_string(::getpid())).append(1, '.');
    name.append(std::to_string(counter++)).append(".tmp");
    const std::string temporary = (folder / name).string();
    slot = remember_temporary(temporary);
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      (void)::flock(fd, LOCK_EX | LOCK_NB);
      lock_fd = fd;
      return temporary;
    }
    error = errno;
    // Not ours: the entry must not remove it.
    forget_cleanup(slot);
    slot = -1;
    if (error != EEXIST) break;
  }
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

std::string temporary_file_target(const std::string& file_name) {
  constexpr std::string_view kSuffix = ".tmp";
  if (file_name.size() <= kSuffix.size() || file_name[0] != '.' ||
      file_name.compare(file_name.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0) {
    return {};
  }
  const size_t counter_dot = file_name.rfind('.', file_name.size() - kSuffix.size() - 1);
  if (counter_dot == 0 || counter_dot == std::string::npos) return {};
  const size_t pid_dot = file_name.rfind('.', counter_dot - 1);
  if (pid_dot == 0 || pid_dot == std::string::npos) return {};
  long pid = 0;
  if (!temporary_owner(file_name, file_name.substr(0, pid_dot + 1), pid)) return {};
  return file_name.substr(1, pid_dot - 1);
}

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
  // The stream's open would make the file again after a signal's clean-up
  // removed it: both happen before the clean-up can.
  const auto hold = hold_cleanup();
  if (cleanup_started()) {
    fail(EINTR);
    return;
  }
  temporary_ = make_temporary(target_, cleanup_slot_, lock_fd_, error);
  if (temporary_.empty()) {
    fail(error);
    return;
  }
  keep_mode_ = exists;
  mode_ = old.st_mode & 07777;
  out_.open(temporary_, std::ios::binary | std::ios::trunc);
  if (!out_.is_open()) fail(errno);
}

ReplacingFile::~ReplacingFile() {
  if (done_) return;
  if (out_.is_open()) out_.close();
  const auto hold = hold_cleanup();
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
  forget_cleanup(cleanup_slot_);
  release_lock();
}

void ReplacingFile::release_lock() {
  if (lock_fd_ >= 0) ::close(lock_fd_);
  lock_fd_ = -1;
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
    const auto hold = hold_cleanup();
    ::unlink(temporary_.c_str());
    forget_cleanup(cleanup_slot_);
    cleanup_slot_ = -1;
    release_lock();
    return false;
  }
  int error = 0;
  bool renamed = false;
  if (keep_mode_ && ::chmod(temporary_.c_str(), mode_) != 0) {
    error = errno;
  } else {
    renamed = sync_to_disk(temporary_, error);
  }
  {
    // The entry goes with the name it protects.
    const auto hold = hold_cleanup();
    if (renamed && ::rename(temporary_.c_str(), target_.c_str()) != 0) {
      error = errno;
      renamed = false;
    }
    if (!renamed) ::unlink(temporary_.c_str());
    forget_cleanup(cleanup_slot_);
    cleanup_slot_ = -1;
    release_lock();
  }
  // Until the folder is on disk a crash can bring the old file back.
  if (renamed && !sync_folder_of(target_, error)) renamed = false;
  if (renamed) return true;
  fail(error);
  return false;
}

void ReplacingFile::write(std::string_view bytes) {
  if (!out_.is_open() || !out_.good()) return;
  errno = 0;
  out_.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (out_.bad() && reason_.empty()) fail(errno);
}

bool sync_folder_of(const std::string& path, int& error) {
  std::string folder = fs::path(path).parent_path().string();
  if (folder.empty()) folder = ".";
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    error = errno;
    return false;
  }
  // Some file systems cannot sync a folder and say so; they keep the entry
  // by other means.
  const bool synced = ::fsync(fd) == 0 || errno == EINVAL || errno == ENOTSUP;
  if (!synced) error = errno;
  ::close(fd);
  return synced;
}

bool replace_file(const std::string& path, std::string_view bytes, std::string& reason) {
  ReplacingFile out(path);
  out.write(bytes);
  const bool written = out.commit();
  reason = out.reason();
  return written;
}

std::string cannot_write_message(const std::string& path, const std::string& reason) {
  return "Cannot write file " + path + ": " + reason;
}

}  // namespace quellam
