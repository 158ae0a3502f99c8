/*
 * Encodes and decodes the little-endian values declared beside it. ByteWriter appends each int32
 * as four bytes to its growing string, and each float as its int32 bit pattern. ByteReader walks a
 * borrowed span with a cursor that moves only after a bounds check passes. The two file readers
 * share one loader that sizes the buffer from the file's end position and fills it in one read.
 */
#include "io/byte_io.h"

#include <bit>
#include <filesystem>
#include <fstream>

#include "io/replacing_file.h"

namespace quellam {

void ByteWriter::put_int32(int32_t value) {
  unsigned char b[4];
  store_le32(b, static_cast<uint32_t>(value));
  bytes_.append(reinterpret_cast<const char*>(b), 4);
}

// bit_cast keeps the exact IEEE bit pattern, so negative zero and NaN payloads come back unchanged
// from get_float.
void ByteWriter::put_float(float value) { put_int32(std::bit_cast<int32_t>(value)); }

bool ByteReader::get_int32(int32_t& value) {
  if (remaining() < 4) return false;
  value = load_le_int32(bytes_.data() + pos_);
  pos_ += 4;
  return true;
}

bool ByteReader::get_float(float& value) {
  int32_t bits = 0;
  // get_int32 checks the length before it moves the cursor, so a failed float read consumes
  // nothing.
  if (!get_int32(bits)) return false;
  value = std::bit_cast<float>(bits);
  return true;
}

bool ByteReader::take(size_t n, std::span<const uint8_t>& out) {
  if (remaining() < n) return false;
  out = bytes_.subspan(pos_, n);
  pos_ += n;
  return true;
}

bool ByteReader::skip(size_t n) {
  std::span<const uint8_t> ignored;
  // Going through take means a skip longer than what is left fails and leaves the cursor where it
  // was.
  return take(n, ignored);
}

std::span<const uint8_t> ByteReader::rest() {
  auto out = bytes_.subspan(pos_);
  // After this call remaining() is 0, so any later read fails.
  pos_ = bytes_.size();
  return out;
}

namespace {

template <typename Bytes>
bool read_whole_file(const std::string& path, Bytes& bytes) {
  // A folder opens for reading on Linux but has no meaningful size.
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return false;
  // Opening at the end (ate) lets tellg report the file's size without reading it.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return false;
  const std::streamoff size = in.tellg();
  if (size < 0) return false;
  bytes.resize(static_cast<size_t>(size));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(bytes.data()), size);
  // An empty file still counts as read as long as the stream is not broken.
  return static_cast<bool>(in) || (size == 0 && !in.bad());
}

}  // namespace

bool read_file_bytes(const std::string& path, std::vector<uint8_t>& bytes) {
  return read_whole_file(path, bytes);
}

bool read_file_text(const std::string& path, std::string& text) {
  return read_whole_file(path, text);
}

}  // namespace quellam
