#pragma once

// The one NPP call the program makes, under NPP's own name, signature and types
// (NPP itself is not a dependency): a single-channel float affine warp with
// linear interpolation, run as a kernel in both builds.
//
// nppiWarpAffine_32f_C1R(pSrc, oSrcSize, nSrcStep, oSrcROI, pDst, nDstStep, oDstROI, aCoeffs,
//                        eInterpolation)
// - pSrc, pDst: device images, rows nSrcStep / nDstStep bytes apart.
// - aCoeffs maps source to destination pixel coordinates:
//   x' = c[0][0] x + c[0][1] y + c[0][2],  y' = c[1][0] x + c[1][1] y + c[1][2].
//   Pixel centres lie at integer coordinates in both images.
// - Every destination pixel of oDstROI (in destination image coordinates) is
//   written: with the source value at the inverse image of its centre,
//   interpolated linearly between the four nearest source pixels, when that
//   point lies in the source region (oSrcROI clipped to oSrcSize, taken as its
//   pixels' squares: x in [left - 0.5, right + 0.5) and likewise y, nearest
//   pixels clamped to the region); with 0 otherwise. NPP itself leaves such
//   pixels unwritten; here they always get the defined 0.
// - Only NPPI_INTER_LINEAR is supported.
// Launches are asynchronous as any kernel; a launch error gives
// NPP_CUDA_KERNEL_EXECUTION_ERROR and stays the CUDA last error.

typedef float Npp32f;

struct NppiSize {
  int width;
  int height;
};

struct NppiRect {
  int x;
  int y;
  int width;
  int height;
};

typedef enum {
  NPPI_INTER_UNDEFINED = 0,
  NPPI_INTER_NN = 1,
  NPPI_INTER_LINEAR = 2,
  NPPI_INTER_CUBIC = 4,
} NppiInterpolationMode;

typedef enum {
  NPP_CUDA_KERNEL_EXECUTION_ERROR = -1000,
  NPP_WRONG_INTERSECTION_ROI_ERROR = -1020,
  NPP_COEFFICIENT_ERROR = -56,
  NPP_INTERPOLATION_ERROR = -22,
  NPP_STEP_ERROR = -14,
  NPP_NULL_POINTER_ERROR = -8,
  NPP_SIZE_ERROR = -6,
  NPP_NO_ERROR = 0,
  NPP_SUCCESS = NPP_NO_ERROR,
} NppStatus;

NppStatus nppiWarpAffine_32f_C1R(const Npp32f* pSrc, NppiSize oSrcSize, int nSrcStep,
                                 NppiRect oSrcROI, Npp32f* pDst, int nDstStep, NppiRect oDstROI,
                                 const double aCoeffs[2][3], int eInterpolation);
