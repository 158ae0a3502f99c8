#include "engine/back_ends.h"

#include "engine/cuda/cuda_kernels.h"

namespace quellam {

namespace {

BackEnds BuiltInBackEnds() {
  BackEnds back_ends;
  back_ends.check_cuda_device = &CudaKernels::CheckCudaDevice;
  return back_ends;
}

}  // namespace

BackEnds& EngineBackEnds() {
  static BackEnds back_ends = BuiltInBackEnds();
  return back_ends;
}

void RestoreBackEnds() { EngineBackEnds() = BuiltInBackEnds(); }

}  // namespace quellam
