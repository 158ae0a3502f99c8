#pragma once

// FLANN's randomised kd-trees over SIFT descriptors (as floats or as bytes),
// made repeatable. FLANN shuffles the points of every tree with std::random_device and picks split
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

// FLANN's L2 distance over descriptors of Element values, with the
// descriptor length fixed, so that it unrolls into vector instructions:
// FLANN's own functor sums four values at a time in a fixed order, which the
// compiler may not reorder. Byte-valued descriptors give the same distances
// either way, every partial sum being an integer below 2^24; over bytes the
// sum is taken in integers. For descriptors whose values are integers 0..255
// the trees and searches over bytes make the same choices as over floats
// (every mean, variance, split value and distance is the same number), with
// a quarter of the memory to read. (flann::Index also instantiates index
// types over double centres, which take the plain loop; the kd-trees never
// do.)
template <typename Element>
struct SquaredL2Distance {
  static constexpr size_t kDims = 128;
  using is_kdtree_distance = bool;
  using ElementType = Element;
  using ResultType = float;

  template <typename A, typename B>
  ResultType operator()(A a, B b, size_t size, ResultType = -1) const {
    using ValueA = std::remove_cv_t<std::remove_pointer_t<A>>;
    using ValueB = std::remove_cv_t<std::remove_pointer_t<B>>;
    if constexpr (std::is_same_v<ValueA, float> && std::is_same_v<ValueB, float>) {
      if (size == kDims) {
        using Descriptor = Eigen::Map<const Eigen::Matrix<float, kDims, 1>>;
        return (Descriptor(a) - Descriptor(b)).squaredNorm();
      }
    } else if constexpr (std::is_same_v<ValueA, unsigned char> &&
                         std::is_same_v<ValueB, unsigned char>) {
      int32_t sum = 0;
      for (size_t k = 0; k < size; ++k) {
        const int32_t d = int32_t{a[k]} - int32_t{b[k]};
        sum += d * d;
      }
      return static_cast<ResultType>(sum);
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

using SquaredL2 = SquaredL2Distance<float>;
using SquaredL2Bytes = SquaredL2Distance<unsigned char>;

inline constexpr uint32_t kKdTreeSeed = 20061;

// The generator of the kd-tree build running on this thread.
inline std::mt19937& kd_tree_random() {
  thread_local std::mt19937 generator(kKdTreeSeed);
  return generator;
}

// FLANN's build with the shuffle drawn from kd_tree_random(): the body of
// the trees' buildIndexImpl, which hands in its members.
template <typename DistanceType, typename NodePtr, typename Divide>
void seeded_kd_tree_build(size_t size, size_t veclen, int trees, DistanceType*& mean,
                          DistanceType*& var, std::vector<NodePtr>& roots, Divide divide) {
  std::mt19937& random = kd_tree_random();
  random.seed(kKdTreeSeed);
  std::vector<int> ind(size);
  for (size_t i = 0; i < size; ++i) ind[i] = static_cast<int>(i);
  mean = new DistanceType[veclen];
  var = new DistanceType[veclen];
  roots.resize(trees);
  for (int i = 0; i < trees; i++) {
    std::shuffle(ind.begin(), ind.end(), random);
    roots[i] = divide(&ind[0], static_cast<int>(size));
  }
  delete[] mean;
  delete[] var;
}

// FLANN's choice among the rand_dim dimensions of largest variance, drawn
// from kd_tree_random().
template <int rand_dim, typename DistanceType>
int seeded_kd_tree_division(const DistanceType* v, size_t veclen) {
  int num = 0;
  size_t topind[rand_dim];
  for (size_t i = 0; i < veclen; ++i) {
    if ((num < rand_dim) || (v[i] > v[topind[num - 1]])) {
      if (num < rand_dim) {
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
  return static_cast<int>(topind[pick(kd_tree_random())]);
}

}  // namespace quellam

namespace flann {

template <>
inline void KDTreeIndex<quellam::SquaredL2>::buildIndexImpl() {
  quellam::seeded_kd_tree_build(size_, veclen_, trees_, mean_, var_, tree_roots_,
                                [this](int* ind, int count) { return divideTree(ind, count); });
}

template <>
inline int KDTreeIndex<quellam::SquaredL2>::selectDivision(DistanceType* v) {
  return quellam::seeded_kd_tree_division<RAND_DIM>(v, veclen_);
}

template <>
inline void KDTreeIndex<quellam::SquaredL2Bytes>::buildIndexImpl() {
  quellam::seeded_kd_tree_build(size_, veclen_, trees_, mean_, var_, tree_roots_,
                                [this](int* ind, int count) { return divideTree(ind, count); });
}

template <>
inline int KDTreeIndex<quellam::SquaredL2Bytes>::selectDivision(DistanceType* v) {
  return quellam::seeded_kd_tree_division<RAND_DIM>(v, veclen_);
}

}  // namespace flann
