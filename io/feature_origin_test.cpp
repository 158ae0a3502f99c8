/*
 * Checks the origin records in both directions. Records written to a temporary folder read back
 * equal, parsers refuse damaged or foreign text, and fields holding line ends are refused before
 * any file is written. A separate test checks that a file's digest follows both its content and
 * its length. sample_origin supplies one fixed feature record and sample_text its formatted text,
 * which both the damage cases and the gist test reuse.
 */
#include "io/feature_origin.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace quellam {
namespace {

using testing::TempDir;

FeatureOrigin sample_origin() {
  // The path and settings contain spaces to show that a value runs to the end of its line.
  return {"/photos/site a/0001.png",
          {48213, 0x9f1c0a77d23e5b10ull},
          "features 1; variant 3; tilts 7; words -fo -1; device-memory 1024",
          {120345, 0x0123456789abcdefull},
          {9876, 0xfedcba9876543210ull}};
}

std::string sample_text() {
  std::string text;
  // EXPECT, not ASSERT, because ASSERT cannot be used in a function that returns a value.
  EXPECT_TRUE(format_feature_origin(sample_origin(), text));
  return text;
}

TEST(FeatureOrigin, WrittenRecordReadsBackEqual) {
  TempDir dir;
  std::string reason;
  ASSERT_TRUE(write_feature_origin(dir.file("a.origin"), sample_origin(), reason)) << reason;
  FeatureOrigin back;
  ASSERT_TRUE(read_feature_origin(dir.file("a.origin"), back));
  EXPECT_EQ(back, sample_origin());
  EXPECT_FALSE(read_feature_origin(dir.file("missing.origin"), back));
}

TEST(FeatureOrigin, DamagedRecordsAreRefused) {
  const std::string good = sample_text();
  // Only the first match is replaced: "origin 1" is found in the header, and "120345 " is the sift
  // digest's size.
  const auto replaced = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  // "cut mid-line" trims the aff hash to 11 digits. "fields swapped" leaves two aff-digest lines,
  // so the parser's call for sift-digest fails.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"cut mid-line", good.substr(0, good.size() - 5)},
      {"last line end missing", good.substr(0, good.size() - 1)},
      {"trailing line", good + "extra\n"},
      {"other header", replaced("origin 1", "origin 2")},
      {"size not a number", replaced("120345 ", "12x345 ")},
      {"negative size", replaced("120345 ", "-120345 ")},
      {"short hash", replaced("0123456789abcdef", "0123456789abcde")},
      {"hash with a prefix", replaced("0123456789abcdef", "0x23456789abcdef")},
      {"hash with a tail", replaced("0123456789abcdef", "0123456789abcdef0")},
      {"fields swapped", replaced("sift-digest", "aff-digest")},
      {"key without a value", replaced("image-digest 48213 9f1c0a77d23e5b10", "image-digest")},
  };
  for (const auto& [name, text] : cases) {
    FeatureOrigin out;
    EXPECT_FALSE(parse_feature_origin(text, out)) << name;
  }
}

TEST(FeatureOrigin, LineEndsInAFieldCannotBeRecorded) {
  FeatureOrigin origin = sample_origin();
  origin.image_path = "a\nb.png";
  std::string text, reason;
  EXPECT_FALSE(format_feature_origin(origin, text));
  TempDir dir;
  EXPECT_FALSE(write_feature_origin(dir.file("a.origin"), origin, reason));
  EXPECT_FALSE(reason.empty());
}

TEST(FileDigest, FollowsEveryByteAndTheLength) {
  TempDir dir;
  std::string bytes(200000, '\0');
  // The varying byte pattern makes every position matter. Its 200000 bytes take three full
  // 65536-byte reads plus one of 3392 in stream_digest.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 256);
  FileDigest whole, edited, longer;
  ASSERT_TRUE(file_digest(dir.write("a", bytes), whole));
  const auto span = [](const std::string& s) {
    return std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  };
  // Read in blocks, it agrees with the digest of the bytes in memory.
  EXPECT_EQ(whole, bytes_digest(span(bytes)));
  EXPECT_EQ(whole.size, bytes.size());
  std::string changed = bytes;
  // Flipping one bit far into the file checks that bytes past the first blocks are hashed.
  changed[150000] ^= 1;
  ASSERT_TRUE(file_digest(dir.write("b", changed), edited));
  EXPECT_NE(edited.hash, whole.hash);
  ASSERT_TRUE(file_digest(dir.write("c", bytes + std::string(1, '\0')), longer));
  // The appended zero byte changes the size, so the digests differ whatever the hashes are.
  EXPECT_NE(longer, whole);
  EXPECT_FALSE(file_digest(dir.file("missing"), whole));
}

// The ".gist" file's record: the same checks, its own header, so that one
// record is never taken for the other.
TEST(GistOrigin, ReadsBackEqualAndRefusesOtherRecords) {
  TempDir dir;
  const GistOrigin origin{"./a b.png", {48213, 0x9f1c0a77d23e5b10ull}, "gist 1", {3840, 0x42ull}};
  std::string reason, text;
  ASSERT_TRUE(write_gist_origin(dir.file("a.gist.origin"), origin, reason)) << reason;
  GistOrigin back;
  ASSERT_TRUE(read_gist_origin(dir.file("a.gist.origin"), back));
  EXPECT_EQ(back, origin);
  ASSERT_TRUE(format_gist_origin(origin, text));
  // Without its final line end, the gist record is refused just like the feature record.
  EXPECT_FALSE(parse_gist_origin(text.substr(0, text.size() - 1), back));
  EXPECT_FALSE(parse_gist_origin(sample_text(), back));
  FeatureOrigin feature;
  // The headers differ, so each parser refuses the other kind of record.
  EXPECT_FALSE(parse_feature_origin(text, feature));
  EXPECT_FALSE(
      write_gist_origin(dir.file("b.gist.origin"), {"a\nb.png", {}, "gist 1", {}}, reason));
}

// The database's record holds the list lines after its fields: their count
// bounds them, so a cut or lengthened record is refused.
TEST(DatabaseOrigin, ReadsBackEqualAndRefusesOtherLineCounts) {
  TempDir dir;
  const DatabaseOrigin origin{{11520, 0x42ull}, {905112, 0x43ull}, {"/a b/1.png", "lines 2"}};
  std::string reason, text;
  ASSERT_TRUE(write_database_origin(dir.file("database.origin"), origin, reason)) << reason;
  DatabaseOrigin back;
  ASSERT_TRUE(read_database_origin(dir.file("database.origin"), back));
  EXPECT_EQ(back, origin);
  ASSERT_TRUE(format_database_origin(origin, text));
  const auto replaced = [&](const std::string& from, const std::string& to) {
    return std::string(text).replace(text.find(from), from.size(), to);
  };
  for (const std::string& damaged :
       {text + "3.png\n", text.substr(0, text.size() - 8), replaced("lines 2\n", "lines 3\n"),
        replaced("lines 2\n", "lines \n"), replaced("lines 2\n", "lines -2\n")}) {
    EXPECT_FALSE(parse_database_origin(damaged, back)) << damaged;
  }
  GistOrigin gist;
  EXPECT_FALSE(parse_gist_origin(text, gist));
  // A line end in any list line refuses the whole record.
  EXPECT_FALSE(write_database_origin(dir.file("b.origin"), {{}, {}, {"a\nb.png"}}, reason));
}

}  // namespace
}  // namespace quellam
