#include "verify/gaussian_kernel.h"

extern "C" {
#include <vl/generic.h>
#include <vl/mathop.h>
}

#include <cstring>

namespace quellam {

Eigen::MatrixXf gaussian_kernel_matrix(const Eigen::MatrixXf& x, const Eigen::MatrixXf& y,
                                       float beta) {
  const Eigen::Index m = x.cols(), k = y.cols();
  Eigen::MatrixXf g(m, k);
  if (m == 0 || k == 0) return g;
  const size_t count = static_cast<size_t>(m) * static_cast<size_t>(k);
  auto* distances = static_cast<float*>(vl_malloc(count * sizeof(float)));
  if (x.rows() == 0) {
    // VLFeat writes nothing for zero-length vectors; their distance is 0.
    std::memset(distances, 0, count * sizeof(float));
  } else {
    vl_eval_vector_comparison_on_all_pairs_f(
        distances, static_cast<vl_size>(x.rows()), x.data(), static_cast<vl_uint32>(m), y.data(),
        static_cast<vl_uint32>(k), vl_get_vector_comparison_function_f(VlDistanceL2));
  }
  // VLFeat writes pair (i, j) at i + j * m, which is the column-major layout.
  g = (Eigen::Map<const Eigen::MatrixXf>(distances, m, k).array() * -beta).exp().matrix();
  vl_free(distances);
  return g;
}

}  // namespace quellam
