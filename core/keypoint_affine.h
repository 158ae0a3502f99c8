#pragma once

#include <Eigen/Dense>

namespace quellam {

// The frame of a keypoint in its input image, from its parameters p = (scale
// * t, -orientation, t, rotation): the map from the descriptor's axes to input
// pixels, scale * R(rotation) * diag(1, t) * R(orientation). The keypoint was
// found in a view rotated by `rotation` and compressed by t along its rows,
// with its orientation measured from the view's x axis, y downwards.
Eigen::Matrix2f keypoint_frame(const Eigen::Vector4f& p);

// The local affine map of a match: the candidate keypoint's frame times the
// inverse of the query keypoint's, which carries query pixels near the match
// onto candidate pixels. Identity for keypoints of equal shape; twice the
// identity when the candidate keypoint is twice as large.
Eigen::Matrix2f match_local_affine(const Eigen::Vector4f& query, const Eigen::Vector4f& candidate);

}  // namespace quellam
