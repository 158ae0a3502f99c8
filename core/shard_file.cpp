#include "core/shard_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string_view>

#include "io/append_guard.h"
#include "io/byte_io.h"
#include "io/fnv1a.h"
#include "io/image_list.h"
#include "io/replacing_file.h"

namespace quellam {

namespace {

constexpr const char* kMagic = "quellam shard file";
constexpr const char* kMergeMagic = "quellam merge record";

std::string shard_text(Shard shard) {
  return std::to_string(shard.index) + "/" + std::to_string(shard.count);
}

// The length too, so that moving bytes between parts changes the digest.
void digest(uint64_t& h, std::string_view bytes) {
  h = fnv1a(bytes, h);
  h = fnv1a(std::to_string(bytes.size()), h);
  h = fnv1a("|", h);
}

std::string hex_digest(uint64_t h) {
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
  return hex;
}

// The digest a record carries of its entries.
std::string entries_digest(std::string_view entries) { return hex_digest(fnv1a(entries)); }

bool parse_size(std::string_view text, size_t& value) {
  const char* first = text.data();
  const char* last = first + text.size();
  const auto [end, error] = std::from_chars(first, last, value);
  return first != last && error == std::errc() && end == last;
}

std::string system_reason(int error) { return std::strerror(error); }

// The next line of `bytes` from `at` without its line end; false when there
// is no complete line.
bool next_line(const std::string& bytes, size_t& at, std::string& line) {
  std::string_view rest = std::string_view(bytes).substr(at), taken;
  if (!take_line(rest, taken)) return false;
  line.assign(taken);
  at = bytes.size() - rest.size();
  return true;
}

// What the header of a shard file says of it against a run's.
enum class Header {
  kNotAShardFile,
  kOtherLists,  // a shard of other lists whose key coincides
  kOtherRun,    // of these lists, but another run or shard
  kMatches,
};

// Checks the four header lines; `at` is left after them.
Header check_header(const std::string& bytes, const std::string& lists, const std::string& run,
                    Shard shard, size_t& at, std::string& reason) {
  std::string line;
  if (!next_line(bytes, at, line) || line != kMagic) {
    reason = "not a shard file";
    return Header::kNotAShardFile;
  }
  constexpr std::string_view kLists = "lists ";
  if (next_line(bytes, at, line) && line.compare(0, kLists.size(), kLists) == 0 &&
      line != "lists " + lists) {
    reason = "a shard file of other lists (" + line.substr(kLists.size()) + ")";
    return Header::kOtherLists;
  }
  if (line != "lists " + lists || !next_line(bytes, at, line) || line != "run " + run ||
      !next_line(bytes, at, line) || line != "shard " + shard_text(shard)) {
    reason = "from another run";
    return Header::kOtherRun;
  }
  return Header::kMatches;
}

// The whole records from `at` on, of units.first onwards in order, and
// whether the end line follows the last of the range.
struct RecordScan {
  size_t whole = 0;      // records of units.first, units.first + 1, ...
  size_t after = 0;      // offset after the last whole record
  bool ended = false;    // the end line follows the range's last record
  size_t end = 0;        // offset after the end line
  bool damaged = false;  // the record after the whole ones fails its digest
  std::string entries;   // of the whole records, in order
};

// "unit U SIZE DIGEST" of unit `unit`.
bool parse_record_head(const std::string& line, size_t unit, size_t& size, std::string& digest) {
  const std::string head = "unit " + std::to_string(unit) + " ";
  if (line.compare(0, head.size(), head) != 0) return false;
  const std::string_view rest = std::string_view(line).substr(head.size());
  const size_t space = rest.find(' ');
  if (space == std::string_view::npos || !parse_size(rest.substr(0, space), size)) return false;
  digest = rest.substr(space + 1);
  return digest.size() == 16;
}

RecordScan scan_records(const std::string& bytes, size_t at, std::pair<size_t, size_t> units) {
  RecordScan scan;
  scan.after = at;
  std::string line, digest;
  for (size_t unit = units.first; unit < units.second; ++unit) {
    size_t size = 0;
    if (!next_line(bytes, at, line) || !parse_record_head(line, unit, size, digest) ||
        size > bytes.size() - at) {
      return scan;
    }
    if (entries_digest(std::string_view(bytes).substr(at, size)) != digest) {
      scan.damaged = true;
      return scan;
    }
    scan.entries.append(bytes, at, size);
    at += size;
    scan.after = at;
    ++scan.whole;
  }
  scan.ended = next_line(bytes, at, line) && line == "end " + std::to_string(scan.whole);
  scan.end = at;
  return scan;
}

}  // namespace

std::string list_names(const std::string& matchings_file, const std::vector<std::string>& lists) {
  std::string folder, stem;
  split_path(matchings_file, folder, stem);
  // Paths, not file identities: the names must be the same on every node
  // that mounts the folder, and a list need not exist yet.
  const std::filesystem::path from(resolved_path(folder));
  std::string names;
  for (const std::string& list : lists) {
    if (!names.empty()) names += ' ';
    // Written so that the names stay one line and split only where they join.
    for (const char c :
         std::filesystem::path(resolved_path(list)).lexically_relative(from).string()) {
      const auto byte = static_cast<unsigned char>(c);
      if (c == '%' || c == ' ' || byte < 0x20 || byte == 0x7f) {
        char escaped[4];
        std::snprintf(escaped, sizeof escaped, "%%%02X", byte);
        names += escaped;
      } else {
        names += c;
      }
    }
  }
  return names;
}

std::string list_key(const std::string& matchings_file, const std::vector<std::string>& lists) {
  return hex_digest(fnv1a(list_names(matchings_file, lists)));
}

std::string shard_file_path(const std::string& matchings_file, const std::string& mode,
                            const std::string& key, Shard shard) {
  std::string folder, stem;
  split_path(matchings_file, folder, stem);
  return folder + "/matchings." + mode + "." + key + "." + std::to_string(shard.index) + "-of-" +
         std::to_string(shard.count) + ".txt";
}

std::string run_identity(const std::string& mode, int32_t shard_count, const std::string& lists,
                         const std::vector<std::string>& input_files, int revision) {
  uint64_t h = kFnv1aStart;
  digest(h, "matching " + std::to_string(revision));
  digest(h, mode);
  digest(h, std::to_string(shard_count));
  digest(h, lists);
  for (const std::string& path : input_files) {
    std::string bytes;
    read_file_text(path, bytes);
    digest(h, bytes);
  }
  return hex_digest(h);
}

ShardFileWriter::ShardFileWriter(std::string path, std::string lists, std::string run, Shard shard)
    : path_(std::move(path)), lists_(std::move(lists)), run_(std::move(run)), shard_(shard) {}

bool ShardFileWriter::start(std::pair<size_t, size_t> units, size_t& next) {
  if (!lock_.acquire(path_, true)) {
    reason_ = lock_.reason();
    if (lock_.busy()) reason_ += " (is this shard running already?)";
    return false;
  }
  std::string bytes, why;
  size_t at = 0;
  if (!lock_.read_all(bytes)) {
    reason_ = lock_.reason();
    return false;
  }
  const Header header = check_header(bytes, lists_, run_, shard_, at, why);
  if (header == Header::kOtherLists) {
    // Their records are theirs to merge: this run has no file to write.
    reason_ = "it holds " + why + ", whose file name is this run's too (rename one of the lists)";
    lock_.release();
    return false;
  }
  if (header == Header::kMatches) {
    const RecordScan scan = scan_records(bytes, at, units);
    next = units.first + scan.whole;
    units_ = scan.whole;
    finished_ = scan.ended;
    // A record cut by the end of the last attempt goes, as does a damaged
    // one with all after it and anything after a complete file's end line;
    // the whole records stay.
    return cut_to(scan.ended ? scan.end : scan.after);
  }
  next = units.first;
  units_ = 0;
  return cut_to(0) && append(std::string(kMagic) + "\nlists " + lists_ + "\nrun " + run_ +
                             "\nshard " + shard_text(shard_) + "\n");
}

bool ShardFileWriter::append_unit(size_t unit, const std::string& entries) {
  if (!append("unit " + std::to_string(unit) + " " + std::to_string(entries.size()) + " " +
              entries_digest(entries) + "\n" + entries)) {
    return false;
  }
  ++units_;
  return true;
}

bool ShardFileWriter::finish() {
  if (!finished_) finished_ = append("end " + std::to_string(units_) + "\n");
  // A complete file is not written again.
  if (finished_) lock_.release();
  return finished_;
}

// Through the locked descriptor: a second writer that made a new file under
// the name meanwhile never gets this writer's records, and this one fails.
bool ShardFileWriter::append(const std::string& bytes) {
  if (!lock_.names(path_)) {
    reason_ = "removed or replaced while this shard wrote it";
    return false;
  }
  AppendGuard out(lock_, path_);
  const bool written = out.append(bytes) && out.commit();
  reason_ = out.reason();
  return written;
}

bool ShardFileWriter::cut_to(size_t length) {
  if (::ftruncate(lock_.descriptor(), static_cast<off_t>(length)) == 0) return true;
  reason_ = system_reason(errno);
  return false;
}

bool read_shard_file(const std::string& path, const std::string& lists, const std::string& run,
                     Shard shard, std::pair<size_t, size_t> units, std::string& entries,
                     FileLock& lock, std::string& reason) {
  std::string bytes;
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) {
    reason = "a folder, not a shard file";
    return false;
  }
  if (!std::filesystem::is_regular_file(path)) {
    reason = "missing";
    return false;
  }
  if (!lock.acquire_shared(path)) {
    reason = lock.reason();
    return false;
  }
  if (!lock.read_all(bytes)) {
    reason = "cannot be read (" + lock.reason() + ")";
    return false;
  }
  size_t at = 0;
  if (check_header(bytes, lists, run, shard, at, reason) != Header::kMatches) return false;
  const RecordScan scan = scan_records(bytes, at, units);
  if (scan.damaged) {
    reason = "damaged (the entries of unit " + std::to_string(units.first + scan.whole) +
             " do not match their digest)";
    return false;
  }
  if (scan.whole < units.second - units.first) {
    reason = "incomplete (unit " + std::to_string(units.first + scan.whole) + " missing or cut)";
    return false;
  }
  if (!scan.ended || scan.end != bytes.size()) {
    reason = "incomplete (no end line)";
    return false;
  }
  entries = scan.entries;
  return true;
}

