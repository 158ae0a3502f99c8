/*
 * Implements the two Ceres cost functions of the kernel fits. Each constructor registers its
 * residual count and one parameter block, then builds once the unscaled Jacobian: the design rows
 * stacked over the regulariser rows, row-major double. Evaluate converts the parameters to float,
 * lets robust_data_block write the first design.rows() residuals and copy or scale the Jacobian,
 * then appends the regulariser residuals after them. Regulariser Jacobian rows never depend on x,
 * so they come only from the prebuilt copy.
 */
#include "verify/cost_functions.h"

#include <cmath>
#include <cstring>
#include <utility>

namespace quellam {
namespace {

using RowMajorMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// Both matrices need the same column count; the top rows come first. Row-major matches Ceres's
// block layout, where entry (r, c) sits at r * cols + c, so one memcpy fills the solver's
// Jacobian.
RowMajorMatrix stacked_jacobian(const Eigen::MatrixXf& top, const Eigen::MatrixXf& bottom) {
  RowMajorMatrix out(top.rows() + bottom.rows(), top.cols());
  out << top.cast<double>(), bottom.cast<double>();
  return out;
}

// Reads count doubles from the single parameter block and rounds each to float.
Eigen::VectorXf parameters_as_float(double const* const* parameters, int32_t count) {
  return Eigen::Map<const Eigen::VectorXd>(parameters[0], count).cast<float>();
}

// Writes the n robust data residuals and, when jacobian is non-null, their
// n Jacobian rows. jacobian_base is the whole Jacobian before the robust
// scaling, already row-major double; scaled rows are rounded to float as the
// single-precision product would be (a product of two floats is exact in
// double).
void robust_data_block(const Eigen::MatrixXf& design, const Eigen::VectorXf& target, float delta,
                       const Eigen::VectorXf& x, const RowMajorMatrix& jacobian_base,
                       double* residuals, double* jacobian) {
  // The whole base is copied, regulariser rows included, before any data row is rescaled in place.
  const Eigen::Index n = design.rows(), cols = design.cols();
  Eigen::VectorXf r = design * x - target;
  if (jacobian) std::memcpy(jacobian, jacobian_base.data(), sizeof(double) * jacobian_base.size());
  for (Eigen::Index i = 0; i < n; ++i) {
    const float magnitude = std::abs(r[i]);
    // Magnitudes equal to delta keep the plain residual, and so does a NaN, since the comparison
    // fails. Example, delta 1 and r = 3: q = sqrt(2*1*3 - 1) = sqrt(5), about 2.236, and the row
    // is scaled by 1/sqrt(5), about 0.447.
    if (!(magnitude > delta)) continue;
    const float sign = r[i] > 0.0f ? 1.0f : -1.0f;
    const float q = std::sqrt(2.0f * delta * magnitude - delta * delta);
    r[i] = sign * q;
    if (jacobian) {
      // Rounding the factor to float first makes the double product equal the product of two
      // floats, which is then rounded to float.
      const auto factor = static_cast<double>(static_cast<float>(static_cast<double>(delta) / q));
      double* row = jacobian + i * cols;
      for (Eigen::Index c = 0; c < cols; ++c) row[c] = static_cast<float>(row[c] * factor);
    }
  }
  Eigen::Map<Eigen::VectorXd>(residuals, n) = r.cast<double>();
}

// Ceres may pass no Jacobian array at all, or a null entry for the block; both mean residuals
// only.
bool wants_jacobian(double** jacobians) { return jacobians != nullptr && jacobians[0] != nullptr; }

}  // namespace

// Evaluate writes design.rows() + 3 * centre_count residuals and copies the prebuilt Jacobian
// whole, so residual_count is expected to equal that sum and regulariser_jacobian to have 3 *
// centre_count rows and parameter_count columns.
myfunT_2CostFunction::myfunT_2CostFunction(int32_t centre_count, float delta, float lambda,
                                           Eigen::VectorXf target, Eigen::MatrixXf design,
                                           Eigen::MatrixXf kernel_root,
                                           Eigen::MatrixXf regulariser_jacobian,
                                           int32_t residual_count, int32_t parameter_count)
    : residual_count(residual_count),
      parameter_count(parameter_count),
      centre_count(centre_count),
      delta(delta),
      lambda(lambda),
      target(std::move(target)),
      design(std::move(design)),
      kernel_root(std::move(kernel_root)),
      regulariser_jacobian(std::move(regulariser_jacobian)) {
  set_num_residuals(residual_count);
  mutable_parameter_block_sizes()->push_back(parameter_count);
  // The members are used because the parameters of the same names were moved from.
  jacobian_base_ = stacked_jacobian(this->design, this->regulariser_jacobian);
}

bool myfunT_2CostFunction::Evaluate(double const* const* parameters, double* residuals,
                                    double** jacobians) const {
  const Eigen::VectorXf x = parameters_as_float(parameters, parameter_count);
  const Eigen::Index n = design.rows(), k = centre_count;
  robust_data_block(design, target, delta, x, jacobian_base_, residuals,
                    wants_jacobian(jacobians) ? jacobians[0] : nullptr);

  const float root_lambda = std::sqrt(lambda);
  Eigen::VectorXf v(3 * k);
  // Segments start at 0, k and 2k; with k = 2 and 9 parameters they cover 0..5, so the last three,
  // the affine part, get no regulariser residual.
  for (Eigen::Index s = 0; s < 3; ++s) {
    v.segment(s * k, k) = root_lambda * (kernel_root * x.segment(s * k, k));
  }
  Eigen::Map<Eigen::VectorXd>(residuals + n, 3 * k) = v.cast<double>();
  return true;
}

QuadraticCostFunction::QuadraticCostFunction(float delta, float lambda, Eigen::VectorXf target,
                                             Eigen::MatrixXf regulariser, Eigen::MatrixXf design,
                                             int32_t residual_count, int32_t parameter_count)
    : residual_count(residual_count),
      parameter_count(parameter_count),
      delta(delta),
      lambda(lambda),
      target(std::move(target)),
      regulariser(std::move(regulariser)),
      design(std::move(design)) {
  set_num_residuals(residual_count);
  mutable_parameter_block_sizes()->push_back(parameter_count);
  // sqrt(lambda) R is constant, so it is folded into the base Jacobian once.
  jacobian_base_ = stacked_jacobian(this->design, std::sqrt(this->lambda) * this->regulariser);
}

bool QuadraticCostFunction::Evaluate(double const* const* parameters, double* residuals,
                                     double** jacobians) const {
  const Eigen::VectorXf x = parameters_as_float(parameters, parameter_count);
  const Eigen::Index n = design.rows(), m = regulariser.rows();
  robust_data_block(design, target, delta, x, jacobian_base_, residuals,
                    wants_jacobian(jacobians) ? jacobians[0] : nullptr);

  const float root_lambda = std::sqrt(lambda);
  const Eigen::VectorXf v = root_lambda * (regulariser * x);
  Eigen::Map<Eigen::VectorXd>(residuals + n, m) = v.cast<double>();
  return true;
}

}  // namespace quellam
