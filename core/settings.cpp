#include "core/settings.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string_view>
#include <utility>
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

// Values the later stages cannot work with: k-means needs at least one
// centre and at least as many samples as centres, and the robust transforms
// divide by their thresholds. Samples short of the centres are refused when
// their default covers the centres, else the centres are.
void refuse_unusable(MatchingSettings& s, const std::string& path) {
  const MatchingSettings d;
  if (s.num_of_centroids <= 0) {
    refuse_number(path, "num_of_centroids", s.num_of_centroids);
    s.num_of_centroids = d.num_of_centroids;
  }
  if (s.minimum_required_samples < s.num_of_centroids &&
      d.minimum_required_samples < s.num_of_centroids) {
    refuse_number(path, "num_of_centroids", s.num_of_centroids);
    s.num_of_centroids = d.num_of_centroids;
  }
  if (s.minimum_required_samples < s.num_of_centroids) {
    refuse_number(path, "minimum_required_samples", s.minimum_required_samples);
    s.minimum_required_samples = d.minimum_required_samples;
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

// A solve of a kernel fit costs about (vectors it sees) x (3 x centres)^2;
// the warp fit takes each of up to minimum_required_samples_verify matches
// as its own centre. Sizes are taken as written; the warning only explains
// a long run.
constexpr double kSlowFactor = 10;

double cluster_fit_cost(const MatchingSettings& s) {
  const double centres = s.num_of_centroids;
  return std::max(0.0, static_cast<double>(s.p_all_truncate_limit)) * centres * centres;
}

double warp_fit_cost(const MatchingSettings& s) {
  const double centres = s.num_of_centroids;
  const double own = std::max(0.0, static_cast<double>(s.minimum_required_samples_verify));
  return std::max(std::max(0.0, static_cast<double>(s.minimum_truncate_verify)) * centres * centres,
                  own * own * own);
}

// Names the sizes changed from their defaults when either fit would take
// more than kSlowFactor times its default time.
void warn_slow(const MatchingSettings& s, const std::string& path) {
  const MatchingSettings d;
  const double factor =
      std::max(cluster_fit_cost(s) / cluster_fit_cost(d), warp_fit_cost(s) / warp_fit_cost(d));
  if (!(factor > kSlowFactor)) return;
  const std::pair<const char*, int32_t MatchingSettings::*> sizes[] = {
      {"num_of_centroids", &MatchingSettings::num_of_centroids},
      {"p_all_truncate_limit", &MatchingSettings::p_all_truncate_limit},
      {"minimum_required_samples_verify", &MatchingSettings::minimum_required_samples_verify},
      {"minimum_truncate_verify", &MatchingSettings::minimum_truncate_verify}};
  std::cout << "Warning: slow verification from";
  const char* separator = " ";
  for (const auto& [key, field] : sizes) {
    if (s.*field == d.*field) continue;
    std::cout << separator << key << " " << s.*field;
    separator = ", ";
  }
  std::cout << " in " << path << ": ";
  if (factor < 1e6) {
    std::cout << "about " << std::llround(factor);
  } else {
    std::cout << "over a million";
  }
  std::cout << " times the default time ..." << std::endl;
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
  warn_slow(settings, path);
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

// strtof, as sscanf, reads "inf" and "infinity" (any case, signed) as an
// infinity; any other number it reads as one overflowed, and sscanf's value
// is then undefined.
bool overflows(std::string_view word, float value) {
  if (!std::isinf(value)) return false;
  if (!word.empty() && (word[0] == '+' || word[0] == '-')) word.remove_prefix(1);
  return word.empty() || std::tolower(static_cast<unsigned char>(word[0])) != 'i';
}

// A first octave above the engine's bound halves every image below one
// octave ("1e+07" too, though "%d" reads 1 of it).
bool leaves_no_octave(const std::string& text) {
  float octave = 0;
  return scan_float(text.c_str(), octave) &&
         std::trunc(octave) > find_sift_option_range("-fo")->high;
}

bool is_sift_setting(std::string_view word) {
  return word == "-device" || word == "-tilt" ||
         std::find(std::begin(kSiftOptions), std::end(kSiftOptions), word) !=
             std::end(kSiftOptions);
}

// One entry; a value no reading can use keeps the default, with a warning.
// Returns what of the value word no number took ("abc" of "0.01abc").
std::string_view apply_sift_setting(SiftParamSettings& record, const std::string& path,
                                    std::string_view key, std::string_view value) {
  if (key == "-device") {
    if (!parse_extraction_device(std::string(value), record.device)) refuse(path, "-device", value);
    return {};
  }
  if (key == "-tilt") {
    int32_t tilts = 0;
    if (!parse_int(value, tilts) || tilts < 1 || tilts > kMaxTilts) {
      refuse(path, "-tilt", value);
    } else {
      record.tilts = tilts;
    }
    return {};
  }
  for (size_t slot = 0; slot < std::size(kSiftOptions); ++slot) {
    if (key != kSiftOptions[slot]) continue;
    // A float, passed on as its text, which the engine reads as it reads
    // any value ("2.7" is 2 for "-d") and refuses when out of its range,
    // keeping its own setting; both are said in a warning. Refused here is
    // only what no reading can use.
    const std::string_view option = kSiftOptions[slot];
    float f = 0;
    size_t length = 0;
    if (!scan_float(std::string(value).c_str(), f, &length) || overflows(value, f) ||
        (option == "-e" && std::isinf(f)) ||
        (option == "-fo" && leaves_no_octave(float_to_cstring(f)))) {
      refuse(path, kSiftOptions[slot], value);
      return {};
    }
    const std::string text = float_to_cstring(f);
    record.option_words[2 * slot] = kSiftOptions[slot];
    record.option_words[2 * slot + 1] = text;
    double taken = 0;
    if (!read_sift_option_value(*find_sift_option_range(option), text.c_str(), taken)) {
      std::cout << "Warning: " << option << " " << text << " in " << path
                << " is out of the engine's range, which keeps its own value ..." << std::endl;
    } else if (taken != f) {
      std::cout << "Warning: " << option << " " << text << " in " << path << " is read as " << taken
                << " ..." << std::endl;
    }
    return value.substr(length);
  }
  return {};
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
    const std::string_view rest =
        apply_sift_setting(record, path, words[k].text, words[k + 1].text);
    if (!rest.empty()) skipped.add({rest, words[k + 1].line});
    k += 2;
  }
  skipped.flush();
}

}  // namespace quellam
