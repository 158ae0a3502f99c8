#pragma once

#include <chrono>

namespace quellam {

// Elapsed wall-clock time. Stage timings are printed in seconds of real time:
// clock() counts CPU time summed over all threads here, which overstates every
// parallel stage.
class WallClock {
 public:
  WallClock() : start_(std::chrono::steady_clock::now()) {}
  void restart() { start_ = std::chrono::steady_clock::now(); }
  double seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  }
  double milliseconds() const { return seconds() * 1000.0; }

 private:
  std::chrono::steady_clock::time_point start_;
};

}  // namespace quellam
