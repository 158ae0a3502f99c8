#pragma once

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <istream>
#include <opencv2/core.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "describe/gist.h"

namespace quellam {

// One GIST record, the whole of a ".gist" file and each record of
// "./gist.dat": the 960 values of a GistDescriptor in its value order, float32
// little-endian, no header or trailer. "./gist.dat" holds one record per
// non-empty line of its image list, in line order, and no count: the number
// of records is its size / 3840.
//   bytes 0..3      value 0 (plane 0, filter 0, x_block 0, y_block 0)
//   bytes 4..7      value 1 (y_block 1)
//   ...
//   bytes 3836..3839 value 959
inline constexpr size_t kGistRecordBytes = kGistValues * sizeof(float);  // 3840

void write_gist_record(std::ostream& out, const GistDescriptor& descriptor);
// Reads the next record; false, with `reason` saying why, when fewer than
// 3840 bytes are left or a value is not finite.
bool parse_gist_record(std::istream& in, GistDescriptor& descriptor, std::string& reason);

// The number of read_list_entries of the list.
int32_t count_list_lines(const std::string& list_path);

// GIST of a query image (8-bit blue-green-red); empty when it cannot be
// computed.
std::optional<GistDescriptor> gist_from_query(const cv::Mat& image);

// Whether the ".gist" file of image_path was made from its present content
// by this code and is intact, as its record beside it (gist_origin_path)
// says.
bool current_gist_file(const std::string& image_path);

// Writes the ".gist" file of every image, beside it, with its record; with
// `reuse`, an image whose ".gist" file is current keeps it. False, having
// said why, when an image cannot be read or described, or a file cannot be
// written (reported with its path, the old file intact): the run ends with
// -1.
bool write_gist_files(const std::vector<std::string>& image_paths, bool reuse);

// Reads a ".gist" file. False, the run to end with -1, for a missing file
// (having said "Cannot find file, exiting ...") and for a short one or one
// with a non-finite value (with a message naming it).
bool read_gist_file(const std::string& path, GistDescriptor& descriptor);

// Appends one record per list entry to `database` and closes it. Prints the
// image count first. False, `database` left open, having said why, when an
// image cannot be read or described: records pair with list lines by
// position, so the run ends with -1.
bool extract_gist_batch(const std::string& list_path, std::ofstream& database);

}  // namespace quellam
