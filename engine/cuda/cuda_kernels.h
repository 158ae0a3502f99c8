#pragma once

// The engine's CUDA kernel module: one static host function per device
// computation. Each binds the images it reads as texture views, picks the launch
// shape, launches its kernel and, where a label is given, reports a launch error
// on standard error. The kernels are single-source: nvcc compiles them in the
// CUDA build, the device stand-in runs them in the host build.
//
// Settings the kernels read are passed in by the caller (the pyramid), so each
// kernel can be driven with any values in tests.

#include "engine/cuda/cu_tex_image.h"

namespace quellam {

// Values of the keypoint test (FindKeypoints).
struct KeypointTest {
  float dog_threshold = 0.02f / 3;
  float edge_threshold = 10.0f;
  bool subpixel = true;
};

// Values of the orientation step (ComputeOrientations).
struct OrientationSettings {
  float window_factor = 2.0f;  // -w: half-size of the window in Gaussian sigmas
  int max_orientations = 2;    // 0 with -ofix
  bool given = false;          // the list holds caller keypoints (x, y, s, o)
  bool subpixel = true;        // read the keypoint map's offsets
  bool keep_sign = false;      // minima get a negative scale
};

class CudaKernels {
 public:
  // Device check and errors.
  // 1 when device `device` is usable (and selected), else 0. With exactly one
  // device it sets the texture size limit to 32768 and the GPU memory figure to
  // the device's memory in MiB (GlobalParam).
  static int CheckCudaDevice(int device);
  // Reads and clears the error state; prints "label:\t" and the error text on
  // standard error and returns 1 when there was one.
  static int ReportCudaError(const char* label = nullptr);
  static void WaitForDevice();

  // Filtering and sampling (images of one channel).
  // Separable Gaussian of src into dst through tmp, all of src's size. The taps
  // span 2 ceil(width_factor sigma - 0.5) + 1 pixels, limited to 5..33. A sigma of
  // 0 or less copies src.
  static void GaussianBlur(CuTexImage* dst, CuTexImage* src, CuTexImage* tmp, float sigma,
                           float width_factor = 4.0f);
  // Filter width (odd, 5..33) and normalised taps for sigma; false for sigma <= 0.
  static bool GaussianTaps(float sigma, float width_factor, float* taps, int* width);
  // dst = src scaled up by 2^k (k = 1, 2, 3; other values launch nothing).
  static void Upsample(CuTexImage* dst, CuTexImage* src, int log2_factor);
  // dst = every 2^k-th pixel of every 2^k-th row of src; dst keeps its size.
  static void Downsample(CuTexImage* dst, CuTexImage* src, int log2_factor);
  // One channel from an RGBA image: luminance with convert, else the first channel.
  static void ReduceChannels(CuTexImage* dst, CuTexImage* src, int convert);

  // Detection. dog = level - previous; gradient (magnitude, angle) of level when
  // the gradient image has storage (it may be null).
  static void MakeDogAndGradient(CuTexImage* level, CuTexImage* previous, CuTexImage* dog,
                                 CuTexImage* gradient);
  // Keypoint map (type, dx, dy, ds) of dog against its neighbours in scale.
  static void FindKeypoints(CuTexImage* previous, CuTexImage* dog, CuTexImage* next,
                            CuTexImage* keymap, const KeypointTest& test);

  // List generation through a 4-way histogram pyramid of int4 cells.
  static void InitHistogramLevel(CuTexImage* keymap, CuTexImage* hist);
  static void ReduceHistogramLevel(CuTexImage* src, CuTexImage* dst);
  static void WalkFeatureList(CuTexImage* list, CuTexImage* hist);

  // Orientations: list of float4 features (or int4 positions during detection).
  static void ComputeOrientations(CuTexImage* list, CuTexImage* gradient, CuTexImage* keymap,
                                  float sigma, float sigma_step, const OrientationSettings& s);
  // 128 floats per feature into descriptors (sized here); rectangular windows
  // for given rectangles; normalised (unit length, clipped at 0.2, unit again).
  // The dynamic-indexing variant ("-di") computes the same values.
  static void ComputeDescriptors(CuTexImage* list, CuTexImage* gradient, CuTexImage* descriptors,
                                 bool rectangular, float grid_factor = 3.0f, bool normalise = true,
                                 bool dynamic_indexing = false);

  // Descriptor matching. Descriptor images hold 8 texels of 4 words (128 bytes)
  // per feature; set 1 is the query set (rows), set 2 the other (columns).
  // dot = N1 rows of N2 byte dot products; cand, when given, the per column
  // (best, row, second) of each group of 8 rows (N2 x ceil(N1 / 8) x 4).
  static void MultiplyDescriptors(CuTexImage* des1, CuTexImage* des2, CuTexImage* dot,
                                  CuTexImage* cand);
  // As above, with pairs whose locations (x, y per feature) disagree with the
  // homography H or the fundamental matrix F (3 x 3, row-major) penalised so
  // that they cannot match.
  static void MultiplyDescriptorsGuided(CuTexImage* des1, CuTexImage* des2, CuTexImage* loc1,
                                        CuTexImage* loc2, CuTexImage* dot, CuTexImage* cand,
                                        const float H[9], float hdistmax, const float F[9],
                                        float fdistmax);
  // Per row: the best column, or -1 unless its angle is below distmax and below
  // ratiomax times the second-best angle.
  static void MatchRows(CuTexImage* dot, CuTexImage* match, float distmax, float ratiomax);
  // As MatchRows, accepting at equality, and writing both angles of every row.
  static void LaunchRowMatchWithDistances(CuTexImage* dot, CuTexImage* match, CuTexImage* dist1,
                                          CuTexImage* dist2, float distmax, float ratiomax);
  // Per column: the best row over the column candidates, with MatchRows' tests.
  static void MatchColumns(CuTexImage* cand, CuTexImage* match, float distmax, float ratiomax);

  // Viewer pictures of a level, into dst sized like the source: the DOG as grey
  // 0.5 + 20 v limited to 0..1 (border 0.5); the gradient magnitude as grey 5 m
  // (border 0); the keypoint map as RGBA, maxima red, minima green and the
  // DOG's grey elsewhere.
  static void ConvertDogForDisplay(CuTexImage* dog, CuTexImage* dst);
  static void ConvertGradientForDisplay(CuTexImage* gradient, CuTexImage* dst);
  static void ConvertKeypointsForDisplay(CuTexImage* keymap, CuTexImage* dog, CuTexImage* dst);
  // Viewer vertices (x, y, 0, 1) of a feature list (x, y, scale, orientation):
  // one point a feature; or 10 a feature, five line segments of its box of
  // half-size |3 scale| turned by its orientation (centre to (r, 0), then the
  // sides).
  static void MakeKeypointPoints(CuTexImage* list, CuTexImage* points);
  static void MakeKeypointBoxes(CuTexImage* list, CuTexImage* boxes);
};

}  // namespace quellam
