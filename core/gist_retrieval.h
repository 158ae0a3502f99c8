#pragma once

#include <cstdint>
#include <fstream>
#include <istream>
#include <string>
#include <vector>

#include "describe/asift_keypoint.h"
#include "describe/gist.h"

namespace quellam {

// Retrieval keeps at most this many nearest images per query.
inline constexpr int32_t kGistNeighbours = 8;

// Appends to `result` the min(n, 8) pool paths nearest to the query by GIST,
// nearest first, from the ".gist" files beside the images (approximate
// search: 4 randomized kd-trees, 4 checks). False, the run to end with -1,
// for an empty pool (having said "Empty database, exiting ...") and for a
// missing or short ".gist" file (as read_gist_file says).
bool gist_knn_files(const std::string& query, const std::vector<std::string>& pool,
                    std::vector<std::string>& result);

// Sets `indices` to the positions of the min(n, 8) of the first n records
// nearest to the query, nearest first, searched as gist_knn_files does.
// False for n <= 0, having said the database is empty: the run ends with -1.
bool gist_knn_database(std::vector<int32_t>& indices, const std::vector<GistDescriptor>& records,
                       const GistDescriptor& query, int32_t n);

// Reads the first n records of "./gist.dat" (layout above write_gist_record)
// from the start of the stream, wherever it stands. False, with `reason`
// saying why, when the stream holds fewer or a value is not finite.
bool parse_gist_records(std::istream& in, int32_t n, std::vector<GistDescriptor>& records,
                        std::string& reason);
// As parse_gist_records, then closes the stream; false, having said why, for
// a bad file: the run ends with -1.
bool read_gist_records(std::ifstream& stream, std::vector<GistDescriptor>& records, int32_t n);

// "./asift.dat": one record per image, appended in list order, little-endian,
// no file header and no padding:
//   int32 width, height, count N, tilts T
//   int32 x T               rotations of each tilt
//   int32 x sum(rotations)  keypoints of each view, tilt-major
//   N x 536 bytes           per keypoint, views in that order: float32 x, y,
//                           orientation, theta, scale, t, then 128 float32
//                           descriptor values
// e.g. an image with no keypoints: 80 02 00 00  e0 01 00 00  00 00 00 00  00 00 00 00
//
// Why parse_asift_database refused a file: `record` is the index of the
// record holding a value no extraction writes and `reason` says which and in
// what keypoint (counted in file order within the record); `record` stays -1
// for a short or inconsistent file.
struct AsiftDatabaseFault {
  int32_t record = -1;
  std::string reason;
};

// Reads n records of "./asift.dat" from the stream's position. Every count is
// checked against the bytes left before it sizes anything; false on a short
// or inconsistent file or a value no extraction writes (the bounds of
// feature_files.h, descriptor values of 0..512, all finite), leaving the
// outputs untouched and, when given, `fault` saying why. On success the
// images' keypoints are appended to `images` and the three vectors hold n
// entries.
bool parse_asift_database(std::istream& in, int32_t n, std::vector<AsiftViewKeypoints>& images,
                          std::vector<int32_t>& widths, std::vector<int32_t>& heights,
                          std::vector<int32_t>& counts, AsiftDatabaseFault* fault = nullptr);
// As parse_asift_database, then closes the stream; false, having said why,
// for a bad file or one with bytes after the n records: the run ends with -1.
// A bad record is named by its index and, when `names` lists it, its image.
bool read_asift_database(std::ifstream& stream, std::vector<AsiftViewKeypoints>& images,
                         std::vector<int32_t>& widths, std::vector<int32_t>& heights,
                         std::vector<int32_t>& counts, int32_t n,
                         const std::vector<std::string>& names = {});

}  // namespace quellam
