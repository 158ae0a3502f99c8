#pragma once

#include <fstream>
#include <string>

namespace quellam {

// An output file written under a temporary name in the same folder and
// renamed over the final name only when every write succeeded, so that a
// failed or interrupted run never leaves a half-written file under that name.
//
//   ReplacingFile out("./asift.dat");
//   out.stream() << ...;
//   if (!out.commit()) report(out.path());
class ReplacingFile {
 public:
  explicit ReplacingFile(std::string path);
  ReplacingFile(const ReplacingFile&) = delete;
  ReplacingFile& operator=(const ReplacingFile&) = delete;
  // Removes the temporary file unless committed.
  ~ReplacingFile();

  // Binary, truncating; check is_open before writing.
  std::ofstream& stream() { return out_; }
  bool is_open() const { return out_.is_open(); }
  const std::string& path() const { return path_; }

  // Closes the stream (unless a writer already did), then renames the
  // temporary file over the final name. False, with the temporary file
  // removed and the final name untouched, when any write, the close or the
  // rename failed.
  bool commit();

 private:
  std::string path_;
  std::string temporary_;
  std::ofstream out_;
  bool done_ = false;
};

}  // namespace quellam
