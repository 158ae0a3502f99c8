#pragma once

// Descriptors that look like SIFT's, and the exact two-nearest-neighbour
// search to check matchers against. Header-only so that tests and benchmarks
// share it without a library.

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace quellam::testing {

using Descriptors = Eigen::Matrix<float, 128, Eigen::Dynamic>;
using Histogram = Eigen::Matrix<float, 128, 1>;

// Gradient histograms of 4 x 4 cells by 8 orientations under a Gaussian
// window; a few bins of each cell carry most of its weight, as edges do.
class SiftLikeGenerator {
 public:
  explicit SiftLikeGenerator(uint32_t seed) : random_(seed) {}

  Histogram histogram() {
    std::gamma_distribution<float> sparse_bin(0.4f, 1.0f);
    std::gamma_distribution<float> cell_strength(2.0f, 1.0f);
    Histogram h;
    for (int cell = 0; cell < 16; ++cell) {
      const float cx = static_cast<float>(cell % 4) - 1.5f;
      const float cy = static_cast<float>(cell / 4) - 1.5f;
      const float weight = std::exp(-(cx * cx + cy * cy) / 8.0f) * cell_strength(random_);
      for (int bin = 0; bin < 8; ++bin) h(cell * 8 + bin) = weight * sparse_bin(random_);
    }
    return h;
  }

  // The same structure seen again: every bin scaled by a log-normal factor of
  // spread `noise`, plus a little fresh gradient energy.
  Histogram perturb(const Histogram& h, float noise) {
    std::lognormal_distribution<float> factor(0.0f, noise);
    std::gamma_distribution<float> clutter(0.3f, noise * h.mean());
    Histogram out;
    for (int k = 0; k < 128; ++k) out(k) = h(k) * factor(random_) + clutter(random_);
    return out;
  }

  // SIFT's byte form: normalised, clipped at 0.2, renormalised, times 512,
  // truncated to 0..255.
  static Histogram to_descriptor(const Histogram& h) {
    Histogram v = h / std::max(h.norm(), 1e-12f);
    v = v.cwiseMin(0.2f);
    v /= std::max(v.norm(), 1e-12f);
    for (int k = 0; k < 128; ++k) v(k) = std::floor(std::min(512.0f * v(k), 255.0f));
    return v;
  }

  Descriptors descriptors(int count) {
    Descriptors d(128, count);
    for (int j = 0; j < count; ++j) d.col(j) = to_descriptor(histogram());
    return d;
  }

  std::mt19937& random() { return random_; }

 private:
  std::mt19937 random_;
};

// `count` SIFT-like descriptors as 128 bytes each, descriptor after descriptor.
inline std::vector<uint8_t> sift_like_bytes(int count, uint32_t seed) {
  SiftLikeGenerator generator(seed);
  const Descriptors d = generator.descriptors(count);
  std::vector<uint8_t> out(static_cast<size_t>(count) * 128);
  for (int j = 0; j < count; ++j) {
    for (int k = 0; k < 128; ++k) out[j * 128 + k] = static_cast<uint8_t>(d(k, j));
  }
  return out;
}

// Exact 2-NN of every query column among the candidate columns, in squared
// Euclidean distance; ties go to the lower index. A missing second neighbour
// has an infinite distance.
struct TwoNearest {
  std::vector<int32_t> nearest;
  std::vector<double> best;
  std::vector<double> second;
};

inline TwoNearest brute_force_two_nearest(const Descriptors& query, const Descriptors& candidate) {
  const Eigen::Index nq = query.cols(), nc = candidate.cols();
  TwoNearest out;
  out.nearest.assign(nq, -1);
  out.best.assign(nq, std::numeric_limits<double>::infinity());
  out.second.assign(nq, std::numeric_limits<double>::infinity());
#pragma omp parallel for schedule(dynamic, 64)
  for (Eigen::Index q = 0; q < nq; ++q) {
    // Byte-valued descriptors: every partial sum is an integer below 2^24,
    // so float sums are exact.
    float best = std::numeric_limits<float>::infinity(), second = best;
    int32_t nearest = -1;
    for (Eigen::Index c = 0; c < nc; ++c) {
      const float d = (candidate.col(c) - query.col(q)).squaredNorm();
      if (d < best) {
        second = best;
        best = d;
        nearest = static_cast<int32_t>(c);
      } else if (d < second) {
        second = d;
      }
    }
    out.nearest[q] = nearest;
    out.best[q] = best;
    out.second[q] = second;
  }
  return out;
}

}  // namespace quellam::testing
