#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/temp_dir.h"

namespace quellam::testing {

// A folder on a file system with no space left: a tmpfs just large enough for
// the given files, mounted in a temporary folder and filled, which needs root
// (CI runs as root). Unmounted with the object.
class FullDisk {
 public:
  // Mounts the file system and writes `files` (name, content) into it, then
  // fills what is left. available() is false when mounting is not allowed.
  using Files = std::vector<std::pair<std::string, std::string>>;
  explicit FullDisk(const Files& files = {});
  ~FullDisk();
  FullDisk(const FullDisk&) = delete;
  FullDisk& operator=(const FullDisk&) = delete;

  bool available() const { return mounted_; }
  const std::filesystem::path& path() const { return mount_point_; }
  std::string file(const std::string& name) const { return (mount_point_ / name).string(); }

 private:
  TempDir dir_;
  std::filesystem::path mount_point_;
  bool mounted_ = false;
};

// The names in `folder`, sorted, hidden ones included.
std::vector<std::string> folder_names(const std::filesystem::path& folder);

}  // namespace quellam::testing
