#include "engine/back_ends.h"

#include "engine/cuda/cuda_kernels.h"
#include "engine/cuda/pyramid_cu.h"
#include "engine/gl/global_util.h"
#include "engine/gl/pyramid_gl.h"
#include "engine/gl_tex_input.h"

namespace quellam {

namespace {

BackEnds BuiltInBackEnds() {
  BackEnds back_ends;
  back_ends.check_cuda_device = &CudaKernels::CheckCudaDevice;
  back_ends.create_cuda_pyramid = &CreatePyramidCU;
  back_ends.create_gl_pyramid = &CreatePyramidGL;
  back_ends.create_gl_context = &GlobalUtil::CreateGLContext;
  back_ends.check_gl_support = [] { GlobalUtil::CheckGLSupport(0); };
  back_ends.setup_texture_state = &GlobalUtil::SetupTextureState;
  // Through a 1 x 1 port first: fitting skips a viewport that already has the
  // size, and the projection left with it need not be ours.
  back_ends.fit_input_viewport = [](GLTexInput& input) {
    GlobalUtil::FitViewPort(1, 1);
    input.FitDrawViewport();
  };
  back_ends.select_display = &GlobalUtil::SelectDisplay;
  return back_ends;
}

}  // namespace

BackEnds& EngineBackEnds() {
  static BackEnds back_ends = BuiltInBackEnds();
  return back_ends;
}

void RestoreBackEnds() { EngineBackEnds() = BuiltInBackEnds(); }

}  // namespace quellam
