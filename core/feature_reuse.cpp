/*
 * Decides whether an image's saved ".sift" and ".aff" files can stand for a fresh extraction and,
 * if so, turns them into keypoints grouped by tilt and view. record_feature_origin stores digests
 * of both files with the image digest and settings it is given, and load_reusable_features later
 * accepts the files only when the path, settings and every digest still match and both parsers
 * accept them. reuse_view_keypoints chains that check, the console line and the conversion.
 */
#include "core/feature_reuse.h"

#include <algorithm>
#include <iostream>
#include <vector>

#include "describe/asift_extraction.h"
#include "io/byte_io.h"
#include "io/image_list.h"
#include "io/replacing_file.h"

namespace quellam {

namespace {

// The file's bytes when they are the ones recorded.
bool read_recorded(const std::string& path, const FileDigest& recorded,
                   std::vector<uint8_t>& bytes) {
  // Both the read and the digest comparison must pass, so a file changed since it was recorded is
  // refused even if it would still parse.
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
  // The record must name this exact path and the identical settings string; any difference means
  // the files came from other input or settings.
  if (!read_feature_origin(record_name, origin) || origin.image_path != image_path ||
      origin.settings != settings) {
    return false;
  }
  FileDigest image;
  // The image is digested afresh, so an edited image under the same path invalidates its features.
  if (!file_digest(image_path, image) || image != origin.image) return false;

  std::vector<uint8_t> sift_bytes, aff_bytes;
  // Everything is parsed into a local, so `out` is left untouched unless every check below passes.
  ReusedFeatures files;
  std::string reason;
  if (!read_recorded(sift_name, origin.sift, sift_bytes) ||
      !parse_sift_file(sift_bytes, files.sift, reason) || files.sift.image_path != image_path) {
    return false;
  }
  // The ".aff" count must equal the ".sift" count, because view_keypoints indexes both files with
  // one running keypoint index.
  if (!read_recorded(aff_name, origin.aff, aff_bytes) ||
      !parse_aff_file(aff_bytes, files.aff, reason) || files.aff.count != files.sift.count ||
      !sift_keypoints_fit(files.sift, files.aff, reason)) {
    return false;
  }
  if (out != nullptr) *out = std::move(files);
  return true;
}

AsiftViewKeypoints view_keypoints(const ReusedFeatures& files) {
  AsiftViewKeypoints keys(files.aff.view_counts.size());
  // k counts keypoints across all views, tilt-major, so keypoint k reads locations 5k..5k+4,
  // tilt_rotations 2k and 2k+1, and descriptors from 128k; e.g. view counts {1},{0,2} give k = 0,
  // 1, 2, the last reading locations 10..14.
  size_t k = 0;
  for (size_t i = 0; i < keys.size(); ++i) {
    for (const int32_t n : files.aff.view_counts[i]) {
      std::vector<AsiftKeypoint>& view = keys[i].emplace_back(static_cast<size_t>(n));
      for (AsiftKeypoint& key : view) {
        // Of the five location floats, slots 0, 1, 3 and 4 are read; slot 2 is not.
        const float* location = &files.sift.locations[5 * k];
        key.x = location[0];
        key.y = location[1];
        key.scale = location[3];
        key.orientation = location[4];
        key.t = files.aff.tilt_rotations[2 * k];
        key.theta = files.aff.tilt_rotations[2 * k + 1];
        std::copy_n(&files.sift.descriptors[128 * k], 128, key.descriptor);
        ++k;
      }
    }
  }
  return keys;
}

bool reuse_view_keypoints(const std::string& image_path, const std::string& settings,
                          AsiftViewKeypoints& keys, int& count, int& width, int& height) {
  ReusedFeatures files;
  if (!load_reusable_features(image_path, settings, &files)) return false;
  // Printed only after loading succeeds; a refusal prints nothing here.
  report_reused_features(image_path);
  keys = view_keypoints(files);
  count = files.sift.count;
  width = files.aff.width;
  height = files.aff.height;
  return true;
}

bool record_feature_origin(const std::string& image_path, const FileDigest& image,
                           const std::string& settings) {
  // The two feature-file digests start empty and are filled below from the files as they stand at
  // this call.
  FeatureOrigin origin{image_path, image, settings, {}, {}};
  std::string record_name, sift_name, aff_name, reason;
  origin_path(image_path, record_name);
  sift_path(image_path, sift_name);
  aff_path(image_path, aff_name);
  // A feature file that cannot be digested and a failed write both reach the one message below.
  if (!file_digest(sift_name, origin.sift) || !file_digest(aff_name, origin.aff)) {
    reason = "feature files not readable";
  } else if (write_feature_origin(record_name, origin, reason)) {
    return true;
  }
  std::cout << cannot_write_message(record_name, reason) << std::endl;
  return false;
}

void report_reused_features(const std::string& image_path) {
  std::cout << "Reusing features of " << image_path << std::endl;
}

}  // namespace quellam
