/*
 * Reads the values of the engine's scale-space options exactly as the engine's parser does, using
 * the bounds in kSiftOptionRanges. A value is first scanned as an int or a float and then checked
 * against the entry's bounds. sift_option_value applies this to a whole argument list, so readers
 * without an engine get the engine's value.
 */
#include "engine/sift_option_ranges.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>

#include "engine/option_key.h"

namespace quellam {

// An exact, case-sensitive match on the table word. sift_option_value normalises case through
// OptionKey before calling it.
const SiftOptionRange* find_sift_option_range(std::string_view word) {
  for (const SiftOptionRange& range : kSiftOptionRanges) {
    if (word == range.word) return &range;
  }
  return nullptr;
}

// strtol and strtof read the subject sequences that "%d" and "%f" match,
// with a defined result on overflow.
bool scan_int(const char* text, int& value, size_t* length) {
  if (text == nullptr) return false;
  char* end = nullptr;
  // strtol sets errno only on failure, so a leftover ERANGE would otherwise reject a valid number.
  errno = 0;
  const long v = std::strtol(text, &end, 10);
  // Where long is wider than int, strtol accepts "3000000000" without ERANGE, so the int range is
  // checked separately.
  if (end == text || errno == ERANGE || v < INT_MIN || v > INT_MAX) return false;
  value = static_cast<int>(v);
  if (length) *length = static_cast<size_t>(end - text);
  return true;
}

bool scan_float(const char* text, float& value, size_t* length) {
  if (text == nullptr) return false;
  char* end = nullptr;
  // An overflowing float reads as infinity and is accepted here. The open infinite upper bound of
  // "-e" then refuses it.
  const float v = std::strtof(text, &end);
  if (end == text) return false;
  value = v;
  if (length) *length = static_cast<size_t>(end - text);
  return true;
}

bool read_sift_option_value(const SiftOptionRange& range, const char* text, double& value) {
  double v = 0;
  if (range.integral) {
    int i = 0;
    if (!scan_int(text, i)) return false;
    v = i;
  } else {
    float f = 0;
    if (!scan_float(text, f)) return false;
    // The engine compares the float it stores.
    v = f;
  }
  // NaN fails every bound.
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
  // The last word has no value word after it, so it is never read as an option.
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    std::string key(1, '-');
    key += OptionKey(words[i].c_str());
    const SiftOptionRange* range = find_sift_option_range(key);
    double v = 0;
    if (range == nullptr || !read_sift_option_value(*range, words[i + 1].c_str(), v)) continue;
    // A later accepted value overrides an earlier one.
    if (range == wanted) found = v;
    // The parser consumes an accepted value word, except the verbosity's.
    if (std::string_view(range->word) != "-v") ++i;
  }
  return found;
}

}  // namespace quellam
