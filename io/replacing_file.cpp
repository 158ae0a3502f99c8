#include "io/replacing_file.h"

#include <cstdio>
#include <utility>

namespace quellam {

ReplacingFile::ReplacingFile(std::string path)
    : path_(std::move(path)),
      temporary_(path_ + ".tmp"),
      out_(temporary_, std::ios::binary | std::ios::trunc) {}

ReplacingFile::~ReplacingFile() {
  if (done_) return;
  if (out_.is_open()) out_.close();
  std::remove(temporary_.c_str());
}

bool ReplacingFile::commit() {
  if (done_) return false;
  done_ = true;
  // A file that never opened, a failed write and a failed close all leave
  // the fail bit.
  if (out_.is_open()) out_.close();
  if (out_.fail() || std::rename(temporary_.c_str(), path_.c_str()) != 0) {
    std::remove(temporary_.c_str());
    return false;
  }
  return true;
}

}  // namespace quellam
