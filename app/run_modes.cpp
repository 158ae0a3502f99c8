#include "app/run_modes.h"

#include <fstream>
#include <iostream>
#include <opencv2/core.hpp>
#include <tuple>

#include "core/candidate_pool.h"
#include "core/match_list.h"
#include "io/image_list.h"
#include "platform/console.h"
#include "verify/warp_verifier.h"

namespace quellam {

namespace {

// Exit code of a mode whose pipeline is not part of this build yet.
constexpr int kNotBuilt = 3;

// A mode ends either normally (nullopt: the remaining comparisons and the
// pause follow) or early with the process's exit code.
using ModeResult = std::optional<int>;

ModeResult not_built(const char* mode) {
  std::cout << "Mode \"" << mode << "\" is not built yet." << std::endl;
  return kNotBuilt;
}

ModeResult run_full(const MatchingSettings&, const RunInputs&) { return not_built("full"); }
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
  std::ofstream matchings;
  InlierLists inlier_lists;
  auto retilt = [&] {
    return pool.retilt_pair(verifier, inlier_lists, f.query_sift, f.query_aff, f.candidate_sift,
                            f.candidate_aff, true, matchings, f.matchings);
  };
  auto lost_candidate = [&]() -> ModeResult {
    if (retilt() == 0) return no_candidates_left();
    return 1;
  };

  pool.refine_matches();
  if (pool.candidate_count == 0) return lost_candidate();
  pool.nova_validation(verifier, image_slot, inlier_lists, false, true);
  if (pool.candidate_count == 0) return lost_candidate();

  // The match list is this mode's only output.
  if (!open_match_list(matchings, f.matchings, false)) return -1;
  write_matchings_block(matchings, pool, inlier_lists);
  matchings.close();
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
  std::ofstream matchings;
  InlierLists inlier_lists;
  pool.refine_matches();
  if (pool.candidate_count == 0) return no_candidates_left();
  pool.nova_validation(verifier, image_slot, inlier_lists, false, true);
  if (pool.candidate_count == 0) return no_candidates_left();

  if (!open_match_list(matchings, f.matchings, false)) return -1;
  write_matchings_all(matchings, pool, inlier_lists, -1);
  matchings.close();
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
ModeResult run_sift(const MatchingSettings&, const RunInputs&) { return not_built("sift"); }
ModeResult run_pwis(const MatchingSettings&, const RunInputs&) { return not_built("pwis"); }
ModeResult run_precomp(const MatchingSettings&, const RunInputs&) { return not_built("PreComp"); }
ModeResult run_query(const MatchingSettings&, const RunInputs&) { return not_built("Query"); }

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