std::string merge_record_path(const std::string& matchings_file, const std::string& mode) {
  std::string folder, stem;
  split_path(matchings_file, folder, stem);
  return folder + "/matchings." + mode + ".merged.txt";
}

namespace {

// One line of a merge record.
struct MergedRun {
  std::string run;
  uint64_t before = 0;
  uint64_t size = 0;
  std::string digest;
  bool merged = false;  // else "merging": the append may have been cut off
};

// "run ID before N entries SIZE DIGEST merged|merging".
bool parse_merged_run(std::string_view line, MergedRun& run) {
  std::vector<std::string_view> words;
  for (size_t at = 0; at <= line.size();) {
    const size_t space = std::min(line.find(' ', at), line.size());
    words.push_back(line.substr(at, space - at));
    at = space + 1;
  }
  size_t before = 0, size = 0;
  if (words.size() != 8 || words[0] != "run" || words[1].size() != 16 || words[2] != "before" ||
      !parse_size(words[3], before) || words[4] != "entries" || !parse_size(words[5], size) ||
      words[6].size() != 16 || (words[7] != "merged" && words[7] != "merging")) {
    return false;
  }
  run = {std::string(words[1]), before, size, std::string(words[6]), words[7] == "merged"};
  return true;
}

// Earlier builds recorded one run in three lines ("run ID", "before N",
// "entries SIZE DIGEST"): a run whose identity this build never makes.
bool is_earlier_record(std::string_view rest) {
  std::string_view run, before, entries;
  return take_line(rest, run) && run.size() == 20 && run.substr(0, 4) == "run " &&
         take_line(rest, before) && before.substr(0, 7) == "before " && take_line(rest, entries) &&
         entries.substr(0, 8) == "entries " && rest.empty();
}

// The runs of the record; a missing record lists none. False for a file that
// is no merge record.
bool read_merge_record(const std::string& record, std::vector<MergedRun>& runs) {
  std::error_code error;
  if (!std::filesystem::exists(record, error) && !error) return true;
  std::string text;
  if (!read_file_text(record, text)) return false;
  std::string_view rest = text, line;
  if (!take_line(rest, line) || line != kMergeMagic) return false;
  if (is_earlier_record(rest)) return true;
  while (take_line(rest, line)) {
    if (!parse_merged_run(line, runs.emplace_back())) return false;
  }
  return rest.empty();
}

bool write_merge_record(const std::string& record, const std::vector<MergedRun>& runs,
                        std::string& reason) {
  std::string text = std::string(kMergeMagic) + "\n";
  for (const MergedRun& r : runs) {
    text += "run " + r.run + " before " + std::to_string(r.before) + " entries " +
            std::to_string(r.size) + " " + r.digest + (r.merged ? " merged\n" : " merging\n");
  }
  return replace_file(record, text, reason);
}

// Whether the file behind `fd`, `length` bytes long, holds the run's entries
// where the record says they went.
bool holds_entries(int fd, uint64_t length, const MergedRun& run) {
  if (length < run.before || length - run.before < run.size) return false;
  uint64_t h = kFnv1aStart;
  std::string chunk(1 << 16, '\0');
  for (uint64_t at = run.before, end = run.before + run.size; at < end;) {
    const long n = read_at(fd, chunk.data(), std::min<uint64_t>(end - at, chunk.size()),
                           static_cast<long>(at));
    if (n <= 0) return false;
    h = fnv1a(std::string_view(chunk).substr(0, static_cast<size_t>(n)), h);
    at += static_cast<uint64_t>(n);
  }
  return hex_digest(h) == run.digest;
}

// Whether the bytes of the file from `from` to `length` are the start of
// `entries`.
bool starts_entries(int fd, uint64_t from, uint64_t length, const std::string& entries) {
  if (length - from > entries.size()) return false;
  std::string tail(static_cast<size_t>(length - from), '\0');
  return read_at(fd, tail.data(), tail.size(), static_cast<long>(from)) ==
             static_cast<long>(tail.size()) &&
         entries.compare(0, tail.size(), tail) == 0;
}

MergeOutcome outcome(MergeOutcome::Kind kind, std::string path, std::string reason) {
  MergeOutcome o;
  o.kind = kind;
  o.path = std::move(path);
  o.reason = std::move(reason);
  return o;
}

}  // namespace

