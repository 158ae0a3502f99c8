#pragma once

#include <optional>
#include <vector>

#include "describe/asift_keypoint.h"
#include "describe/cpu_sift.h"

namespace quellam {

// ASIFT with the CPU SIFT: every simulated view of num_tilt tilts is made and
// described under OpenMP (tilts in parallel, rotations nested), its
// keypoints filtered and mapped back into the input. keys is resized to the
// lattice and filled; returns the total keypoint count, or -1, having said
// why, for num_tilt < 1, a config the CPU SIFT refuses or a view that could
// not be made.
int compute_asift_keypoints_omp(const std::vector<float>& pixels, int width, int height,
                                int num_tilt, int verbose, AsiftViewKeypoints& keys,
                                const SiftConfig& config);
// The same on width x height pixels the caller holds.
int compute_asift_keypoints_omp(const float* pixels, int width, int height, int num_tilt,
                                int verbose, AsiftViewKeypoints& keys, const SiftConfig& config);

// The working memory the views described at once may hold, given the
// process's memory limit in bytes (memory_limit_bytes): 768 MiB, or less
// under a limit. One view always runs, whatever its size.
double view_memory_budget_bytes(std::optional<double> limit_bytes);
// Under a limit, what the views in flight and the keypoints kept may hold
// together with `resident_bytes` already in use: the process stays within
// seven eighths of the limit. One view larger than the budget above runs
// alone when it fits here; one larger than this is refused.
double view_memory_bound_bytes(double limit_bytes, double resident_bytes);

}  // namespace quellam
