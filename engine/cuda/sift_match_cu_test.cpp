/*
 * Tests SiftMatchCU through its public calls: capacity rounding, loads ignored before
 * PrepareMatcher, cutting of oversized sets, every-row and selective replies, mutual and guided
 * matching, upload skipping by identifier, float-to-byte saturation and recovery from a failed
 * device allocation. Each test prepares the matcher, loads set 0 (queries) and set 1 (candidates)
 * from sift_like_bytes, then reads results through MatchReply::Fetch or MatchDescriptors. The
 * fixture resets GlobalParam around every test, so a limit lowered inside one test never reaches
 * the next.
 */
#include "engine/cuda/sift_match_cu.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "engine/global_param.h"
#if defined(QUELLAM_CUDA_STAND_IN)
#include "platform/cuda/stand_in_device.h"
#endif
#include "tests/support/sift_like_descriptors.h"

namespace quellam {
namespace {

using testing::sift_like_bytes;

using Bytes = std::vector<uint8_t>;

class SiftMatchCUTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GlobalParam::RestoreDefaults();
    // Large enough that the capacities asked for below are cut only by the rounding to 32, until
    // the test lowers it to 4096.
    GlobalParam::texture_size_limit = 32768;
  }
  void TearDown() override { GlobalParam::RestoreDefaults(); }
};

TEST_F(SiftMatchCUTest, CapacityIsAMultipleOf32WithinTheTextureLimit) {
  SiftMatchCU matcher(0);
  // A capacity of 0 falls back to 4096.
  EXPECT_EQ(matcher.MaxFeatures(), 4096);
  matcher.SetFeatureCapacity(100);
  // 100 rounds up to 4 x 32 = 128, and 2001 to 63 x 32 = 2016.
  EXPECT_EQ(matcher.MaxFeatures(), 128);
  matcher.SetFeatureCapacity(2001);
  EXPECT_EQ(matcher.MaxFeatures(), 2016);
  GlobalParam::texture_size_limit = 4096;
  // 13000 would round to 13024 but is limited to the 4096 texture limit.
  matcher.SetFeatureCapacity(13000);
  EXPECT_EQ(matcher.MaxFeatures(), 4096);
}

TEST_F(SiftMatchCUTest, PreparingMarksTheGraphicsStateAndEnablesLoading) {
  SiftMatchCU matcher(4096);
  const Bytes d = sift_like_bytes(10, 1);
  // Before PrepareMatcher a load stores nothing, so the count stays 0 and a fetch has no rows and
  // no arrays.
  matcher.LoadDescriptorBytes(0, 10, d.data());
  EXPECT_EQ(matcher.FeatureCount(0), 0);  // not prepared: nothing loaded
  MatchReply none;
  none.Fetch(matcher, 10, 1.0f, 1.0f);
  EXPECT_EQ(none.rows, 0);
  EXPECT_EQ(none.pairs, nullptr);

  matcher.PrepareMatcher();
  EXPECT_EQ(GlobalParam::graphics_state, 1);
  matcher.LoadDescriptorBytes(0, 10, d.data());
  EXPECT_EQ(matcher.FeatureCount(0), 10);
  MatchReply one_set;
  // With only set 0 loaded the reply is still empty: there is nothing to match against.
  one_set.Fetch(matcher, 10, 1.0f, 1.0f);
  EXPECT_EQ(one_set.rows, 0);  // set 1 is empty
}

// 5000 descriptors into 4096: the set keeps 4096, and a reply for 5000 rows
// is refused instead of ending the process.
TEST_F(SiftMatchCUTest, CountsAboveTheCapacityAreCutAndAMismatchedCountIsRefused) {
  SiftMatchCU matcher(4096);
  matcher.PrepareMatcher();
  const Bytes query = sift_like_bytes(5000, 2);
  const Bytes candidates = sift_like_bytes(64, 3);
  matcher.LoadDescriptorBytes(0, 5000, query.data());
  matcher.LoadDescriptorBytes(1, 64, candidates.data());
  EXPECT_EQ(matcher.FeatureCount(0), 4096);

  ::testing::internal::CaptureStderr();
  MatchReply refused;
  // The requested row count must equal set 0's kept count; the refusal names 5000 on stderr and
  // leaves every reply array null.
  refused.Fetch(matcher, 5000, 1.0f, 1.0f);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("5000"), std::string::npos);
  EXPECT_EQ(refused.rows, 0);
  EXPECT_EQ(refused.pairs, nullptr);
  EXPECT_EQ(refused.best, nullptr);

  MatchReply cut;
  cut.Fetch(matcher, 4096, 1.0f, 1.0f);
  ASSERT_EQ(cut.rows, 4096);
  // With distmax and ratiomax both 1.0 the reply has one row per query in order, so pairs[0] of
  // the last row is query 4095.
  EXPECT_EQ(cut.pairs[0][4095], 4095);
}

