#include "verify/cost_functions.h"

#include <cmath>
#include <utility>

namespace quellam {
namespace {

using RowMajorJacobian =
    Eigen::Map<Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>>;

Eigen::VectorXf parameters_as_float(double const* const* parameters, int32_t count) {
  return Eigen::Map<const Eigen::VectorXd>(parameters[0], count).cast<float>();
}

// Writes the n robust data residuals and, when jacobian is non-null, their
// n Jacobian rows.
void robust_data_block(const Eigen::MatrixXf& design, const Eigen::VectorXf& target, float delta,
                       const Eigen::VectorXf& x, double* residuals, RowMajorJacobian* jacobian) {
  const Eigen::Index n = design.rows();
  Eigen::VectorXf r = design * x - target;
  if (jacobian) jacobian->topRows(n) = design.cast<double>();
  for (Eigen::Index i = 0; i < n; ++i) {
    const float magnitude = std::abs(r[i]);
    if (!(magnitude > delta)) continue;
    const float sign = r[i] > 0.0f ? 1.0f : -1.0f;
    const float q = std::sqrt(2.0f * delta * magnitude - delta * delta);
    r[i] = sign * q;
    if (jacobian) {
      const auto factor = static_cast<float>(static_cast<double>(delta) / q);
      jacobian->row(i) = (design.row(i) * factor).cast<double>();
    }
  }
  Eigen::Map<Eigen::VectorXd>(residuals, n) = r.cast<double>();
}

bool wants_jacobian(double** jacobians) { return jacobians != nullptr && jacobians[0] != nullptr; }

}  // namespace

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
}

bool myfunT_2CostFunction::Evaluate(double const* const* parameters, double* residuals,
                                    double** jacobians) const {
  const Eigen::VectorXf x = parameters_as_float(parameters, parameter_count);
  const Eigen::Index n = design.rows(), k = centre_count;
  const bool with_jacobian = wants_jacobian(jacobians);
  RowMajorJacobian jacobian(with_jacobian ? jacobians[0] : nullptr, residual_count,
                            parameter_count);
  robust_data_block(design, target, delta, x, residuals, with_jacobian ? &jacobian : nullptr);

  const float root_lambda = std::sqrt(lambda);
  Eigen::VectorXf v(3 * k);
  for (Eigen::Index s = 0; s < 3; ++s) {
    v.segment(s * k, k) = root_lambda * (kernel_root * x.segment(s * k, k));
  }
  Eigen::Map<Eigen::VectorXd>(residuals + n, 3 * k) = v.cast<double>();
  if (with_jacobian) {
    jacobian.bottomRows(3 * k) = regulariser_jacobian.cast<double>();
  }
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
}

bool QuadraticCostFunction::Evaluate(double const* const* parameters, double* residuals,
                                     double** jacobians) const {
  const Eigen::VectorXf x = parameters_as_float(parameters, parameter_count);
  const Eigen::Index n = design.rows(), m = regulariser.rows();
  const bool with_jacobian = wants_jacobian(jacobians);
  RowMajorJacobian jacobian(with_jacobian ? jacobians[0] : nullptr, residual_count,
                            parameter_count);
  robust_data_block(design, target, delta, x, residuals, with_jacobian ? &jacobian : nullptr);

  const float root_lambda = std::sqrt(lambda);
  const Eigen::VectorXf v = root_lambda * (regulariser * x);
  Eigen::Map<Eigen::VectorXd>(residuals + n, m) = v.cast<double>();
  if (with_jacobian) {
    jacobian.bottomRows(m) = (root_lambda * regulariser).cast<double>();
  }
  return true;
}

}  // namespace quellam
