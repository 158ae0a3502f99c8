#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quellam {

// The values the engine takes for the options that "./siftParam_settings.txt"
// may set. The settings reader refuses what the engine would not take, and
// the engine's option parser reads these options through the same table, so
// a value is never accepted by one and read differently by the other.
struct SiftOptionRange {
  const char* word;          // "-fo"
  bool integral;             // a whole number: "2.7" is refused, not cut to 2
  double low, high;          // bounds
  bool open_low, open_high;  // a bound itself is refused
};

//   "-fo"  first octave, -2..15: shifts by it stay defined, no image side
//          exceeds 2^15 (the largest texture limit), and the pyramid keeps
//          at least one octave of a smaller image by starting lower
//   "-d"   DOG levels per octave, 1..10
//   "-t"   DOG threshold, 0 < t < 0.5
//   "-e"   edge threshold, 0 < e <= 1000
//   "-v"   verbosity, 0..4
inline constexpr SiftOptionRange kSiftOptionRanges[] = {
    {"-fo", true, -2, 15, false, false}, {"-d", true, 1, 10, false, false},
    {"-t", false, 0, 0.5, true, true},   {"-e", false, 0, 1000, true, false},
    {"-v", true, 0, 4, false, false},
};

// The entry for `word` ("-fo", ...), null for any other word.
const SiftOptionRange* find_sift_option_range(std::string_view word);

// Reads `text` whole as a value of the option: a finite decimal number (a
// whole one for an integral option) within the range. False, `value`
// untouched, for anything else ("99999999999", "2.7" for "-d", "-5" for "-e").
bool read_sift_option_value(const SiftOptionRange& range, std::string_view text, double& value);

// The value the engine's parser takes for `option` ("-fo", ...) from the
// argument list `words`: option words matched by their key as the parser
// matches them ("-FO" is "-fo"), each value read by read_sift_option_value,
// a later accepted value overriding an earlier one. Empty when the option is
// absent, refused or not in the table. For readers that need the engine's
// reading without an engine; the value words of the engine's other options
// are not skipped (the settings' word lists hold none).
std::optional<double> sift_option_value(const std::vector<std::string>& words,
                                        std::string_view option);

}  // namespace quellam
