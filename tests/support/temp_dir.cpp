#include "tests/support/temp_dir.h"

#include <cstdlib>
#include <random>
#include <sstream>
#include <stdexcept>

namespace quellam::testing {

TempDir::TempDir() {
  std::random_device rd;
  const auto base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto candidate = base / ("quellam-" + std::to_string(rd()));
    if (std::filesystem::create_directory(candidate)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::write(const std::string& name, const std::string& contents) const {
  const std::string p = file(name);
  std::ofstream(p, std::ios::binary) << contents;
  return p;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

namespace {

// gtest clears its own flag once read; the command line still tells.
bool is_death_test_child() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string argument;
  while (std::getline(in, argument, '\0')) {
    if (argument.rfind("--gtest_internal_run_death_test", 0) == 0) return true;
  }
  return false;
}

}  // namespace

// The folder a death test's child writes to. That child runs the test again
// from its start, so with a folder of its own the parent would check an
// untouched one; the parent names its folder for the ending it tests.
std::string death_test_folder(const TempDir& dir, const std::string& ending) {
  constexpr const char* kVariable = "QUELLAM_DEATH_TEST_FOLDER";
  const std::string prefix = ending + ":";
  if (is_death_test_child()) {
    const char* parents = std::getenv(kVariable);
    if (parents && std::string(parents).rfind(prefix, 0) == 0) return parents + prefix.size();
    return dir.path().string();
  }
  ::setenv(kVariable, (prefix + dir.path().string()).c_str(), 1);
  return dir.path().string();
}

}  // namespace quellam::testing
