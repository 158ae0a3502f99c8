/*
 * Measures stage times as whole milliseconds from one process-wide steady-clock origin; the shared
 * timer's Start and Stop bracket a stage, optionally printing its label and elapsed seconds.
 */
#include "engine/stage_timer.h"

#include <chrono>
#include <cstdio>
#include <cstring>

#include "engine/global_param.h"

namespace quellam {

int EngineMilliseconds() {
  using Clock = std::chrono::steady_clock;
  static const Clock::time_point base = Clock::now();
  return static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - base).count());
}

double EngineSeconds() { return EngineMilliseconds() * 0.001; }

void StageTimer::Start(const char* label, int print) {
  // strncpy leaves a label of 255 or more characters unterminated, hence the next line.
  std::strncpy(label_, label, sizeof(label_) - 1);
  label_[sizeof(label_) - 1] = '\0';
  start_ = EngineMilliseconds();
  // ElapsedSeconds reads 0 until Stop.
  end_ = start_;
  if (print && GlobalParam::verbose) std::printf("\n[%s]:\tbegin ...\n", label_);
}

void StageTimer::Stop(int print) {
  end_ = EngineMilliseconds();
  if (print && GlobalParam::verbose) std::printf("[%s]:\t%g\n", label_, ElapsedSeconds());
}

StageTimer& EngineStageTimer() {
  static StageTimer timer;
  return timer;
}

}  // namespace quellam
