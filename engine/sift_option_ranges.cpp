#include "engine/sift_option_ranges.h"

#include <charconv>
#include <cmath>

#include "engine/option_key.h"

namespace quellam {

const SiftOptionRange* find_sift_option_range(std::string_view word) {
  for (const SiftOptionRange& range : kSiftOptionRanges) {
    if (word == range.word) return &range;
  }
  return nullptr;
}

bool read_sift_option_value(const SiftOptionRange& range, std::string_view text, double& value) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  double v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v)) {
    return false;
  }
  if (range.integral && v != std::floor(v)) return false;
  if (range.open_low ? !(v > range.low) : !(v >= range.low)) return false;
  if (range.open_high ? !(v < range.high) : !(v <= range.high)) return false;
  value = v;
  return true;
}

std::optional<double> sift_option_value(const std::vector<std::string>& words,
                                        std::string_view option) {
  const SiftOptionRange* wanted = find_sift_option_range(option);
  if (wanted == nullptr) return std::nullopt;
  std::optional<double> found;
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    std::string key(1, '-');
    key += OptionKey(words[i].c_str());
    const SiftOptionRange* range = find_sift_option_range(key);
    double v = 0;
    if (range == nullptr || !read_sift_option_value(*range, words[i + 1], v)) continue;
    if (range == wanted) found = v;
    // The parser consumes an accepted value word, except the verbosity's.
    if (std::string_view(range->word) != "-v") ++i;
  }
  return found;
}

}  // namespace quellam
