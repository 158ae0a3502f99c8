#pragma once

#include <Eigen/Dense>

namespace quellam {

// G(i, j) = exp(-beta * |X_i - Y_j|^2) over the columns of X (d x m) and
// Y (d x k): an m x k matrix, column-major.
Eigen::MatrixXf gaussian_kernel_matrix(const Eigen::MatrixXf& x, const Eigen::MatrixXf& y,
                                       float beta);

}  // namespace quellam
