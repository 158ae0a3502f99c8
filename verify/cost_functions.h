#pragma once

// The least-squares costs of the kernel fits. Both stack a robust data block
// and a regulariser block:
//   r_i = (D x - t)_i when |(D x - t)_i| <= delta, otherwise
//   r_i = sign * sqrt(2 delta |.| - delta^2), whose square is the doubled
//   Huber function; its Jacobian row is D_i scaled by delta / |r_i|.
// Evaluation is in single precision; the solver's doubles are converted on
// entry and exit.

#include <ceres/cost_function.h>

#include <Eigen/Dense>
#include <cstdint>

namespace quellam {

// Warp fit. Parameters (3K + 3): three K-long kernel segments, then a
// global affine part. Regulariser residuals sqrt(lambda) [S x0; S x1; S x2]
// with S = kernel_root; their Jacobian is regulariser_jacobian as given.
class myfunT_2CostFunction : public ceres::CostFunction {
 public:
  myfunT_2CostFunction(int32_t centre_count, float delta, float lambda, Eigen::VectorXf target,
                       Eigen::MatrixXf design, Eigen::MatrixXf kernel_root,
                       Eigen::MatrixXf regulariser_jacobian, int32_t residual_count,
                       int32_t parameter_count);
  bool Evaluate(double const* const* parameters, double* residuals,
                double** jacobians) const override;

  int32_t residual_count;
  int32_t parameter_count;
  int32_t centre_count;
  float delta;
  float lambda;
  Eigen::VectorXf target;
  Eigen::MatrixXf design;
  Eigen::MatrixXf kernel_root;
  Eigen::MatrixXf regulariser_jacobian;

 private:
  // The unscaled Jacobian in the solver's layout, built once.
  Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor> jacobian_base_;
};

// Cluster fit. Regulariser residuals sqrt(lambda) R x, Jacobian sqrt(lambda) R.
class QuadraticCostFunction : public ceres::CostFunction {
 public:
  QuadraticCostFunction(float delta, float lambda, Eigen::VectorXf target,
                        Eigen::MatrixXf regulariser, Eigen::MatrixXf design, int32_t residual_count,
                        int32_t parameter_count);
  bool Evaluate(double const* const* parameters, double* residuals,
                double** jacobians) const override;

  int32_t residual_count;
  int32_t parameter_count;
  float delta;
  float lambda;
  Eigen::VectorXf target;
  Eigen::MatrixXf regulariser;
  Eigen::MatrixXf design;

 private:
  Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor> jacobian_base_;
};

}  // namespace quellam
