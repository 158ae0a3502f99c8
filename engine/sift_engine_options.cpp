// The engine's option words and their usage text.

#include <algorithm>
#include <cstring>
#include <iostream>
#include <string>

#include "engine/back_ends.h"
#include "engine/option_key.h"
#include "engine/sift_engine.h"
#include "engine/sift_option_ranges.h"

namespace quellam {

namespace {

using G = GlobalParam;

// The list reduction threshold is a power of two of an int.
constexpr int kMaxListReduction = 30;

// Compares two NUL-terminated strings, folding only ASCII A to Z to lower case. The loop stops at
// the first end, so "-ofix" against "-ofix-not" is false because one string still has characters
// left.
bool EqualsIgnoringCase(const char* a, const char* b) {
  for (; *a && *b; ++a, ++b) {
    auto lower = [](char c) {
      return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    };
    if (lower(*a) != lower(*b)) return false;
  }
  return *a == *b;
}

// Values are read as sscanf reads them, the number at the start of the
// word: "-fs 8x" is 8.
bool ReadInt(const char* word, int& value) { return scan_int(word, value); }

// Reads a float the same way ReadInt reads an int; whatever follows the number is ignored.
bool ReadFloat(const char* word, float& value) { return scan_float(word, value); }

// "%dx%d": two ints joined by an "x".
bool ReadPair(const char* word, int& a, int& b) {
  size_t length = 0;
  int first = 0;
  // Reads the first int together with its length, requires an 'x' right after it, then reads the
  // second int from the next character. "640x480" gives 640 and 480, while "640 480" or "x480"
  // fail.
  if (!scan_int(word, first, &length) || word[length] != 'x' || !scan_int(word + length + 1, b)) {
    return false;
  }
  // a is written only after all three checks have passed.
  a = first;
  return true;
}

}  // namespace

// The argument list as the parser walks it. A value word that was accepted
// is consumed; a rejected one is looked at as an option word in its turn.
struct SiftEngine::OptionWords {
  int argc;
  const char* const* argv;
  // Set once per ParseArguments call from !initialized. Words that only take effect before
  // initialisation check it and otherwise do nothing.
  bool before_init;
  // Index of the word being parsed. A handler that takes a value advances it, and the main loop's
  // own increment then steps past that value.
  int i = 0;
  // Set by an accepted -maxd, so a later -unpack in the same call keeps that dimension instead of
  // writing 2560. It does not carry over to the next call.
  bool maxd_given = false;

