#include "core/gist_retrieval.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <opencv2/flann.hpp>

#include "core/feature_files.h"
#include "describe/gist_files.h"
#include "io/byte_io.h"
#include "io/image_list.h"

namespace quellam {

namespace {

// Positions of the min(n, 8) records nearest to the query, nearest first.
std::vector<int32_t> nearest_records(const std::vector<GistDescriptor>& records,
                                     const GistDescriptor& query, int32_t n) {
  const int32_t k = std::min(n, kGistNeighbours);
  cv::Mat features(n, kGistValues, CV_32F);
  for (int32_t i = 0; i < n; ++i) {
    std::memcpy(features.ptr<float>(i), records[i].data(), sizeof(float) * kGistValues);
  }
  cv::Mat query_row(1, kGistValues, CV_32F, const_cast<float*>(query.data()));
  // The trees are shuffled with this thread's OpenCV generator: restarted, so
  // that a query's neighbours do not depend on the queries searched before it
  // in the same process (a shard of a run starts at a later query).
  cv::theRNG() = cv::RNG();
  cv::flann::Index index(features, cv::flann::KDTreeIndexParams(4), cvflann::FLANN_DIST_L2);
  cv::Mat indices;
  cv::Mat distances;
  index.knnSearch(query_row, indices, distances, k, cv::flann::SearchParams(4, 0.0f, true));
  const int* found = indices.ptr<int>(0);
  return std::vector<int32_t>(found, found + k);
}

}  // namespace

bool gist_knn_files(const std::string& query, const std::vector<std::string>& pool,
                    std::vector<std::string>& result) {
  const int32_t n = static_cast<int32_t>(pool.size());
  if (n <= 0) {
    std::cout << "Empty database, exiting ..." << std::flush;
    return false;
  }
  std::string path;
  gist_path(query, path);
  GistDescriptor query_descriptor;
  if (!read_gist_file(path, query_descriptor)) return false;
  std::vector<GistDescriptor> descriptors(pool.size());
  for (size_t i = 0; i < pool.size(); ++i) {
    gist_path(pool[i], path);
    if (!read_gist_file(path, descriptors[i])) return false;
  }
  for (int32_t i : nearest_records(descriptors, query_descriptor, n)) result.push_back(pool[i]);
  return true;
}

bool gist_knn_database(std::vector<int32_t>& indices, const std::vector<GistDescriptor>& records,
                       const GistDescriptor& query, int32_t n) {
  n = std::min(n, static_cast<int32_t>(records.size()));
  if (n <= 0) {
    std::cout << "Empty database..." << std::endl
              << "Please run precomputation first..." << std::endl;
    return false;
  }
  indices = nearest_records(records, query, n);
  return true;
}

bool parse_gist_records(std::istream& in, int32_t n, std::vector<GistDescriptor>& records,
                        std::string& reason) {
  in.clear();
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  in.seekg(0, std::ios::beg);
  reason = "holds fewer than " + std::to_string(n) + " records";
  if (n < 0 || size < 0 ||
      static_cast<uint64_t>(n) * kGistRecordBytes > static_cast<uint64_t>(size)) {
    return false;
  }
  std::vector<GistDescriptor> read(static_cast<size_t>(n));
  for (size_t k = 0; k < read.size(); ++k) {
    if (!parse_gist_record(in, read[k], reason)) {
      reason += " in record " + std::to_string(k);
      return false;
    }
  }
  records = std::move(read);
  return true;
}

bool read_gist_records(std::ifstream& stream, std::vector<GistDescriptor>& records, int32_t n) {
  std::string reason;
  if (!parse_gist_records(stream, n, records, reason)) {
    std::cout << "Error: ./gist.dat " << reason << ", exiting ..." << std::endl;
    return false;
  }
  stream.close();
  return true;
}

namespace {

constexpr size_t kAsiftKeypointBytes = (6 + 128) * sizeof(float);  // 536

// Reads from a stream whose remaining length is known, so a count can be
// checked against the bytes actually there before it sizes a buffer.
class BoundedReader {
 public:
  explicit BoundedReader(std::istream& in) : in_(in) {
    const std::streamoff start = in.tellg();
    in.seekg(0, std::ios::end);
    const std::streamoff end = in.tellg();
    in.seekg(start, std::ios::beg);
    if (start >= 0 && end >= start && in) left_ = static_cast<uint64_t>(end - start);
  }

  bool fits(uint64_t bytes) const { return bytes <= left_; }
  // n items of `size` bytes, without the product overflowing.
  bool fits(uint64_t n, uint64_t size) const { return n <= left_ / size; }

  bool read(unsigned char* out, uint64_t bytes) {
    if (!fits(bytes)) return false;
    if (!in_.read(reinterpret_cast<char*>(out), static_cast<std::streamsize>(bytes))) return false;
    left_ -= bytes;
    return true;
  }

  // n non-negative int32 values.
  bool read_counts(std::vector<int32_t>& out, uint64_t n) {
    if (!fits(n, 4)) return false;
    std::vector<unsigned char> bytes(n * 4);
    if (!read(bytes.data(), bytes.size())) return false;
    out.resize(n);
    for (uint64_t i = 0; i < n; ++i) {
      out[i] = load_le_int32(&bytes[4 * i]);
      if (out[i] < 0) return false;
    }
    return true;
  }

