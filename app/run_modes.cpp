#include "app/run_modes.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <set>
#include <sstream>
#include <tuple>

#include "core/batch_step.h"
#include "core/candidate_pool.h"
#include "core/extract_asift_files.h"
#include "core/feature_reuse.h"
#include "core/gist_retrieval.h"
#include "core/match_list.h"
#include "core/shard_file.h"
#include "core/unit_sink.h"
#include "describe/asift_extraction.h"
#include "describe/gist_files.h"
#include "describe/image_read.h"
#include "engine/stage_failure.h"
#include "io/feature_origin.h"
#include "io/file_lock.h"
#include "io/image_list.h"
#include "io/replacing_file.h"
#include "io/run_cleanup.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/progress.h"
#include "verify/match_display.h"
#include "verify/warp_verifier.h"

namespace quellam {

namespace {

// A mode ends either normally (nullopt: the remaining comparisons and the
// pause follow) or early with the process's exit code.
using ModeResult = std::optional<int>;

// Candidates loaded per batch in "full" and "pwis".
constexpr size_t kCandidateBatch = 10;

// Ends the mode when `path` cannot be read as an image list: a missing or
// mistyped list is an error, not an empty list.
ModeResult unreadable_list(const std::string& path) {
  std::string reason;
  if (check_image_list(path, reason)) return std::nullopt;
  std::cout << "Cannot read image list " << path << ": " << reason << ", exiting ..." << std::endl;
  return -1;
}

// Ends the mode, before anything is written or removed, when two images of
// the run would write one feature file (each would take the other's
// features) or an image is itself a file the run writes, or removes as a
// left-over temporary file of one.
ModeResult refuse_clash(const std::optional<ListClash>& clash) {
  if (!clash) return std::nullopt;
  if (clash->kind == ListClash::Kind::kSharedFeatureFile) {
    std::cout << "Images " << clash->first << " and " << clash->second
              << " would share the feature file " << clash->name
              << " (feature files are named by folder and stem only), exiting ..." << std::endl;
    return -1;
  }
  const bool removed = clash->kind == ListClash::Kind::kImageRemoved;
  std::cout << "Image " << clash->second << " would be " << (removed ? "removed" : "overwritten")
            << ": it is the file ";
  if (removed) std::cout << clash->temporary << ", a temporary file of ";
  std::cout << clash->name << " this run writes";
  if (!clash->partner.empty()) {
    std::cout << " for images " << clash->first << " and " << clash->partner;
  } else if (!clash->first.empty()) {
    std::cout << " for image " << clash->first;
  }
  std::cout << ", exiting ..." << std::endl;
  return -1;
}

ModeResult list_clash(const std::vector<std::string>& images, const RunOutputs& outputs) {
  return refuse_clash(find_list_clash(images, outputs));
}

// The same for the pictures of --pictures, of every pair (q, c) of `images`
// that the run may verify; `shared_stems` as the run names them.
ModeResult picture_clash(const RunInputs& inputs, const std::vector<std::string>& images,
                         const std::set<std::string>& shared_stems,
                         const std::function<bool(size_t, size_t)>& verifiable) {
  if (inputs.pictures.empty() || inputs.merge_count > 0) return std::nullopt;
  return refuse_clash(find_picture_clash(inputs.pictures, images, shared_stems, verifiable));
}

// Feature extraction of a whole list with the all-CUDA variant or the CPU
// route, reusing
// current feature files unless forced. A feature file that cannot be written
// ends the mode: matching would read a stale one.
bool extract_list_features(const RunInputs& inputs, const std::vector<std::string>& paths,
                           std::vector<std::string>& sift_names,
                           std::vector<std::string>& aff_names) {
  return extract_asift_files(paths, sift_names, aff_names, image_mode_detect_mode(kDetectCudaAsift),
                             sift_param_settings.tilts, !inputs.force_extraction);
}

// Takes a query of "full" out of the pool for it and the later queries;
// false when no pool image is left.
bool take_out_of_pool(std::vector<std::string>& pool_paths, const std::string& query) {
  const auto self = std::find(pool_paths.begin(), pool_paths.end(), query);
  if (self != pool_paths.end()) pool_paths.erase(self);
  return !pool_paths.empty();
}

// The pairs "full" matches for queries [first, last): each query against the
// min(n, 8) nearest of the pool left to it.
int64_t full_pair_count(const std::vector<std::string>& queries,
                        std::vector<std::string> pool_paths, size_t first, size_t last) {
  int64_t pairs = 0;
  for (size_t i = 0; i < last; ++i) {
    if (!take_out_of_pool(pool_paths, queries[i])) break;
    if (i >= first) {
      pairs += std::min<int64_t>(static_cast<int64_t>(pool_paths.size()), kGistNeighbours);
    }
  }
  return pairs;
}

// The settings files every run reads from the working folder.
constexpr const char* kMatchingSettingsFile = "./bilateral_settings.txt";
constexpr const char* kSiftSettingsFile = "./siftParam_settings.txt";

// The feature file names of images whose features a "sift" run wrote.
void feature_names(const std::vector<std::string>& paths, std::vector<std::string>& sift_names,
                   std::vector<std::string>& aff_names) {
  for (const std::string& path : paths) {
    sift_names.emplace_back();
    aff_names.emplace_back();
    sift_path(path, sift_names.back());
    aff_path(path, aff_names.back());
  }
}

// The first image whose feature files are missing or not current by the test
// the one-process run reuses them by, or nothing. A matching shard reads only
// current ones, and a merge appends only for current ones: anything else
// gives entries the one-process run never appends.
std::optional<std::string> stale_features(const std::vector<std::string>& paths) {
  const std::string settings =
      extraction_settings_text(image_mode_detect_mode(kDetectCudaAsift), sift_param_settings.tilts);
  for (const std::string& path : paths) {
    if (!load_reusable_features(path, settings)) return path;
  }
  return std::nullopt;
}

// The same for the ".gist" files of "full" ("sift --gist" makes them).
std::optional<std::string> stale_gist_file(const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    if (!current_gist_file(path)) return path;
  }
  return std::nullopt;
}

// Features for the matching modes: the one-process run extracts them; a
// shard reads those of the "sift" run before it, since shards side by side
// would extract every image again, each into the same files.
bool list_features(const RunInputs& inputs, const std::vector<std::string>& paths,
                   std::vector<std::string>& sift_names, std::vector<std::string>& aff_names) {
  if (!inputs.shard) return extract_list_features(inputs, paths, sift_names, aff_names);
  if (const std::optional<std::string> stale = stale_features(paths)) {
    std::cout << "Features of " << *stale
              << " are missing or not current, run sift first, exiting ..." << std::endl;
    return false;
  }
  feature_names(paths, sift_names, aff_names);
  return true;
}

// The ".gist" files of "full": a shard only reads those the extraction made.
bool list_gist_files(const RunInputs& inputs, const std::vector<std::string>& paths) {
  if (!inputs.shard) return write_gist_files(paths, !inputs.force_extraction);
  if (const std::optional<std::string> stale = stale_gist_file(paths)) {
    std::cout << "GIST file of " << *stale
              << " is missing or not current, run sift --gist first, exiting ..." << std::endl;
    return false;
  }
  return true;
}

// A merge appends what the shards found for the images as their features
// were then. The shard files name the records of those features, not the
// images: an image replaced since (its features left as they were) would
// get entries that the one-process run no longer appends.
ModeResult changed_since_shards(const std::vector<std::string>& paths, bool gist) {
  std::string stale;
  if (const std::optional<std::string> image = stale_features(paths)) {
    stale = "features of " + *image + " are";
  } else if (const std::optional<std::string> image =
                 gist ? stale_gist_file(paths) : std::nullopt) {
    stale = "GIST file of " + *image + " is";
  }
  if (stale.empty()) return std::nullopt;
  std::cout << "Cannot merge: the " << stale
            << " missing or not current (changed since the shards ran), run sift and the shards "
               "again, exiting ..."
            << std::endl;
  return -1;
}

// What names a run of shards: its lists and settings files, and the records
// of what each image's feature (and ".gist") files were made from, so that a
// shard file made from other images or features is never taken up or merged.
std::vector<std::string> run_input_files(std::vector<std::string> files,
                                         const std::vector<std::string>& images, bool gist) {
  for (const std::string& image : images) {
    origin_path(image, files.emplace_back());
    if (gist) gist_origin_path(image, files.emplace_back());
  }
  return files;
}

// What "full" and "pwis" share: the mode, its match list, the names of its
// lists and their key (which names its shard files), what names a run of its
// shards, and the unit range of each shard.
struct CollectionRun {
  std::string mode;
  std::string matchings_file;
  std::string lists;
  std::string key;
  std::vector<std::string> run_inputs;
  std::function<std::pair<size_t, size_t>(Shard)> range_of;

