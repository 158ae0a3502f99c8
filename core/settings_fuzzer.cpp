// Feeds arbitrary text to both settings readers: whatever the file says,
// reading ends, and every value that reaches the later stages is one they
// can work with.
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "core/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = "fuzzed_settings.txt";
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  std::ostringstream quiet;
  std::streambuf* const console = std::cout.rdbuf(quiet.rdbuf());

  quellam::MatchingSettings s;
  quellam::read_matching_settings(s, path);
  const bool usable = s.num_of_centroids >= 1 && s.num_of_centroids <= 1000 &&
                      s.minimum_required_samples >= s.num_of_centroids &&
                      s.minimum_required_samples_verify <= std::max(s.num_of_centroids, 100) &&
                      s.p_all_truncate_limit >= 1 && s.minimum_truncate_verify >= 1 &&
                      s.grad_des_threshold > 0.0f && s.grad_thresh_affine_verify > 0.0f &&
                      std::isfinite(s.dis_disN_threshold) && std::isfinite(s.thres_spatial) &&
                      std::isfinite(s.grad_des_threshold) &&
                      std::isfinite(s.grad_thresh_affine_verify);

  quellam::SiftParamSettings sift;
  quellam::read_sift_settings(sift, path, true);
  std::cout.rdbuf(console);
  if (!usable || sift.option_words.size() != 12 || sift.option_count != 12 || sift.tilts < 1 ||
      sift.tilts > 7) {
    __builtin_trap();
  }
  return 0;
}
