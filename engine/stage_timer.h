#pragma once

// Stage timing of the engine. Times are wall-clock milliseconds from a
// steady clock, counted from the first reading in the process.

namespace quellam {

// Milliseconds since the first call (0 on the first call).
int EngineMilliseconds();
double EngineSeconds();

class StageTimer {
 public:
  // Copies the label (at most 255 characters); with print and verbose output
  // on, prints "\n[label]:\tbegin ...\n".
  void Start(const char* label, int print);
  // With print and verbose output on, prints "[label]:\t" seconds "\n".
  void Stop(int print);
  float ElapsedSeconds() const { return static_cast<float>(end_ - start_) * 0.001f; }

 private:
  char label_[256] = {};
  int start_ = 0;
  int end_ = 0;
};

// The timer shared by the front object and the pyramid stages.
StageTimer& EngineStageTimer();

}  // namespace quellam
