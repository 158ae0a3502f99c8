// Filling the candidate pool's query and candidates, from feature files or
// from keypoints in memory. Every path ends in the pool's 6-row keypoint
// layout.

#include <iostream>

#include "core/candidate_pool.h"
#include "core/end_run.h"
#include "core/feature_files.h"
#include "io/byte_io.h"

namespace quellam {

namespace {

// 3.14159 / 180 rounded to float32 (0.017453277), not pi / 180: the stored
// rotations of earlier runs were made with this factor.
constexpr float kDegreesToRadians = static_cast<float>(3.14159 / 180.0);

// Descriptor check lines print keypoint (first three tilts' count + offset).
constexpr int32_t kQueryCheckOffset = 10000;
constexpr int32_t kCandidateCheckOffset = 1000;

// The two parsed files of one image. The loaders take locations and descriptors from the sift
// part, and size, view counts and tilt rotations from the aff part.
struct FeatureFilePair {
  SiftFile sift;
  AffFile aff;
};

// Reads and checks both files of one image; a missing or bad file ends the
// run before the pool is touched.
FeatureFilePair read_feature_files(const std::string& sift_name, const std::string& aff_name) {
  // Both files are read before either result is checked, and the sift check comes first, so when
  // both files are missing only the sift message is printed.
  std::vector<uint8_t> sift_bytes, aff_bytes;
  const bool sift_open = read_file_bytes(sift_name, sift_bytes);
  const bool aff_open = read_file_bytes(aff_name, aff_bytes);
  if (!sift_open) end_run("Cannot find sift file in the folder, exiting ...");
  if (!aff_open) end_run("Cannot find aux file in the folder, exiting ...");
  FeatureFilePair files;
  std::string reason;
  // The aff file is parsed before the sift file, so when both are damaged the aff reason is the
  // one reported.
  if (!parse_aff_file(aff_bytes, files.aff, reason)) {
    end_run("Bad feature file " + aff_name + ": " + reason + ", exiting ...\n");
  }
  if (!parse_sift_file(sift_bytes, files.sift, reason)) {
    end_run("Bad feature file " + sift_name + ": " + reason + ", exiting ...\n");
  }
  // Keypoint j of one file is paired with keypoint j of the other by index alone, so the two
  // counts must agree.
  if (files.sift.count != files.aff.count) {
    end_run("Bad feature file " + sift_name + ": " + std::to_string(files.sift.count) +
            " keypoints, its .aff file " + aff_name + " has " + std::to_string(files.aff.count) +
            ", exiting ...\n");
  }
  if (!sift_keypoints_fit(files.sift, files.aff, reason)) {
    end_run("Bad feature file " + sift_name + ": " + reason + ", exiting ...\n");
  }
  return files;
}

// Adds every view's keypoint count over the first first_tilts tilts, stopping early when there are
// fewer tilts. For counts (2), (1, 2), (3, 1, 1) and first_tilts 2 the sum is 2 + 1 + 2 = 5.
int64_t sum_view_counts(const ViewCounts& counts, size_t first_tilts) {
  int64_t n = 0;
  for (size_t i = 0; i < first_tilts && i < counts.size(); ++i) {
    for (int32_t c : counts[i]) n += c;
  }
  return n;
}

// Tilts left unloaded by tilt limit L (L <= 0 loads all); can be negative
// when L exceeds the tilt count, which also loads all.
int32_t tilts_left_for(const AffFile& aff, int32_t tilt_limit) {
  // With three tilts, limit 1 leaves 2, limit 3 leaves 0 and limit 5 gives -2, while limits 0 and
  // -1 give 0.
  return tilt_limit > 0 ? static_cast<int32_t>(aff.view_counts.size()) - tilt_limit : 0;
}

// A result below 1 keeps every keypoint. Otherwise the kept keypoints are those of the first
// tilt_limit tilts, which relies on the files storing keypoints tilt by tilt. With counts (2), (1,
// 2), (3, 1, 1) and limit 2 that is 5 of 10.
int32_t kept_count(const AffFile& aff, int32_t tilts_left, int32_t tilt_limit) {
  if (tilts_left < 1) return aff.count;
  return static_cast<int32_t>(sum_view_counts(aff.view_counts, tilt_limit));
}

// Prints a label line, then either the 128 descriptor bytes of keypoint m or nothing. The line is
// built from the whole file whatever the tilt limit, and it is printed before the pool changes.
void print_check_line(const char* label, int32_t offset, const FeatureFilePair& files) {
  std::cout << "Descritpor for tilt3 first descriptore -> " << label << ": " << std::endl;
  if (files.aff.view_counts.size() >= 3) {
    const int64_t m = sum_view_counts(files.aff.view_counts, 3) + offset;
    // Files with fewer than three tilts, or with m at or past the keypoint count, get an empty
    // value line.
    if (m < files.sift.count) {
      for (size_t r = 0; r < 128; ++r) {
        // Descriptors take 128 bytes per keypoint, so keypoint m starts at m * 128. The cast
        // prints numbers rather than characters.
        std::cout << static_cast<int>(files.sift.descriptors[m * 128 + r]) << ' ';
      }
    }
  }
  std::cout << std::endl;
}

// Row 2 is the scale multiplied by the tilt, row 3 the negated orientation, and row 5 the rotation
// turned from degrees to radians. For example, scale 2, orientation 0.5, tilt 2 and rotation 90
// give 4, -0.5, 2 and 1.5707949.
void set_keypoint_column(KeypointMatrix& keypoints, Eigen::Index col, float x, float y, float scale,
                         float orientation, float t, float theta) {
  keypoints(0, col) = x;
  keypoints(1, col) = y;
  keypoints(2, col) = scale * t;
  keypoints(3, col) = -orientation;
  keypoints(4, col) = t;
  keypoints(5, col) = theta * kDegreesToRadians;
}

// The first n keypoints of the files (the loaded tilts, by the tilt-major order).
void build_from_files(const FeatureFilePair& files, int32_t n, KeypointMatrix& keypoints,
                      DescriptorMatrix& descriptors) {
  // n is at most the file's count, so only the leading keypoints, those of the lower tilts, are
  // copied. Earlier contents of both matrices are replaced.
  keypoints.resize(6, n);
  descriptors.resize(128, n);
  for (int32_t j = 0; j < n; ++j) {
    // Each location holds five floats, of which indices 0, 1, 3 and 4 are read. Each tilt-rotation
    // pair holds the tilt, then the rotation.
    const float* loc = &files.sift.locations[5 * static_cast<size_t>(j)];
    const float* tr = &files.aff.tilt_rotations[2 * static_cast<size_t>(j)];
    set_keypoint_column(keypoints, j, loc[0], loc[1], loc[3], loc[4], tr[0], tr[1]);
    const uint8_t* bytes = &files.sift.descriptors[128 * static_cast<size_t>(j)];
    for (int r = 0; r < 128; ++r) descriptors(r, j) = bytes[r];
  }
}

// Every keypoint held, in file order; the descriptor values are kept as the
// extraction produced them. Returns the count.
int32_t build_from_views(const AsiftViewKeypoints& views, ViewCounts& counts,
                         KeypointMatrix& keypoints, DescriptorMatrix& descriptors) {
  // The view counts are rebuilt from the views, one entry per view including empty ones, so they
  // always describe what is loaded.
  counts.assign(views.size(), {});
  for (size_t i = 0; i < views.size(); ++i) {
    for (const auto& view : views[i]) counts[i].push_back(static_cast<int32_t>(view.size()));
  }
  const auto n = static_cast<int32_t>(count_keypoints(views));
  keypoints.resize(6, n);
  descriptors.resize(128, n);
  Eigen::Index col = 0;
  for_each_keypoint(views, [&](const AsiftKeypoint& k) {
    set_keypoint_column(keypoints, col, k.x, k.y, k.scale, k.orientation, k.t, k.theta);
    // The 128 floats are copied unchanged, so a value such as 12.7 stays 12.7, unlike the byte
    // descriptors of the file path.
    descriptors.col(col) = Eigen::Map<const Eigen::Matrix<float, 128, 1>>(k.descriptor);
    ++col;
  });
  return n;
}

}  // namespace

// Replaces every query field and leaves the candidates alone. The stored view counts list every
// tilt even when the limit loads fewer, and query_tilts_left records the skipped tilts.
void CandidatePool::load_query_features(const std::string& sift_name, const std::string& aff_name,
                                        int32_t tilt_limit) {
  const FeatureFilePair files = read_feature_files(sift_name, aff_name);
  const int32_t tilts_left = tilts_left_for(files.aff, tilt_limit);
  const int32_t n = kept_count(files.aff, tilts_left, tilt_limit);
  print_check_line("Query", kQueryCheckOffset, files);

  query_width = files.aff.width;
  query_height = files.aff.height;
  query_view_counts = files.aff.view_counts;
  query_tilts_left = tilts_left;
  build_from_files(files, n, query_keypoints, query_descriptors);
  query_path = files.sift.image_path;
  query_count = n;
}

// Appends one entry to every per-candidate vector, so that index i names the same candidate in
// each. append_result_slots keeps the result entries in step. The id is stored as given.
void CandidatePool::add_candidate_features(const std::string& sift_name,
                                           const std::string& aff_name, int32_t tilt_limit,
                                           int32_t id) {
  const FeatureFilePair files = read_feature_files(sift_name, aff_name);
  const int32_t tilts_left = tilts_left_for(files.aff, tilt_limit);
  const int32_t n = kept_count(files.aff, tilts_left, tilt_limit);
  print_check_line("Database", kCandidateCheckOffset, files);

  ++candidate_count;
  candidate_ids.push_back(id);
  candidate_widths.push_back(files.aff.width);
  candidate_heights.push_back(files.aff.height);
  append_result_slots();
  candidate_tilts_left.push_back(tilts_left);
  candidate_paths.push_back(files.sift.image_path);
  candidate_descriptors.emplace_back();
  candidate_keypoints.emplace_back();
  build_from_files(files, n, candidate_keypoints.back(), candidate_descriptors.back());
  candidate_view_counts.push_back(files.aff.view_counts);
  candidate_counts.push_back(n);
}

// query_tilts_left is not touched here and keeps whatever value it had.
void CandidatePool::set_query_keypoints(int32_t /*n*/, int32_t width, int32_t height,
                                        const std::string& path,
                                        const AsiftViewKeypoints& keypoints) {
  // The count is taken from the keypoints themselves, so that it can never
  // disagree with the matrices.
  query_path = path;
  query_width = width;
  query_height = height;
  query_count = build_from_views(keypoints, query_view_counts, query_keypoints, query_descriptors);
}

// Replaces all candidates with k records. Candidate i gets id i, plus the path, size and keypoints
// of record indices[i], and no skipped tilts. With indices (2, 1, 0) and k 2, the candidates are
// records 2 and 1.
void CandidatePool::set_database_candidates(int32_t k, const std::vector<int32_t>& indices,
                                            const std::vector<int32_t>& widths,
                                            const std::vector<int32_t>& heights,
                                            const std::vector<int32_t>& counts,
                                            const std::vector<std::string>& names,
                                            const std::vector<AsiftViewKeypoints>& database) {
  // Indices are checked against the shortest of the five arrays, so every record read below exists
  // in all of them.
  const size_t records =
      std::min({widths.size(), heights.size(), counts.size(), names.size(), database.size()});
  // k may be smaller than the index list, and indices past the first k are ignored. Every check
  // runs before clear_candidates, so a bad selection ends the run with the pool unchanged.
  if (k < 0 || static_cast<size_t>(k) > indices.size()) {
    end_run("Database selection of " + std::to_string(k) + " images out of range, exiting ...\n");
  }
  for (int32_t i = 0; i < k; ++i) {
    if (indices[i] < 0 || static_cast<size_t>(indices[i]) >= records) {
      end_run("Database index " + std::to_string(indices[i]) + " out of range, exiting ...\n");
    }
  }
  clear_candidates();
  for (int32_t i = 0; i < k; ++i) {
    const auto g = static_cast<size_t>(indices[i]);
    ++candidate_count;
    candidate_ids.push_back(i);
    candidate_paths.push_back(names[g]);
    candidate_widths.push_back(widths[g]);
    candidate_heights.push_back(heights[g]);
    candidate_tilts_left.push_back(0);
    append_result_slots();
    candidate_view_counts.emplace_back();
    candidate_descriptors.emplace_back();
    candidate_keypoints.emplace_back();
    // The held keypoints decide the count; counts[g] is what the database
    // record announced for them.
    candidate_counts.push_back(build_from_views(database[g], candidate_view_counts.back(),
                                                candidate_keypoints.back(),
                                                candidate_descriptors.back()));
  }
}

}  // namespace quellam
