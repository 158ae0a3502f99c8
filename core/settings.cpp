#include "core/settings.h"

#include <fstream>
#include <iostream>
#include <sstream>

#include "engine/sift_matcher.h"

namespace quellam {

SiftMatcher* gpu_matcher = new SiftMatcher(4096);

namespace {

struct Field {
  const char* key;
  int32_t MatchingSettings::*int_field;
  float MatchingSettings::*float_field;
};

#define QUELLAM_INT(name) \
  Field { #name, &MatchingSettings::name, nullptr }
#define QUELLAM_FLOAT(name) \
  Field { #name, nullptr, &MatchingSettings::name }
const Field kFields[] = {
    QUELLAM_INT(minimum_matching_num),
    QUELLAM_INT(minimum_strong_ind_num),
    QUELLAM_INT(minimum_unique_num),
    QUELLAM_INT(num_of_centroids),
    QUELLAM_INT(minimum_required_samples),
    QUELLAM_INT(p_all_truncate_limit),
    QUELLAM_INT(ind_chosen_compensate_limit),
    QUELLAM_INT(ind_chosen_compensate_limit_high),
    QUELLAM_INT(minimum_required_samples_verify),
    QUELLAM_INT(minimum_truncate_verify),
    QUELLAM_FLOAT(dis_disN_threshold),
    QUELLAM_FLOAT(thres_spatial),
    QUELLAM_FLOAT(likelihood_threshold),
    QUELLAM_FLOAT(global_threshold),
    QUELLAM_FLOAT(min_lambda_one),
    QUELLAM_FLOAT(min_lambda_two),
    QUELLAM_FLOAT(grad_des_threshold),
    QUELLAM_FLOAT(dist_scale),
    QUELLAM_FLOAT(grad_thresh_affine_verify),
    QUELLAM_INT(warp_minimum_matching_num),
    QUELLAM_INT(warp_minimum_strong_ind_num),
    QUELLAM_FLOAT(warp_dis_disN_threshold),
};
#undef QUELLAM_INT
#undef QUELLAM_FLOAT

void refuse(const char* key) {
  std::cout << "Warning: invalid value of " << key << " in the settings file, using default ..."
            << std::endl;
}

// Values the later stages cannot work with: k-means needs at least one centre
// and at least as many samples as centres; the robust transforms divide by
// their thresholds.
void refuse_unusable(MatchingSettings& s) {
  const MatchingSettings d;
  if (s.num_of_centroids <= 0) {
    refuse("num_of_centroids");
    s.num_of_centroids = d.num_of_centroids;
  }
  if (s.minimum_required_samples < s.num_of_centroids) {
    refuse("minimum_required_samples");
    s.minimum_required_samples = d.minimum_required_samples;
    if (s.minimum_required_samples < s.num_of_centroids) {
      refuse("num_of_centroids");
      s.num_of_centroids = d.num_of_centroids;
    }
  }
  if (!(s.grad_des_threshold > 0.0f)) {
    refuse("grad_des_threshold");
    s.grad_des_threshold = d.grad_des_threshold;
  }
  if (!(s.grad_thresh_affine_verify > 0.0f)) {
    refuse("grad_thresh_affine_verify");
    s.grad_thresh_affine_verify = d.grad_thresh_affine_verify;
  }
}

}  // namespace

void read_matching_settings(MatchingSettings& settings, const std::string& path) {
  settings = MatchingSettings{};
  std::ifstream in(path);
  if (!in.is_open()) {
    std::cout << "No matching settings in the current folder, using default ..." << std::endl;
    return;
  }
  std::string word;
  char separator = 0;
  bool readable = true;
  while (readable && in >> word >> separator) {
    if (separator != '=') continue;
    for (const Field& f : kFields) {
      if (word != f.key) continue;
      // A failed read stores 0; the field must keep its default instead.
      if (f.int_field) {
        int32_t value = 0;
        readable = static_cast<bool>(in >> value);
        if (readable) settings.*f.int_field = value;
      } else {
        float value = 0.0f;
        readable = static_cast<bool>(in >> value);
        if (readable) settings.*f.float_field = value;
      }
      break;
    }
  }
  refuse_unusable(settings);
}

std::string float_to_cstring(float value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

namespace {

// Largest tilt count the CUDA extraction has blur kernels for.
constexpr int kMaxTilts = 7;
// First octaves beyond these either upsample past any sane memory budget or
// leave no octave of a capped (10000-pixel) image.
constexpr float kMinFirstOctave = -3.0f;
constexpr float kMaxFirstOctave = 13.0f;

}  // namespace

void read_sift_settings(SiftParamSettings& record, const std::string& path, bool use_cuda) {
  record.use_cuda = use_cuda;
  record.option_words = {"-fo", "-1", "-d", "3", "-t", "0.0020", "-e", "15.0", "-v", "0"};
  if (use_cuda) {
    record.option_words.push_back("-cuda");
    record.option_words.push_back("-di");
  }
  record.option_count = static_cast<int32_t>(record.option_words.size());
  record.tilts = 7;

  std::ifstream in(path);
  if (!in.is_open()) {
    std::cout << "No sift parameters settings in the current folder, using default ..."
              << std::endl;
    return;
  }
  static const char* const kOptions[] = {"-fo", "-d", "-t", "-e", "-v"};
  std::string word;
  while (in >> word) {
    if (word == "-tilt") {
      int32_t tilts = 0;
      if (!(in >> tilts)) break;
      if (tilts < 1 || tilts > kMaxTilts) {
        refuse("-tilt");
      } else {
        record.tilts = tilts;
      }
      continue;
    }
    for (int slot = 0; slot < 5; ++slot) {
      if (word != kOptions[slot]) continue;
      float value = 0.0f;
      if (!(in >> value)) return;
      if (slot == 0 && !(value >= kMinFirstOctave && value <= kMaxFirstOctave)) {
        refuse("-fo");
        break;
      }
      record.option_words[2 * slot] = kOptions[slot];
      record.option_words[2 * slot + 1] = float_to_cstring(value);
      break;
    }
  }
}

}  // namespace quellam
