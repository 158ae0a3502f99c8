#pragma once

// The file a shard writes its verified entries to, beside the run's
// "matchings.txt", and the merge of a run's shard files into it.
//
// Text header, one record per unit of the shard's range, a footer that marks
// the shard complete. A record holds the exact bytes the one-process run
// appends to "matchings.txt" for that unit (possibly none), their count and
// their digest:
//   quellam shard file
//   run 9f0c2a61d4e8b735
//   shard 1/3
//   unit 4 37 5d2c0e8a917b34f6
//   <37 bytes of entries>
//   unit 5 0 cbf29ce484222325
//   end 2
// The run line names the inputs (mode, list contents, settings files, shard
// count, the images and their feature files), so a shard of another run is
// never merged; a record whose bytes changed is refused.
//
// A merge leaves a record beside "matchings.txt" of what it appended:
//   quellam merge record
//   run 9f0c2a61d4e8b735
//   before 10233
//   entries 5120 0123456789abcdef
// so that merging the same run again, in any number of shards, is refused
// while "matchings.txt" still holds those entries; its run line is the
// identity of the inputs with shard count 0.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/work_shards.h"
#include "io/file_lock.h"

namespace quellam {

// folder of `matchings_file` + "/matchings." + mode + "." + I + "-of-" + N + ".txt".
std::string shard_file_path(const std::string& matchings_file, const std::string& mode,
                            Shard shard);

// A 64-bit digest (16 hex digits) of the mode, the shard count and the bytes
// of `input_files` in order; a missing file counts as empty.
std::string run_identity(const std::string& mode, int32_t shard_count,
                         const std::vector<std::string>& input_files);

// Writes one shard file, a record at a time, each appended whole or not at
// all (AppendGuard). A re-run of a shard goes on after the last whole record
// an earlier attempt of the same run left, so no unit is held twice and none
// is done again; a file of another run is started afresh. The writer holds
// the file's lock from start() on: a second writer of the shard is refused.
class ShardFileWriter {
 public:
  ShardFileWriter(std::string path, std::string run, Shard shard);
  // Takes over the whole records of an earlier attempt at the shard's range
  // `units` (cutting a partial or damaged one and what follows), or writes a
  // new header. `next` is the first unit still to do (units.second when the
  // file is complete). False when another process holds the file.
  bool start(std::pair<size_t, size_t> units, size_t& next);
  bool append_unit(size_t unit, const std::string& entries);
  // Writes the end line and lets go of the file.
  bool finish();
  const std::string& path() const { return path_; }
  const std::string& reason() const { return reason_; }

 private:
  bool append(const std::string& bytes);

  std::string path_;
  std::string run_;
  Shard shard_;
  FileLock lock_;
  size_t units_ = 0;
  bool finished_ = false;
  std::string reason_;
};

// The records of a complete shard file, checked against the run, the shard
// and its unit range [units.first, units.second). False, with `reason`, when
// the file is missing, cut, damaged, of another run or of other units.
// `lock` receives the file's lock, so that no shard run changes the file
// while it is read; a file another process holds is refused.
bool read_shard_file(const std::string& path, const std::string& run, Shard shard,
                     std::pair<size_t, size_t> units, std::string& entries, FileLock& lock,
                     std::string& reason);

// folder of `matchings_file` + "/matchings." + mode + ".merged.txt".
std::string merge_record_path(const std::string& matchings_file, const std::string& mode);

// Whether the merge record at `record` says that run `run` was merged into
// `matchings_file` and that file still holds the entries it appended;
// `before` then receives the file's length before that merge.
bool already_merged(const std::string& record, const std::string& run,
                    const std::string& matchings_file, uint64_t& before);

// Records that the merge of run `run` appends `entries` to a file of
// `before` bytes.
bool write_merge_record(const std::string& record, const std::string& run, uint64_t before,
                        const std::string& entries, std::string& reason);

}  // namespace quellam