  std::string identity(int32_t shard_count) const {
    return run_identity(mode, shard_count, lists, run_inputs);
  }
};

// `lists`: the query list (beside which "matchings.txt" lies) first.
CollectionRun collection_run(std::string mode, const std::vector<std::string>& lists,
                             std::vector<std::string> run_inputs,
                             std::function<std::pair<size_t, size_t>(Shard)> range_of) {
  CollectionRun run{std::move(mode), {}, {}, {}, std::move(run_inputs), std::move(range_of)};
  matchings_path(lists.front(), run.matchings_file);
  run.lists = list_names(run.matchings_file, lists);
  run.key = list_key(run.matchings_file, lists);
  return run;
}

// What a run of "full" or "pwis" writes besides feature files and pictures:
// a merge appends to "matchings.txt" and replaces its merge record, a shard
// appends to its shard file, the one-process run to "matchings.txt".
std::vector<RunFile> collection_files(const RunInputs& inputs, const CollectionRun& run) {
  if (inputs.merge_count > 0) {
    return {{run.matchings_file, false}, {merge_record_path(run.matchings_file, run.mode), true}};
  }
  if (inputs.shard) {
    return {{shard_file_path(run.matchings_file, run.mode, run.key, *inputs.shard), false}};
  }
  return {{run.matchings_file, false}};
}

// The units this process does and where they land: its shard's range and
// file, or all units and "matchings.txt".
struct UnitShare {
  size_t first = 0;
  size_t last = 0;
  size_t next = 0;  // the first unit still to do, once started
  std::unique_ptr<UnitSink> sink;
};

UnitShare unit_share(const RunInputs& inputs, const CollectionRun& run) {
  UnitShare share;
  std::tie(share.first, share.last) = run.range_of(inputs.shard.value_or(Shard{}));
  if (!inputs.shard) {
    share.sink = std::make_unique<UnitSink>(run.matchings_file);
  } else {
    share.sink = std::make_unique<UnitSink>(run.matchings_file, run.mode, run.lists, run.key,
                                            *inputs.shard, run.identity(inputs.shard->count));
  }
  return share;
}

// The units past the last one done get no entries (a "full" pool emptied
// early), then the shard file is marked complete.
bool finish_share(UnitShare& share) {
  for (size_t u = share.next; u < share.last; ++u) {
    if (!share.sink->end_unit(u)) return false;
  }
  return share.sink->finish();
}

// What the batch modes carry from batch to batch.
struct BatchWork {
  BatchWork(const MatchingSettings& settings, const std::vector<std::string>& images)
      : verifier(settings), pool(settings) {
    pool.shared_picture_stems = shared_picture_stems(images);
  }
  WarpVerifier verifier;
  CandidatePool pool;
  const cv::Mat image_slot;
  InlierLists inlier_lists;
  std::vector<std::string> sift_names, aff_names;
};

ModeResult cannot_write(const std::string& path, const std::string& reason) {
  std::cout << cannot_write_message(path, reason) << ", exiting ..." << std::endl;
  return -1;
}

ModeResult cannot_write(const ReplacingFile& file) {
  return cannot_write(file.path(), file.reason());
}

ModeResult refuse_merge(const std::string& path, const std::string& reason) {
  std::cout << "Cannot merge shard file " << path << ": " << reason << ", exiting ..." << std::endl;
  return -1;
}

// The entries of all `count` shard files of the run in shard order, which is
// the one-process order, or the message of the first one refused. Each file
// is locked while it is read: a shard still writing it is refused.
ModeResult read_all_shards(const CollectionRun& run, int32_t count, std::string& all) {
  const std::string identity = run.identity(count);
  std::string entries, reason;
  for (int32_t index = 0; index < count; ++index) {
    const Shard shard{index, count};
    const std::string path = shard_file_path(run.matchings_file, run.mode, run.key, shard);
    FileLock lock;
    if (!read_shard_file(path, run.lists, identity, shard, run.range_of(shard), entries, lock,
                         reason)) {
      return refuse_merge(path, reason);
    }
    all += entries;
  }
  return std::nullopt;
}

// Appends the entries of all `count` shard files of the run to
// "matchings.txt". Nothing is appended unless every shard file is complete
// and of this run, the features of its `images` (and with `gist` their
// ".gist" files) are still current, and nothing twice: the merge record says
// what earlier merges appended, whatever their shard count. "matchings.txt"
// is locked until the end, with the lock every append to it takes.
ModeResult merge_shards(const CollectionRun& run, int32_t count,
                        const std::vector<std::string>& images, bool gist) {
  std::string all;
  if (ModeResult refused = read_all_shards(run, count, all)) return refused;
  if (ModeResult changed = changed_since_shards(images, gist)) return changed;
  const std::string& matchings_file = run.matchings_file;
  FileLock target;
  if (!target.acquire(matchings_file, true)) {
    std::cout << "Cannot merge into " << matchings_file << ": " << target.reason()
              << ", exiting ..." << std::endl;
    return -1;
  }
  const MergeOutcome merged = merge_entries(
      target, matchings_file, merge_record_path(matchings_file, run.mode), run.identity(0), all);
  if (merged.cut > 0) {
    std::cout << "Cut " << merged.cut << " byte(s) of an interrupted merge of this run from "
              << matchings_file << std::endl;
  }
  switch (merged.kind) {
    case MergeOutcome::kMerged:
      std::cout << "Merged " << count << " shard file(s) into " << matchings_file << std::endl;
      return std::nullopt;
    case MergeOutcome::kMergedAlready:
      std::cout << "The " << count << " shard file(s) of this run were merged already into "
                << matchings_file << " (after its first " << merged.before
                << " bytes), nothing appended, exiting ..." << std::endl;
      return kExitMergedAlready;
    case MergeOutcome::kRefused:
      std::cout << "Cannot merge into " << merged.path << ": " << merged.reason << ", exiting ..."
                << std::endl;
      return -1;
    case MergeOutcome::kFailed:
      break;
  }
  return cannot_write(merged.path, merged.reason);
}

// One query of "full" against the nearest images of the pool left to it, in
// batches of at most ten, each verified and re-tilted into the unit. False
// when the nearest images cannot be found.
bool match_full_query(BatchWork& work, const std::vector<std::string>& pool_paths,
                      const std::string& query, size_t i, UnitSink& sink,
                      ProgressReport& progress) {
  std::vector<std::string> nearest;
  if (!gist_knn_files(query, pool_paths, nearest)) return false;
  for (size_t k = 0; k < nearest.size(); ++k) {
    std::string sift_name, aff_name;
    sift_path(nearest[k], sift_name);
    aff_path(nearest[k], aff_name);
    work.pool.add_candidate_features(sift_name, aff_name, -1, static_cast<int32_t>(k));
    if ((k + 1) % kCandidateBatch != 0 && k + 1 != nearest.size()) continue;
    run_batch_step(work.pool, work.verifier, work.image_slot, work.inlier_lists, sink);
    work.pool.retilt_batch_full(work.verifier, work.inlier_lists, work.sift_names, work.aff_names,
                                nearest, static_cast<int32_t>(i), true, sink);
    progress.advance(static_cast<int64_t>(k % kCandidateBatch + 1));
  }
  return true;
}

// The share's queries of "full", one unit each. The queries before the share
// only shrink the pool as they would have.
bool match_full_units(BatchWork& work, const std::vector<std::string>& queries,
                      std::vector<std::string> pool_paths, UnitShare& share) {
  const size_t resume_at = share.next;
  ProgressReport progress("pairs", full_pair_count(queries, pool_paths, resume_at, share.last));
  for (size_t i = 0; i < share.last; ++i) {
    const bool ours = i >= resume_at;
    if (ours) work.pool.load_query_features(work.sift_names[i], work.aff_names[i], -1);
    if (!take_out_of_pool(pool_paths, queries[i])) break;
    if (!ours) continue;
    if (!match_full_query(work, pool_paths, queries[i], i, *share.sink, progress)) return false;
    if (!share.sink->end_unit(i)) return false;
    share.next = i + 1;
  }
  return true;
}

// Matches each query of the query list against its nearest pool images by
// GIST, verifying and appending every query. A shard runs its share of the
// queries; each query is one unit.
ModeResult run_full(const MatchingSettings& settings, const RunInputs& inputs) {
  for (const std::string* list : {&inputs.query_list, &inputs.pool_list}) {
    if (ModeResult bad = unreadable_list(*list)) return bad;
  }
  std::vector<std::string> queries, pool_paths, all_paths;
  read_image_lists_union(inputs.query_list, inputs.pool_list, queries, pool_paths, all_paths);
  const CollectionRun run = collection_run(
      "full", {inputs.query_list, inputs.pool_list},
      run_input_files(
          {inputs.query_list, inputs.pool_list, kMatchingSettingsFile, kSiftSettingsFile},
          all_paths, true),
      [n = queries.size()](Shard shard) { return shard_range(n, shard); });
  if (ModeResult bad = list_clash(all_paths, {true, true, collection_files(inputs, run)})) {
    return bad;
  }
  // A query meets the pool images left to it: those after it in the union.
  const std::set<std::string> pool_set(pool_paths.begin(), pool_paths.end());
  std::vector<bool> in_pool;
  for (const std::string& path : all_paths) in_pool.push_back(pool_set.count(path) != 0);
  if (ModeResult bad = picture_clash(
          inputs, all_paths, shared_picture_stems(all_paths),
          [&](size_t q, size_t c) { return q < queries.size() && c > q && in_pool[c]; })) {
    return bad;
  }
  if (inputs.merge_count > 0) return merge_shards(run, inputs.merge_count, all_paths, true);

  UnitShare share = unit_share(inputs, run);
  BatchWork work(settings, all_paths);
  if (!list_features(inputs, all_paths, work.sift_names, work.aff_names)) return -1;
  if (!list_gist_files(inputs, all_paths)) return -1;
  if (!share.sink->start({share.first, share.last}, share.next)) return -1;
  if (!match_full_units(work, queries, pool_paths, share)) return -1;
  if (!finish_share(share)) return -1;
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

// A pair that is not verified leaves its mode's match list as it was: the
// list is only written at the write step.
ModeResult no_candidates_left() {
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
  InlierLists inlier_lists;
  // The re-tilted pair is appended to the list as a unit of its own.
  UnitSink sink(f.matchings);
  auto retilt = [&]() -> std::optional<int32_t> {
    const int32_t verified = pool.retilt_pair(verifier, inlier_lists, f.query_sift, f.query_aff,
                                              f.candidate_sift, f.candidate_aff, true, sink);
    if (!sink.end_unit(0)) return std::nullopt;
    return verified;
  };
  auto lost_candidate = [&]() -> ModeResult {
    const std::optional<int32_t> verified = retilt();
    if (!verified) return -1;
    if (*verified == 0) return no_candidates_left();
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
  if (!retilt()) return -1;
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
  if (pool.candidate_count == 0) return no_candidates_left();
  pool.nova_validation(verifier, image_slot, inlier_lists, false, true);
  if (pool.candidate_count == 0) return no_candidates_left();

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
  pool.match_candidates(true);
  pool.save_pair_matches(mat_path, 0);
  return std::nullopt;
}
// Writes the ".sift" and ".aff" files of every image of the list, or of a
// shard's share of them, and with --gist their ".gist" files for "full".
ModeResult run_sift(const MatchingSettings&, const RunInputs& inputs) {
  if (ModeResult bad = unreadable_list(inputs.list)) return bad;
  std::vector<std::string> paths, sift_names, aff_names;
  read_image_list(inputs.list, paths);
  if (ModeResult bad = list_clash(paths, {true, inputs.gist, {}})) return bad;
  const auto [first, last] = shard_range(paths.size(), inputs.shard.value_or(Shard{}));
  const std::vector<std::string> share(paths.begin() + first, paths.begin() + last);
  if (!extract_list_features(inputs, share, sift_names, aff_names)) return -1;
  if (inputs.gist && !write_gist_files(share, !inputs.force_extraction)) return -1;
  return std::nullopt;
}

// The share's units of "pwis": a query with one batch of later images each,
// verified and re-tilted into the unit.
bool match_pairwise_units(BatchWork& work, const PairwisePlan& plan, UnitShare& share) {
  ProgressReport progress("pairs", plan.pairs_before(static_cast<int64_t>(share.last)) -
                                       plan.pairs_before(static_cast<int64_t>(share.next)));
  int32_t loaded = -1;
  for (size_t u = share.next; u < share.last; ++u) {
    const PairUnit unit = plan.unit(static_cast<int64_t>(u));
    if (unit.query != loaded) {
      work.pool.load_query_features(work.sift_names[unit.query], work.aff_names[unit.query], -1);
      loaded = unit.query;
    }
    for (int32_t k = unit.first; k < unit.last; ++k) {
      work.pool.add_candidate_features(work.sift_names[k], work.aff_names[k], -1, k);
    }
    run_batch_step(work.pool, work.verifier, work.image_slot, work.inlier_lists, *share.sink);
    work.pool.retilt_batch_pairwise(work.verifier, work.inlier_lists, work.sift_names,
                                    work.aff_names, unit.query, true, *share.sink);
    progress.advance(unit.last - unit.first);
    if (!share.sink->end_unit(u)) return false;
    share.next = u + 1;
  }
  return true;
}

// Extracts the list's features, then matches every image against all later
// ones in batches of at most ten, verifying and appending every batch. A
// shard runs its share of the units (query with one batch).
ModeResult run_pwis(const MatchingSettings& settings, const RunInputs& inputs) {
  if (ModeResult bad = unreadable_list(inputs.list)) return bad;
  std::vector<std::string> paths;
  read_image_list(inputs.list, paths);
  const PairwisePlan plan(static_cast<int32_t>(paths.size()),
                          static_cast<int32_t>(kCandidateBatch));
  const CollectionRun run = collection_run(
      "pwis", {inputs.list},
      run_input_files({inputs.list, kMatchingSettingsFile, kSiftSettingsFile}, paths, false),
      [&plan](Shard shard) { return plan.shard_range(shard); });
  if (ModeResult bad = list_clash(paths, {true, false, collection_files(inputs, run)})) return bad;
  if (ModeResult bad = picture_clash(inputs, paths, shared_picture_stems(paths),
                                     [](size_t q, size_t c) { return q < c; })) {
    return bad;
  }
  if (inputs.merge_count > 0) return merge_shards(run, inputs.merge_count, paths, false);

  UnitShare share = unit_share(inputs, run);
  BatchWork work(settings, paths);
  if (!list_features(inputs, paths, work.sift_names, work.aff_names)) return -1;
  if (!share.sink->start({share.first, share.last}, share.next)) return -1;
  if (!match_pairwise_units(work, plan, share)) return -1;
  if (!finish_share(share)) return -1;
  return std::nullopt;
}

// Replaces the two database files, then the record that pairs them: a run
// stopped between the renames leaves files that record does not describe,
// which "Query" refuses.
ModeResult commit_database(ReplacingFile& gist, ReplacingFile& asift,
                           const std::vector<std::string>& entries) {
  DatabaseOrigin origin;
  origin.lines = entries;
  // A device or pipe written in place cannot be read back: no record pairs
  // it, and "Query" refuses it.
  bool pairable = true;
  for (auto [file, digest] : {std::pair{&gist, &origin.gist}, {&asift, &origin.asift}}) {
    // Their writers closed them; a failed close is the commit's to report.
    if (file->stream().is_open()) file->stream().close();
    if (file->stream().fail()) {
      file->commit();
      return cannot_write(*file);
    }
    std::error_code error;
    if (!std::filesystem::is_regular_file(file->written_path(), error)) {
      pairable = false;
    } else if (!file_digest(file->written_path(), *digest)) {
      return cannot_write(file->path(), "the written file cannot be read back");
    }
  }
  if (!gist.commit()) return cannot_write(gist);
  if (!asift.commit()) return cannot_write(asift);
  std::string reason;
  if (pairable && !write_database_origin(kDatabaseOriginFile, origin, reason)) {
    return cannot_write(kDatabaseOriginFile, reason);
  }
  return std::nullopt;
}

// Writes the retrieval database: a GIST record and an ASIFT record per image
// of the list. Neither file is replaced unless both were written completely,
// nor from a list that names no image.
ModeResult run_precomp(const MatchingSettings&, const RunInputs& inputs) {
  if (ModeResult bad = unreadable_list(inputs.list)) return bad;
  const std::vector<std::string> entries = read_list_entries(inputs.list);
  if (entries.empty()) {
    std::cout << "No images in image list " << inputs.list
              << ", the database is left as it was, exiting ..." << std::endl;
    return -1;
  }
  if (ModeResult bad = list_clash(
          entries, {false, false, {{"./gist.dat"}, {"./asift.dat"}, {kDatabaseOriginFile}}})) {
    return bad;
  }
  const WallClock clock;
  ReplacingFile gist("./gist.dat");
  ReplacingFile asift("./asift.dat");
  for (const ReplacingFile* file : {&gist, &asift}) {
    if (!file->is_open()) return cannot_write(*file);
  }
  if (!extract_gist_batch(inputs.list, gist.stream())) return -1;
  StoredKeypoints stored;
  if (!inputs.force_extraction) stored = reuse_view_keypoints;
  const bool asift_written = precompute_asift_database(inputs.list, asift.stream(),
                                                       image_mode_detect_mode(kDetectCudaAsift),
                                                       sift_param_settings.tilts, stored);
  // A stream still open means the set-up or an extraction failed, and said
  // so: the run ends there.
  if (!asift_written && asift.stream().is_open()) return -1;
  const double seconds = clock.seconds();
  const int32_t n = count_list_lines(inputs.list);
  std::cout << "Pre-computation for " << n << " image(s) in " << seconds << " second(s)."
            << std::endl;
  // A failed ASIFT record leaves both old files in place: the two pair by
  // record. A write failed; the commit finds the cause.
  if (!asift_written) {
    asift.commit();
    return cannot_write(asift);
  }
  return commit_database(gist, asift, entries);
}

// The retrieval database of "Query": "./gist.dat", "./asift.dat" and the
// list that names their records.
struct QueryDatabase {
  int32_t n = 0;
  std::vector<GistDescriptor> records;
  std::vector<AsiftViewKeypoints> keypoints;
  std::vector<int32_t> widths, heights, counts;
  std::vector<std::string> names;
};

// Why the two database files are not the ones the record of the run that
// wrote them describes, or nothing when they are; warns when the list names
// the records by other lines than that run read. Both streams are left at
// their start.
std::optional<std::string> unpaired_database(std::ifstream& gist, std::ifstream& asift,
                                             const std::string& list,
                                             const std::vector<std::string>& entries) {
  DatabaseOrigin origin;
  std::error_code error;
  if (!std::filesystem::exists(kDatabaseOriginFile, error)) {
    return std::string(kDatabaseOriginFile) + " is missing";
  }
  if (!read_database_origin(kDatabaseOriginFile, origin)) {
    return std::string(kDatabaseOriginFile) + " is damaged";
  }
  for (auto [in, recorded, name] :
       {std::tuple{&gist, origin.gist, "./gist.dat"}, {&asift, origin.asift, "./asift.dat"}}) {
    FileDigest digest;
    in->clear();
    in->seekg(0);
    const bool read = stream_digest(*in, digest);
    in->clear();
    in->seekg(0);
    if (!read || digest != recorded) {
      return std::string(name) + " is not the one " + kDatabaseOriginFile + " describes";
    }
  }
  if (origin.lines != entries) {
    std::cout << "Warning: image list " << list
              << " differs from the list the database was made from (the images may have "
                 "moved), its lines name the records ..."
              << std::endl;
  }
  return std::nullopt;
}

// Reads the database, refusing an empty or cut one and a list that names
// another number of images.
ModeResult read_query_database(const RunInputs& inputs, QueryDatabase& db) {
  std::ifstream gist_in("./gist.dat", std::ios::binary | std::ios::ate);
  std::ifstream asift_in("./asift.dat", std::ios::binary);
  const std::streamoff gist_bytes = gist_in ? static_cast<std::streamoff>(gist_in.tellg()) : 0;
  db.n = static_cast<int32_t>(std::max<std::streamoff>(gist_bytes, 0) /
                              static_cast<std::streamoff>(kGistRecordBytes));
  if (db.n == 0) {
    std::cout << "Error: Empty database ..." << std::endl;
    return -1;
  }
  // A cut file would be taken for a smaller database.
  if (gist_bytes % static_cast<std::streamoff>(kGistRecordBytes) != 0) {
    std::cout << "Error: ./gist.dat holds " << gist_bytes << " bytes, not a whole number of "
              << kGistRecordBytes << "-byte records, exiting ..." << std::endl;
    return -1;
  }
  // The list only names the records, so it is looked at once there are some.
  if (ModeResult bad = unreadable_list(inputs.list)) return bad;
  const std::vector<std::string> entries = read_list_entries(inputs.list);
  if (entries.size() != static_cast<size_t>(db.n)) {
    std::cout << "Error: image list " << inputs.list << " names " << entries.size()
              << " image(s), the database holds " << db.n << ", exiting ..." << std::endl;
    return -1;
  }
  // Digested before the readers take them: the files read are the ones checked.
  const std::optional<std::string> unpaired =
      unpaired_database(gist_in, asift_in, inputs.list, entries);
  if (!read_gist_records(gist_in, db.records, db.n)) return -1;
  if (!read_asift_database(asift_in, db.keypoints, db.widths, db.heights, db.counts, db.n,
                           entries)) {
    return -1;
  }
  if (unpaired) {
    std::cout << "Error: ./gist.dat and ./asift.dat are not the pair one PreComp run wrote ("
              << *unpaired << "), run PreComp again, exiting ..." << std::endl;
    return -1;
  }
  db.names = read_image_names(inputs.list, db.n);
  return std::nullopt;
}

// Makes the database images nearest to the query by GIST the candidates.
ModeResult pick_candidates(CandidatePool& pool, QueryDatabase& db, const cv::Mat& query) {
  const std::optional<GistDescriptor> query_gist = gist_from_query(query.clone());
  if (!query_gist) {
    std::cout << "Error: no GIST descriptor for the query image, exiting ..." << std::endl;
    return -1;
  }
  const int32_t k = std::min(db.n, kGistNeighbours);
  std::vector<int32_t> nearest;
  if (!gist_knn_database(nearest, db.records, *query_gist, db.n)) return -1;
  db.records.clear();
  pool.set_database_candidates(k, nearest, db.widths, db.heights, db.counts, db.names,
                               db.keypoints);
  std::cout << db.n << " image(s) in database, "
            << "compare between " << k << " image(s)" << std::endl;
  return std::nullopt;
}

// The query image's ASIFT keypoints become the pool's query.
ModeResult set_query_keypoints(CandidatePool& pool, const cv::Mat& query, const std::string& path) {
  AsiftViewKeypoints query_keys;
  int count = 0, width = 0, height = 0;
  clear_stage_failure();
  // A memory limit refuses the image as a failed stage; the other causes said why.
  const bool extracted =
      extract_asift_query(query_keys, query, count, width, height,
                          query_mode_of_detect_mode(image_mode_detect_mode(kDetectPipelined)));
  if (extraction_failed(path) || !extracted) return -1;
  pool.set_query_keypoints(count, width, height, path, query_keys);
  return std::nullopt;
}

// Finds the database images nearest to the query image by GIST and verifies
// them against the query's ASIFT keypoints.
ModeResult run_query(const MatchingSettings& settings, const RunInputs& inputs) {
  std::cout << "Establishing data uplink, standby..." << std::endl;
  QueryDatabase db;
  if (ModeResult refused = read_query_database(inputs, db)) return refused;
  WarpVerifier verifier(settings);
  CandidatePool pool(settings);
  pool.shared_picture_stems = shared_picture_stems(db.names);
  // The pictures pair the query image with each database image.
  std::vector<std::string> images = db.names;
  images.push_back(inputs.query_image);
  if (ModeResult bad =
          picture_clash(inputs, images, pool.shared_picture_stems,
                        [n = db.names.size()](size_t q, size_t c) { return q == n && c < n; })) {
    return bad;
  }

  const cv::Mat query = read_image_file(inputs.query_image, cv::IMREAD_COLOR);
  if (query.empty()) {
    std::cout << "Error loading image ...\n" << image_read_failure(inputs.query_image) << std::endl;
    return -1;
  }
  const WallClock clock;
  std::cout << "Query in progress, please wait..." << std::endl;
  if (ModeResult failed = pick_candidates(pool, db, query)) return failed;
  if (ModeResult failed = set_query_keypoints(pool, query, inputs.query_image)) return failed;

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

// "Query" as above; its console is its only output, so results lost on the
// way (a full device, a closed pipe) end the run with -1.
ModeResult run_query_to_console(const MatchingSettings& settings, const RunInputs& inputs) {
  const ModeResult result = run_query(settings, inputs);
  if (std::cout.flush()) return result;
  std::cerr << "Cannot write the results to standard output, exiting ..." << std::endl;
  return -1;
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
  read_matching_settings(settings, kMatchingSettingsFile);
  settings.picture_folder = inputs.pictures;
  read_sift_settings(sift_param_settings, kSiftSettingsFile, true);
  if (inputs.device) sift_param_settings.device = *inputs.device;

  using Runner = ModeResult (*)(const MatchingSettings&, const RunInputs&);
  static constexpr Runner kRunners[] = {run_full, run_mtch_blat, run_blat,    run_mtch,
                                        run_sift, run_pwis,      run_precomp, run_query_to_console};
  static_assert(std::size(kRunners) == std::size(kRunModeNames));
  for (size_t m = 0; m < std::size(kRunModeNames); ++m) {
    if (mode != kRunModeNames[m]) continue;
    if (ModeResult early = kRunners[m](settings, inputs)) return *early;
  }
  pause_console();
  return 0;
}

}  // namespace quellam
