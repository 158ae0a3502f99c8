#pragma once

// FLANN's randomised kd-trees over SIFT descriptors, made repeatable. FLANN
// shuffles the points of every tree with std::random_device and picks split
// dimensions with std::rand, so two builds over the same descriptors differ
// and so do the matches found with them. Here both draws come from a
// generator restarted from a fixed seed at every build: the same descriptors
// give the same trees on any thread, in any order of builds.

#include <Eigen/Core>
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <flann/flann.hpp>
#include <random>
#include <type_traits>
#include <vector>

namespace quellam {

// FLANN's L2 distance with the descriptor length fixed, so that it unrolls
// into vector instructions: FLANN's own functor sums four values at a time in
// a fixed order, which the compiler may not reorder. Byte-valued descriptors
// give the same distances either way, every partial sum being an integer
// below 2^24. (flann::Index also instantiates index types over double
// centres, which take the plain loop; the kd-trees never do.)
struct SquaredL2 {
  static constexpr size_t kDims = 128;
  using is_kdtree_distance = bool;
  using ElementType = float;
  using ResultType = float;

  template <typename A, typename B>
  ResultType operator()(A a, B b, size_t size, ResultType = -1) const {
    constexpr bool kFloats = std::is_same_v<std::remove_cv_t<std::remove_pointer_t<A>>, float> &&
                             std::is_same_v<std::remove_cv_t<std::remove_pointer_t<B>>, float>;
    if constexpr (kFloats) {
      if (size == kDims) {
        using Descriptor = Eigen::Map<const Eigen::Matrix<float, kDims, 1>>;
        return (Descriptor(a) - Descriptor(b)).squaredNorm();
      }
    }
    ResultType sum = 0;
    for (size_t k = 0; k < size; ++k) {
      const ResultType d = a[k] - b[k];
      sum += d * d;
    }
    return sum;
  }
  template <typename U, typename V>
  ResultType accum_dist(const U& a, const V& b, int) const {
    return (a - b) * (a - b);
  }
};

inline constexpr uint32_t kKdTreeSeed = 20061;

// The generator of the kd-tree build running on this thread.
inline std::mt19937& kd_tree_random() {
  thread_local std::mt19937 generator(kKdTreeSeed);
  return generator;
}

}  // namespace quellam

namespace flann {

// FLANN's build with the shuffle drawn from kd_tree_random().
template <>
inline void KDTreeIndex<quellam::SquaredL2>::buildIndexImpl() {
  std::mt19937& random = quellam::kd_tree_random();
  random.seed(quellam::kKdTreeSeed);
  std::vector<int> ind(size_);
  for (size_t i = 0; i < size_; ++i) ind[i] = static_cast<int>(i);
  mean_ = new DistanceType[veclen_];
  var_ = new DistanceType[veclen_];
  tree_roots_.resize(trees_);
  for (int i = 0; i < trees_; i++) {
    std::shuffle(ind.begin(), ind.end(), random);
    tree_roots_[i] = divideTree(&ind[0], static_cast<int>(size_));
  }
  delete[] mean_;
  delete[] var_;
}

// FLANN's choice among the RAND_DIM dimensions of largest variance, drawn
// from kd_tree_random().
template <>
inline int KDTreeIndex<quellam::SquaredL2>::selectDivision(DistanceType* v) {
  int num = 0;
  size_t topind[RAND_DIM];
  for (size_t i = 0; i < veclen_; ++i) {
    if ((num < RAND_DIM) || (v[i] > v[topind[num - 1]])) {
      if (num < RAND_DIM) {
        topind[num++] = i;
      } else {
        topind[num - 1] = i;
      }
      int j = num - 1;
      while (j > 0 && v[topind[j]] > v[topind[j - 1]]) {
        std::swap(topind[j], topind[j - 1]);
        --j;
      }
    }
  }
  std::uniform_int_distribution<int> pick(0, num - 1);
  return static_cast<int>(topind[pick(quellam::kd_tree_random())]);
}

}  // namespace flann
