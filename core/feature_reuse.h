#pragma once

// Reuse of an image's ".sift" and ".aff" files by a later extraction run: the
// files stand for a new extraction when their origin record names the same
// image content and extraction settings, and both files are still the ones
// recorded and are accepted by their readers.

#include <string>

#include "core/feature_files.h"
#include "io/feature_origin.h"

namespace quellam {

// The parsed feature files of a reusable image.
struct ReusedFeatures {
  SiftFile sift;
  AffFile aff;
};

// Whether the feature files of image_path were made from its present content
// under `settings` and are intact; `out`, when given, receives them parsed.
// The one test of every run: one that extracts reuses such files, one that
// only reads them (a matching shard) takes nothing else.
bool load_reusable_features(const std::string& image_path, const std::string& settings,
                            ReusedFeatures* out = nullptr);

// The keypoints of parsed feature files by view, descriptors as stored.
AsiftViewKeypoints view_keypoints(const ReusedFeatures& files);

// Loads the reusable feature files of image_path as keypoints by view, with
// their count and the image size, and says so; false when they are not
// reusable under `settings`. The shape of StoredKeypoints.
bool reuse_view_keypoints(const std::string& image_path, const std::string& settings,
                          AsiftViewKeypoints& keys, int& count, int& width, int& height);

// Records what the just-written feature files of image_path were made from:
// `image` is the digest of the image file taken before it was read. False,
// with a message naming the file, when the record cannot be written.
bool record_feature_origin(const std::string& image_path, const FileDigest& image,
                           const std::string& settings);

// The console line of a reused image.
void report_reused_features(const std::string& image_path);

}  // namespace quellam
