#pragma once

// Little-endian int32 and IEEE float32 encoding for the binary feature and
// match files. Values are assembled byte by byte, so the files read the same
// on any host and no struct layout leaks into them.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quellam {

// Single values at a position of a byte buffer.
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

// Builds a file image in memory; it is written with one call at the end.
class ByteWriter {
 public:
  void put_int32(int32_t value);
  void put_float(float value);
  void put_bytes(std::string_view bytes) { bytes_.append(bytes); }
  void put_byte(uint8_t value) { bytes_.push_back(static_cast<char>(value)); }
  void reserve(size_t n) { bytes_.reserve(n); }
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

// Reads from a file image; every read checks what is left, so a short file
// fails instead of reading past its end.
class ByteReader {
 public:
  explicit ByteReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  size_t remaining() const { return bytes_.size() - pos_; }
  bool get_int32(int32_t& value);
  bool get_float(float& value);
  // The next n bytes, consumed; false (and nothing consumed) when fewer are left.
  bool take(size_t n, std::span<const uint8_t>& out);
  bool skip(size_t n);
  // Everything not yet read.
  std::span<const uint8_t> rest();

 private:
  std::span<const uint8_t> bytes_;
  size_t pos_ = 0;
};

// Reads a whole file; false when it cannot be opened or read, or is a folder.
bool read_file_bytes(const std::string& path, std::vector<uint8_t>& bytes);
// The same, as text.
bool read_file_text(const std::string& path, std::string& text);

}  // namespace quellam
