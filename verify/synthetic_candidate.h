#pragma once

// Pools built in memory as matching and refinement leave them, for the
// validation tests and benchmark: one match per query keypoint, match k
// using query keypoint k and candidate keypoint k, every match strong and
// unflagged.

#include <Eigen/Dense>
#include <cstdint>
#include <vector>

#include "core/candidate_pool.h"

namespace quellam {

// count query keypoints spread uniformly over a width x height query image.
void set_synthetic_query(CandidatePool& pool, int32_t count, int32_t width, int32_t height,
                         uint32_t seed);

// Adds a candidate image of width x height. A fraction inlier_fraction of the
// matches maps its query keypoint by `homography` (plus Gaussian noise of
// noise_px pixels per axis), with the local affine map of the homography;
// the other matches pair random points with random local maps. Returns,
// per match, whether it is a true match.
std::vector<bool> add_synthetic_candidate(CandidatePool& pool, const Eigen::Matrix3d& homography,
                                          double inlier_fraction, double noise_px, int32_t width,
                                          int32_t height, uint32_t seed);

// Seeds the validation's generator and OpenCV's k-means generator, so that
// draws and k-means centres repeat from run to run.
void seed_verification_generators(uint32_t seed);

// A homography seen from a fairly different viewpoint: rotation, scale,
// shear and perspective, mapping a width x height image into itself.
Eigen::Matrix3d synthetic_homography(int32_t width, int32_t height);

}  // namespace quellam
