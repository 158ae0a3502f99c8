/*
 * Both hashes xor in each byte and then multiply by a fixed constant, so feeding the pieces in
 * order equals hashing the whole.
 */
#include "io/fnv1a.h"

namespace quellam {

uint64_t fnv1a(std::string_view bytes, uint64_t hash) {
  for (const unsigned char c : bytes) hash = (hash ^ c) * 0x100000001b3ull;
  return hash;
}

uint32_t fnv1a_32(std::string_view bytes) {
  uint32_t hash = 2166136261u;
  for (const unsigned char c : bytes) hash = (hash ^ c) * 16777619u;
  return hash;
}

}  // namespace quellam
