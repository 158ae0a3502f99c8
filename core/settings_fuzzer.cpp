// Feeds arbitrary text to both settings readers: whatever the file says,
// reading ends, every value that reaches the later stages is one they can
// work with, and where the line ends fall changes no value read.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <tuple>

#include "core/settings.h"
#include "engine/sift_option_ranges.h"

namespace {

struct Read {
  quellam::MatchingSettings matching;
  quellam::SiftParamSettings sift;
};

Read read_both(const std::string& text) {
  const std::string path = "fuzzed_settings.txt";
  std::ofstream(path, std::ios::binary)
      .write(text.data(), static_cast<std::streamsize>(text.size()));
  std::ostringstream quiet;
  std::streambuf* const console = std::cout.rdbuf(quiet.rdbuf());
  Read r;
  quellam::read_matching_settings(r.matching, path);
  quellam::read_sift_settings(r.sift, path, true);
  std::cout.rdbuf(console);
  return r;
}

auto values(const quellam::MatchingSettings& s) {
  return std::tuple(s.minimum_matching_num, s.minimum_strong_ind_num, s.minimum_unique_num,
                    s.num_of_centroids, s.minimum_required_samples, s.p_all_truncate_limit,
                    s.ind_chosen_compensate_limit, s.ind_chosen_compensate_limit_high,
                    s.minimum_required_samples_verify, s.minimum_truncate_verify,
                    s.dis_disN_threshold, s.thres_spatial, s.likelihood_threshold,
                    s.global_threshold, s.min_lambda_one, s.min_lambda_two, s.grad_des_threshold,
                    s.dist_scale, s.grad_thresh_affine_verify, s.warp_minimum_matching_num,
                    s.warp_minimum_strong_ind_num, s.warp_dis_disN_threshold);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const Read r = read_both(text);
  const quellam::MatchingSettings& s = r.matching;
  const bool usable = s.num_of_centroids >= 1 && s.minimum_required_samples >= s.num_of_centroids &&
                      s.grad_des_threshold > 0.0f && s.grad_thresh_affine_verify > 0.0f &&
                      std::isfinite(s.dis_disN_threshold) && std::isfinite(s.thres_spatial) &&
                      std::isfinite(s.grad_des_threshold) &&
                      std::isfinite(s.grad_thresh_affine_verify);
  if (!usable || r.sift.option_words.size() != 12 || r.sift.option_count != 12 ||
      r.sift.tilts < 1 || r.sift.tilts > 7) {
    __builtin_trap();
  }
  // Each engine option holds a float's whole text, passed on for the
  // engine to take or refuse; never an infinite edge threshold or a first
  // octave that leaves no octave.
  for (size_t slot = 0; slot + 1 < 10; slot += 2) {
    const std::string& word = r.sift.option_words[slot];
    const std::string& text = r.sift.option_words[slot + 1];
    const quellam::SiftOptionRange* range = quellam::find_sift_option_range(word);
    float value = 0;
    size_t length = 0;
    if (range == nullptr || !quellam::scan_float(text.c_str(), value, &length) ||
        length != text.size() || (word == "-e" && std::isinf(value)) ||
        (word == "-fo" && std::trunc(value) > range->high)) {
      __builtin_trap();
    }
  }

  // The same words on one line.
  std::string one_line = text;
  std::replace(one_line.begin(), one_line.end(), '\n', ' ');
  const Read flat = read_both(one_line);
  if (values(flat.matching) != values(s) || flat.sift.option_words != r.sift.option_words ||
      flat.sift.tilts != r.sift.tilts || flat.sift.device != r.sift.device) {
    __builtin_trap();
  }
  return 0;
}
