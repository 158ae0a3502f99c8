#pragma once

#include <Eigen/Dense>
#include <cstdint>

namespace quellam {

// Kernel centres of r-row match vectors x (one per column), at most k of
// them, one per column of c:
//   more than 5k vectors: OpenCV k-means centres of x, or of `cap` random
//     columns of x when there are more than cap;
//   more than k: k random columns of x;
//   otherwise: x itself.
// c is left empty when x holds a non-finite entry or k-means gives NaN
// centres: no usable centres.
void kmeans_match_vectors(const Eigen::MatrixXf& x, int32_t k, int32_t cap, Eigen::MatrixXf& c);

}  // namespace quellam
