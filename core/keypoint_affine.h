#pragma once

#include <Eigen/Dense>

namespace quellam {

// The frame of a keypoint in its input image, from its parameters p = (scale
// * t, -orientation, t, rotation): the map from the descriptor's axes to input
// pixels, scale * R(rotation) * diag(1, t) * R(-orientation). The keypoint was
// found in a view rotated by `rotation` and compressed by t along its rows;
// feature files carry the orientation mirrored (the GPU SIFT engine's
// convention, which every route writes), so -orientation is the angle from
// the view's x axis, y downwards.
Eigen::Matrix2f keypoint_frame(const Eigen::Vector4f& p);

// The local affine map of a match: the candidate keypoint's frame times the
// inverse of the query keypoint's, which carries query pixels near the match
// onto candidate pixels. Identity for keypoints of equal shape; twice the
// identity when the candidate keypoint is twice as large. This way round the
// maps of a frontal query against a strongly tilted candidate stay small
// (diag(1, 1/t)), and the cluster pass verifies more of their matches than
// with the inverse maps, at the same precision or better.
Eigen::Matrix2f match_local_affine(const Eigen::Vector4f& query, const Eigen::Vector4f& candidate);

// Whether a local affine map is unusable: not finite, not of positive
// determinant, or with a ratio of singular values above `largest_ratio`
// (what two keypoints of the largest tilts in use can produce, t_query *
// t_candidate). Invariant to rotations on either side, so that a squeeze by
// t along an image axis, diag(1, 1/t), counts as what it is.
bool is_degenerate_local_affine(const Eigen::Matrix2f& map, float largest_ratio);

}  // namespace quellam
