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

// The generator behind random_indices: seeded once per process from the
// clock; tests reseed it to make the draws repeatable.
std::mt19937& verification_random();
void seed_verification_random(uint32_t seed);

}  // namespace quellam
