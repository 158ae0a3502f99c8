#pragma once

// FNV-1a hashes: no strength, only a different value for other bytes. The
// record formats and picture names that carry one fix which one it is.

#include <cstdint>
#include <string_view>

namespace quellam {

inline constexpr uint64_t kFnv1aStart = 0xcbf29ce484222325ull;

// The 64-bit hash of `bytes` following `hash`: hashing a file piece by piece
// gives the hash of the whole.
uint64_t fnv1a(std::string_view bytes, uint64_t hash = kFnv1aStart);
// The 32-bit hash, for short names.
uint32_t fnv1a_32(std::string_view bytes);

}  // namespace quellam
