#include "app/run_modes.h"

#include <algorithm>
#include <fstream>
#include <iostream>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <sstream>
#include <tuple>

#include "core/batch_step.h"
#include "core/candidate_pool.h"
#include "core/extract_asift_files.h"
#include "core/gist_retrieval.h"
#include "core/match_list.h"
#include "describe/asift_extraction.h"
#include "describe/gist_files.h"
#include "engine/stage_failure.h"
#include "io/image_list.h"
#include "io/replacing_file.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "verify/warp_verifier.h"

namespace quellam {

namespace {

// A mode ends either normally (nullopt: the remaining comparisons and the
// pause follow) or early with the process's exit code.
using ModeResult = std::optional<int>;

// Candidates loaded per batch in "full" and "pwis".
constexpr size_t kCandidateBatch = 10;

// The match list beside a list file.
std::string list_matchings_path(const std::string& list) {
  std::string folder, stem;
  split_path(list, folder, stem);
  return folder + "/matchings.txt";
}

// Ends the mode when `path` cannot be read as an image list: a missing or
// mistyped list is an error, not an empty list.
ModeResult unreadable_list(const std::string& path) {
  std::string reason;
  if (check_image_list(path, reason)) return std::nullopt;
  std::cout << "Cannot read image list " << path << ": " << reason << ", exiting ..." << std::endl;
  return -1;
}

ModeResult no_images(const std::string& path) {
  std::cout << "No images in image list " << path << ", nothing to do, exiting ..." << std::endl;
  return 0;
}

// Feature extraction of a whole list with the all-CUDA variant. A feature file
// that cannot be written ends the mode: matching would read a stale one.
bool extract_list_features(const std::vector<std::string>& paths,
                           std::vector<std::string>& sift_names,
                           std::vector<std::string>& aff_names) {
  return extract_asift_files(paths, sift_names, aff_names, kDetectCudaAsift,
                             sift_param_settings.tilts);
}

// Matches each query of the query list against its nearest pool images by
// GIST, in batches of at most ten, verifying and appending every batch.
ModeResult run_full(const MatchingSettings& settings, const RunInputs& inputs) {
  const std::string matchings_file = list_matchings_path(inputs.query_list);
  for (const std::string* list : {&inputs.query_list, &inputs.pool_list}) {
    if (ModeResult bad = unreadable_list(*list)) return bad;
  }
  std::vector<std::string> queries, pool_paths, all_paths;
  read_image_lists_union(inputs.query_list, inputs.pool_list, queries, pool_paths, all_paths);
  if (queries.empty()) return no_images(inputs.query_list);
  if (pool_paths.empty()) return no_images(inputs.pool_list);
  WarpVerifier verifier(settings);
  CandidatePool pool(settings);
  std::ofstream matchings;
  std::vector<std::string> sift_names, aff_names;
  if (!extract_list_features(all_paths, sift_names, aff_names)) return -1;
  if (!write_gist_files(all_paths)) return -1;

  const cv::Mat image_slot;
  InlierLists inlier_lists;
  for (size_t i = 0; i < queries.size(); ++i) {
    pool.load_query_features(sift_names[i], aff_names[i], -1);
    const auto self = std::find(pool_paths.begin(), pool_paths.end(), queries[i]);
    if (self != pool_paths.end()) pool_paths.erase(self);
    if (pool_paths.empty()) break;
    std::vector<std::string> nearest;
    gist_knn_files(queries[i], pool_paths, nearest);
    for (size_t k = 0; k < nearest.size(); ++k) {
      std::string sift_name, aff_name;
      sift_path(nearest[k], sift_name);
      aff_path(nearest[k], aff_name);
      pool.add_candidate_features(sift_name, aff_name, -1, static_cast<int32_t>(k));
      if ((k + 1) % kCandidateBatch != 0 && k + 1 != nearest.size()) continue;
      run_batch_step(pool, verifier, image_slot, inlier_lists, matchings, matchings_file);
      pool.retilt_batch_full(verifier, inlier_lists, sift_names, aff_names, nearest,
                             static_cast<int32_t>(i), true, matchings, matchings_file);
    }
  }
  return std::nullopt;
}

// The feature, match and match-list files of a fixed pair.
struct PairFiles {
  std::string query_sift, query_aff, candidate_sift, candidate_aff, mat, matchings;
};

PairFiles pair_files(const RunInputs& inputs, const char* mode) {
  PairFiles f;
  std::tie(f.query_sift, f.candidate_sift) = inputs.pair_for(mode);
  aff_path(f.query_sift, f.query_aff);
  aff_path(f.candidate_sift, f.candidate_aff);
  matchings_path(f.query_sift, f.matchings);
  return f;
}

ModeResult cannot_write(const ReplacingFile& file) {
  std::cout << "Cannot write file " << file.path() << ": " << file.reason() << ", exiting ..."
            << std::endl;
  return -1;
}

// A pair that is not verified leaves its mode's match list empty, so that no
// earlier pair's result is read as this one's.
ModeResult no_candidates_left(const std::string& matchings_path) {
  if (!rewrite_match_list(matchings_path, "")) return -1;
  std::cout << "No candidates in the pool, exiting ..." << std::endl;
  return 0;
}

// Matches and verifies a fixed pair; a pair that loses its candidate is
// handed to the re-tilting step, whose verdict ends the run.
ModeResult run_mtch_blat(const MatchingSettings& settings, const RunInputs& inputs) {
  const PairFiles f = pair_files(inputs, "mtch+blat");
  CandidatePool pool(settings);
  WarpVerifier verifier(settings);
  pool.load_query_features(f.query_sift, f.query_aff, -1);
  pool.add_candidate_features(f.candidate_sift, f.candidate_aff, -1, 0);
  pool.match_candidates(true);

  const cv::Mat image_slot;
  std::ofstream matchings;
  InlierLists inlier_lists;
  auto retilt = [&] {
    return pool.retilt_pair(verifier, inlier_lists, f.query_sift, f.query_aff, f.candidate_sift,
                            f.candidate_aff, true, matchings, f.matchings);
  };
  // Emptied before the re-tilting step, which appends what it verifies.
  auto lost_candidate = [&]() -> ModeResult {
    if (!rewrite_match_list(f.matchings, "")) return -1;
    if (retilt() == 0) return no_candidates_left(f.matchings);
    return 1;
  };

  pool.refine_matches();
  if (pool.candidate_count == 0) return lost_candidate();
  pool.nova_validation(verifier, image_slot, inlier_lists, false, true);
  if (pool.candidate_count == 0) return lost_candidate();

  // The match list is this mode's only output.
  std::ostringstream entries;
  write_matchings_block(entries, pool, inlier_lists);
  if (!rewrite_match_list(f.matchings, entries.str())) return -1;
  retilt();
  return std::nullopt;
}

// Verifies the stored matches of a fixed pair and rewrites the match list.
ModeResult run_blat(const MatchingSettings& settings, const RunInputs& inputs) {
  const PairFiles f = pair_files(inputs, "blat");
  std::string mat_path;
  pair_match_path(f.query_sift, f.candidate_sift, mat_path);
  CandidatePool pool(settings);
  WarpVerifier verifier(settings);
  pool.load_query_features(f.query_sift, f.query_aff, -1);
  pool.add_candidate_features(f.candidate_sift, f.candidate_aff, -1, 0);
  pool.load_pair_matches(mat_path, 0);

  const cv::Mat image_slot;
  InlierLists inlier_lists;
  pool.refine_matches();
  if (pool.candidate_count == 0) return no_candidates_left(f.matchings);
  pool.nova_validation(verifier, image_slot, inlier_lists, false, true);
  if (pool.candidate_count == 0) return no_candidates_left(f.matchings);

  std::ostringstream entries;
  write_matchings_all(entries, pool, inlier_lists, -1);
  if (!rewrite_match_list(f.matchings, entries.str())) return -1;
  inlier_lists.clear();
  pool.clear_candidates();
  return std::nullopt;
}
// Matches a fixed pair and stores candidate 0's matches in the pair's ".mat"
// file. A pair that matching rejects stops in save_pair_matches.
ModeResult run_mtch(const MatchingSettings& settings, const RunInputs& inputs) {
  const auto [query_sift, candidate_sift] = inputs.pair_for("mtch");
  std::string query_aff, candidate_aff, mat_path;
  aff_path(query_sift, query_aff);
  aff_path(candidate_sift, candidate_aff);
  pair_match_path(query_sift, candidate_sift, mat_path);

  CandidatePool pool(settings);
  pool.load_query_features(query_sift, query_aff, -1);
  pool.add_candidate_features(candidate_sift, candidate_aff, -1, 0);
  // Said here, since the rejection below would only name an index.
  for (const auto& [count, sift] : {std::pair{pool.query_count, query_sift},
                                    std::pair{pool.candidate_counts[0], candidate_sift}}) {
    if (count > 0) continue;
    std::cout << "No keypoints in " << sift << ", nothing to match, exiting ..." << std::endl;
    return -1;
  }
  pool.match_candidates(true);
  pool.save_pair_matches(mat_path, 0);
  return std::nullopt;
}
// Writes the ".sift" and ".aff" files of every image of the list.
ModeResult run_sift(const MatchingSettings&, const RunInputs& inputs) {
  if (ModeResult bad = unreadable_list(inputs.list)) return bad;
  std::vector<std::string> paths, sift_names, aff_names;
  read_image_list(inputs.list, paths);
  if (paths.empty()) return no_images(inputs.list);
  if (!extract_list_features(paths, sift_names, aff_names)) return -1;
  return std::nullopt;
}

// Extracts the list's features, then matches every image against all later
// ones in batches of at most ten, verifying and appending every batch.
ModeResult run_pwis(const MatchingSettings& settings, const RunInputs& inputs) {
  if (ModeResult bad = unreadable_list(inputs.list)) return bad;
  std::vector<std::string> paths;
  read_image_list(inputs.list, paths);
  if (paths.empty()) return no_images(inputs.list);
  WarpVerifier verifier(settings);
  CandidatePool pool(settings);
  const std::string matchings_file = list_matchings_path(inputs.list);
  std::ofstream matchings;
  std::vector<std::string> sift_names, aff_names;
  if (!extract_list_features(paths, sift_names, aff_names)) return -1;

  const cv::Mat image_slot;
  InlierLists inlier_lists;
  for (size_t j = 0; j + 1 < paths.size(); ++j) {
    pool.load_query_features(sift_names[j], aff_names[j], -1);
    for (size_t first = j + 1; first < paths.size(); first += kCandidateBatch) {
      const size_t last = std::min(paths.size(), first + kCandidateBatch);
      for (size_t k = first; k < last; ++k) {
        pool.add_candidate_features(sift_names[k], aff_names[k], -1, static_cast<int32_t>(k));
      }
      run_batch_step(pool, verifier, image_slot, inlier_lists, matchings, matchings_file);
      pool.retilt_batch_pairwise(verifier, inlier_lists, sift_names, aff_names,
                                 static_cast<int32_t>(j), true, matchings, matchings_file);
    }
  }
  return std::nullopt;
}

// Writes the retrieval database: a GIST record and an ASIFT record per image
// of the list. Neither file is replaced unless both were written completely,
// nor from a list that names no image.
ModeResult run_precomp(const MatchingSettings&, const RunInputs& inputs) {
  if (ModeResult bad = unreadable_list(inputs.list)) return bad;
  if (read_list_entries(inputs.list).empty()) {
    std::cout << "No images in image list " << inputs.list
              << ", the database is left as it was, exiting ..." << std::endl;
    return -1;
  }
  const WallClock clock;
  ReplacingFile gist("./gist.dat");
  ReplacingFile asift("./asift.dat");
  for (const ReplacingFile* file : {&gist, &asift}) {
    if (!file->is_open()) return cannot_write(*file);
  }
  extract_gist_batch(inputs.list, gist.stream());
  const bool asift_written = precompute_asift_database(inputs.list, asift.stream(),
                                                       kDetectCudaAsift, sift_param_settings.tilts);
  const double seconds = clock.seconds();
  const int32_t n = count_list_lines(inputs.list);
  std::cout << "Pre-computation for " << n << " image(s) in " << seconds << " second(s)."
            << std::endl;
  // A failed ASIFT record leaves both old files in place: the two pair by
  // record. A stream still open means an extraction failed, and said so;
  // else a write did, and the commit finds the cause.
  if (!asift_written) {
    if (asift.stream().is_open()) return -1;
    asift.commit();
    return cannot_write(asift);
  }
  if (!gist.commit()) return cannot_write(gist);
  if (!asift.commit()) return cannot_write(asift);
  return std::nullopt;
}

// Finds the database images nearest to the query image by GIST and verifies
// them against the query's ASIFT keypoints.
ModeResult run_query(const MatchingSettings& settings, const RunInputs& inputs) {
  std::cout << "Establishing data uplink, standby..." << std::endl;
  if (ModeResult bad = unreadable_list(inputs.list)) return bad;
  std::ifstream gist_in("./gist.dat", std::ios::binary | std::ios::ate);
  std::ifstream asift_in("./asift.dat", std::ios::binary);
  const std::streamoff gist_bytes = gist_in ? static_cast<std::streamoff>(gist_in.tellg()) : 0;
  const int32_t n = static_cast<int32_t>(std::max<std::streamoff>(gist_bytes, 0) /
                                         static_cast<std::streamoff>(kGistRecordBytes));
  if (n == 0) {
    std::cout << "Error: Empty database ..." << std::endl;
    return -1;
  }
  // A cut file would be taken for a smaller database.
  if (gist_bytes % static_cast<std::streamoff>(kGistRecordBytes) != 0) {
    std::cout << "Error: ./gist.dat holds " << gist_bytes << " bytes, not a whole number of "
              << kGistRecordBytes << "-byte records, exiting ..." << std::endl;
    return -1;
  }
  const std::vector<std::string> entries = read_list_entries(inputs.list);
  if (entries.size() != static_cast<size_t>(n)) {
    std::cout << "Error: image list " << inputs.list << " names " << entries.size()
              << " image(s), the database holds " << n << ", exiting ..." << std::endl;
    return -1;
  }
  const int32_t k = std::min(n, kGistNeighbours);
  WarpVerifier verifier(settings);
  CandidatePool pool(settings);

  std::vector<GistDescriptor> records;
  read_gist_records(gist_in, records, n);
  std::vector<AsiftViewKeypoints> database;
  std::vector<int32_t> widths, heights, counts;
  read_asift_database(asift_in, database, widths, heights, counts, n);
  const std::vector<std::string> names = read_image_names(inputs.list, n);

  const cv::Mat query = cv::imread(inputs.query_image, cv::IMREAD_COLOR);
  if (query.empty()) {
    std::cout << "Error loading image ...\n" << image_read_failure(inputs.query_image) << std::endl;
    return -1;
  }
  const WallClock clock;
  std::cout << "Query in progress, please wait..." << std::endl;
  const std::optional<GistDescriptor> query_gist = gist_from_query(query.clone());
  if (!query_gist) {
    std::cout << "Error: no GIST descriptor for the query image, exiting ..." << std::endl;
    return -1;
  }
  std::vector<int32_t> nearest;
  gist_knn_database(nearest, records, *query_gist, n);
  records.clear();
  pool.set_database_candidates(k, nearest, widths, heights, counts, names, database);
  std::cout << n << " image(s) in database, "
            << "compare between " << k << " image(s)" << std::endl;

  AsiftViewKeypoints query_keys;
  int count = 0, width = 0, height = 0;
  clear_stage_failure();
  extract_asift_query(query_keys, query, count, width, height, kDetectPipelined);
  if (extraction_failed(inputs.query_image)) return -1;
  pool.set_query_keypoints(count, width, height, inputs.query_image, query_keys);

  InlierLists inlier_lists;
  pool.match_candidates(true);
  if (pool.candidate_count == 0) return 0;
  pool.refine_matches();
  if (pool.candidate_count == 0) return 0;
  pool.nova_validation(verifier, query, inlier_lists, false, true);
  if (pool.candidate_count == 0) return 0;
  std::cout << "Query completed in " << clock.seconds() << " seconds." << std::endl;
  return std::nullopt;
}

}  // namespace

std::pair<std::string, std::string> RunInputs::pair_for(const std::string& mode) const {
  if (pair) return *pair;
  if (mode == "mtch+blat") return {"0000.sift", "0009.sift"};
  return {"0000.sift", "0001.sift"};
}

bool is_run_mode(const std::string& name) {
  for (const char* m : kRunModeNames) {
    if (name == m) return true;
  }
  return false;
}

int run_quellam(const std::string& mode, const RunInputs& inputs) {
  MatchingSettings settings;
  read_matching_settings(settings, "./bilateral_settings.txt");
  settings.picture_folder = inputs.pictures;
  read_sift_settings(sift_param_settings, "./siftParam_settings.txt", true);

  using Runner = ModeResult (*)(const MatchingSettings&, const RunInputs&);
  static constexpr Runner kRunners[] = {run_full, run_mtch_blat, run_blat,    run_mtch,
                                        run_sift, run_pwis,      run_precomp, run_query};
  static_assert(std::size(kRunners) == std::size(kRunModeNames));
  for (size_t m = 0; m < std::size(kRunModeNames); ++m) {
    if (mode != kRunModeNames[m]) continue;
    if (ModeResult early = kRunners[m](settings, inputs)) return *early;
  }
  pause_console();
  return 0;
}

}  // namespace quellam
