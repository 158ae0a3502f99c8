#include "core/settings.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string_view>

#include "engine/sift_matcher.h"
#include "engine/sift_option_ranges.h"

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

// Names the file and the value, so that the line to mend is found.
void refuse(const std::string& path, const char* key, std::string_view value) {
  std::cout << "Warning: invalid value of " << key << " in " << path << ": \"" << value
            << "\", using default ..." << std::endl;
}

template <typename Number>
void refuse_number(const std::string& path, const char* key, Number value) {
  std::ostringstream text;
  text << value;
  refuse(path, key, std::string_view(text.str()));
}

// Settings sizing the kernel fits. A fit's solve costs about (vectors seen)
// x centres^2 per iteration and k-means about samples x centres; each bound
// below allows ten times the defaults' cost, so that no accepted combination
// makes a pair take more than about ten times its default time (300 centres
// with the default sizes is about that on the graf pair).
constexpr int32_t kMaxKernelCentres = 300;
constexpr int64_t kCostFactor = 10;

// Whether size x centres^power stays within kCostFactor times the same
// product of the defaults.
bool within_cost(int64_t size, int64_t centres, int64_t default_size, int64_t default_centres,
                 int power) {
  const int64_t scale = power == 2 ? centres * centres : centres;
  const int64_t default_scale = power == 2 ? default_centres * default_centres : default_centres;
  return size <= kCostFactor * default_size * default_scale / scale;
}

// Values the later stages cannot work with: k-means needs at least one centre
// and at least as many samples as centres; the robust transforms divide by
// their thresholds; a truncation to no data leaves the fits nothing to fit.
// The warp fit takes every working match as a centre up to
// minimum_required_samples_verify of them, so that value may not exceed the
// centres of the k-means branch, num_of_centroids (or its own default).
void refuse_unusable(MatchingSettings& s, const std::string& path) {
  const MatchingSettings d;
  if (s.num_of_centroids <= 0 || s.num_of_centroids > kMaxKernelCentres) {
    refuse_number(path, "num_of_centroids", s.num_of_centroids);
    s.num_of_centroids = d.num_of_centroids;
  }
  if (s.minimum_required_samples < s.num_of_centroids) {
    refuse_number(path, "minimum_required_samples", s.minimum_required_samples);
    s.minimum_required_samples = d.minimum_required_samples;
    if (s.minimum_required_samples < s.num_of_centroids) {
      refuse_number(path, "num_of_centroids", s.num_of_centroids);
      s.num_of_centroids = d.num_of_centroids;
    }
  }
  if (s.minimum_required_samples_verify >
      std::max(s.num_of_centroids, d.minimum_required_samples_verify)) {
    refuse_number(path, "minimum_required_samples_verify", s.minimum_required_samples_verify);
    s.minimum_required_samples_verify = d.minimum_required_samples_verify;
  }
  // With centres within their bound, the defaults of the sizes below stay
  // within theirs, so a refused size never needs a second look.
  if (!within_cost(s.minimum_required_samples, s.num_of_centroids, d.minimum_required_samples,
                   d.num_of_centroids, 1)) {
    refuse_number(path, "minimum_required_samples", s.minimum_required_samples);
    s.minimum_required_samples = d.minimum_required_samples;
  }
  if (s.p_all_truncate_limit < 1 || !within_cost(s.p_all_truncate_limit, s.num_of_centroids,
                                                 d.p_all_truncate_limit, d.num_of_centroids, 2)) {
    refuse_number(path, "p_all_truncate_limit", s.p_all_truncate_limit);
    s.p_all_truncate_limit = d.p_all_truncate_limit;
  }
  // The warp fit's centres: every working match up to
  // minimum_required_samples_verify of them, else num_of_centroids.
  const int32_t warp_centres = std::max(s.num_of_centroids, s.minimum_required_samples_verify);
  if (s.minimum_truncate_verify < 1 ||
      !within_cost(s.minimum_truncate_verify, warp_centres, d.minimum_truncate_verify,
                   std::max(d.num_of_centroids, d.minimum_required_samples_verify), 2)) {
    refuse_number(path, "minimum_truncate_verify", s.minimum_truncate_verify);
    s.minimum_truncate_verify = d.minimum_truncate_verify;
  }
  if (!(s.grad_des_threshold > 0.0f)) {
    refuse_number(path, "grad_des_threshold", s.grad_des_threshold);
    s.grad_des_threshold = d.grad_des_threshold;
  }
  if (!(s.grad_thresh_affine_verify > 0.0f)) {
    refuse_number(path, "grad_thresh_affine_verify", s.grad_thresh_affine_verify);
    s.grad_thresh_affine_verify = d.grad_thresh_affine_verify;
  }
}

