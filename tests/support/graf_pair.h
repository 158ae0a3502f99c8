/*
 * Supplies the graf1-to-graf3 homography at a chosen image scale, reads keypoint positions from
 * .sift files and match lists from text, and scores a match-list entry with them: fraction_correct
 * loads both keypoint files, builds the scaled homography and checks each matched pair.
 */
#pragma once

// The graf1/graf3 pair's ground truth and the match-list checks of the
// whole-program tests.

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <sstream>
#include <string>
#include <vector>

#include "core/feature_files.h"
#include "io/byte_io.h"
#include "tests/support/temp_dir.h"

namespace quellam::testing {

// graf1 -> graf3 of the full-size images, seen at a scale of the images
// (0.4: the fixtures of tests/data/features).
inline Eigen::Matrix3d fixture_homography(double scale = 0.4) {
  Eigen::Matrix3d h;
  h << 7.6285898e-01, -2.9922929e-01, 2.2567123e+02, 3.3443473e-01, 1.0143901e+00, -7.6999973e+01,
      3.4663091e-04, -1.4364524e-05, 1.0;
  const Eigen::DiagonalMatrix<double, 3> s(scale, scale, 1.0);
  // Conjugating by S = diag(scale, scale, 1) first takes scaled pixels up to full size, applies h,
  // then scales back down; at 0.4 a point (40, 20) is treated as (100, 50) of the full-size image.
  return s * h * s.inverse();
}

inline std::vector<Eigen::Vector2d> keypoint_positions(const std::string& sift) {
  std::vector<uint8_t> bytes;
  EXPECT_TRUE(read_file_bytes(sift, bytes));
  SiftFile file;
  std::string reason;
  EXPECT_TRUE(parse_sift_file(bytes, file, reason)) << reason;
  std::vector<Eigen::Vector2d> xy;
  // Each keypoint occupies five floats in locations, with x and y first.
  for (int32_t k = 0; k < file.count; ++k)
    xy.emplace_back(file.locations[5 * k], file.locations[5 * k + 1]);
  return xy;
}

struct MatchListEntry {
  std::string query, candidate;
  std::vector<int32_t> query_keys, candidate_keys;
};

inline std::vector<MatchListEntry> read_match_list(const std::string& path) {
  std::istringstream in(read_file(path));
  std::vector<MatchListEntry> entries;
  MatchListEntry e;
  size_t n = 0;
  // Each record is the query name, the candidate name and a count n, then n query indices and n
  // candidate indices; reading stops at the first record that fails to parse.
  while (in >> e.query >> e.candidate >> n) {
    e.query_keys.resize(n);
    e.candidate_keys.resize(n);
    for (auto& k : e.query_keys) in >> k;
    for (auto& k : e.candidate_keys) in >> k;
    entries.push_back(e);
  }
  return entries;
}

// Fraction of the entry's matches that the homography maps within 3 pixels.
inline double fraction_correct(const MatchListEntry& e, const std::string& query_sift,
                               const std::string& candidate_sift, double scale = 0.4) {
  const auto q = keypoint_positions(query_sift);
  const auto c = keypoint_positions(candidate_sift);
  const Eigen::Matrix3d h = fixture_homography(scale);
  size_t correct = 0;
  for (size_t k = 0; k < e.query_keys.size(); ++k) {
    const Eigen::Vector3d p = h * q.at(e.query_keys[k]).homogeneous();
    correct += (p.hnormalized() - c.at(e.candidate_keys[k])).norm() < 3.0;
  }
  return static_cast<double>(correct) / static_cast<double>(e.query_keys.size());
}

}  // namespace quellam::testing
