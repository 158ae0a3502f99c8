#pragma once

#include <bit>
#include <cstdint>

namespace quellam {

// The binary files are little-endian whatever the host is; values go through
// these byte by byte rather than being copied as they lie in memory.
inline void store_le32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
}

inline uint32_t load_le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

inline void store_le_float(unsigned char* p, float v) { store_le32(p, std::bit_cast<uint32_t>(v)); }
inline float load_le_float(const unsigned char* p) { return std::bit_cast<float>(load_le32(p)); }
inline int32_t load_le_int32(const unsigned char* p) {
  return std::bit_cast<int32_t>(load_le32(p));
}

}  // namespace quellam
