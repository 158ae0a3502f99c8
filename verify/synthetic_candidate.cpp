/*
 * Builds synthetic data for the verification tests: a query of uniformly placed keypoints, and
 * candidates whose matches either follow a given homography with Gaussian noise and the matching
 * local maps, or are random with random unit-determinant maps. Each candidate appends one entry to
 * every per-candidate vector of the pool and matches query keypoint k to candidate keypoint k. It
 * returns which matches are true.
 */
#include "verify/synthetic_candidate.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <opencv2/core.hpp>
#include <random>
#include <string>

#include "verify/index_lists.h"

namespace quellam {
namespace {

// Projects p through h and divides by the third coordinate.
Eigen::Vector2d apply(const Eigen::Matrix3d& h, const Eigen::Vector2d& p) {
  const Eigen::Vector3d q = h * p.homogeneous();
  return q.hnormalized();
}

// The local map of a match at query point p in the direction the refinement
// stores it, candidate pixels onto query pixels: the inverse of the
// homography's derivative at p, scaled to unit determinant.
Eigen::Matrix2d local_map(const Eigen::Matrix3d& h, const Eigen::Vector2d& p) {
  const Eigen::Vector3d q = h * p.homogeneous();
  Eigen::Matrix2d j;
  for (int r = 0; r < 2; ++r) {
    // Derivative of q_r / q_z with respect to p_c, by the quotient rule.
    for (int c = 0; c < 2; ++c) j(r, c) = (h(r, c) * q.z() - q[r] * h(2, c)) / (q.z() * q.z());
  }
  return (j / std::sqrt(std::abs(j.determinant()))).inverse();
}

}  // namespace

void set_synthetic_query(CandidatePool& pool, int32_t count, int32_t width, int32_t height,
                         uint32_t seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> x(0.0f, static_cast<float>(width));
  std::uniform_real_distribution<float> y(0.0f, static_cast<float>(height));
  pool.query_count = count;
  pool.query_width = width;
  pool.query_height = height;
  pool.query_path = "query.png";
  // Rows past the first two stay 1.
  pool.query_keypoints = KeypointMatrix::Ones(6, count);
  for (int32_t k = 0; k < count; ++k) {
    pool.query_keypoints(0, k) = x(random);
    pool.query_keypoints(1, k) = y(random);
  }
  pool.query_descriptors = DescriptorMatrix::Zero(128, count);
}

std::vector<bool> add_synthetic_candidate(CandidatePool& pool, const Eigen::Matrix3d& homography,
                                          double inlier_fraction, double noise_px, int32_t width,
                                          int32_t height, uint32_t seed) {
  std::mt19937 random(seed);
  const int32_t m = pool.query_count;
  std::vector<int32_t> order(m);
  std::iota(order.begin(), order.end(), 0);
  // The first lround(inlier_fraction * m) shuffled indices become inliers: 0.7 of 500 gives 350,
  // chosen at random.
  std::shuffle(order.begin(), order.end(), random);
  std::vector<bool> truth(m, false);
  const auto inliers = static_cast<int32_t>(std::lround(inlier_fraction * m));
  for (int32_t k = 0; k < inliers; ++k) truth[order[k]] = true;

  std::normal_distribution<double> noise(0.0, noise_px);
  std::uniform_real_distribution<double> x(0.0, width), y(0.0, height);
  std::uniform_real_distribution<double> angle(-M_PI, M_PI), stretch(0.5, 2.0);
  KeypointMatrix keypoints = KeypointMatrix::Ones(6, m);
  AffineMatchRecord record;
  record.strong_matches = index_range(0, m - 1);
  record.exclusion_flags = IndexList::Zero(m);
  record.local_affines.resize(4, m);
  for (int32_t k = 0; k < m; ++k) {
    Eigen::Vector2d b;
    Eigen::Matrix2d map;
    if (truth[k]) {
      const Eigen::Vector2d a = pool.query_keypoints.block<2, 1>(0, k).cast<double>();
      b = apply(homography, a) + Eigen::Vector2d(noise(random), noise(random));
      map = local_map(homography, a);
    } else {
      b = {x(random), y(random)};
      const double s = stretch(random);
      // Outlier maps are a rotation times diag(s, 1/s), with determinant one like the normalised
      // inlier maps.
      map = Eigen::Rotation2Dd(angle(random)).toRotationMatrix() *
            Eigen::Vector2d(s, 1.0 / s).asDiagonal();
    }
    keypoints.block<2, 1>(0, k) = b.cast<float>();
    // The 2 x 2 map is stored column by column in the four rows.
    record.local_affines.col(k) = Eigen::Map<const Eigen::Vector4d>(map.data()).cast<float>();
  }

  // The new id is the count before this call; candidate_count rises only at the end.
  const int32_t id = pool.candidate_count;
  pool.candidate_ids.push_back(id);
  pool.candidate_tilts_left.push_back(0);
  pool.candidate_counts.push_back(m);
  pool.candidate_widths.push_back(width);
  pool.candidate_heights.push_back(height);
  pool.match_counts.push_back(m);
  pool.candidate_paths.push_back("candidate" + std::to_string(id) + ".png");
  pool.affine_records.push_back(record);
  pool.candidate_view_counts.push_back({{m}});
  pool.candidate_descriptors.push_back(DescriptorMatrix::Zero(128, m));
  pool.candidate_keypoints.push_back(keypoints);
  MatchPairs pairs(2, m);
  pairs.row(0) = index_range(0, m - 1).transpose();
  // Match k pairs query keypoint k with candidate keypoint k.
  pairs.row(1) = pairs.row(0);
  pool.match_pairs.push_back(pairs);
  pool.best_distances.push_back(Eigen::VectorXf::Zero(m));
  pool.second_distances.push_back(Eigen::VectorXf::Ones(m));
  pool.passed.push_back(false);
  ++pool.candidate_count;
  return truth;
}

void seed_verification_generators(uint32_t seed) { seed_verification_random(seed); }

Eigen::Matrix3d synthetic_homography(int32_t width, int32_t height) {
  const double w = width, h = height;
  const double angle = 0.35;
  // Moves the image centre to the origin, applies a 0.35 rad rotation with unequal row scales and
  // perspective terms, and moves back; the centre maps onto itself because view keeps the origin
  // fixed.
  Eigen::Matrix3d centre, back, view;
  centre << 1, 0, -w / 2, 0, 1, -h / 2, 0, 0, 1;
  back << 1, 0, w / 2, 0, 1, h / 2, 0, 0, 1;
  view << 0.8 * std::cos(angle), -0.8 * std::sin(angle), 0, 0.6 * std::sin(angle) + 0.1,
      0.8 * std::cos(angle), 0, 0.0004, 0.0002, 1;
  return back * view * centre;
}

}  // namespace quellam