 private:
  std::istream& in_;
  uint64_t left_ = 0;
};

uint64_t sum_of(const std::vector<int32_t>& values) {
  uint64_t sum = 0;
  for (int32_t v : values) sum += static_cast<uint64_t>(v);
  return sum;
}

// The file stores x, y, orientation, theta, scale, t: not the field order
// of AsiftKeypoint. False, with the reason, when a value is not finite (one
// NaN would empty the k-means of the whole pair or poison the descriptor
// distances) or is none the extraction writes for a width x height image.
bool decode_keypoint(const unsigned char* p, int32_t width, int32_t height, AsiftKeypoint& k,
                     std::string& reason) {
  for (size_t offset = 0; offset < kAsiftKeypointBytes; offset += 4) {
    if (!std::isfinite(load_le_float(p + offset))) {
      reason = "non-finite value";
      return false;
    }
  }
  k.x = load_le_float(p);
  k.y = load_le_float(p + 4);
  k.orientation = load_le_float(p + 8);
  k.theta = load_le_float(p + 12);
  k.scale = load_le_float(p + 16);
  k.t = load_le_float(p + 20);
  for (int d = 0; d < 128; ++d) k.descriptor[d] = load_le_float(p + 24 + 4 * d);
  // The tilt first: the position's bound grows with it.
  return stored_tilt_rotation_fits(k.t, k.theta, reason) &&
         stored_keypoint_fits(k.x, k.y, k.scale, k.t, width, height, reason) &&
         stored_orientation_fits(k.orientation, reason) &&
         stored_descriptor_fits(k.descriptor, reason);
}

// False on a short or inconsistent record, `reason` left empty, or on a
// value no extraction writes, `reason` saying which.
bool parse_asift_record(BoundedReader& reader, AsiftViewKeypoints& keys, int32_t& width,
                        int32_t& height, int32_t& count, std::string& reason) {
  std::vector<int32_t> head;
  if (!reader.read_counts(head, 4)) return false;
  width = head[0];
  height = head[1];
  count = head[2];
  if (!stored_image_size_fits(width, height, reason)) return false;
  std::vector<int32_t> rotations;
  if (!reader.read_counts(rotations, static_cast<uint64_t>(head[3]))) return false;
  std::vector<int32_t> view_counts;
  if (!reader.read_counts(view_counts, sum_of(rotations))) return false;
  if (sum_of(view_counts) != static_cast<uint64_t>(count) ||
      !reader.fits(static_cast<uint64_t>(count), kAsiftKeypointBytes)) {
    return false;
  }

  keys.assign(rotations.size(), {});
  std::vector<unsigned char> bytes;
  size_t view = 0;
  size_t keypoint = 0;
  for (size_t t = 0; t < rotations.size(); ++t) {
    keys[t].resize(static_cast<size_t>(rotations[t]));
    for (std::vector<AsiftKeypoint>& list : keys[t]) {
      const size_t n = static_cast<size_t>(view_counts[view++]);
      bytes.resize(n * kAsiftKeypointBytes);
      if (!reader.read(bytes.data(), bytes.size())) return false;
      list.resize(n);
      for (size_t k = 0; k < n; ++k, ++keypoint) {
        if (!decode_keypoint(&bytes[k * kAsiftKeypointBytes], width, height, list[k], reason)) {
          reason += " in keypoint " + std::to_string(keypoint);
          return false;
        }
      }
    }
  }
  return true;
}

}  // namespace

bool parse_asift_database(std::istream& in, int32_t n, std::vector<AsiftViewKeypoints>& images,
                          std::vector<int32_t>& widths, std::vector<int32_t>& heights,
                          std::vector<int32_t>& counts, AsiftDatabaseFault* fault) {
  if (n < 0) return false;
  BoundedReader reader(in);
  // Each record is at least its 16-byte head.
  if (!reader.fits(static_cast<uint64_t>(n), 16)) return false;
  std::vector<AsiftViewKeypoints> read(static_cast<size_t>(n));
  std::vector<int32_t> w(read.size()), h(read.size()), c(read.size());
  for (size_t i = 0; i < read.size(); ++i) {
    std::string reason;
    if (!parse_asift_record(reader, read[i], w[i], h[i], c[i], reason)) {
      if (fault != nullptr && !reason.empty()) {
        fault->record = static_cast<int32_t>(i);
        fault->reason = std::move(reason);
      }
      return false;
    }
  }
  images.insert(images.end(), std::make_move_iterator(read.begin()),
                std::make_move_iterator(read.end()));
  widths = std::move(w);
  heights = std::move(h);
  counts = std::move(c);
  return true;
}

bool read_asift_database(std::ifstream& stream, std::vector<AsiftViewKeypoints>& images,
                         std::vector<int32_t>& widths, std::vector<int32_t>& heights,
                         std::vector<int32_t>& counts, int32_t n,
                         const std::vector<std::string>& names) {
  AsiftDatabaseFault fault;
  if (!parse_asift_database(stream, n, images, widths, heights, counts, &fault)) {
    if (fault.record < 0) {
      std::cout << "Error: ./asift.dat is short or corrupt (" << n
                << " records expected), exiting ..." << std::endl;
    } else {
      std::cout << "Error: ./asift.dat record " << fault.record;
      if (static_cast<size_t>(fault.record) < names.size()) {
        std::cout << " (" << names[static_cast<size_t>(fault.record)] << ")";
      }
      std::cout << ": " << fault.reason << ", exiting ..." << std::endl;
    }
    return false;
  }
  // Records pair by position: more ASIFT records than GIST ones means the
  // two files are not from one pre-computation.
  if (stream.peek() != std::char_traits<char>::eof()) {
    std::cout << "Error: ./asift.dat holds more than the " << n
              << " records of ./gist.dat, exiting ..." << std::endl;
    return false;
  }
  stream.close();
  return true;
}

}  // namespace quellam