TEST_F(SiftMatchCUTest, EveryRowModeReturnsAllRowsAndSelectiveModeThePassingOnes) {
  SiftMatchCU matcher(4096);
  matcher.PrepareMatcher();
  const int n0 = 120, n1 = 90;
  const Bytes query = sift_like_bytes(n0, 4);
  Bytes candidates = sift_like_bytes(n1, 5);
  // Every third query seen again among the candidates.
  for (int i = 0; i < n0; i += 3) {
    // Candidate i / 3 becomes an exact copy of query i, so candidates 0 to 39 match queries 0, 3,
    // ..., 117.
    std::copy_n(query.begin() + i * 128, 128, candidates.begin() + (i / 3) * 128);
  }
  matcher.LoadDescriptorBytes(0, n0, query.data());
  matcher.LoadDescriptorBytes(1, n1, candidates.data());

  MatchReply all;
  all.Fetch(matcher, n0, 1.0f, 1.0f);
  ASSERT_EQ(all.rows, n0);
  for (int i = 0; i < n0; ++i) {
    EXPECT_EQ(all.pairs[0][i], i);
    // best and second are angles, and the best never exceeds the second best.
    EXPECT_LE(all.best[i], all.second[i]);
    if (i % 3 == 0) {
      EXPECT_EQ(all.pairs[1][i], i / 3);
      EXPECT_LT(all.best[i], 0.2f);  // truncated bytes: not quite unit length
    }
    // -1 exactly when the best angle exceeds the limit.
    EXPECT_EQ(all.pairs[1][i]<0, all.best[i]> 1.0f) << i;
  }

  MatchReply passing;
  passing.Fetch(matcher, n0, 0.7f, 0.8f);
  int expected = 0;
  for (int i = 0; i < n0; ++i) {
    // Selective mode keeps, in query order, exactly the rows whose best angle is at most 0.7 and
    // at most 0.8 times the second; their pair and best values equal those of the every-row reply.
    if (all.best[i] <= 0.7f && all.best[i] <= 0.8f * all.second[i]) {
      ASSERT_LT(expected, passing.rows);
      EXPECT_EQ(passing.pairs[0][expected], i);
      EXPECT_EQ(passing.pairs[1][expected], all.pairs[1][i]);
      EXPECT_EQ(passing.best[expected], all.best[i]);
      ++expected;
    }
  }
  EXPECT_EQ(passing.rows, expected);
  // The 40 copied queries (n0 / 3) sit near zero angle and pass both limits.
  EXPECT_GE(expected, n0 / 3);
}

TEST_F(SiftMatchCUTest, MutualMatchingKeepsPairsThatAreEachOthersBest) {
  SiftMatchCU matcher(4096);
  matcher.PrepareMatcher();
  // Query 0 and query 1 both have candidate 0 as their best; candidate 0's
  // best is query 1 (its exact copy).
  const Bytes base = sift_like_bytes(3, 6);
  Bytes query(base.begin(), base.begin() + 2 * 128);
  Bytes candidates(base.begin() + 128, base.begin() + 2 * 128);  // = query 1
  for (int k = 0; k < 128; ++k)
    query[k] = static_cast<unsigned char>((query[k] + query[128 + k]) / 2);
  candidates.insert(candidates.end(), base.begin() + 2 * 128, base.end());
  matcher.LoadDescriptorBytes(0, 2, query.data());
  matcher.LoadDescriptorBytes(1, 2, candidates.data());

  int pairs[4][2];
  // distmax 3.0 exceeds pi, so no angle is cut and both queries pick candidate 0.
  ASSERT_EQ(matcher.MatchDescriptors(4, pairs, 3.0f, 1.0f, 0), 2);
  EXPECT_EQ(pairs[0][1], 0);
  EXPECT_EQ(pairs[1][1], 0);
  // With mutual matching only query 1 survives, being candidate 0's own best.
  ASSERT_EQ(matcher.MatchDescriptors(4, pairs, 3.0f, 1.0f, 1), 1);
  EXPECT_EQ(pairs[0][0], 1);
  EXPECT_EQ(pairs[0][1], 0);
  // max_match bounds what is written.
  EXPECT_EQ(matcher.MatchDescriptors(1, pairs, 3.0f, 1.0f, 0), 1);
}

TEST_F(SiftMatchCUTest, AnIdentifierSkipsTheUploadOfTheSameSetOnly) {
  SiftMatchCU matcher(4096);
  matcher.PrepareMatcher();
  const Bytes first = sift_like_bytes(20, 7);
  const Bytes other = sift_like_bytes(20, 8);
  // Set 1 holds `first`, so set 0 matches row by row at a small angle exactly when it holds
  // `first` too.
  matcher.LoadDescriptorBytes(1, 20, first.data());

  struct Case {
    int id;
    const Bytes* bytes;
    bool expect_first;  // set 0 still holds `first`
  };
  // The first load with identifier 0 uploads (no identifier is stored yet).
  const Case cases[] = {{0, &first, true},  {0, &other, true},  {7, &other, false},
                        {7, &first, false}, {-1, &first, true}, {-1, &other, false}};
  for (const Case& c : cases) {
    // In order: id 0 uploads `first`; a repeated 0 skips `other`; 7 is new and uploads `other`; a
    // repeated 7 skips `first`; -1 uploads every time, `first` and then `other`.
    matcher.LoadDescriptorBytes(0, 20, c.bytes->data(), c.id);
    MatchReply reply;
    reply.Fetch(matcher, 20, 1.0f, 1.0f);
    ASSERT_EQ(reply.rows, 20);
    int identical = 0;
    // A row counts as identical when it matches its own index at an angle under 0.2.
    for (int i = 0; i < 20; ++i) identical += reply.pairs[1][i] == i && reply.best[i] < 0.2f;
    EXPECT_EQ(identical == 20, c.expect_first) << "id " << c.id;
  }
}

