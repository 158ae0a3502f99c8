#pragma once

// "matchings.txt", the system's output: one entry per verified image pair,
// appended over batches and queries.

#include <cstdint>
#include <fstream>
#include <ostream>
#include <string>
#include <string_view>

#include "core/candidate_pool.h"

namespace quellam {

// Inlier lists at or above this size are written by write_matchings_block
// and never dropped by write_matchings_all.
inline constexpr int32_t kMatchListMinInliers = 500;

// Replaces the match list at `path` with `text` as replace_file does, so a
// failed write leaves the old list whole; the failure is reported with the
// path and false returned.
bool rewrite_match_list(const std::string& path, std::string_view text);

// With drop_flag > 0 first removes (with their inlier lists) the candidates of
// the batch with fewer than kMatchListMinInliers inliers whose pair still has
// tilts to load; then writes every candidate of the pool and flushes.
// inlier_lists[i] belongs to candidate i.
void write_matchings_all(std::ostream& out, CandidatePool& pool, InlierLists& inlier_lists,
                         int32_t drop_flag);

// Writes every candidate when the first one has at least kMatchListMinInliers
// inliers, else nothing.
void write_matchings_block(std::ostream& out, const CandidatePool& pool,
                           const InlierLists& inlier_lists);

}  // namespace quellam
