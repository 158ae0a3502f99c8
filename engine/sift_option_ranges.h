#pragma once

#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quellam {

// The values the engine takes for the options that "./siftParam_settings.txt"
// may set. The engine's option parser, the CPU route standing in for it and
// the settings reader's warnings all read these options through this table,
// so a value is never accepted by one and read differently by another.
struct SiftOptionRange {
  const char* word;          // "-fo"
  bool integral;             // read as "%d" reads it: "2.7" is 2
  double low, high;          // bounds
  bool open_low, open_high;  // a bound itself is refused
};

//   "-fo"  first octave, -2..15: shifts by it stay defined, and no image
//          side exceeds 2^15 (the largest texture limit), so a larger one
//          would leave no octave of any image
//   "-d"   DOG levels per octave, 1..10
//   "-t"   DOG threshold, 0 < t < 0.5
//   "-e"   edge threshold, e > 0 and finite ((e + 1)^2 / e of an infinite
//          one is NaN)
//   "-v"   verbosity, 0..4
inline constexpr SiftOptionRange kSiftOptionRanges[] = {
    {"-fo", true, -2, 15, false, false},
    {"-d", true, 1, 10, false, false},
    {"-t", false, 0, 0.5, true, true},
    {"-e", false, 0, std::numeric_limits<double>::infinity(), true, true},
    {"-v", true, 0, 4, false, false},
};

// The entry for `word` ("-fo", ...), null for any other word.
const SiftOptionRange* find_sift_option_range(std::string_view word);

// The number at the start of `text` as sscanf's "%d" and "%f" read it:
// leading blanks skipped, an optional sign, what follows the number ignored
// ("2.7" is 2 as an int, "0.01abc" is 0.01). `length`, when given, receives
// the characters read, blanks included. False, `value` untouched, without a
// number, and for an integer beyond int, where sscanf's result is undefined.
bool scan_int(const char* text, int& value, size_t* length = nullptr);
bool scan_float(const char* text, float& value, size_t* length = nullptr);

// Reads `text` as the engine reads a value of the option: scan_int or
// scan_float, then the range. False, `value` untouched, for anything else
// ("x", "0.5" for "-d", "-5" for "-e").
bool read_sift_option_value(const SiftOptionRange& range, const char* text, double& value);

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