TEST_F(SiftMatchCUTest, FloatDescriptorsSaturateToBytes) {
  SiftMatchCU matcher(4096);
  matcher.PrepareMatcher();
  std::vector<float> query(128, 0.0f);
  query[0] = 0.6f;  // 307.7: saturates to 255 (its low 8 bits would be 51)
  Bytes candidate(128, 0);
  candidate[0] = 255;
  matcher.LoadDescriptorFloats(0, 1, query.data());
  matcher.LoadDescriptorBytes(1, 1, candidate.data());
  MatchReply reply;
  reply.Fetch(matcher, 1, 1.0f, 1.0f);
  ASSERT_EQ(reply.rows, 1);
  // Both descriptors hold a single 255 byte, so the expected angle is acos(255 x 255 / 512^2) =
  // acos(0.248), about 1.32; the row is still returned although it exceeds distmax 1.0.
  EXPECT_EQ(reply.best[0],
            static_cast<float>(std::acos(static_cast<double>(255.0f * 255.0f / 262144.0f))));
}

TEST_F(SiftMatchCUTest, GuidedMatchingNeedsLocationsOfBothSets) {
  SiftMatchCU matcher(4096);
  matcher.PrepareMatcher();
  const Bytes d = sift_like_bytes(4, 9);
  matcher.LoadDescriptorBytes(0, 4, d.data());
  matcher.LoadDescriptorBytes(1, 4, d.data());
  // Records of x, y and one more value (gap 1).
  const float with_gap[12] = {0, 0, 9, 10, 0, 9, 20, 0, 9, 30, 0, 9};
  // shift adds 5 to x: set 0's points (0,0), (10,0), (20,0), (30,0) map to (5,0), (15,0), (25,0),
  // (35,0).
  const float shift[9] = {1, 0, 5, 0, 1, 0, 0, 0, 1};
  const float identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  int pairs[4][2];
  matcher.LoadFeatureLocations(0, with_gap, 1);
  // Only set 0 has locations, so guided matching returns no pairs.
  EXPECT_EQ(matcher.MatchGuided(4, pairs, shift, identity, 3.0f, 1.0f, 1.0f, 1e20f, 0), 0);
  const float moved[8] = {5, 0, 15, 0, 25, 0, 35, 0};
  matcher.LoadFeatureLocations(1, moved, 0);
  // With set 1 at exactly the shifted points, each of the four identical descriptors pairs with
  // its own index within hdistmax 1; fdistmax 1e20 leaves the F bound open.
  ASSERT_EQ(matcher.MatchGuided(4, pairs, shift, identity, 3.0f, 1.0f, 1.0f, 1e20f, 0), 4);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(pairs[i][1], i);
  // Loading descriptors again drops that set's locations.
  matcher.LoadDescriptorBytes(1, 4, d.data());
  EXPECT_EQ(matcher.MatchGuided(4, pairs, shift, identity, 3.0f, 1.0f, 1.0f, 1e20f, 0), 0);
}

#if defined(QUELLAM_CUDA_STAND_IN)
// The images keep their storage from a first match; a second, larger one
// whose dot-product image cannot be allocated must not return the first
// match's rows.
TEST_F(SiftMatchCUTest, AFailedDeviceAllocationGivesNoRowsNotStaleOnes) {
  SiftMatchCU matcher(4096);
  matcher.PrepareMatcher();
  const Bytes d = sift_like_bytes(80, 10);
  matcher.LoadDescriptorBytes(0, 40, d.data());
  // Set 0 keeps 40 rows throughout, so every fetch below asks for 40.
  matcher.LoadDescriptorBytes(1, 40, d.data());
  MatchReply first;
  first.Fetch(matcher, 40, 1.0f, 1.0f);
  ASSERT_EQ(first.rows, 40);

  matcher.LoadDescriptorBytes(1, 80, d.data());
  fail_next_stand_in_allocations(1);  // the larger dot-product image
  ::testing::internal::CaptureStderr();
  MatchReply failed;
  failed.Fetch(matcher, 40, 1.0f, 1.0f);
  ::testing::internal::GetCapturedStderr();
  // Clearing the injected failure lets the next match allocate the 40 x 80 products and return all
  // 40 rows.
  reset_stand_in_device();
  EXPECT_EQ(failed.rows, 0);
  EXPECT_EQ(failed.pairs, nullptr);

  MatchReply next;
  next.Fetch(matcher, 40, 1.0f, 1.0f);
  EXPECT_EQ(next.rows, 40);
}
#endif

}  // namespace
}  // namespace quellam
