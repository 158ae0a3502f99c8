#pragma once

#include <vector>

namespace quellam {

// Scale-space parameters of one engine. Zero values are derived by
// ParamSetup, which the front object runs once, at initialisation.
class SiftParam {
 public:
  SiftParam();

  // Derives the unset values and the per-level blurs for the given first
  // octave. Levels are numbered level_min .. level_max within an octave.
  void ParamSetup(int first_octave);

  // Sigma of level i of an octave: sigma0 x 2^(i/d).
  float LevelSigma(int level) const;
  // The blur that takes the input, at its nominal sigma, to level_min of
  // first octave o; 0 when the input already carries that much.
  float InputBlur(int first_octave) const;

  // Entry i - level_min - 1, for i = level_min + 1 .. level_max: the blur that
  // takes level i - 1 to level i.
  std::vector<float> level_sigmas;
  float sigma_skip0 = 0;      // input at nominal sigma -> first level of the first octave
  float sigma_skip1 = 0;      // level_ds of an octave -> first level of the next
  float sigma0 = 0;           // sigma of level 0 of an octave; 0 = derive
  float nominal_sigma = 0;    // blur the input is assumed to carry; 0 = derive
  int sigma_count = 0;        // level_max - level_min
  int dog_levels = 3;         // d: detection levels per octave ("-d")
  int levels_per_octave = 0;  // level_max - level_min + 1
  int level_min = -1;
  int level_max = 0;         // 0 = derive
  int level_ds = 0;          // level down-sampled to start the next octave
  float dog_threshold = 0;   // "-t"; 0 = derive
  float edge_threshold = 0;  // "-e"; 0 = derive
};

}  // namespace quellam
