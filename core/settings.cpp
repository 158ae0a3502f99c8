#include "core/settings.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string_view>
#include <vector>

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

struct Word {
  std::string_view text;
  int line;  // from 1
};

// The words of a settings file as a text stream reads them: runs of
// non-blank characters, wherever the line ends fall. With `split_equals`
// every "=" is a word of its own, so "key=1.5" reads as "key = 1.5".
std::vector<Word> file_words(std::string_view text, bool split_equals) {
  std::vector<Word> words;
  int line = 1;
  size_t start = std::string_view::npos;
  auto end_word = [&](size_t at) {
    if (start != std::string_view::npos) words.push_back({text.substr(start, at - start), line});
    start = std::string_view::npos;
  };
  for (size_t at = 0; at < text.size(); ++at) {
    const char c = text[at];
    if (std::isspace(static_cast<unsigned char>(c))) {
      end_word(at);
      if (c == '\n') ++line;
    } else if (split_equals && c == '=') {
      end_word(at);
      words.push_back({text.substr(at, 1), line});
    } else if (start == std::string_view::npos) {
      start = at;
    }
  }
  end_word(text.size());
  return words;
}

// Names the words that are no entry, one warning per run of them on a line,
// quoting that part of the line as it stands.
class SkippedWords {
 public:
  SkippedWords(std::string_view text, const std::string& path) : text_(text), path_(path) {}

  void add(const Word& w) {
    if (!first_.text.empty() && w.line != first_.line) flush();
    if (first_.text.empty()) first_ = w;
    last_ = w;
  }
  void flush() {
    if (first_.text.empty()) return;
    const size_t begin = static_cast<size_t>(first_.text.data() - text_.data());
    const size_t end = static_cast<size_t>(last_.text.data() - text_.data()) + last_.text.size();
    std::cout << "Warning: line " << first_.line << " of " << path_
              << " is not a setting, skipped: " << text_.substr(begin, end - begin) << std::endl;
    first_ = {};
  }

 private:
  std::string_view text_;
  const std::string& path_;
  Word first_{}, last_{};
};

std::string file_text(std::ifstream& in) {
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

}  // namespace

// "./bilateral_settings.txt": entries of a key, "=" and a value, separated
// by blanks or line ends, as many on a line as wanted:
//   minimum_matching_num = 500
//   dis_disN_threshold = 2.25 thres_spatial = 0.001
// Where a text stream's reading would go astray (an unknown key, a word that
// is no entry, a value that is not wholly a number) the words are named in a
// warning and skipped alone, so the entries after them still count.
void read_matching_settings(MatchingSettings& settings, const std::string& path) {
  settings = MatchingSettings{};
  std::ifstream in(path);
  if (!in.is_open()) {
    std::cout << "No matching settings in the current folder, using default ..." << std::endl;
    return;
  }
  const std::string text = file_text(in);
  const std::vector<Word> words = file_words(text, true);
  SkippedWords skipped(text, path);
  auto is_equals = [&](size_t k) { return k < words.size() && words[k].text == "="; };
  for (size_t k = 0; k < words.size();) {
    if (words[k].text == "=" || !is_equals(k + 1)) {
      skipped.add(words[k++]);
      continue;
    }
    // A key, "=", and its value unless the next word is itself a key.
    const bool has_value = k + 2 < words.size() && !is_equals(k + 3);
    const std::string_view key = words[k].text;
    const Field* field = nullptr;
    for (const Field& f : kFields) {
      if (key == f.key) field = &f;
    }
    const size_t entry_end = k + (has_value ? 3 : 2);
    skipped.flush();
    if (field == nullptr) {
      while (k < entry_end) skipped.add(words[k++]);
      skipped.flush();
      continue;
    }
    const std::string_view value = has_value ? words[k + 2].text : std::string_view();
    const bool readable =
        has_value && (field->int_field ? parse_int(value, settings.*field->int_field)
                                       : parse_float(value, settings.*field->float_field));
    if (!readable) refuse(path, field->key, value);
    k = entry_end;
  }
  skipped.flush();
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

// The engine options the settings file may set, in the order of their slots
// among the default option words.
constexpr const char* kSiftOptions[] = {"-fo", "-d", "-t", "-e", "-v"};

void default_sift_settings(SiftParamSettings& record, bool use_cuda) {
  record.use_cuda = use_cuda;
  record.option_words = {"-fo", "-1", "-d", "3", "-t", "0.0020", "-e", "15.0", "-v", "0"};
  if (use_cuda) {
    record.option_words.push_back("-cuda");
    record.option_words.push_back("-di");
  }
  record.option_count = static_cast<int32_t>(record.option_words.size());
  record.tilts = 7;
  record.device = ExtractionDevice::kAuto;
}

bool is_sift_setting(std::string_view word) {
  return word == "-device" || word == "-tilt" ||
         std::find(std::begin(kSiftOptions), std::end(kSiftOptions), word) !=
             std::end(kSiftOptions);
}

// One entry; a value out of range keeps the default, with a warning.
void apply_sift_setting(SiftParamSettings& record, const std::string& path, std::string_view key,
                        std::string_view value) {
  if (key == "-device") {
    if (!parse_extraction_device(std::string(value), record.device)) refuse(path, "-device", value);
    return;
  }
  if (key == "-tilt") {
    int32_t tilts = 0;
    if (!parse_int(value, tilts) || tilts < 1 || tilts > kMaxTilts) {
      refuse(path, "-tilt", value);
    } else {
      record.tilts = tilts;
    }
    return;
  }
  for (size_t slot = 0; slot < std::size(kSiftOptions); ++slot) {
    if (key != kSiftOptions[slot]) continue;
    // The engine's own range: a value it would refuse or read differently
    // keeps the default instead.
    double v = 0;
    if (!read_sift_option_value(*find_sift_option_range(kSiftOptions[slot]), value, v)) {
      refuse(path, kSiftOptions[slot], value);
      return;
    }
    record.option_words[2 * slot] = kSiftOptions[slot];
    record.option_words[2 * slot + 1] = float_to_cstring(static_cast<float>(v));
    return;
  }
}

}  // namespace

void read_sift_settings(SiftParamSettings& record, const std::string& path, bool use_cuda) {
  default_sift_settings(record, use_cuda);
  std::ifstream in(path);
  if (!in.is_open()) {
    std::cout << "No sift parameters settings in the current folder, using default ..."
              << std::endl;
    return;
  }
  // Entries of an option word and its value, separated by blanks or line
  // ends:
  //   -tilt 5 -fo 0
  //   -device cpu
  // An option word followed by another, or by nothing, has no value and is
  // skipped with a warning, as are words that are no option.
  const std::string text = file_text(in);
  const std::vector<Word> words = file_words(text, false);
  SkippedWords skipped(text, path);
  for (size_t k = 0; k < words.size();) {
    if (!is_sift_setting(words[k].text) || k + 1 == words.size() ||
        is_sift_setting(words[k + 1].text)) {
      skipped.add(words[k++]);
      continue;
    }
    skipped.flush();
    apply_sift_setting(record, path, words[k].text, words[k + 1].text);
    k += 2;
  }
  skipped.flush();
}

}  // namespace quellam
