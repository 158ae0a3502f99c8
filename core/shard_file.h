#pragma once

// The file a shard writes its verified entries to, beside the run's
// "matchings.txt", and the merge of a run's shard files into it.
//
// Text header, one record per unit of the shard's range, a footer that marks
// the shard complete. A record holds the exact bytes the one-process run
// appends to "matchings.txt" for that unit (possibly none), their count and
// their digest:
//   quellam shard file
//   lists image_list1.txt image_list2.txt
//   run 9f0c2a61d4e8b735
//   shard 1/3
//   unit 4 37 5d2c0e8a917b34f6
//   <37 bytes of entries>
//   unit 5 0 cbf29ce484222325
//   end 2
// The lists line names the run's lists, so that the lists of a folder whose
// keys coincide never take or overwrite each other's files. The run line
// names the inputs (mode, lists, list contents, settings files, shard count,
// the images and their feature files), so a shard of another run is never
// merged; a record whose bytes changed is refused.
//
// A merge keeps a record beside "matchings.txt" of every run merged into
// it, one line each:
//   quellam merge record
//   run 9f0c2a61d4e8b735 before 10233 entries 5120 0123456789abcdef merged
//   run 31c5e0aa2b7d9f04 before 15353 entries 812 5d2c0e8a917b34f6 merging
// (the run's identity with shard count 0, the file's length before its
// entries, their count and digest), so that a run is merged once, in any
// number of shards and whatever was merged since, while "matchings.txt"
// still holds its entries. A run is recorded "merging" before its append and
// "merged" after it: the part of an append cut off by a kill is told from
// entries appended later.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/work_shards.h"
#include "io/file_lock.h"

namespace quellam {

// The revision of the code that makes a run's entries (matching,
// refinement, verification, re-tilting, the entry format): raised with every
// change that alters them, so that shard files and merge records of another
// build are never taken for this one's.
inline constexpr int kMatchingRevision = 1;

// The run's lists as its shard files name them: each list's path as seen
// from the folder of `matchings_file`, so that "a.txt", "./a.txt" and its
// absolute path are one list and nodes that mount the folder elsewhere
// agree; '%', blanks and control bytes are written %XX and the names joined
// by blanks. Two runs have the same names only when they have the same lists.
std::string list_names(const std::string& matchings_file, const std::vector<std::string>& lists);

// What tells the shard files of one folder's lists apart: 16 hex digits of a
// digest of their list_names(). Lists whose keys still coincide are told
// apart by the shard files' lists line.
std::string list_key(const std::string& matchings_file, const std::vector<std::string>& lists);

// folder of `matchings_file` + "/matchings." + mode + "." + key + "." + I +
// "-of-" + N + ".txt".
std::string shard_file_path(const std::string& matchings_file, const std::string& mode,
                            const std::string& key, Shard shard);

// A 64-bit digest (16 hex digits) of the matching revision, the mode, the
// shard count, the list names and the bytes of `input_files` in order; a
// missing file counts as empty.
std::string run_identity(const std::string& mode, int32_t shard_count, const std::string& lists,
                         const std::vector<std::string>& input_files,
                         int revision = kMatchingRevision);

// Writes one shard file, a record at a time, each appended whole or not at
// all (AppendGuard). A re-run of a shard goes on after the last whole record
// an earlier attempt of the same run left, so no unit is held twice and none
// is done again; a file of another run of the same lists is started afresh,
// one of other lists is left as it is and refused. The writer holds the
// file's lock from start() on: a second writer of the shard is refused.
class ShardFileWriter {
 public:
  // `lists`: the run's list_names().
  ShardFileWriter(std::string path, std::string lists, std::string run, Shard shard);
  // Takes over the whole records of an earlier attempt at the shard's range
  // `units` (cutting a partial or damaged one and what follows), or writes a
  // new header. `next` is the first unit still to do (units.second when the
  // file is complete). False when another process holds the file or the
  // file is a shard of other lists.
  bool start(std::pair<size_t, size_t> units, size_t& next);
  bool append_unit(size_t unit, const std::string& entries);
  // Writes the end line and lets go of the file.
  bool finish();
  const std::string& path() const { return path_; }
  const std::string& reason() const { return reason_; }

 private:
  bool append(const std::string& bytes);
  bool cut_to(size_t length);

  std::string path_;
  std::string lists_;
  std::string run_;
  Shard shard_;
  FileLock lock_;
  size_t units_ = 0;
  bool finished_ = false;
  std::string reason_;
};

// The records of a complete shard file, checked against the lists, the run,
// the shard and its unit range [units.first, units.second). False, with
// `reason`, when the file is missing, cut, damaged, of other lists, of
// another run or of other units. `lock` receives the file's lock, so that no
// shard run changes the file while it is read; a file another process holds
// is refused.
bool read_shard_file(const std::string& path, const std::string& lists, const std::string& run,
                     Shard shard, std::pair<size_t, size_t> units, std::string& entries,
                     FileLock& lock, std::string& reason);

// folder of `matchings_file` + "/matchings." + mode + ".merged.txt".
std::string merge_record_path(const std::string& matchings_file, const std::string& mode);

struct MergeOutcome {
  enum Kind {
    kMerged,
    kMergedAlready,  // nothing appended: the file holds the run's entries
    kRefused,        // nothing appended, for `reason`
    kFailed,         // `path` could not be written, for `reason`
  };
  Kind kind = kFailed;
  uint64_t before = 0;  // where the run's entries start in the file
  uint64_t cut = 0;     // bytes of this run's interrupted merge cut away first
  std::string path;
  std::string reason;
};

// Appends the entries of run `run` to `matchings_file`, whose lock `target`
// holds, unless the merge record `record` says the file holds them already.
// The part of this run that an interrupted merge left is cut away first; a
// file that holds more after an interrupted merge's start is refused.
MergeOutcome merge_entries(FileLock& target, const std::string& matchings_file,
                           const std::string& record, const std::string& run,
                           const std::string& entries);

}  // namespace quellam
