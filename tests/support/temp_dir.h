#pragma once

#include <filesystem>
#include <fstream>
#include <string>

namespace quellam::testing {

// A fresh folder under the system's temporary folder, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }
  // Writes `contents` to `name` in the folder and returns its path.
  std::string write(const std::string& name, const std::string& contents) const;

 private:
  std::filesystem::path path_;
};

std::string read_file(const std::string& path);

// The folder a death test's child writes to: `dir` in the parent, the
// parent's folder for the same `ending` in the child, which runs the test
// again from its start with a TempDir of its own.
std::string death_test_folder(const TempDir& dir, const std::string& ending);

}  // namespace quellam::testing
