/*
 * Turns the three origin records into text and back, and computes the size-and-hash digests they
 * hold. Each format function refuses any field holding a line end, then writes a fixed header
 * followed by keyed lines in a fixed order. Each parse function takes the same lines strictly in
 * that order with take_field, and fails on a wrong key, a malformed digest or any text left over.
 * write_record and read_record join a formatter or parser to the replacing writer or the
 * whole-file reader, so the public read and write pairs differ only in the function they pass.
 */
#include "io/feature_origin.h"

#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <utility>
#include <vector>

#include "io/byte_io.h"
#include "io/fnv1a.h"
#include "io/image_list.h"
#include "io/replacing_file.h"

namespace quellam {

namespace {

constexpr std::string_view kHeader = "quellam feature origin 1";
constexpr std::string_view kGistHeader = "quellam gist origin 1";
constexpr std::string_view kDatabaseHeader = "quellam database origin 1";

std::string digest_text(const FileDigest& d) {
  char buffer[64];
  // The size is written in decimal and the hash as 16 zero-padded lower-case hex digits: {9876,
  // 0xfedcba9876543210} gives "9876 fedcba9876543210", and a hash of 0x42 gives
  // "0000000000000042".
  std::snprintf(buffer, sizeof buffer, "%" PRIu64 " %016" PRIx64, d.size, d.hash);
  return buffer;
}

// Exactly "<decimal size> <16 hex digits>".
bool parse_digest(std::string_view text, FileDigest& out) {
  const size_t space = text.find(' ');
  // A space at 0 would mean an empty size, and the hash part must be exactly 16 characters, so
  // short and overlong hashes both fail here.
  if (space == std::string_view::npos || space == 0 || text.size() - space - 1 != 16) return false;
  const auto whole = [](std::string_view digits, uint64_t& value, int base) {
    const char* end = digits.data() + digits.size();
    const auto [at, error] = std::from_chars(digits.data(), end, value, base);
    return error == std::errc() && at == end;
  };
  const std::string_view size = text.substr(0, space), hash = text.substr(space + 1);
  // The character filters refuse a sign, an "0x" prefix and upper-case hex, which from_chars alone
  // would accept in part. As a result only text shaped like digest_text's output parses, and a
  // size too large for 64 bits fails inside from_chars.
  return size.find_first_not_of("0123456789") == std::string_view::npos &&
         hash.find_first_not_of("0123456789abcdef") == std::string_view::npos &&
         whole(size, out.size, 10) && whole(hash, out.hash, 16);
}

// The next line, "<key> <value>", or any line for an empty key.
bool take_field(std::string_view& text, std::string_view key, std::string_view& value) {
  std::string_view line;
  if (!take_line(text, line)) return false;
  // An empty key takes the header line whole, so the caller compares it itself.
  if (key.empty()) {
    value = line;
    return true;
  }
  // The line must hold the key, then a space, then the value. A bare "image-digest" or
  // "image-digestX 1" is refused, while "image " gives an empty value.
  if (line.size() <= key.size() || line.substr(0, key.size()) != key || line[key.size()] != ' ') {
    return false;
  }
  value = line.substr(key.size() + 1);
  return true;
}

bool has_line_end(const std::string& field) {
  return field.find_first_of("\r\n") != std::string::npos;
}

void append_field(std::string& text, std::string_view key, std::string_view value) {
  text.append(key).append(" ").append(value).append("\n");
}

// Writes a record through the replacing writer.
template <typename Origin>
bool write_record(const std::string& path, const Origin& origin,
                  bool (*format)(const Origin&, std::string&), std::string& reason) {
  std::string text;
  // Formatting fails only on a line end in a field, so this one reason covers every failure.
  if (!format(origin, text)) {
    reason = "image path or settings holding a line end";
    return false;
  }
  return replace_file(path, text, reason);
}

template <typename Origin>
bool read_record(const std::string& path, Origin& out, bool (*parse)(std::string_view, Origin&)) {
  std::vector<uint8_t> bytes;
  // The whole file is handed to the parser at once, so trailing bytes reach it and make it fail.
  return read_file_bytes(path, bytes) &&
         parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), out);
}

}  // namespace

FileDigest bytes_digest(std::span<const uint8_t> bytes) {
  return {bytes.size(),
          fnv1a(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()))};
}

bool file_digest(const std::string& path, FileDigest& out) {
  std::ifstream in(path, std::ios::binary);
  return in && stream_digest(in, out);
}

bool stream_digest(std::istream& in, FileDigest& out) {
  // The hash is chained block by block from the FNV-1a start value. The test checks that the
  // result matches hashing all the bytes at once.
  FileDigest d{0, kFnv1aStart};
  std::vector<char> buffer(1 << 16);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    // The last read stops short at the end and sets failbit, but its gcount bytes are still hashed
    // before the loop exits.
    const auto n = static_cast<size_t>(in.gcount());
    d.hash = fnv1a(std::string_view(buffer.data(), n), d.hash);
    d.size += n;
  }
  // End of file and failbit are the normal way the loop ends, so only badbit counts as an error.
  if (in.bad()) return false;
  out = d;
  return true;
}

