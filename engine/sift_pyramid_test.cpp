/*
 * Checks OctaveCountForSize at its rounding edges and with a raised minimum octave size, restoring
 * defaults around the change.
 */
#include "engine/sift_pyramid.h"

#include <gtest/gtest.h>

namespace quellam {
namespace {

TEST(SiftPyramidTest, OctaveCountForSize) {
  GlobalParam::RestoreDefaults();
  // max(1, floor(log2(2 x dimension / 16))).
  for (auto [dimension, octaves] :
       {std::pair{480, 5}, {512, 6}, {511, 5}, {16, 1}, {8, 1}, {1, 1}}) {
    EXPECT_EQ(SiftPyramid::OctaveCountForSize(dimension), octaves) << dimension;
  }
  GlobalParam::min_octave_size = 32;
  // floor(log2(1024 / 32)) = 5 octaves.
  EXPECT_EQ(SiftPyramid::OctaveCountForSize(512), 5);
  GlobalParam::RestoreDefaults();
}

}  // namespace
}  // namespace quellam
