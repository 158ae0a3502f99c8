/*
 * Writes, checks and reads GIST descriptor records, each holding the descriptor's floats as four
 * little-endian bytes apiece. write_gist_files describes each image into its own file, next to an
 * origin record holding the image path, digests of the image and of the record, and a settings
 * string. With reuse, current_gist_file skips images whose origin still matches.
 * extract_gist_batch instead appends every record to one open database stream in list order. In
 * both runs, an image that cannot be described ends the run.
 */
#include "describe/gist_files.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <opencv2/imgcodecs.hpp>
#include <sstream>

#include "describe/image_read.h"
#include "io/byte_io.h"
#include "io/feature_origin.h"
#include "io/image_list.h"
#include "io/replacing_file.h"

namespace quellam {

void write_gist_record(std::ostream& out, const GistDescriptor& descriptor) {
  std::array<unsigned char, kGistRecordBytes> bytes;
  // Fixed little-endian bytes make the files independent of the host's byte order.
  for (size_t i = 0; i < descriptor.size(); ++i) store_le_float(&bytes[4 * i], descriptor[i]);
  out.write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

bool parse_gist_record(std::istream& in, GistDescriptor& descriptor, std::string& reason) {
  std::array<unsigned char, kGistRecordBytes> bytes;
  // A short read leaves descriptor partly unset; the false result and reason are the only signal.
  if (!in.read(reinterpret_cast<char*>(bytes.data()), bytes.size())) {
    reason = "is shorter than one GIST descriptor";
    return false;
  }
  for (size_t i = 0; i < descriptor.size(); ++i) descriptor[i] = load_le_float(&bytes[4 * i]);
  // One NaN makes the nearest-neighbour search over the records abort.
  if (!std::all_of(descriptor.begin(), descriptor.end(),
                   [](float v) { return std::isfinite(v); })) {
    reason = "holds a non-finite GIST value";
    return false;
  }
  return true;
}

int32_t count_list_lines(const std::string& list_path) {
  return static_cast<int32_t>(read_list_entries(list_path).size());
}

namespace {

// One 128 x 128 three-channel resize target, reused across all images of a run.
cv::Mat make_work_image() { return cv::Mat(kGistImageSide, kGistImageSide, CV_8UC3); }

// Records pair with list lines by position, so an image without a descriptor
// cannot be skipped: empty, having said why, and the run ends.
std::optional<GistDescriptor> describe_image_file(const std::string& path, const cv::Mat& work) {
  const cv::Mat image = read_image_file(path, cv::IMREAD_COLOR);
  if (image.empty()) {
    std::cout << "Error loading image ...\n" << image_read_failure(path) << std::endl;
    return std::nullopt;
  }
  const std::optional<GistDescriptor> descriptor = gist_from_image(image, work);
  if (!descriptor) {
    std::cout << "Error: no GIST descriptor for " << path << ", exiting ..." << std::endl;
  }
  return descriptor;
}

}  // namespace

std::optional<GistDescriptor> gist_from_query(const cv::Mat& image) {
  // Each query gets its own work image, so concurrent queries share no buffer.
  return gist_from_image(image, make_work_image());
}

namespace {

// Raised whenever a change of the code changes the descriptor of an image.
constexpr const char* kGistSettings = "gist 1";

}  // namespace

// Every check must pass for the file to count as current: readable origin, same path and settings,
// unchanged image digest, and a GIST file whose digest matches and whose size is exactly one
// record. Any failure means the image is described again.
bool current_gist_file(const std::string& image_path) {
  std::string record_name, gist_name;
  gist_origin_path(image_path, record_name);
  gist_path(image_path, gist_name);
  GistOrigin origin;
  FileDigest image, gist;
  return read_gist_origin(record_name, origin) && origin.image_path == image_path &&
         origin.settings == kGistSettings && file_digest(image_path, image) &&
         image == origin.image && file_digest(gist_name, gist) && gist == origin.gist &&
         gist.size == kGistRecordBytes;
}

bool write_gist_files(const std::vector<std::string>& image_paths, bool reuse) {
  const cv::Mat work = make_work_image();
  for (const std::string& path : image_paths) {
    if (reuse && current_gist_file(path)) continue;
    // Taken before the image is read: a change during the run shows as a
    // mismatch next time.
    GistOrigin origin{path, {}, kGistSettings, {}};
    // A failed digest does not stop the run. The descriptor is still written, but no origin is, so
    // the next reuse run describes the image again.
    const bool digested = file_digest(path, origin.image);
    const std::optional<GistDescriptor> descriptor = describe_image_file(path, work);
    if (!descriptor) return false;
    std::ostringstream record;
    write_gist_record(record, *descriptor);
    const std::string bytes = record.str();
    // Digest of the exact bytes about to be written, so current_gist_file can compare it with the
    // file on disk.
    origin.gist = bytes_digest({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
    std::string out_path, record_path, reason;
    gist_path(path, out_path);
    gist_origin_path(path, record_path);
    // The descriptor file is replaced before its origin is written, so an origin never vouches for
    // a file that was not written.
    if (!replace_file(out_path, bytes, reason)) {
      std::cout << cannot_write_message(out_path, reason) << std::endl;
      return false;
    }
    if (digested && !write_gist_origin(record_path, origin, reason)) {
      std::cout << cannot_write_message(record_path, reason) << std::endl;
      return false;
    }
  }
  return true;
}

bool read_gist_file(const std::string& path, GistDescriptor& descriptor) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::cout << "Cannot find file, exiting ..." << std::flush;
    return false;
  }
  std::string reason;
  if (!parse_gist_record(in, descriptor, reason)) {
    std::cout << "Error: " << path << " " << reason << ", exiting ..." << std::endl;
    return false;
  }
  return true;
}

bool extract_gist_batch(const std::string& list_path, std::ofstream& database) {
  const std::vector<std::string> entries = read_list_entries(list_path);
  std::printf("Processing %d image(s) ...\n", static_cast<int>(entries.size()));
  std::printf("Extracting GIST ...\n");
  const cv::Mat work = make_work_image();
  for (const std::string& entry : entries) {
    const std::optional<GistDescriptor> descriptor = describe_image_file(entry, work);
    if (!descriptor) return false;
    write_gist_record(database, *descriptor);
  }
  // Closed only on success; after a failure the stream is left open for the caller.
  database.close();
  return true;
}

}  // namespace quellam
