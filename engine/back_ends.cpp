#include "engine/back_ends.h"

#include "engine/cuda/cuda_kernels.h"
#include "engine/cuda/pyramid_cu.h"

namespace quellam {

namespace {

// The CUDA back end is built in; the OpenGL one is not (yet), which the front
// treats as an OpenGL back end that cannot run.
BackEnds BuiltInBackEnds() {
  BackEnds back_ends;
  back_ends.check_cuda_device = &CudaKernels::CheckCudaDevice;
  back_ends.create_cuda_pyramid = &CreatePyramidCU;
  return back_ends;
}

}  // namespace

BackEnds& EngineBackEnds() {
  static BackEnds back_ends = BuiltInBackEnds();
  return back_ends;
}

void RestoreBackEnds() { EngineBackEnds() = BuiltInBackEnds(); }

}  // namespace quellam
