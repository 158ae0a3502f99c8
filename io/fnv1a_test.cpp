#include "io/fnv1a.h"

#include <gtest/gtest.h>

namespace quellam {
namespace {

// The published FNV-1a values: records written before keep their digests.
TEST(Fnv1a, GivesThePublishedValuesAndHashesPieceByPiece) {
  const struct {
    const char* bytes;
    uint64_t hash64;
    uint32_t hash32;
  } kCases[] = {{"", 0xcbf29ce484222325ull, 0x811c9dc5u},
                {"a", 0xaf63dc4c8601ec8cull, 0xe40c292cu},
                {"foobar", 0x85944171f73967e8ull, 0xbf9cf968u}};
  for (const auto& c : kCases) {
    EXPECT_EQ(fnv1a(c.bytes), c.hash64) << c.bytes;
    EXPECT_EQ(fnv1a_32(c.bytes), c.hash32) << c.bytes;
  }
  EXPECT_EQ(fnv1a("bar", fnv1a("foo")), fnv1a("foobar"));
}

}  // namespace
}  // namespace quellam
