#pragma once

#include <Eigen/Dense>

#include "core/array_utils.h"

namespace quellam {

// The 2 x 2 map R(p3) * diag(p2, 1) * R(p1) of every column p of keypoint
// parameters (scale * t, -orientation, t, rotation), column-major in out.
void build_keypoint_affines(const Matrix4Xf& parameters, Matrix4Xf& out);

// The frame of a keypoint in its input image, from its parameters p = (scale
// * t, -orientation, t, rotation): the map from the descriptor's axes to input
// pixels, scale * R(rotation) * diag(1, t) * R(-orientation). The keypoint was
// found in a view rotated by `rotation` and compressed by t along its rows;
// feature files carry the orientation mirrored (the GPU SIFT engine's
// convention, which every route writes), so -orientation is the angle from
// the view's x axis, y downwards. The local map below is checked against it.
Eigen::Matrix2f keypoint_frame(const Eigen::Vector4f& p);

// The local affine map of a match from the keypoint maps of its query and
// candidate keypoints and s, the candidate's scale * t over the query's:
// (candidate_map * query_map^-1)^T / s. It carries candidate pixels near the
// match onto query pixels, query_frame * candidate_frame^-1: identity for
// keypoints of equal shape, half the identity when the candidate keypoint is
// twice as large. The transpose is what makes it that map for the keypoint
// convention every route writes (orientation mirrored).
Eigen::Matrix2f local_affine_from_keypoint_maps(const Eigen::Matrix2f& query_map,
                                                const Eigen::Matrix2f& candidate_map, float s);

// The same from the two keypoints' parameters.
Eigen::Matrix2f match_local_affine(const Eigen::Vector4f& query, const Eigen::Vector4f& candidate);

// Whether a local affine map is unusable: not finite, not of positive
// determinant, or with a ratio of singular values above `largest_ratio`
// (what two keypoints of the largest tilts in use can produce, t_query *
// t_candidate). Invariant to rotations on either side, so that a squeeze by
// t along an image axis, diag(1, 1/t), counts as what it is.
bool is_degenerate_local_affine(const Eigen::Matrix2f& map, float largest_ratio);

}  // namespace quellam