std::string_view trimmed(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Numbers as a text stream reads them, but the whole value must be the
// number: "1.5e5" is no integer and "100000xyz" no number at all.
std::string_view without_plus(std::string_view text) {
  return text.size() > 1 && text[0] == '+' && text[1] != '-' ? text.substr(1) : text;
}

bool parse_int(std::string_view text, int32_t& out) {
  text = without_plus(text);
  int32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  out = value;
  return true;
}

bool parse_float(std::string_view text, float& out) {
  text = without_plus(text);
  float value = 0.0f;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return false;
  out = value;
  return true;
}

// Reads a settings file line by line. `split` cuts a line into key and value
// (false when the line has no such form); `apply` takes a key and its value
// text and returns false for an unknown key. Blank lines are skipped; any
// other line that is not an entry gets a warning naming it and is skipped
// alone, so the entries after it still count.
template <typename Split, typename Apply>
void read_entries(std::istream& in, const std::string& path, Split split, Apply apply) {
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::string_view text = trimmed(line);
    if (text.empty()) continue;
    std::string_view key, value;
    if (split(text, key, value) && apply(key, value)) continue;
    std::cout << "Warning: line " << number << " of " << path
              << " is not a setting, skipped: " << text << std::endl;
  }
}

}  // namespace

// "./bilateral_settings.txt", one entry per line, the key, "=" and the value:
//   minimum_matching_num = 500
//   dis_disN_threshold = 2.25
void read_matching_settings(MatchingSettings& settings, const std::string& path) {
  settings = MatchingSettings{};
  std::ifstream in(path);
  if (!in.is_open()) {
    std::cout << "No matching settings in the current folder, using default ..." << std::endl;
    return;
  }
  const auto split = [](std::string_view text, std::string_view& key, std::string_view& value) {
    const size_t equals = text.find('=');
    if (equals == std::string_view::npos) return false;
    key = trimmed(text.substr(0, equals));
    value = trimmed(text.substr(equals + 1));
    return !key.empty();
  };
  const auto apply = [&](std::string_view key, std::string_view value) {
    for (const Field& f : kFields) {
      if (key != f.key) continue;
      const bool readable = f.int_field ? parse_int(value, settings.*f.int_field)
                                        : parse_float(value, settings.*f.float_field);
      if (!readable) refuse(path, f.key, value);
      return true;
    }
    return false;
  };
  read_entries(in, path, split, apply);
  refuse_unusable(settings, path);
}

std::string float_to_cstring(float value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

namespace {

// Largest tilt count the CUDA extraction has blur kernels for.
constexpr int kMaxTilts = 7;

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
  record.device = ExtractionDevice::kAuto;

  std::ifstream in(path);
  if (!in.is_open()) {
    std::cout << "No sift parameters settings in the current folder, using default ..."
              << std::endl;
    return;
  }
  // One entry per line, the option word, blanks and the value:
  //   -tilt 5
  //   -fo 0
  //   -device cpu
  static const char* const kOptions[] = {"-fo", "-d", "-t", "-e", "-v"};
  const auto split = [](std::string_view text, std::string_view& key, std::string_view& value) {
    const size_t blank = text.find_first_of(" \t");
    if (blank == std::string_view::npos) return false;
    key = text.substr(0, blank);
    value = trimmed(text.substr(blank));
    return true;
  };
  const auto apply = [&](std::string_view key, std::string_view value) {
    if (key == "-device") {
      if (!parse_extraction_device(std::string(value), record.device)) {
        refuse(path, "-device", value);
      }
      return true;
    }
    if (key == "-tilt") {
      int32_t tilts = 0;
      if (!parse_int(value, tilts) || tilts < 1 || tilts > kMaxTilts) {
        refuse(path, "-tilt", value);
      } else {
        record.tilts = tilts;
      }
      return true;
    }
    for (int slot = 0; slot < 5; ++slot) {
      if (key != kOptions[slot]) continue;
      // The engine's own range: a value it would refuse or read differently
      // keeps the default instead.
      double v = 0;
      if (!read_sift_option_value(*find_sift_option_range(kOptions[slot]), value, v)) {
        refuse(path, kOptions[slot], value);
        return true;
      }
      record.option_words[2 * slot] = kOptions[slot];
      record.option_words[2 * slot + 1] = float_to_cstring(static_cast<float>(v));
      return true;
    }
    return false;
  };
  read_entries(in, path, split, apply);
}

}  // namespace quellam
