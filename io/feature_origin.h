#pragma once

// The record kept beside an image's ".sift" and ".aff" files of what they were
// made from, so that a later run can reuse them instead of extracting again.
// It is only a claim: whoever reuses the files checks it against the image and
// the feature files as they are now (file_digest), and a record that does not
// match is ignored.

#include <cstdint>
#include <istream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quellam {

// Size and 64-bit FNV-1a hash of a file's bytes.
struct FileDigest {
  uint64_t size = 0;
  uint64_t hash = 0;
  bool operator==(const FileDigest&) const = default;
};

FileDigest bytes_digest(std::span<const uint8_t> bytes);
// False when the file cannot be opened or read.
bool file_digest(const std::string& path, FileDigest& out);
// The bytes from the stream's position to its end; false when a read fails.
bool stream_digest(std::istream& in, FileDigest& out);

struct FeatureOrigin {
  std::string image_path;  // as the list names it; the ".sift" file repeats it
  FileDigest image;
  std::string settings;  // one line: everything of the run that changes the features
  FileDigest sift;
  FileDigest aff;
  bool operator==(const FeatureOrigin&) const = default;
};

// The record is text, one field per line, sizes and hashes in decimal and hex:
//   quellam feature origin 1
//   image /data/a.png
//   image-digest 48213 9f1c0a77d23e5b10
//   settings variant 3; tilts 7; ...
//   sift-digest 120345 0123456789abcdef
//   aff-digest 9876 fedcba9876543210
// A path or settings text holding a line end cannot be recorded.
bool format_feature_origin(const FeatureOrigin& origin, std::string& text);
// False for anything but exactly that layout.
bool parse_feature_origin(std::string_view text, FeatureOrigin& out);

// Writes the record through the replacing writer; `reason` says why not.
bool write_feature_origin(const std::string& path, const FeatureOrigin& origin,
                          std::string& reason);
// False when the file is missing, unreadable or not a record.
bool read_feature_origin(const std::string& path, FeatureOrigin& out);

// The same kind of record beside an image's ".gist" file:
//   quellam gist origin 1
//   image /data/a.png
//   image-digest 48213 9f1c0a77d23e5b10
//   settings gist 1
//   gist-digest 3840 0123456789abcdef
struct GistOrigin {
  std::string image_path;
  FileDigest image;
  std::string settings;  // what changes the descriptor: the GIST code's revision
  FileDigest gist;
  bool operator==(const GistOrigin&) const = default;
};

bool format_gist_origin(const GistOrigin& origin, std::string& text);
bool parse_gist_origin(std::string_view text, GistOrigin& out);
bool write_gist_origin(const std::string& path, const GistOrigin& origin, std::string& reason);
bool read_gist_origin(const std::string& path, GistOrigin& out);

// The record "PreComp" writes beside "./gist.dat" and "./asift.dat", renamed
// after both: the two files pair record by record only when both are the
// ones it describes, and a run stopped between the renames leaves a pair
// that is not.
//   quellam database origin 1
//   gist-digest 11520 0123456789abcdef
//   asift-digest 905112 fedcba9876543210
//   lines 3
//   /data/a.png
//   ...
// The lines are the list entries the records were made for, in record order.
struct DatabaseOrigin {
  FileDigest gist;
  FileDigest asift;
  std::vector<std::string> lines;
  bool operator==(const DatabaseOrigin&) const = default;
};

inline constexpr char kDatabaseOriginFile[] = "./database.origin";

bool format_database_origin(const DatabaseOrigin& origin, std::string& text);
bool parse_database_origin(std::string_view text, DatabaseOrigin& out);
bool write_database_origin(const std::string& path, const DatabaseOrigin& origin,
                           std::string& reason);
bool read_database_origin(const std::string& path, DatabaseOrigin& out);

}  // namespace quellam
