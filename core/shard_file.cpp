#include "core/shard_file.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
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

// Checks the three header lines; `at` is left after them.
bool header_matches(const std::string& bytes, const std::string& run, Shard shard, size_t& at,
                    std::string& reason) {
  std::string line;
  if (!next_line(bytes, at, line) || line != kMagic) {
    reason = "not a shard file";
    return false;
  }
  if (!next_line(bytes, at, line) || line != "run " + run || !next_line(bytes, at, line) ||
      line != "shard " + shard_text(shard)) {
    reason = "from another run";
    return false;
  }
  return true;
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

std::string shard_file_path(const std::string& matchings_file, const std::string& mode,
                            Shard shard) {
  std::string folder, stem;
  split_path(matchings_file, folder, stem);
  return folder + "/matchings." + mode + "." + std::to_string(shard.index) + "-of-" +
         std::to_string(shard.count) + ".txt";
}

std::string run_identity(const std::string& mode, int32_t shard_count,
                         const std::vector<std::string>& input_files) {
  uint64_t h = kFnv1aStart;
  digest(h, mode);
  digest(h, std::to_string(shard_count));
  for (const std::string& path : input_files) {
    std::string bytes;
    read_file_text(path, bytes);
    digest(h, bytes);
  }
  return hex_digest(h);
}

ShardFileWriter::ShardFileWriter(std::string path, std::string run, Shard shard)
    : path_(std::move(path)), run_(std::move(run)), shard_(shard) {}

bool ShardFileWriter::start(std::pair<size_t, size_t> units, size_t& next) {
  if (!lock_.acquire(path_, true)) {
    reason_ = lock_.reason();
    if (lock_.busy()) reason_ += " (is this shard running already?)";
    return false;
  }
  std::string bytes, ignored;
  size_t at = 0;
  if (read_file_text(path_, bytes) && header_matches(bytes, run_, shard_, at, ignored)) {
    const RecordScan scan = scan_records(bytes, at, units);
    next = units.first + scan.whole;
    units_ = scan.whole;
    finished_ = scan.ended;
    // A record cut by the end of the last attempt goes, as does a damaged
    // one with all after it and anything after a complete file's end line;
    // the whole records stay.
    std::error_code error;
    std::filesystem::resize_file(path_, scan.ended ? scan.end : scan.after, error);
    if (!error) return true;
    reason_ = error.message();
    return false;
  }
  next = units.first;
  units_ = 0;
  std::ofstream out(path_, std::ios::binary | std::ios::trunc);
  if (!out.is_open()) {
    reason_ = system_reason(errno);
    return false;
  }
  out << kMagic << "\nrun " << run_ << "\nshard " << shard_text(shard_) << '\n';
  out.close();
  if (out.fail()) {
    reason_ = "the header could not be written";
    return false;
  }
  return true;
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

bool ShardFileWriter::append(const std::string& bytes) {
  return append_whole(path_, bytes, reason_);
}

bool read_shard_file(const std::string& path, const std::string& run, Shard shard,
                     std::pair<size_t, size_t> units, std::string& entries, FileLock& lock,
                     std::string& reason) {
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
  if (!read_file_text(path, bytes)) {
    reason = "cannot be read";
    return false;
  }
  size_t at = 0;
  if (!header_matches(bytes, run, shard, at, reason)) return false;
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

bool already_merged(const std::string& record, const std::string& run,
                    const std::string& matchings_file, uint64_t& before) {
  std::string text, line;
  size_t at = 0, size = 0;
  if (!read_file_text(record, text) || !next_line(text, at, line) || line != kMergeMagic ||
      !next_line(text, at, line) || line != "run " + run || !next_line(text, at, line) ||
      line.rfind("before ", 0) != 0 || !parse_size(std::string_view(line).substr(7), size)) {
    return false;
  }
  before = size;
  if (!next_line(text, at, line) || line.rfind("entries ", 0) != 0) return false;
  const std::string_view rest = std::string_view(line).substr(8);
  const size_t space = rest.find(' ');
  if (space == std::string_view::npos || !parse_size(rest.substr(0, space), size)) return false;
  // Entries cut away or replaced since (the file removed, say) are not
  // merged any more.
  std::ifstream in(matchings_file, std::ios::binary | std::ios::ate);
  if (!in) return false;
  const std::streamoff length = in.tellg();
  if (length < 0 || static_cast<uint64_t>(length) < before ||
      static_cast<uint64_t>(length) - before < size) {
    return false;
  }
  in.seekg(static_cast<std::streamoff>(before));
  uint64_t h = kFnv1aStart;
  std::string chunk(1 << 16, '\0');
  for (size_t left = size; left > 0;) {
    in.read(chunk.data(), static_cast<std::streamsize>(std::min(left, chunk.size())));
    const auto n = static_cast<size_t>(in.gcount());
    if (n == 0) return false;
    h = fnv1a(std::string_view(chunk).substr(0, n), h);
    left -= n;
  }
  return hex_digest(h) == rest.substr(space + 1);
}

bool write_merge_record(const std::string& record, const std::string& run, uint64_t before,
                        const std::string& entries, std::string& reason) {
  return replace_file(record,
                      std::string(kMergeMagic) + "\nrun " + run + "\nbefore " +
                          std::to_string(before) + "\nentries " + std::to_string(entries.size()) +
                          " " + entries_digest(entries) + "\n",
                      reason);
}

}  // namespace quellam
