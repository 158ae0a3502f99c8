/*
 * Matches one candidate's SIFT descriptors against the query's on the process-wide GPU matcher and
 * stores the result in the candidate pool. Both descriptor sets are first converted to 128 bytes
 * per descriptor. Sets within the slice size go to the matcher in one call. Larger ones go through
 * sliced_gpu_match, which merges per-slice replies into one row per query descriptor.
 * match_pair_gpu then writes the pairs and the squared best and second-best angles into the pool's
 * arrays for candidate i.
 */
#include "core/gpu_matching.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <vector>

#include "core/candidate_pool.h"
#include "core/feature_files.h"
#include "core/settings.h"
#include "describe/gpu_sift_glue.h"
#include "describe/sift_param_settings.h"
#include "engine/sift_matcher.h"

namespace quellam {

namespace {

constexpr size_t kDims = 128;
// What the matcher reports for a row without any positive product.
constexpr float kRightAngle = 1.57079632679f;

// Descriptor after descriptor, each value truncated and saturated to a byte.
std::vector<uint8_t> descriptor_bytes(const DescriptorMatrix& descriptors, int32_t n) {
  // Reads n * 128 values from the matrix's contiguous storage, so the matrix must hold at least n
  // descriptors.
  std::vector<uint8_t> out(static_cast<size_t>(n) * kDims);
  const float* values = descriptors.data();
  for (size_t k = 0; k < out.size(); ++k) out[k] = descriptor_byte(values[k]);
  return out;
}

}  // namespace

// Sliced runs use slices of 2000 descriptors; otherwise slicing starts only above 13000.
int32_t gpu_slice_size(bool slice) { return slice ? 2000 : 13000; }

int ensure_gpu_matcher() {
  // The context is created only while not yet ready, and only a return value of 2 marks it ready;
  // a failed attempt is retried on the next call.
  if (gpu_sift_ready == 0 && gpu_sift->CreateGraphicsContext() == 2) gpu_sift_ready = 1;
  if (sift_param_settings.use_cuda) {
    // With CUDA selected, back end 3 is selected and the context checked on every call, not only
    // the first.
    gpu_matcher->SelectBackend(3);
    gpu_matcher->CheckGraphicsContext();
  }
  return gpu_sift_ready;
}

int sliced_gpu_match(int32_t nq, int32_t nc, const uint8_t* query_bytes,
                     const uint8_t* candidate_bytes, bool slice, MatchReply& out) {
  // Rows start as "no candidate": row k is query k with -1 and right angles, so a query row no
  // slice reports on keeps that state.
  const int32_t s_max = gpu_slice_size(slice);
  out.Allocate(nq);
  for (int32_t k = 0; k < nq; ++k) {
    out.pairs[0][k] = k;
    out.pairs[1][k] = -1;
    out.best[k] = kRightAngle;
    out.second[k] = kRightAngle;
  }
  gpu_matcher->SetFeatureCapacity(s_max);
  // Query slices of s_max, the last one shorter: nq = 2001 with slice gives f = 0 (s = 2000), then
  // f = 2000 (s = 1).
  for (int32_t f = 0; f < nq; f += s_max) {
    const int32_t s = std::min(s_max, nq - f);
    gpu_matcher->LoadDescriptorBytes(0, s, query_bytes + f * kDims, -1);
    for (int32_t c0 = 0; c0 < nc; c0 += s_max) {
      // Each candidate slice is loaded on top of the current query slice, so the reply's candidate
      // indices are local to the slice starting at c0.
      gpu_matcher->LoadDescriptorBytes(1, std::min(s_max, nc - c0), candidate_bytes + c0 * kDims,
                                       -1);
      MatchReply part;
      // Limits of 1.0 and 1.0 give one row per query descriptor of the slice, as the tests check,
      // so part row k is query f + k.
      part.Fetch(*gpu_matcher, s, 1.0f, 1.0f);
      for (int k = 0; k < part.rows; ++k) {
        const int32_t l = f + k;
        const int32_t index = part.pairs[1][k];
        // The first candidate slice overwrites the prefilled row; its index needs no offset
        // because c0 is 0.
        if (c0 == 0) {
          out.pairs[1][l] = index;
          out.best[l] = part.best[k];
          out.second[l] = part.second[k];
        } else if (out.best[l] > part.best[k]) {
          // A nearer descriptor in this slice; the old best competes for second.
          out.second[l] = std::min(out.best[l], part.second[k]);
          out.best[l] = part.best[k];
          // Slice-local index shifted to the full candidate set, e.g. index 5 in the slice at c0 =
          // 2000 becomes 2005.
          out.pairs[1][l] = index < 0 ? -1 : c0 + index;
        } else if (out.second[l] >= part.best[k]) {
          out.second[l] = part.best[k];
        }
      }
    }
  }
  return nq;
}

void match_pair_gpu(int32_t nq, int32_t nc, CandidatePool& pool, const SiftConfig& settings,
                    int32_t i, bool slice) {
  const std::vector<uint8_t> query = descriptor_bytes(pool.query_descriptors, nq);
  const std::vector<uint8_t> candidate = descriptor_bytes(pool.candidate_descriptors[i], nc);
  const int32_t s = gpu_slice_size(slice);
  MatchReply reply;
  if (nq > s || nc > s) {
    std::cout << "Warning: Engaging sliced matchings ..." << std::endl;
    sliced_gpu_match(nq, nc, query.data(), candidate.data(), slice, reply);
  } else {
    // A capacity left lower by an earlier sliced match must not cut this set.
    gpu_matcher->SetFeatureCapacity(std::max({nq, nc, 4096}));
    gpu_matcher->LoadDescriptorBytes(0, nq, query.data(), -1);
    gpu_matcher->LoadDescriptorBytes(1, nc, candidate.data(), -1);
    // Only this unsliced path applies the settings' distance and ratio limits.
    reply.Fetch(*gpu_matcher, nq, settings.gpu_distance_limit, settings.gpu_ratio_limit);
  }

  const int32_t m = reply.rows;
  MatchPairs& pairs = pool.match_pairs[i];
  Eigen::VectorXf& best = pool.best_distances[i];
  Eigen::VectorXf& second = pool.second_distances[i];
  pairs.resize(2, m);
  best.resize(m);
  second.resize(m);
  for (int32_t k = 0; k < m; ++k) {
    pairs(0, k) = reply.pairs[0][k];
    pairs(1, k) = reply.pairs[1][k];
    // Angles are stored squared, e.g. 0.5 becomes 0.25, so the pool's ratio test reads them like
    // its squared distances.
    best(k) = reply.best[k] * reply.best[k];
    second(k) = reply.second[k] * reply.second[k];
  }
  pool.match_counts[i] = m;
}

}  // namespace quellam
