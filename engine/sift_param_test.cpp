#include "engine/sift_param.h"

#include <gtest/gtest.h>

#include <cmath>

namespace quellam {
namespace {

TEST(SiftParamTest, DerivesTheDefaultScaleSpace) {
  SiftParam p;
  p.ParamSetup(0);
  EXPECT_EQ(p.dog_levels, 3);
  EXPECT_EQ(p.level_max, 4);
  EXPECT_EQ(p.levels_per_octave, 6);
  EXPECT_EQ(p.level_ds, 2);
  EXPECT_EQ(p.sigma_count, 5);
  EXPECT_NEAR(p.sigma0, 1.6 * std::cbrt(2.0), 1e-5);
  EXPECT_FLOAT_EQ(p.nominal_sigma, 0.5f);
  EXPECT_FLOAT_EQ(p.dog_threshold, 0.02f / 3);
  EXPECT_FLOAT_EQ(p.edge_threshold, 10.0f);
  // Level -1 has sigma 1.6; the input carries 0.5.
  EXPECT_NEAR(p.sigma_skip0, std::sqrt(1.6 * 1.6 - 0.25), 1e-5);
  // Level ds of one octave is level -1 of the next at half the size.
  EXPECT_FLOAT_EQ(p.sigma_skip1, 0.0f);
}

TEST(SiftParamTest, LevelBlursTakeEachLevelToTheNext) {
  for (int d : {1, 3, 5}) {
    SiftParam p;
    p.dog_levels = d;
    p.ParamSetup(0);
    ASSERT_EQ(static_cast<int>(p.level_sigmas.size()), p.level_max - p.level_min);
    for (int i = p.level_min + 1; i <= p.level_max; ++i) {
      const double before = p.LevelSigma(i - 1);
      const double blur = p.level_sigmas[i - p.level_min - 1];
      EXPECT_NEAR(std::sqrt(before * before + blur * blur), p.LevelSigma(i), 1e-4) << d << " " << i;
    }
  }
}

TEST(SiftParamTest, InputBlurFollowsTheFirstOctave) {
  SiftParam p;
  p.ParamSetup(-1);
  // Doubled input carries sigma 1.0 at the first octave's scale.
  EXPECT_NEAR(p.sigma_skip0, std::sqrt(1.6 * 1.6 - 1.0), 1e-5);
  EXPECT_NEAR(p.InputBlur(-1), p.sigma_skip0, 1e-6);
  EXPECT_NEAR(p.InputBlur(1), std::sqrt(1.6 * 1.6 - 0.0625), 1e-5);
  // At -2 the input already carries more than level -1 needs.
  EXPECT_FLOAT_EQ(p.InputBlur(-2), 0.0f);
}

TEST(SiftParamTest, ZeroLevelsBecomeThree) {
  SiftParam p;
  p.dog_levels = 0;
  p.ParamSetup(0);
  EXPECT_EQ(p.dog_levels, 3);
  EXPECT_EQ(p.level_max, 4);
}

}  // namespace
}  // namespace quellam
