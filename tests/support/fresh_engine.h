#pragma once

// A GPU SIFT engine nobody has set up, behind gpu_sift for a test's lifetime.
// The engine takes most option words and its back end only at its first
// set-up and keeps them for the life of the process, so a test that sets it
// up with words of its own, or at all, needs a new one or the words of an
// earlier test hold. The guard starts from the initial settings, the built-in
// back ends and the device stand-in's defaults; on leaving it puts back the
// engine, its settings and the extraction settings it found.

#include <memory>

#include "describe/gpu_sift_glue.h"
#include "describe/sift_param_settings.h"
#include "engine/back_ends.h"
#include "engine/global_param.h"
#include "engine/sift_engine.h"
#if defined(QUELLAM_CUDA_STAND_IN)
#include "platform/cuda/stand_in_device.h"
#endif

namespace quellam::testing {

class FreshEngine {
 public:
  FreshEngine() {
    ResetProcessState();
    GlobalParam::RestoreDefaults();
    engine_.reset(new SiftEngine(1));
    gpu_sift = engine_.get();
    gpu_sift_ready = 0;
  }
  // The engine goes first, while the settings it was made under still hold.
  ~FreshEngine() {
    engine_.reset();
    gpu_sift = saved_engine_;
    gpu_sift_ready = saved_ready_;
    sift_param_settings = saved_sift_settings_;
    ResetProcessState();
    GlobalParam::settings = saved_settings_;
  }
  FreshEngine(const FreshEngine&) = delete;
  FreshEngine& operator=(const FreshEngine&) = delete;

 private:
  static void ResetProcessState() {
    RestoreBackEnds();
#if defined(QUELLAM_CUDA_STAND_IN)
    reset_stand_in_device();
#endif
  }

  SiftEngine* const saved_engine_ = gpu_sift;
  const int saved_ready_ = gpu_sift_ready;
  const GlobalSettings saved_settings_ = GlobalParam::settings;
  const SiftParamSettings saved_sift_settings_ = sift_param_settings;
  std::unique_ptr<SiftEngine> engine_;
};

}  // namespace quellam::testing
