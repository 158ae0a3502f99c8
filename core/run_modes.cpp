/*
 * Dispatches a run mode by name. run_quellam first reads the matching and SIFT settings files from
 * the working directory. It then calls the runner at the same position in kRunners as the mode's
 * name in kRunModeNames. A runner that returns an exit code ends the run at once; otherwise the
 * console pause follows and the exit code is 0. Every runner here reports its mode as not built
 * and returns 3.
 */
#include "core/run_modes.h"

#include <iostream>

#include "platform/console.h"

namespace quellam {

namespace {

// Exit code of a mode whose pipeline is not part of this build yet.
constexpr int kNotBuilt = 3;

// A mode ends either normally (nullopt: the remaining comparisons and the
// pause follow) or early with the process's exit code.
using ModeResult = std::optional<int>;

ModeResult not_built(const char* mode) {
  std::cout << "Mode \"" << mode << "\" is not built yet." << std::endl;
  return kNotBuilt;
}

ModeResult run_full(const MatchingSettings&, const RunInputs&) { return not_built("full"); }
ModeResult run_mtch_blat(const MatchingSettings&, const RunInputs&) {
  return not_built("mtch+blat");
}
ModeResult run_blat(const MatchingSettings&, const RunInputs&) { return not_built("blat"); }
ModeResult run_mtch(const MatchingSettings&, const RunInputs&) { return not_built("mtch"); }
ModeResult run_sift(const MatchingSettings&, const RunInputs&) { return not_built("sift"); }
ModeResult run_pwis(const MatchingSettings&, const RunInputs&) { return not_built("pwis"); }
ModeResult run_precomp(const MatchingSettings&, const RunInputs&) { return not_built("PreComp"); }
ModeResult run_query(const MatchingSettings&, const RunInputs&) { return not_built("Query"); }

}  // namespace

// A pair given explicitly wins; otherwise mtch+blat defaults to 0000.sift with 0009.sift, and
// every other mode to 0000.sift with 0001.sift.
std::pair<std::string, std::string> RunInputs::pair_for(const std::string& mode) const {
  if (pair) return *pair;
  if (mode == "mtch+blat") return {"0000.sift", "0009.sift"};
  return {"0000.sift", "0001.sift"};
}

bool is_run_mode(const std::string& name) {
  for (const char* m : kRunModeNames) {
    if (name == m) return true;
  }
  return false;
}

int run_quellam(const std::string& mode, const RunInputs& inputs) {
  // Settings are read before the mode is looked up, so even an unknown mode reads both files.
  MatchingSettings settings;
  read_matching_settings(settings, "./bilateral_settings.txt");
  // The SIFT settings go into sift_param_settings, which is not local to this function.
  read_sift_settings(sift_param_settings, "./siftParam_settings.txt", true);

  using Runner = ModeResult (*)(const MatchingSettings&, const RunInputs&);
  // The order must follow kRunModeNames: the assert checks only the count, so swapping two entries
  // would run the wrong mode.
  static constexpr Runner kRunners[] = {run_full, run_mtch_blat, run_blat,    run_mtch,
                                        run_sift, run_pwis,      run_precomp, run_query};
  static_assert(std::size(kRunners) == std::size(kRunModeNames));
  for (size_t m = 0; m < std::size(kRunModeNames); ++m) {
    if (mode != kRunModeNames[m]) continue;
    if (ModeResult early = kRunners[m](settings, inputs)) return *early;
  }
  pause_console();
  return 0;
}

}  // namespace quellam
