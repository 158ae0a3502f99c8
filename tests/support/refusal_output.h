#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace quellam::testing {

// A routine that refuses its input returns false and says why on standard
// output; the mode then ends the run. Checks both: `call` returns false and
// what it printed matches the regular expression `pattern`.
inline void expect_refused(const std::function<bool()>& call, const std::string& pattern) {
  ::testing::internal::CaptureStdout();
  const bool accepted = call();
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(accepted) << pattern;
  EXPECT_THAT(out, ::testing::ContainsRegex(pattern));
}

}  // namespace quellam::testing
