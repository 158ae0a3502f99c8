#include "engine/sift_option_ranges.h"

#include <charconv>
#include <cmath>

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

}  // namespace quellam
