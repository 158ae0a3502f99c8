#include "core/unit_sink.h"

#include <iostream>

#include "io/append_guard.h"
#include "io/replacing_file.h"

namespace quellam {

UnitSink::UnitSink(std::string matchings_file) : matchings_file_(std::move(matchings_file)) {}

UnitSink::UnitSink(const std::string& matchings_file, const std::string& mode,
                   const std::string& lists, const std::string& key, Shard shard,
                   const std::string& run)
    : matchings_file_(matchings_file),
      shard_(std::make_unique<ShardFileWriter>(shard_file_path(matchings_file, mode, key, shard),
                                               lists, run, shard)) {}

bool UnitSink::start(std::pair<size_t, size_t> units, size_t& next) {
  next = units.first;
  if (!shard_) return true;
  if (!shard_->start(units, next)) return failed(shard_->path(), shard_->reason());
  if (next > units.first) {
    std::cout << "Going on with " << shard_->path() << " after " << next - units.first << " of "
              << units.second - units.first << " unit(s)" << std::endl;
  }
  return true;
}

bool UnitSink::end_unit(size_t unit) {
  const std::string entries = std::move(unit_);
  unit_.clear();
  if (shard_) return shard_->append_unit(unit, entries) || failed(shard_->path(), shard_->reason());
  // A unit without entries leaves the list untouched, as no append would.
  if (entries.empty()) return true;
  std::string reason;
  // An entry appended to a last line without its line end would be unreadable.
  // The guard holds the lock merges take, so that neither cuts back or
  // records the other's bytes.
  return append_whole(matchings_file_, entries, reason, true) || failed(matchings_file_, reason);
}

bool UnitSink::finish() {
  return !shard_ || shard_->finish() || failed(shard_->path(), shard_->reason());
}

bool UnitSink::failed(const std::string& path, const std::string& reason) const {
  std::cout << cannot_write_message(path, reason) << ", exiting ..." << std::endl;
  return false;
}

}  // namespace quellam
