#include <cuda_runtime.h>

#include <algorithm>
#include <cmath>

#include "platform/cuda/launch.h"
#include "platform/npp/nppi_warp_affine.h"

namespace quellam {
namespace {

// The inverse map (destination to source) and the source region.
struct WarpGeometry {
  float a00, a01, a02, a10, a11, a12;
  int left, top, right, bottom;  // inclusive pixel bounds of the source region
};

__device__ __forceinline__ const float* source_row(const char* src, int step, int y) {
  return reinterpret_cast<const float*>(src + static_cast<long long>(y) * step);
}

__global__ void warp_affine_linear(const char* src, int src_step, char* dst, int dst_step,
                                   int dst_x, int dst_y, int dst_width, int dst_height,
                                   WarpGeometry g) {
  const int ox = blockIdx.x * blockDim.x + threadIdx.x;
  const int oy = blockIdx.y * blockDim.y + threadIdx.y;
  if (ox >= dst_width || oy >= dst_height) return;
  const float x = static_cast<float>(dst_x + ox);
  const float y = static_cast<float>(dst_y + oy);
  const float sx = g.a00 * x + g.a01 * y + g.a02;
  const float sy = g.a10 * x + g.a11 * y + g.a12;
  float value = 0.0f;
  // Written so that NaN coordinates fall outside as well.
  if (sx >= g.left - 0.5f && sx < g.right + 0.5f && sy >= g.top - 0.5f && sy < g.bottom + 0.5f) {
    const float fx0 = floorf(sx);
    const float fy0 = floorf(sy);
    const float ax = sx - fx0;
    const float ay = sy - fy0;
    const int x0 = max(static_cast<int>(fx0), g.left);
    const int y0 = max(static_cast<int>(fy0), g.top);
    const int x1 = min(static_cast<int>(fx0) + 1, g.right);
    const int y1 = min(static_cast<int>(fy0) + 1, g.bottom);
    const float* r0 = source_row(src, src_step, y0);
    const float* r1 = source_row(src, src_step, y1);
    value = (1.0f - ay) * ((1.0f - ax) * r0[x0] + ax * r0[x1]) +
            ay * ((1.0f - ax) * r1[x0] + ax * r1[x1]);
  }
  reinterpret_cast<float*>(dst + static_cast<long long>(dst_y + oy) * dst_step)[dst_x + ox] = value;
}

}  // namespace
}  // namespace quellam

NppStatus nppiWarpAffine_32f_C1R(const Npp32f* pSrc, NppiSize oSrcSize, int nSrcStep,
                                 NppiRect oSrcROI, Npp32f* pDst, int nDstStep, NppiRect oDstROI,
                                 const double aCoeffs[2][3], int eInterpolation) {
  if (pSrc == nullptr || pDst == nullptr || aCoeffs == nullptr) return NPP_NULL_POINTER_ERROR;
  if (oSrcSize.width <= 0 || oSrcSize.height <= 0 || oSrcROI.width <= 0 || oSrcROI.height <= 0 ||
      oDstROI.width <= 0 || oDstROI.height <= 0 || oDstROI.x < 0 || oDstROI.y < 0) {
    return NPP_SIZE_ERROR;
  }
  const long long dst_row_bytes = (static_cast<long long>(oDstROI.x) + oDstROI.width) * 4;
  if (nSrcStep < static_cast<long long>(oSrcSize.width) * 4 || nDstStep < dst_row_bytes) {
    return NPP_STEP_ERROR;
  }
  if (eInterpolation != NPPI_INTER_LINEAR) return NPP_INTERPOLATION_ERROR;

  quellam::WarpGeometry g;
  g.left = std::max(oSrcROI.x, 0);
  g.top = std::max(oSrcROI.y, 0);
  g.right = static_cast<int>(
      std::min<long long>(static_cast<long long>(oSrcROI.x) + oSrcROI.width, oSrcSize.width) - 1);
  g.bottom = static_cast<int>(
      std::min<long long>(static_cast<long long>(oSrcROI.y) + oSrcROI.height, oSrcSize.height) - 1);
  if (g.left > g.right || g.top > g.bottom) return NPP_WRONG_INTERSECTION_ROI_ERROR;

  const double c00 = aCoeffs[0][0], c01 = aCoeffs[0][1], c02 = aCoeffs[0][2];
  const double c10 = aCoeffs[1][0], c11 = aCoeffs[1][1], c12 = aCoeffs[1][2];
  const double det = c00 * c11 - c01 * c10;
  if (!std::isfinite(det) || det == 0.0 || !std::isfinite(c02) || !std::isfinite(c12)) {
    return NPP_COEFFICIENT_ERROR;
  }
  g.a00 = static_cast<float>(c11 / det);
  g.a01 = static_cast<float>(-c01 / det);
  g.a02 = static_cast<float>((c01 * c12 - c11 * c02) / det);
  g.a10 = static_cast<float>(-c10 / det);
  g.a11 = static_cast<float>(c00 / det);
  g.a12 = static_cast<float>((c10 * c02 - c00 * c12) / det);

  // A CUDA error left by earlier work is the caller's, not this launch's.
  const bool error_pending = cudaPeekAtLastError() != cudaSuccess;
  const dim3 block(32, 8);
  const dim3 grid((oDstROI.width + block.x - 1) / block.x,
                  (oDstROI.height + block.y - 1) / block.y);
  quellam::launch_kernel<quellam::warp_affine_linear>(
      quellam::barrier_free(grid, block), reinterpret_cast<const char*>(pSrc), nSrcStep,
      reinterpret_cast<char*>(pDst), nDstStep, oDstROI.x, oDstROI.y, oDstROI.width, oDstROI.height,
      g);
  if (!error_pending && cudaPeekAtLastError() != cudaSuccess) {
    return NPP_CUDA_KERNEL_EXECUTION_ERROR;
  }
  return NPP_SUCCESS;
}
