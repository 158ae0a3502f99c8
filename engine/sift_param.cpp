/*
 * Fills in the scale-space parameters left at zero and precomputes the Gaussian blurs between
 * pyramid levels. The blurs come from sigma0 x 2^(i/d). ExtraBlur treats sigmas within 0.001 as
 * equal, so rounding cannot yield the root of a tiny or negative difference.
 */
#include "engine/sift_param.h"

#include <algorithm>
#include <cmath>

namespace quellam {

namespace {

// sqrt(a^2 - b^2), or 0 when b already reaches a.
float ExtraBlur(double a, double b) { return a > b + 0.001 ? std::sqrt(a * a - b * b) : 0.0f; }

}  // namespace

SiftParam::SiftParam() = default;

void SiftParam::ParamSetup(int first_octave) {
  // dog_levels must be settled first, because level_max, sigma0 and dog_threshold all derive from
  // it.
  if (dog_levels == 0) dog_levels = 3;
  if (level_max == 0) level_max = dog_levels + 1;
  const double d = dog_levels;
  if (sigma0 == 0) sigma0 = static_cast<float>(std::pow(2.0, 1.0 / d) * 1.6);
  if (nominal_sigma == 0) nominal_sigma = 0.5f;
  levels_per_octave = level_max - level_min + 1;
  level_ds = std::min(level_min + dog_levels, level_max);

  // With d = 3, k = 2^(1/3) and sigma0 = 1.6k, so level -1 has sigma 1.6. At first octave 0 the
  // input carries 0.5, giving sigma_skip0 = sqrt(2.56 - 0.25), about 1.52.
  const double k = std::pow(2.0, 1.0 / d);
  const double a = sigma0 * std::pow(k, level_min);
  sigma_skip0 = ExtraBlur(a, nominal_sigma / std::pow(2.0, first_octave));
  // With level_ds = 2, the target is sigma0 x k^-1 = 1.6, equal to a, so sigma_skip1 is 0.
  sigma_skip1 = ExtraBlur(a, sigma0 * std::pow(k, level_ds - dog_levels));

  sigma_count = level_max - level_min;
  level_sigmas.assign(sigma_count, 0.0f);
  // sqrt(s_i^2 - s_(i-1)^2) with s_(i-1) = s_i / k, which simplifies to s_i x sqrt(1 - 1/k^2).
  for (int i = level_min + 1; i <= level_max; ++i) {
    level_sigmas[i - level_min - 1] =
        static_cast<float>(sigma0 * std::pow(k, i) * std::sqrt(1.0 - 1.0 / (k * k)));
  }
  if (dog_threshold == 0) dog_threshold = 0.02f / dog_levels;
  if (edge_threshold == 0) edge_threshold = 10.0f;
}

float SiftParam::LevelSigma(int level) const {
  return static_cast<float>(sigma0 * std::pow(2.0, static_cast<double>(level) / dog_levels));
}

float SiftParam::InputBlur(int first_octave) const {
  const double a = sigma0 * std::pow(2.0, static_cast<double>(level_min) / dog_levels);
  return ExtraBlur(a, nominal_sigma / std::pow(2.0, first_octave));
}

}  // namespace quellam