bool format_feature_origin(const FeatureOrigin& origin, std::string& text) {
  if (has_line_end(origin.image_path) || has_line_end(origin.settings)) return false;
  text.assign(kHeader).append("\n");
  append_field(text, "image", origin.image_path);
  append_field(text, "image-digest", digest_text(origin.image));
  append_field(text, "settings", origin.settings);
  append_field(text, "sift-digest", digest_text(origin.sift));
  append_field(text, "aff-digest", digest_text(origin.aff));
  return true;
}

bool parse_feature_origin(std::string_view text, FeatureOrigin& out) {
  std::string_view header, image, image_digest, settings, sift_digest, aff_digest;
  FeatureOrigin o;
  // Each field must come in exactly the written order, and nothing may follow the last line.
  if (!take_field(text, "", header) || header != kHeader || !take_field(text, "image", image) ||
      !take_field(text, "image-digest", image_digest) || !parse_digest(image_digest, o.image) ||
      !take_field(text, "settings", settings) || !take_field(text, "sift-digest", sift_digest) ||
      !parse_digest(sift_digest, o.sift) || !take_field(text, "aff-digest", aff_digest) ||
      !parse_digest(aff_digest, o.aff) || !text.empty()) {
    return false;
  }
  // Copying out of the views gives the record its own strings. Writing to out only after every
  // check means a failed parse leaves out untouched.
  o.image_path.assign(image);
  o.settings.assign(settings);
  out = std::move(o);
  return true;
}

bool write_feature_origin(const std::string& path, const FeatureOrigin& origin,
                          std::string& reason) {
  return write_record(path, origin, format_feature_origin, reason);
}

bool read_feature_origin(const std::string& path, FeatureOrigin& out) {
  return read_record(path, out, parse_feature_origin);
}

bool format_gist_origin(const GistOrigin& origin, std::string& text) {
  if (has_line_end(origin.image_path) || has_line_end(origin.settings)) return false;
  text.assign(kGistHeader).append("\n");
  append_field(text, "image", origin.image_path);
  append_field(text, "image-digest", digest_text(origin.image));
  append_field(text, "settings", origin.settings);
  append_field(text, "gist-digest", digest_text(origin.gist));
  return true;
}

bool parse_gist_origin(std::string_view text, GistOrigin& out) {
  std::string_view header, image, image_digest, settings, gist_digest;
  GistOrigin o;
  if (!take_field(text, "", header) || header != kGistHeader || !take_field(text, "image", image) ||
      !take_field(text, "image-digest", image_digest) || !parse_digest(image_digest, o.image) ||
      !take_field(text, "settings", settings) || !take_field(text, "gist-digest", gist_digest) ||
      !parse_digest(gist_digest, o.gist) || !text.empty()) {
    return false;
  }
  o.image_path.assign(image);
  o.settings.assign(settings);
  out = std::move(o);
  return true;
}

bool write_gist_origin(const std::string& path, const GistOrigin& origin, std::string& reason) {
  return write_record(path, origin, format_gist_origin, reason);
}

bool read_gist_origin(const std::string& path, GistOrigin& out) {
  return read_record(path, out, parse_gist_origin);
}

bool format_database_origin(const DatabaseOrigin& origin, std::string& text) {
  for (const std::string& line : origin.lines) {
    if (has_line_end(line)) return false;
  }
  text.assign(kDatabaseHeader).append("\n");
  append_field(text, "gist-digest", digest_text(origin.gist));
  append_field(text, "asift-digest", digest_text(origin.asift));
  append_field(text, "lines", std::to_string(origin.lines.size()));
  for (const std::string& line : origin.lines) text.append(line).append("\n");
  return true;
}

bool parse_database_origin(std::string_view text, DatabaseOrigin& out) {
  std::string_view header, gist_digest, asift_digest, count;
  DatabaseOrigin o;
  size_t lines = 0;
  if (!take_field(text, "", header) || header != kDatabaseHeader ||
      !take_field(text, "gist-digest", gist_digest) || !parse_digest(gist_digest, o.gist) ||
      !take_field(text, "asift-digest", asift_digest) || !parse_digest(asift_digest, o.asift) ||
      !take_field(text, "lines", count) ||
      count.find_first_not_of("0123456789") != std::string_view::npos) {
    return false;
  }
  const auto [end, error] = std::from_chars(count.data(), count.data() + count.size(), lines);
  if (error != std::errc() || end != count.data() + count.size()) return false;
  // The loop stops at the count. Extra lines stay in text and fail the emptiness check, while too
  // few leave o.lines short of the count.
  for (std::string_view line; o.lines.size() < lines && take_line(text, line);) {
    o.lines.emplace_back(line);
  }
  if (o.lines.size() != lines || !text.empty()) return false;
  out = std::move(o);
  return true;
}

bool write_database_origin(const std::string& path, const DatabaseOrigin& origin,
                           std::string& reason) {
  return write_record(path, origin, format_database_origin, reason);
}

bool read_database_origin(const std::string& path, DatabaseOrigin& out) {
  return read_record(path, out, parse_database_origin);
}

}  // namespace quellam
