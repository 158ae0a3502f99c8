#pragma once

#include <array>
#include <vector>

#include "describe/asift_keypoint.h"

namespace quellam {

// Parameters of the CPU SIFT, on grey levels 0..255. One record is shared,
// read-only, by every thread of an extraction.
struct SiftConfig {
  int max_octaves = 100000;  // upper bound on the number of octaves
  int double_image = 0;      // must be 0: first_octave says how to upsample
  // Octave the scale space starts at: -1 doubles the input first (pixel
  // 2k of the doubled image is input pixel k), 1 halves it.
  int first_octave = 0;
  float input_blur = 0.5f;  // blur the input is taken to carry, input pixels
  // 0, or the largest side of the first octave's image: the first octave rises
  // until the image fits, as the engine's working dimension has it.
  int max_working_dimension = 0;
  float base_sigma = 1.6f;                 // blur of the first level of each octave
  int border = 5;                          // pixels skipped at each edge in the extremum search
  int scales = 3;                          // intervals per octave
  float peak_threshold = 0.04f * 255 / 3;  // minimum |DoG| of a keypoint
  float edge_threshold = 0.06f;            // edge test factor after the first octave
  float edge_threshold_first_octave = 0.08f;
  int orientation_bins = 36;
  float orientation_sigma = 1.5f;       // histogram window, in keypoint sigmas
  float orientation_peak_ratio = 0.8f;  // further peaks down to this fraction of the highest
  float descriptor_clamp = 0.2f;        // clamp of normalised descriptor values
  int descriptor_cell_factor = 3;       // descriptor cell width, in keypoint sigmas
  float descriptor_weight_factor = 1.0f;
  int signless_orientation = 0;  // 1: descriptor orientations modulo pi
  float gpu_ratio_limit = 0.0f;  // GPU descriptor match limits, set by the matcher
  float gpu_distance_limit = 0.0f;
  int thread_failure_message = 0;  // 1: report a failed view-producer thread start
};

// Resets the detector fields to their defaults; the two GPU limits are left
// as they are.
void init_sift_config(SiftConfig& config);

// The octave a width x height image starts at: first_octave, raised while
// its image is larger than max_working_dimension.
int first_octave_in_force(int width, int height, const SiftConfig& config);

// The smallest scale a keypoint of an image starting at `octave` can have:
// extrema are sought from the second level of an octave on, and a refined
// extremum moves at most 1.5 levels, so base_sigma 2^(octave - 0.5 / scales).
double min_keypoint_scale(int octave, const SiftConfig& config);
// Whether the CPU SIFT runs with config; if not says why ("The CPU SIFT does
// not double the image: double_image must be 0.").
bool cpu_sift_config_usable(const SiftConfig& config);

// Appends the SIFT keypoints of a width x height grey image to list: x, y,
// scale in input pixels, orientation in radians, descriptor values 0..255.
// t and theta are left for the caller. Reentrant. False, list untouched, for
// a config that cpu_sift_config_usable refuses.
bool detect_cpu_sift_keypoints(const float* pixels, std::vector<AsiftKeypoint>& list, int width,
                               int height, const SiftConfig& config);

// The weighted gradient histogram of a keypoint's descriptor window, before
// normalisation, with values laid out as the descriptor's. `level` is the
// width x height blur level the keypoint was found on; y, x and sigma are in
// its pixels, angle in radians.
std::array<float, 128> cpu_sift_descriptor_window(const float* level, int width, int height,
                                                  float y, float x, float sigma, float angle,
                                                  const SiftConfig& config);

// Brings keypoints of the detector above into the GPU SIFT engine's
// convention, the one every feature file and the candidate pool use: the
// engine reports its orientation mirrored, so the angle is negated and each
// cell's 8 orientation bins are reversed (bin o becomes bin (8 - o) mod 8).
// Without this, features of the two routes never match each other.
void to_engine_convention(std::vector<AsiftKeypoint>& list);

}  // namespace quellam
