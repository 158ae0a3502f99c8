#include "core/feature_reuse.h"

#include <iostream>
#include <vector>

#include "io/byte_io.h"
#include "io/image_list.h"

namespace quellam {

namespace {

// The file's bytes when they are the ones recorded.
bool read_recorded(const std::string& path, const FileDigest& recorded,
                   std::vector<uint8_t>& bytes) {
  return read_file_bytes(path, bytes) && bytes_digest(bytes) == recorded;
}

}  // namespace

bool load_reusable_features(const std::string& image_path, const std::string& settings,
                            ReusedFeatures* out) {
  std::string record_name, sift_name, aff_name;
  origin_path(image_path, record_name);
  sift_path(image_path, sift_name);
  aff_path(image_path, aff_name);
  FeatureOrigin origin;
  if (!read_feature_origin(record_name, origin) || origin.image_path != image_path ||
      origin.settings != settings) {
    return false;
  }
  FileDigest image;
  if (!file_digest(image_path, image) || image != origin.image) return false;

  std::vector<uint8_t> sift_bytes, aff_bytes;
  ReusedFeatures files;
  std::string reason;
  if (!read_recorded(sift_name, origin.sift, sift_bytes) ||
      !parse_sift_file(sift_bytes, files.sift, reason) || files.sift.image_path != image_path) {
    return false;
  }
  if (!read_recorded(aff_name, origin.aff, aff_bytes) ||
      !parse_aff_file(aff_bytes, files.aff, reason) || files.aff.count != files.sift.count) {
    return false;
  }
  if (out != nullptr) *out = std::move(files);
  return true;
}

bool record_feature_origin(const std::string& image_path, const FileDigest& image,
                           const std::string& settings) {
  FeatureOrigin origin{image_path, image, settings, {}, {}};
  std::string record_name, sift_name, aff_name, reason;
  origin_path(image_path, record_name);
  sift_path(image_path, sift_name);
  aff_path(image_path, aff_name);
  if (!file_digest(sift_name, origin.sift) || !file_digest(aff_name, origin.aff)) {
    reason = "feature files not readable";
  } else if (write_feature_origin(record_name, origin, reason)) {
    return true;
  }
  std::cout << "Cannot write file " << record_name << ": " << reason << std::endl;
  return false;
}

void report_reused_features(const std::string& image_path) {
  std::cout << "Reusing features of " << image_path << std::endl;
}

}  // namespace quellam
