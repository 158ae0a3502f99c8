#pragma once

// The candidate pool's GPU matching method: the process-wide GPU matcher in
// every-row mode, in slices when a descriptor set is large.

#include <cstdint>

#include "describe/cpu_sift.h"

namespace quellam {

class CandidatePool;
struct MatchReply;

// Query and candidate slices hold at most this many descriptors.
int32_t gpu_slice_size(bool slice);

// Readies the SIFT engine's context (once) and, with CUDA selected, the
// matcher's CUDA back end. Returns gpu_sift_ready.
int ensure_gpu_matcher();

// Candidate i against the query: one row per query descriptor, the best
// candidate index or -1 and the squared best and second-best angles.
void match_pair_gpu(int32_t nq, int32_t nc, CandidatePool& pool, const SiftConfig& settings,
                    int32_t i, bool slice);

// nq query against nc candidate descriptors (128 bytes each) through slices of
// gpu_slice_size descriptors. Fills `out` with nq rows (query index, best
// candidate index or -1, best and second-best angle) and returns nq.
int sliced_gpu_match(int32_t nq, int32_t nc, const uint8_t* query_bytes,
                     const uint8_t* candidate_bytes, bool slice, MatchReply& out);

}  // namespace quellam