MergeOutcome merge_entries(FileLock& target, const std::string& matchings_file,
                           const std::string& record, const std::string& run,
                           const std::string& entries) {
  std::vector<MergedRun> runs;
  if (!read_merge_record(record, runs)) {
    return outcome(MergeOutcome::kRefused, matchings_file,
                   "its merge record " + record +
                       " cannot be read or is not one this program reads; move it away to merge");
  }
  const int fd = target.descriptor();
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return outcome(MergeOutcome::kFailed, matchings_file, system_reason(errno));
  }
  auto length = static_cast<uint64_t>(st.st_size);
  MergeOutcome result;
  for (const MergedRun& r : runs) {
    if (r.run != run || !holds_entries(fd, length, r)) continue;
    result.kind = MergeOutcome::kMergedAlready;
    result.before = r.before;
    return result;
  }
  MergedRun ours{run, 0, entries.size(), entries_digest(entries), false};
  std::vector<MergedRun> kept;
  for (MergedRun& r : runs) {
    if (holds_entries(fd, length, r)) {
      // A kill between the append and the record's update left it merging.
      r.merged = true;
      kept.push_back(r);
      continue;
    }
    // Entries gone from the file (removed or rewritten since), or an
    // interrupted append that left nothing.
    if (r.merged || length <= r.before) continue;
    const bool this_run = r.run == run && r.size == ours.size && r.digest == ours.digest;
    if (!this_run || !starts_entries(fd, r.before, length, entries)) {
      return outcome(MergeOutcome::kRefused, matchings_file,
                     "a merge into it was cut off after its first " + std::to_string(r.before) +
                         " bytes, and what follows them is not the start of this run's entries; "
                         "merge that run again, or cut the file back to " +
                         std::to_string(r.before) + " bytes, first");
    }
    // What a kill left of this run's append goes, so that the entries do
    // not follow half of them.
    if (::ftruncate(fd, static_cast<off_t>(r.before)) != 0 || ::fsync(fd) != 0) {
      return outcome(MergeOutcome::kFailed, matchings_file, system_reason(errno));
    }
    result.cut = length - r.before;
    length = r.before;
  }
  // The entries go on a new line, so they start one byte later when the
  // list's last line has no line end. A run without entries appends nothing,
  // not even that line end: its record must find it where the file ends.
  ours.before =
      length + (!entries.empty() && lacks_final_line_end(matchings_file, length, fd) ? 1 : 0);
  result.before = ours.before;
  kept.push_back(ours);
  std::string reason;
  // Recorded first: an append cut off by a kill is then known for what it is.
  if (!write_merge_record(record, kept, reason)) {
    return outcome(MergeOutcome::kFailed, record, reason);
  }
  AppendGuard out(target, matchings_file, true);
  if (!out.append(entries) || !out.commit()) {
    return outcome(MergeOutcome::kFailed, matchings_file, out.reason());
  }
  kept.back().merged = true;
  if (!write_merge_record(record, kept, reason)) {
    return outcome(MergeOutcome::kFailed, record, reason);
  }
  result.kind = MergeOutcome::kMerged;
  return result;
}

}  // namespace quellam
