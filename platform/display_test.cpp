/*
 * Checks that a headless Display reports none, opens no window, and prints its notice only for the
 * first of two show calls.
 */
#include "platform/display.h"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

namespace quellam {
namespace {

TEST(Display, HeadlessSaysOnceAndShowsNothing) {
  Display display = Display::headless();
  EXPECT_FALSE(display.available());
  const cv::Mat image(4, 4, CV_8UC3, cv::Scalar::all(0));
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(display.show("a", image));
  EXPECT_FALSE(display.show("b", image));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "No display available, match windows are skipped ...\n");
}

}  // namespace
}  // namespace quellam
