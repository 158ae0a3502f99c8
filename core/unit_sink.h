#pragma once

// Where the entries of a run's units go. Both steps of a unit (the batch
// step and the re-tilting step) add their entries to the unit held here;
// the unit then lands whole: appended to "matchings.txt" in the
// one-process run, or as one record of the shard's file in a shard. A run
// stopped inside a unit leaves none of it behind.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "core/shard_file.h"
#include "core/work_shards.h"

namespace quellam {

class UnitSink {
 public:
  // The one-process run: units are appended to `matchings_file`.
  explicit UnitSink(std::string matchings_file);
  // Shard `shard` of the run named by `run`, of the lists `lists` names
  // (their list_names() and list_key()): units go to its shard file.
  UnitSink(const std::string& matchings_file, const std::string& mode, const std::string& lists,
           const std::string& key, Shard shard, const std::string& run);
  UnitSink(const UnitSink&) = delete;
  UnitSink& operator=(const UnitSink&) = delete;

  // `next`: the first unit of `units` still to do (a shard goes on after
  // the records an earlier attempt left).
  bool start(std::pair<size_t, size_t> units, size_t& next);
  // Entries of the unit being done.
  void add(std::string_view entries) { unit_.append(entries); }
  // Lands the unit being done as unit `unit`. A failure is printed with the
  // file's path.
  bool end_unit(size_t unit);
  // Marks a shard file complete.
  bool finish();

 private:
  bool failed(const std::string& path, const std::string& reason) const;

  std::string matchings_file_;
  std::unique_ptr<ShardFileWriter> shard_;
  std::string unit_;
};

}  // namespace quellam
