/*
 * Writes a whole byte string to a file so that readers see either the old content or all of the
 * new. replace_file follows a link at the path and sends anything that exists but is not a regular
 * file to write_in_place. Otherwise it creates an unused temporary name beside the target, writes
 * and syncs it through write_all_and_close, and renames it over the target. write_all_and_close
 * closes the descriptor it is given on every path, so callers only have to remove the temporary
 * file.
 */
#include "io/file_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <system_error>

namespace quellam {

namespace {

namespace fs = std::filesystem;

std::string error_text(int error) { return std::generic_category().message(error); }

// Writes everything, then closes; false with `reason` on the first failure.
bool write_all_and_close(int fd, std::string_view bytes, bool sync, std::string& reason) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    // An interrupted write is retried; nothing was written, so `done` stays where it was.
    if (n < 0 && errno == EINTR) continue;
    // A zero return with bytes still left would loop forever, so it also counts as a failure.
    if (n <= 0) {
      reason = n < 0 ? error_text(errno) : "nothing written";
      ::close(fd);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  // Only the replacing path asks for a sync, so the bytes are on disk before the rename makes them
  // visible.
  if (sync && ::fsync(fd) != 0) {
    reason = error_text(errno);
    ::close(fd);
    return false;
  }
  // A close can report a write error that was deferred until then.
  if (::close(fd) != 0) {
    reason = error_text(errno);
    return false;
  }
  return true;
}

bool write_in_place(const fs::path& path, std::string_view bytes, std::string& reason) {
  // There is no O_CREAT, so a path that vanished since the status check fails here instead of
  // being created; a folder fails on the open.
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) {
    reason = error_text(errno);
    return false;
  }
  return write_all_and_close(fd, bytes, false, reason);
}

// A name in the folder of `target` that no other writer of this process or
// another one uses at the same time.
fs::path temporary_name(const fs::path& target) {
  // The process id separates processes and the shared atomic counter separates calls within one:
  // "d/e.sift" in process 812, first call, gives "d/.e.sift.812.0.tmp".
  static std::atomic<unsigned> counter{0};
  std::string name(1, '.');
  name.append(target.filename().string());
  for (const auto number :
       {static_cast<unsigned long>(::getpid()), static_cast<unsigned long>(counter++)}) {
    name.append(1, '.').append(std::to_string(number));
  }
  name.append(".tmp");
  return target.parent_path() / name;
}

}  // namespace

bool replace_file(const std::string& path, std::string_view bytes, std::string& reason) {
  std::error_code ec;
  fs::path target = path;
  // Only a link at the path itself is resolved; if canonical fails, as for a dangling link, the
  // link path stays the target.
  if (fs::is_symlink(fs::symlink_status(target, ec))) {
    const fs::path resolved = fs::canonical(target, ec);
    if (!ec) target = resolved;
  }
  // With an error the status is "not found", so exists() is false and a new file is made.
  const fs::file_status old = fs::status(target, ec);
  if (fs::exists(old) && !fs::is_regular_file(old)) return write_in_place(target, bytes, reason);

  fs::path temporary;
  int fd = -1;
  // O_EXCL fails with EEXIST on a taken name; only that error tries the next counter value, and
  // after 100 such names errno still holds EEXIST for the reason.
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temporary = temporary_name(target);
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    reason = error_text(errno);
    return false;
  }
  // The new file keeps the permissions of the one it replaces.
  if (fs::exists(old)) ::fchmod(fd, static_cast<mode_t>(old.permissions()));
  // The mode passed to open is reduced by the umask, which is why the old permissions are set
  // afterwards; on failure here the descriptor is already closed.
  if (!write_all_and_close(fd, bytes, true, reason)) {
    ::unlink(temporary.c_str());
    return false;
  }
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    reason = error_text(errno);
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

}  // namespace quellam
