#include "verify/warp_verifier.h"

#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>

#include "core/keypoint_affine.h"

namespace quellam {

namespace {

constexpr int kWidestWarpInput = 10000;
// Largest warp output accepted, in pixels: a near-singular map would
// otherwise ask for an image of astronomic size.
constexpr double kLargestWarpOutput = 400.0e6;

}  // namespace

void WarpVerifier::resize_images(int32_t n) {
  image_count = n;
  images.resize(static_cast<size_t>(n));
  image_flags.assign(static_cast<size_t>(n), false);
}

void CandidatePool::mean_match_affine(const InlierList& inliers, int32_t i,
                                      Eigen::Matrix<float, 2, 3>& affine) const {
  Eigen::Matrix2f sum = Eigen::Matrix2f::Zero();
  for (Eigen::Index k = 0; k < inliers.size(); ++k) {
    const int32_t m = inliers(k);
    const Eigen::Vector4f q = query_keypoints.col(match_pairs[i](0, m)).segment<4>(2);
    const Eigen::Vector4f c = candidate_keypoints[i].col(match_pairs[i](1, m)).segment<4>(2);
    sum += match_local_affine(q, c);
  }
  affine.leftCols<2>() = sum / static_cast<float>(inliers.size());
  affine.col(2).setZero();
}

bool warp_image_affine(const cv::Mat& image, const AffineMap& affine, cv::Mat& out) {
  out.release();
  if (image.empty() || !affine.allFinite()) return false;
  cv::Mat work = image;
  if (image.cols > kWidestWarpInput) {
    const float ratio = static_cast<float>(image.cols / static_cast<double>(kWidestWarpInput));
    // A strip far wider than tall keeps one row: resize refuses an empty size.
    const int rows = std::max(1, static_cast<int>(static_cast<float>(image.rows) / ratio));
    cv::resize(image, work, cv::Size(kWidestWarpInput, rows), 0, 0, cv::INTER_LINEAR);
  }
  const float s = static_cast<float>(work.cols / static_cast<double>(kWidestWarpInput));
  // The mean map carries candidate pixels onto query pixels, so the query
  // image is warped by the inverse of P = s * M, into the candidate's view
  // at the scale of a 10000 pixel wide input. A singular map would fold the
  // image onto a line.
  const Eigen::Matrix2f p = s * affine.leftCols<2>();
  const float d = p(1, 1) * p(0, 0) - p(1, 0) * p(0, 1);
  if (!(d != 0.0f) || !std::isfinite(d)) return false;
  Eigen::Matrix2f v;
  v << p(1, 1) / d, -p(0, 1) / d, -p(1, 0) / d, p(0, 0) / d;
  if (!v.allFinite()) return false;

  const float cols = static_cast<float>(work.cols), rows = static_cast<float>(work.rows);
  const Eigen::Vector2f corners[] = {{0, rows}, {0, 0}, {cols, rows}, {cols, 0}};
  float x_min = INFINITY, x_max = -INFINITY, y_min = INFINITY, y_max = -INFINITY;
  for (const Eigen::Vector2f& c : corners) {
    const Eigen::Vector2f m = v * c;
    x_min = std::min(x_min, m.x());
    x_max = std::max(x_max, m.x());
    y_min = std::min(y_min, m.y());
    y_max = std::max(y_max, m.y());
  }
  const double out_rows = std::trunc(static_cast<double>(y_max - y_min));
  const double out_cols = std::trunc(static_cast<double>(x_max - x_min));
  if (!(out_rows >= 1.0 && out_cols >= 1.0 && out_rows * out_cols <= kLargestWarpOutput)) {
    return false;
  }
  out = cv::Mat::zeros(static_cast<int>(out_rows), static_cast<int>(out_cols), work.type());
  const cv::Mat m = (cv::Mat_<float>(2, 3) << v(0, 0), v(0, 1), -x_min, v(1, 0), v(1, 1), -y_min);
  cv::warpAffine(work, out, m, out.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(0));
  return true;
}

}  // namespace quellam
