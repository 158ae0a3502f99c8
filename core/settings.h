#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "describe/sift_param_settings.h"

namespace quellam {

class SiftMatcher;

// Tuning values of "./bilateral_settings.txt". Every field starts at its
// built-in default; the file overrides the ones it names.
struct MatchingSettings {
  int32_t minimum_matching_num = 500;         // matches a candidate needs after matching
  int32_t minimum_strong_ind_num = 200;       // ratio-test survivors a candidate needs
  int32_t minimum_unique_num = 10;            // one-to-one matches a candidate needs
  int32_t num_of_centroids = 100;             // k-means centres of the kernel fits
  int32_t minimum_required_samples = 500;     // k-means sample cap
  int32_t p_all_truncate_limit = 10000;       // vectors the cluster fit sees at most
  int32_t ind_chosen_compensate_limit = 300;  // cluster pass: top-up size
  int32_t ind_chosen_compensate_limit_high = 1200;
  int32_t minimum_required_samples_verify = 100;  // warp fit: k-means above this
  int32_t minimum_truncate_verify = 1000;         // warp fit: matches seen at most
  float dis_disN_threshold = 2.25f;               // ratio test on squared distances
  float thres_spatial = 0.001f;                   // inlier threshold, normalised units
  float likelihood_threshold = 0.6f;
  float global_threshold = 0.6f;
  float min_lambda_one = 0.0f;  // regulariser floors of the fits
  float min_lambda_two = 1.0f;
  float grad_des_threshold = 0.1f;         // robust threshold of the cluster fit
  float dist_scale = 1.0f;                 // kernel width when evaluating clusters
  float grad_thresh_affine_verify = 0.1f;  // robust threshold of the warp fit
  int32_t warp_minimum_matching_num = 200;
  int32_t warp_minimum_strong_ind_num = 50;
  float warp_dis_disN_threshold = 1.2f;
  // Not from the settings file: the folder the pictures of verified pairs are
  // written to (--pictures); empty for none.
  std::string picture_folder;
};

// Fills `settings` from the file at `path`, or prints a notice and keeps the
// defaults when it cannot be opened. Values that would break later stages are
// refused with a warning on standard output and keep their default.
void read_matching_settings(MatchingSettings& settings, const std::string& path);

// The process-wide GPU matcher, created before main with a capacity of 4096
// and never deleted.
extern SiftMatcher* gpu_matcher;

// Builds the engine's option words ("-fo" "-1" "-d" "3" "-t" "0.0020" "-e" "15.0"
// "-v" "0", then "-cuda" "-di" with use_cuda) and the tilt count, with the
// values of the file at `path` when it can be opened.
void read_sift_settings(SiftParamSettings& record, const std::string& path, bool use_cuda);

// A float as a default-formatted output stream prints it: 0.002 -> "0.002",
// 15 -> "15", 1e-05 -> "1e-05".
std::string float_to_cstring(float value);

}  // namespace quellam