  const char* word() const { return argv[i]; }
  // nullptr when the option is the last word, and every reader treats that as a missing value.
  const char* next() const { return i + 1 < argc ? argv[i + 1] : nullptr; }
  // Reads the following word and advances only when it parses and passes accept. Otherwise the
  // word stays in place and the main loop looks at it next, so in "-f -b" the -b is still parsed
  // as an option.
  bool consume_int(bool (*accept)(int), int& value) {
    if (!ReadInt(next(), value) || !accept(value)) return false;
    ++i;
    return true;
  }
  bool consume_float(bool (*accept)(float), float& value) {
    if (!ReadFloat(next(), value) || !accept(value)) return false;
    ++i;
    return true;
  }
  // The options the settings file may set, read by their shared range.
  bool read_ranged(const std::string& key, double& value) const {
    // Looks up the shared range under the key with its dash restored, so "fo" finds the entry for
    // "-fo". A key with no range entry always fails, and this reader never advances.
    const SiftOptionRange* range = find_sift_option_range("-" + key);
    return range != nullptr && read_sift_option_value(*range, next(), value);
  }
  bool consume_ranged(const std::string& key, double& value) {
    // Used by -fo, -d, -t and -e. -v reads through read_ranged, so its value is never taken off
    // the words.
    if (!read_ranged(key, value)) return false;
    ++i;
    return true;
  }
};

namespace {

// Strictly positive only, so 0 and negative factors are refused.
bool Positive(float v) { return v > 0; }

// Orientations, localisation and the feature list; false for another key.
bool ParseFeatureOption(const std::string& key, SiftEngine::OptionWords& words) {
  const bool before_init = words.before_init;
  int iv = 0;
  // -m and -mo read a value but never consume it, so the main loop skips the number as a plain
  // word. The value is clamped to 1..4, and a missing or unreadable one gives 2: "-m 7" is 4, "-m
  // 0" is 1, and "-m 4 -mo" ends at 2 because -mo is the last word.
  if (key == "m" || key == "mo") {
    if (before_init) G::max_orientations = ReadInt(words.next(), iv) ? std::clamp(iv, 1, 4) : 2;
  } else if (key == "m2p") {
    if (before_init) {
      // -m2p forces two orientations as well as packing them.
      G::max_orientations = 2;
      G::two_orientations_packed = 1;
    }
  } else if (key == "s") {
    if (before_init) {
      // Clamped to 0..5, with 1 when no number follows. The value is not consumed, so "-s -1" sets
      // 0 and then "-1" is looked at as an option word.
      G::subpixel_localisation = ReadInt(words.next(), iv) ? std::clamp(iv, 0, 5) : 1;
    }
  } else if (key == "lc" || key == "lcpu") {
    if (before_init) {
      // A value of zero or more sets the reduction threshold, capped at 30, so "-lc 99" stores 30.
      // A missing or negative value instead turns GPU list generation off and leaves the threshold
      // alone. The value is never consumed.
      if (ReadInt(words.next(), iv) && iv >= 0) {
        G::list_reduction_threshold = std::min(iv, kMaxListReduction);
      } else {
        G::list_generation_on_gpu = 0;
      }
    }
  } else if (key == "tc" || key == "tc1" || key == "tc2" || key == "tc3") {
    // The method comes from the key before the count is checked, so "-tc2 0" still selects method
    // 1; -tc and -tc1 both give 0. The count must be above zero to be taken.
    G::feature_limiting_method = key == "tc2" ? 1 : key == "tc3" ? 2 : 0;
    if (words.consume_int([](int v) { return v > 0; }, iv)) G::feature_count_threshold = iv;
  } else if (key == "ot") {
    float fv = 0;
    if (words.consume_float(Positive, fv)) G::orientation_peak_threshold = fv;
  } else if (key == "ofix") {
    // Compares the whole word, not the key. Only "-ofix", in any letter case, turns zero
    // orientations on; a longer word with the same key, such as "-ofix-not", turns them off.
    G::zero_orientations = EqualsIgnoringCase(words.word(), "-ofix") ? 1 : 0;
  } else {
    // Returning false lets ParseArguments try the next group.
    return false;
  }
  return true;
}

// Descriptors, the feature file and how keypoints are kept; false for
// another key.
bool ParseOutputOption(const std::string& key, SiftEngine::OptionWords& words) {
  int iv = 0;
  if (key == "sd") {
    // Skipping descriptors is honoured only before initialisation.
    if (words.before_init) G::descriptor_size = 0;
  } else if (key == "unn") {
    // -unn and -ndes write the same setting, as do -k0 and -kx, so the later word of each pair
    // wins.
    G::normalised_descriptors = 0;
  } else if (key == "ndes") {
    G::normalised_descriptors = 1;
  } else if (key == "b") {
    G::binary_feature_file = 1;
  } else if (key == "fs") {
    // The block size must be 1 or more; "-fs 0" changes nothing, and the 0 is then skipped as a
    // plain word.
    if (words.consume_int([](int v) { return v >= 1; }, iv)) G::feature_block_size = iv;
  } else if (key == "k0") {
    G::keypoints_first_octave = 1;
  } else if (key == "kx") {
    G::keypoints_first_octave = 0;
  } else if (key == "da") {
    G::adaptive_dog_threshold = 1;
  } else if (key == "sign") {
    // After initialisation this is allowed only while CUDA is in use.
    if (words.before_init || G::use_cuda) G::keep_extremum_sign = 1;
  } else if (key == "lowe") {
    // The tests reach this key with "-loweo".
    G::centre_origin = 1;
  } else {
    return false;
  }
  return true;
}

// Pyramid size and memory, and the list limits; false for another key.
bool ParsePyramidOption(const std::string& key, SiftEngine::OptionWords& words) {
  int iv = 0;
  float fv = 0;
  // The tests reach this key with both "-tight" and "-tighter".
  if (key == "tigh") {
    G::tight_pyramid = 1;
  } else if (key == "p") {
    int w = 0, h = 0;
    // Both sides must be positive, and the pair is consumed by hand because ReadPair has no
    // consume helper. "0x480" leaves the pyramid size unchanged.
    if (ReadPair(words.next(), w, h) && w > 0 && h > 0) {
      ++words.i;
      G::initial_pyramid_width = w;
      G::initial_pyramid_height = h;
    }
  } else if (key == "maxd") {
    // The value is not consumed, so the number stays for the main loop to skip. A -maxd only
    // counts as given when its value is positive.
    if (ReadInt(words.next(), iv) && iv > 0) {
      G::max_working_dimension = iv;
      words.maxd_given = true;
    }
  } else if (key == "mind") {
    // Octave sizes below 8 are refused, so "-mind 4" changes nothing.
    if (ReadInt(words.next(), iv) && iv >= 8) G::min_octave_size = iv;
  } else if (key == "nomc" || key == "fmc") {
    // -nomc and -fmc write the same setting, so the later word wins.
    G::memory_cap = key == "fmc" ? 1 : 0;
  } else if (key == "unpa") {
    if (words.before_init) {
      G::packed_pyramid = 0;
      // Resets the working dimension to 2560 unless an accepted -maxd came earlier in this call. A
      // following -pack restores packing but keeps the 2560.
      if (!words.maxd_given) G::max_working_dimension = 2560;
    }
  } else if (key == "pack") {
    if (words.before_init) G::packed_pyramid = 1;
  } else if (key == "lm") {
    // The list limit must be at least 1000 and the fraction at least 0.001; both values are
    // consumed only when accepted.
    if (words.consume_int([](int v) { return v >= 1000; }, iv)) G::list_size_limit = iv;
  } else if (key == "lmp") {
    if (words.consume_float([](float v) { return v >= 0.001f; }, fv)) G::list_size_fraction = fv;
  } else {
    return false;
  }
  return true;
}

// Back end, device, window and the run's ending; false for another key.
bool ParseDeviceOption(const std::string& key, SiftEngine::OptionWords& words) {
  if (key == "cuda") {
    int iv = 0;
    if (words.before_init) {
      G::use_cuda = 1;
      // The device index is optional and must be 0 or more; a following option word such as "-di"
      // is not an int and is left for the loop. After initialisation neither the back end nor the
      // index changes, and the number is not consumed.
      if (words.consume_int([](int v) { return v >= 0; }, iv)) G::cuda_device_index = iv;
    }
  } else if (key == "cl") {
    // Only prints. No setting changes, and the key still counts as handled.
    std::cerr << "---------------------------------------------------------------------------\n"
              << "OpenCL not supported in this binary! Define CL_CUDA_SIFT_ENGINE_ENABLED to..\n"
              << "----------------------------------------------------------------------------\n";
  } else if (key == "nopr" || key == "prep") {
    G::prepare_input_on_cpu = key == "prep" ? 1 : 0;
  } else if (key == "di") {
    G::dynamic_indexing = 1;
  } else if (key == "narr") {
    G::narrow_feature_textures = 1;
  } else if (key == "fbo1" || key == "fbos") {
    // -fbo1 selects 1 and -fbos selects 0, so the later word wins.
    G::shared_framebuffer = key == "fbo1" ? 1 : 0;
  } else if (key == "winp") {
    int x = 0, y = 0;
    // Unlike -p, the coordinates need not be positive, and the pair is consumed by hand.
    if (ReadPair(words.next(), x, y)) {
      ++words.i;
      G::window_x = x;
      G::window_y = y;
    }
  } else if (key == "disp") {
    // Takes the following word whatever it starts with. Display selection only happens after the
    // whole loop.
    if (words.next() != nullptr) G::display_name = words.argv[++words.i];
  } else if (key == "exit") {
    G::exit_after_processing = 1;
  } else {
    return false;
  }
  return true;
}

}  // namespace

bool SiftEngine::ParsePathOption(const std::string& key, OptionWords& words) {
  if (key == "h" || key == "help") {
    // Prints the usage and returns true, so parsing continues with the remaining words.
    PrintUsage();
  } else if (key == "i") {
    // Every word up to the next option word is a path; the first one
    // becomes the current path, and the input it names is still to load.
    bool first = true;
    // Stops at the first word starting with '-' or at the end of the words. A path that SetPath
    // refuses is skipped without ending the list. first only clears on an accepted path, so in "-i
    // <too long> b.png" the current path becomes b.png.
    while (words.next() != nullptr && words.next()[0] != '-') {
      ++words.i;
      std::string entry;
      if (!SetPath(entry, words.word(), "Image")) continue;
      if (first) {
        current_path = entry;
        input_state = 0;
        first = false;
      }
      // Entries are appended to whatever earlier calls listed; nothing here clears the list.
      image_list.push_back(entry);
    }
  } else if (key == "il") {
    // -il and -o take the next word even when it begins with '-'.
    if (words.next() != nullptr) LoadImageList(words.argv[++words.i]);
  } else if (key == "o") {
    // When SetPath refuses the path, as the tests show for 300 characters, the output path stays
    // empty.
    if (words.next() != nullptr) SetPath(output_path, words.argv[++words.i], "Output");
  } else {
    return false;
  }
  return true;
}

bool SiftEngine::ParseScaleSpaceOption(const std::string& key, OptionWords& words) {
  int iv = 0;
  float fv = 0;
  double ranged = 0;
  if (key == "f") {
    if (words.consume_float(Positive, fv)) G::filter_width_factor = fv;
  } else if (key == "w") {
    if (words.consume_float(Positive, fv)) G::orientation_window_factor = fv;
  } else if (key == "dw") {
    if (words.consume_float(Positive, fv)) G::descriptor_grid_factor = fv;
  } else if (key == "fo") {
    // The shared range decides what is accepted: in the tests "-fo 2" and "-fo -1" are taken while
    // "-3" and "16" are not. The double is truncated toward zero when converted.
    if (words.consume_ranged(key, ranged)) G::first_octave = static_cast<int>(ranged);
  } else if (key == "no") {
    // Consuming comes first, so after initialisation the count is still taken off the words and
    // then dropped. Zero is refused and any negative count stores -1. "-no 5 -no 0" keeps 5, and
    // "-no 5 -no -5" gives -1.
    if (words.consume_int([](int v) { return v != 0; }, iv) && words.before_init) {
      G::max_octaves = iv < 0 ? -1 : iv;
    }
  } else if (key == "d") {
    // -d, -t and -e set this engine's own members rather than the global settings.
    if (words.consume_ranged(key, ranged)) dog_levels = static_cast<int>(ranged);
  } else if (key == "t") {
    if (words.consume_ranged(key, ranged)) dog_threshold = static_cast<float>(ranged);
  } else if (key == "e") {
    if (words.consume_ranged(key, ranged)) edge_threshold = static_cast<float>(ranged);
  } else if (key == "v") {
    // Never consumed: a value that is not one is looked at as a word.
    if (words.read_ranged(key, ranged)) SetVerbosityLevel(static_cast<int>(ranged));
  } else {
    return false;
  }
  return true;
}

void SiftEngine::ParseArguments(int argc, const char* const* argv) {
  // before_init stays fixed for the whole call, from whether the engine was initialized when the
  // call began.
  OptionWords words{argc, argv, !initialized};
  for (; words.i < argc; ++words.i) {
    const char* word = words.word();
    // Skips null entries, words not starting with '-' and a lone "-"; rejected option values are
    // skipped here too.
    if (word == nullptr || word[0] != '-' || word[1] == '\0') continue;
    // OptionKey turns the word into the key the groups compare; in the tests "-FO" reaches "fo",
    // "-noprep" reaches "nopr" and "-exitnow" reaches "exit". The groups are tried in order, and
    // the first one that knows the key stops the chain.
    const std::string key = OptionKey(word);
    // "-debug" and unknown keys change nothing.
    ParsePathOption(key, words) || ParseScaleSpaceOption(key, words) ||
        ParseFeatureOption(key, words) || ParseOutputOption(key, words) ||
        ParsePyramidOption(key, words) || ParseDeviceOption(key, words);
  }

  // Display selection runs once, after every word has been read, and only if the back ends provide
  // a hook.
  if (G::display_name != nullptr && EngineBackEnds().select_display) {
    EngineBackEnds().select_display();
  }
  // An output path is kept only while the image list, including entries from earlier calls, holds
  // at most one image. "-o out.sift -i a.png b.png" ends with no output path, whatever the word
  // order.
  if (!output_path.empty() && image_list.size() > 1) output_path.clear();
}

// The help test pins the first line, the closing lines and a total of 41 newlines, so changing the
// number of lines here changes what it expects.
void SiftEngine::PrintUsage() {
  std::cout
      << "SiftEngine Usage:\n"
      << "-h -help          : Parameter information\n"
      << "-i <strings>      : Filename(s) of the input image(s)\n"
      << "-il <string>      : Filename of an image list file\n"
      << "-o <string>       : Where to save SIFT features\n"
      << "-f <float>        : Filter width factor; Width will be 2*factor+1 (default : 4.0)\n"
      << "-w  <float>       : Orientation sample window factor (default: 2.0)\n"
      << "-dw <float>  *    : Descriptor grid size factor (default : 3.0)\n"
      << "-fo <int>    *    : First octave to detect DOG keypoints(default : 0)\n"
      << "-no <int>         : Maximum number of Octaves (default : no limit)\n"
      << "-d <int>          : Number of DOG levels in an octave (default : 3)\n"
      << "-t <float>        : DOG threshold (default : 0.02/3)\n"
      << "-e <float>        : Edge Threshold (default : 10.0)\n"
      << "-m2p              : 2 Orientations packed as one float\n"
      << "-s  <int=1>       : Sub-Pixel, Sub-Scale Localization, Multi-Refinement(num)\n"
      << "-lcpu -lc <int>   : CPU/GPU mixed Feature List Generation (defaut : 6)\n"
      << "                    Use GPU first, and use CPU when reduction size <= pow(2,num)\n"
      << "                    When <num> is missing or equals -1, no GPU will be used\n"
      << "-noprep           : Upload raw data to GPU (default: RGB->LUM and down-sample on CPU)\n"
      << "-sd               : Skip descriptor computation if specified\n"
      << "-unn    *         : Write unnormalized descriptor if specified\n"
      << "-b      *         : Write binary sift file if specified\n"
      << "-fs <int>         : Block Size for freature storage <default : 4>\n"
      << "-cuda <int=0>     : Use CUDA SiftEngine, and specifiy the device index\n"
      << "-tight            : Automatically resize pyramid to fit new images tightly\n"
      << "-p  <W>x<H>       : Inititialize the pyramids to contain image of WxH (eg -p 1024x768)\n"
      << "-tc[1|2|3] <int> *: Threshold for limiting the overall number of features (3 methods)\n"
      << "-v <int>          : Level of timing details. Same as calling Setverbose() function\n"
      << "-loweo            : (0, 0) at center of top-left pixel (defaut: corner)\n"
      << "-maxd <int> *     : Max working dimension (default : 2560 (unpacked) / 3200 (packed))\n"
      << "-nomc             : Disabling auto-downsamping that try to fit GPU memory cap\n"
      << "-unpack           : Use the old unpacked implementation\n"
      << "-di               : Use dynamic array indexing if available (defualt : no)\n"
      << "                    It could make computation faster on cards like GTX 280\n"
      << "-ofix     *       : use 0 as feature orientations.\n"
      << "-ofix-not *       : disable -ofix.\n"
      << "-winpos <X>x<Y> * : Screen coordinate used in Win32 to select monitor/GPU.\n"
      << "-display <string>*: Display name used in Linux/Mac to select monitor/GPU.\n"
      << "\n"
      << "NOTE: parameters marked with * can be changed after initialization\n"
      << "\n";
}

}  // namespace quellam
