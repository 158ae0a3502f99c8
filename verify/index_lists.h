#pragma once

// List routines of the verification: one-to-one filtering, distinct values and
// random positions. A list holds match indices of one candidate (an entry m
// names column m of its match pairs).

#include <cstdint>
#include <random>

#include "core/array_utils.h"

namespace quellam {

// The distinct values of `values`, ascending, and for each the position of
// its first occurrence in `values`.
void unique_indices(const IndexRow& values, IndexRow& unique, IndexRow& first);

// Keeps one entry of w per distinct candidate keypoint (row 1 of pairs), the
// earliest in w, ordered by candidate keypoint.
void keep_one_to_one(const MatchPairs& pairs, IndexRow& w);

// count positions drawn with replacement from [0, n); none when n <= 0.
IndexRow random_indices(int32_t n, int32_t count);

// The generator behind random_indices, one per thread.
std::mt19937& verification_random();
// Sets the seed every candidate's draws start from (a fixed value unless a
// test sets another) and restarts this thread's draws from it.
void seed_verification_random(uint32_t seed);
// Restarts this thread's draws, random_indices and OpenCV's k-means seeding,
// from the seed. Called before every candidate, so that a candidate's result
// depends neither on the candidates verified before it nor on the thread
// that verifies it: the same input gives the same match list on every run.
void restart_verification_draws();

}  // namespace quellam
