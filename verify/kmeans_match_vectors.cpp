#include "verify/kmeans_match_vectors.h"

#include <algorithm>
#include <opencv2/core.hpp>

#include "core/array_utils.h"
#include "verify/index_lists.h"

namespace quellam {

void kmeans_match_vectors(const Eigen::MatrixXf& x, int32_t k, int32_t cap, Eigen::MatrixXf& c) {
  const Eigen::Index n = x.cols();
  c.resize(x.rows(), 0);
  if (k <= 0 || n == 0 || !x.allFinite()) return;
  if (n > 5 * static_cast<Eigen::Index>(k)) {
    Eigen::MatrixXf samples;
    if (n <= cap) {
      samples = x;
    } else {
      samples = x(Eigen::all, random_indices(static_cast<int32_t>(n), cap));
    }
    // A column-major r x N matrix is N rows of r floats, the row-per-sample
    // layout k-means reads.
    const cv::Mat rows(static_cast<int>(samples.cols()), static_cast<int>(samples.rows()), CV_32F,
                       samples.data());
    // A sample cap below k would leave k-means with fewer samples than
    // clusters.
    const int clusters = std::min<int>(k, rows.rows);
    if (clusters == 0) return;
    cv::Mat labels, centres;
    cv::kmeans(rows, clusters, labels,
               cv::TermCriteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 100, 0.0001), 3,
               cv::KMEANS_PP_CENTERS, centres);
    const Eigen::Map<const Eigen::MatrixXf> found(centres.ptr<float>(), x.rows(), centres.rows);
    if (found.hasNaN()) return;
    c = found;
  } else if (k < n) {
    c = x(Eigen::all, random_indices(static_cast<int32_t>(n), k));
  } else {
    c = x;
  }
}

}  // namespace quellam
