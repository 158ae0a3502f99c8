/*
 * Mounts a tmpfs sized for the given files in a temporary folder, writes them, then fills the rest
 * so that later writes run out of space; without root the folder stays a plain empty directory.
 * The destructor detaches the mount before the TempDir member removes the folder.
 */
#include "tests/support/full_disk.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace quellam::testing {

FullDisk::FullDisk(const Files& files) : mount_point_(dir_.path() / "full") {
  std::filesystem::create_directory(mount_point_);
  if (::geteuid() != 0) return;
  // Example: one 10-byte file gives 65536 + 10 + 4096 = 69642 bytes.
  size_t bytes = 64 * 1024;
  for (const auto& file : files) bytes += file.second.size() + 4096;
  const std::string options = "size=" + std::to_string(bytes);
  if (::mount("tmpfs", mount_point_.c_str(), "tmpfs", 0, options.c_str()) != 0) return;
  mounted_ = true;
  for (const auto& [name, content] : files) {
    std::ofstream(file(name), std::ios::binary) << content;
  }
  // Fill the rest; tmpfs hands out whole pages, so the last write fails short.
  const int fd = ::open(file(".filler").c_str(), O_WRONLY | O_CREAT, 0600);
  const std::vector<char> block(4096, 'x');
  // Ends at the first write that returns 0 or fails.
  while (fd >= 0 && ::write(fd, block.data(), block.size()) > 0) {
  }
  if (fd >= 0) ::close(fd);
}

FullDisk::~FullDisk() {
  if (mounted_) ::umount2(mount_point_.c_str(), MNT_DETACH);
}

std::vector<std::string> folder_names(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace quellam::testing
