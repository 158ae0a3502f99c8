#pragma once

#include <sys/types.h>

#include <fstream>
#include <string>
#include <string_view>

namespace quellam {

// An output file written under a temporary name in the same folder and
// renamed over the final name only when every write succeeded, so that a
// failed or interrupted run (a full disk, say) never leaves a half-written
// file under that name: it holds either its old content or all of the new.
// A symbolic link is followed (the link stays and its target is replaced,
// with its permissions), and a name that is not a regular file (a device, a
// pipe) is written in place, since renaming over it would replace it. The
// temporary file is removed on std::exit and on the signals of
// io/run_cleanup.h too; one that a killed run left (".NAME.PID.N.tmp", its
// process gone and its lock free) is removed by the next writer of NAME.
//
//   ReplacingFile out("./asift.dat");
//   out.stream() << ...;
//   if (!out.commit()) report(out.path(), out.reason());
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
  // Where the bytes go until the commit: the temporary file, or the file
  // itself when written in place.
  const std::string& written_path() const { return temporary_.empty() ? target_ : temporary_; }
  // Writes `bytes` to the stream, keeping the cause when a write fails.
  void write(std::string_view bytes);

  // Closes the stream (unless a writer already did), flushes the file to disk,
  // renames it over the final name and syncs the folder. False, with the temporary file
  // removed and the final name untouched, when the file could not be made,
  // or any write, the close or the rename failed.
  bool commit();
  // Why opening or the commit failed: the system's error text.
  const std::string& reason() const { return reason_; }

 private:
  void fail(int error);
  void release_lock();

  std::string path_;
  std::string target_;     // path_ with a link followed
  std::string temporary_;  // empty when written in place
  std::ofstream out_;
  std::string reason_;
  bool keep_mode_ = false;
  mode_t mode_ = 0;
  bool done_ = false;
  int cleanup_slot_ = -1;
  int lock_fd_ = -1;
};

// The file name NAME when `file_name` has the form of one of its temporary
// names, ".NAME.PID.N.tmp", else empty: the writer of NAME removes such a
// file once its process is gone, so a run's inputs must not have that form.
std::string temporary_file_target(const std::string& file_name);

// Flushes the folder of `path` to disk, so that a file made or renamed there
// survives a crash. False, with `error` set, when that fails.
bool sync_folder_of(const std::string& path, int& error);

// Replaces the file at `path` with `bytes` through a ReplacingFile. On
// failure `reason` gets the system's error text and false is returned.
bool replace_file(const std::string& path, std::string_view bytes, std::string& reason);

// "Cannot write file <path>: <reason>", how every output that could not be
// written is reported; a run that ends on it adds ", exiting ...".
std::string cannot_write_message(const std::string& path, const std::string& reason);

}  // namespace quellam
