#include "core/match_refinement.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/candidate_pool.h"
#include "core/test_pool.h"

namespace quellam {
namespace {

using testing::add_test_candidate;
using testing::plain_keypoints;
using testing::set_test_query;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(RatioTest, StrictOnSquaredMeasures) {
  struct Case {
    float best, second, threshold;
    bool passes;
  };
  const Case cases[] = {
      {0.5f, 0.75f, 2.25f, false},                              // 0.5625 > 0.5625 is false
      {0.5f, 0.76f, 2.25f, true},  {0.0f, 0.0f, 2.25f, false},  // two identical nearest descriptors
      {0.0f, 0.001f, 2.25f, true}, {1.0f, 1.5f, 2.25f, false}, {1.0f, 1.5001f, 2.25f, true},
      {0.2f, kInf, 2.25f, true},  // no second descriptor
      {kNaN, 1.0f, 2.25f, false},  {0.2f, kNaN, 2.25f, false}, {0.5f, 0.5f, 0.9f, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(passes_ratio_test(c.best, c.second, c.threshold), c.passes)
        << c.best << " " << c.second << " " << c.threshold;
  }
}

Eigen::Matrix2f rotation(float angle) { return Eigen::Rotation2Df(angle).toRotationMatrix(); }

Eigen::Matrix2f rows(float a, float b, float c, float d) {
  Eigen::Matrix2f m;
  m << a, b, c, d;
  return m;
}

// The frame's columns are where the descriptor's axes land in the input: the
// orientation's direction in the view (y down), stretched back by t along
// the view's rows, turned by the view's rotation, at the view's scale.
TEST(KeypointFrame, CarriesTheDescriptorAxesIntoTheInput) {
  struct Case {
    Eigen::Vector4f p;  // scale * t, -orientation, t, rotation
    Eigen::Vector2f x_axis, y_axis;
  };
  const float c = std::cos(0.5f), s = std::sin(0.5f);
  const Case cases[] = {
      {{2.0f, 0.0f, 1.0f, 0.0f}, {2.0f, 0.0f}, {0.0f, 2.0f}},
      // A file orientation of -0.5 (the engine's mirrored angle, stored as
      // 0.5): the axes turn towards +y.
      {{1.0f, 0.5f, 1.0f, 0.0f}, {c, s}, {-s, c}},
      // Tilt 2 (scale 1.5 in the view): the view's y axis is 2 view pixels.
      {{3.0f, 0.0f, 2.0f, 0.0f}, {1.5f, 0.0f}, {0.0f, 3.0f}},
      // The same tilt in a view turned by a quarter turn.
      {{3.0f, 0.0f, 2.0f, 1.5707964f}, {0.0f, 1.5f}, {-3.0f, 0.0f}},
  };
  for (const Case& k : cases) {
    const Eigen::Matrix2f f = keypoint_frame(k.p);
    EXPECT_TRUE(f.col(0).isApprox(k.x_axis, 1e-5f)) << k.p.transpose() << "\n" << f;
    EXPECT_TRUE(f.col(1).isApprox(k.y_axis, 1e-5f)) << k.p.transpose() << "\n" << f;
  }
}

struct RefineFixture {
  CandidatePool pool;
  explicit RefineFixture(int32_t minimum_strong = 0) : pool(settings(minimum_strong)) {}
  static MatchingSettings settings(int32_t minimum_strong) {
    MatchingSettings s;
    s.minimum_strong_ind_num = minimum_strong;
    return s;
  }
  // One candidate whose match k pairs query keypoint row0[k] with candidate
  // keypoint row1[k].
  void add_matches(const KeypointMatrix& candidate, const std::vector<int32_t>& row0,
                   const std::vector<int32_t>& row1, const std::vector<float>& best,
                   const std::vector<float>& second) {
    add_test_candidate(pool, DescriptorMatrix::Zero(128, candidate.cols()), candidate,
                       pool.candidate_count);
    const int32_t i = pool.candidate_count - 1;
    const auto m = static_cast<Eigen::Index>(row0.size());
    pool.match_counts[i] = static_cast<int32_t>(m);
    pool.match_pairs[i].resize(2, m);
    pool.best_distances[i].resize(m);
    pool.second_distances[i].resize(m);
    for (Eigen::Index k = 0; k < m; ++k) {
      pool.match_pairs[i](0, k) = row0[k];
      pool.match_pairs[i](1, k) = row1[k];
      pool.best_distances[i](k) = best[k];
      pool.second_distances[i](k) = second[k];
    }
  }
  std::string refine() {
    ::testing::internal::CaptureStdout();
    pool.refine_matches();
    return ::testing::internal::GetCapturedStdout();
  }
};

KeypointMatrix keypoint(float scale_t, float minus_orientation, float t, float rotation) {
  KeypointMatrix k = KeypointMatrix::Zero(6, 1);
  k.block<4, 1>(2, 0) << scale_t, minus_orientation, t, rotation;
  return k;
}

Eigen::Matrix2f local_affine(const CandidatePool& pool, int32_t i, int32_t k) {
  return Eigen::Map<const Eigen::Matrix2f>(pool.affine_records[i].local_affines.col(k).data());
}

// Query keypoint: scale 1, untilted. Known maps for candidate keypoints of
// known scale, tilt and orientation.
TEST(RefineMatches, LocalAffinesFollowTheKeypointGeometry) {
  struct Case {
    KeypointMatrix candidate;
    Eigen::Matrix2f expected;
    int32_t excluded;
  };
  const Eigen::Matrix2f identity = Eigen::Matrix2f::Identity();
  const Case cases[] = {
      {keypoint(1.0f, 0.0f, 1.0f, 0.0f), identity, 0},
      {keypoint(2.0f, 0.0f, 1.0f, 0.0f), identity / 2.0f, 0},  // twice the scale
      {keypoint(1.0f, -0.6f, 1.0f, 0.0f), rotation(0.6f), 0},  // turned by -0.6
      // Tilt 2 at the same scale * t: the candidate is twice as long across
      // the tilt, so its pixels map onto half as many query pixels.
      {keypoint(2.0f, 0.0f, 2.0f, 0.0f), Eigen::Vector2f(1.0f, 0.5f).asDiagonal(), 0},
      // Strong tilts along an image axis are kept, however lopsided the
      // entries.
      {keypoint(6.0f, 0.0f, 6.0f, 0.0f), Eigen::Vector2f(1.0f, 1.0f / 6.0f).asDiagonal(), 0},
      {keypoint(8.0f, 0.0f, 8.0f, 1.5707964f), rows(0.0f, 1.0f, -0.125f, 0.0f), 0},  // turned
  };
  for (const Case& c : cases) {
    RefineFixture f;
    set_test_query(f.pool, DescriptorMatrix::Zero(128, 1), plain_keypoints(1));
    f.add_matches(c.candidate, {0}, {0}, {0.1f}, {0.5f});
    f.refine();
    ASSERT_EQ(f.pool.candidate_count, 1);
    EXPECT_TRUE(local_affine(f.pool, 0, 0).isApprox(c.expected, 1e-6f))
        << local_affine(f.pool, 0, 0) << "\n"
        << c.expected;
    EXPECT_EQ(f.pool.affine_records[0].exclusion_flags, IndexList::Constant(1, c.excluded));
  }
}

// Keypoints that make no usable map (a zero scale, a non-finite tilt) get
// their match excluded.
TEST(RefineMatches, MatchesWithoutAUsableMapAreExcluded) {
  for (const KeypointMatrix& candidate :
       {keypoint(0.0f, 0.0f, 1.0f, 0.0f), keypoint(1.0f, 0.0f, kNaN, 0.0f),
        keypoint(1.0f, kInf, 1.0f, 0.0f)}) {
    RefineFixture f;
    set_test_query(f.pool, DescriptorMatrix::Zero(128, 1), plain_keypoints(1));
    f.add_matches(candidate, {0}, {0}, {0.1f}, {0.5f});
    f.refine();
    ASSERT_EQ(f.pool.candidate_count, 1);
    EXPECT_EQ(f.pool.affine_records[0].exclusion_flags, IndexList::Constant(1, 1))
        << candidate.transpose();
  }
}

// Degenerate means no two simulated views could give the map: the right map
// of a squeeze by 8, along an image axis or turned any way, is kept; folded,
// mirrored, non-finite or too lopsided maps are not.
TEST(DegenerateLocalAffine, KeepsTheTiltsOfTheViewsInAnyDirection) {
  const Eigen::Matrix2f squeeze = Eigen::Vector2f(1.0f, 0.125f).asDiagonal();
  for (float a : {0.0f, 0.3f, 1.5707964f, 2.0f, -2.7f}) {
    for (float b : {0.0f, 0.7f, -1.5707964f}) {
      EXPECT_FALSE(is_degenerate_local_affine(rotation(a) * squeeze * rotation(b), 8.0f))
          << a << " " << b;
      // Scale does not enter: octaves apart is still a squeeze by 8.
      EXPECT_FALSE(is_degenerate_local_affine(5.0f * rotation(a) * squeeze * rotation(b), 8.0f));
      // Beyond what views of tilts up to 2 and 4 can make.
      EXPECT_TRUE(is_degenerate_local_affine(rotation(a) * squeeze * rotation(b), 7.0f));
    }
  }
  struct Case {
    Eigen::Matrix2f map;
    float largest_ratio;
    bool degenerate;
  };
  const Case cases[] = {
      {Eigen::Matrix2f::Identity(), 1.0f, false},
      {rows(6.0f, 0.5f, 1.0f, 0.2f), 64.0f, false},  // lopsided entries, ratio about 53
      {rows(1.0f, 0.0f, 0.0f, 1.0f / 64.0f), 64.0f, false},
      {rows(1.0f, 2.0f, 2.0f, 4.0f), 64.0f, true},   // rank one
      {rows(1.0f, 2.0f, 2.0f, 4.00001f), 64.0f, true},  // nearly
      {Eigen::Matrix2f::Zero(), 64.0f, true},
      {rows(1.0f, 0.0f, 0.0f, -1.0f), 64.0f, true},  // mirrored
      {rows(kNaN, 0.0f, 0.0f, 1.0f), 64.0f, true},
      {rows(1.0f, kInf, 0.0f, 1.0f), 64.0f, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_degenerate_local_affine(c.map, c.largest_ratio), c.degenerate) << c.map;
  }
}

// The map of a match carries the candidate keypoint's frame onto the
// query's, whatever the two keypoints are.
TEST(RefineMatches, LocalAffineRelatesTheTwoKeypointFrames) {
  RefineFixture f;
  KeypointMatrix query(6, 1), candidate(6, 1);
  query.col(0) << 5.0f, 6.0f, 3.0f, -0.4f, 1.41421f, 0.8f;
  candidate.col(0) << 9.0f, 1.0f, 11.3f, 2.2f, 2.82843f, -1.3f;
  set_test_query(f.pool, DescriptorMatrix::Zero(128, 1), query);
  f.add_matches(candidate, {0}, {0}, {0.1f}, {0.5f});
  f.refine();
  const Eigen::Matrix2f fq = keypoint_frame(query.block<4, 1>(2, 0));
  const Eigen::Matrix2f fc = keypoint_frame(candidate.block<4, 1>(2, 0));
  EXPECT_TRUE((local_affine(f.pool, 0, 0) * fc).isApprox(fq, 1e-5f));
}

TEST(RefineMatches, StrongMatchesAreTheRatioTestSurvivorsAscending) {
  RefineFixture f;
  set_test_query(f.pool, DescriptorMatrix::Zero(128, 5), plain_keypoints(5));
  f.add_matches(plain_keypoints(3), {0, 1, 2, 3, 4}, {2, 0, 1, 1, 0},
                {0.5f, 0.5f, 0.0f, 0.1f, 0.3f}, {0.76f, 0.75f, 0.0f, 0.9f, 0.3f});
  f.refine();
  EXPECT_EQ(f.pool.affine_records[0].strong_matches, (IndexList(2) << 0, 3).finished());
  EXPECT_EQ(f.pool.affine_records[0].exclusion_flags, IndexList::Zero(5));
  EXPECT_EQ(f.pool.affine_records[0].local_affines.cols(), 5);
}

// Prune stage 1 on the survivor count, with its messages when none is left.
TEST(RefineMatches, PrunesCandidatesWithTooFewSurvivors) {
  const std::string kNoneLeft =
      "Affine computation validation failed ...\n"
      "No appropriate candidates in the database, returning ...\n";
  struct Case {
    int32_t minimum_strong;
    std::vector<int32_t> kept;
    std::string out;
  };
  // Candidate 0: no matches (it must not empty the query of candidate 1);
  // candidate 1: 2 survivors of 3.
  const Case cases[] = {
      {0, {0, 1}, ""},
      {1, {1}, ""},
      {2, {1}, ""},
      {3, {}, kNoneLeft},
  };
  for (const Case& c : cases) {
    RefineFixture f(c.minimum_strong);
    set_test_query(f.pool, DescriptorMatrix::Zero(128, 3), plain_keypoints(3));
    f.add_matches(plain_keypoints(2), {}, {}, {}, {});
    f.add_matches(plain_keypoints(2), {0, 1, 2}, {0, 1, 0}, {0.1f, 0.1f, 0.9f}, {0.5f, 0.5f, 0.9f});
    EXPECT_EQ(f.refine(), c.out) << c.minimum_strong;
    EXPECT_EQ(f.pool.candidate_ids, c.kept) << c.minimum_strong;
    if (!c.kept.empty() && c.kept[0] == 0) {
      const AffineMatchRecord& empty = f.pool.affine_records[0];
      EXPECT_EQ(empty.strong_matches.size(), 0);
      EXPECT_EQ(empty.exclusion_flags.size(), 0);
      EXPECT_EQ(empty.local_affines.cols(), 0);
    }
  }
}

// Matches read from a pair file name arbitrary query keypoints: afterwards
// match k uses query keypoint k, and a second run changes nothing.
TEST(RefineMatches, StoredMatchesGetTheirOwnQueryKeypoints) {
  RefineFixture f;
  KeypointMatrix query = plain_keypoints(4);
  query.row(0) << 10.0f, 11.0f, 12.0f, 13.0f;
  query(2, 3) = 2.0f;  // keypoint 3 has twice the scale
  const DescriptorMatrix descriptors = DescriptorMatrix::Random(128, 4);
  set_test_query(f.pool, descriptors, query);
  f.add_matches(plain_keypoints(2), {3, 1}, {0, 1}, {0.1f, 0.1f}, {0.5f, 0.5f});
  f.refine();
  EXPECT_EQ(f.pool.query_count, 2);
  EXPECT_EQ(f.pool.query_keypoints.row(0), Eigen::RowVector2f(13.0f, 11.0f));
  EXPECT_EQ(f.pool.match_pairs[0].row(0), Eigen::RowVector2i(0, 1));
  EXPECT_EQ(f.pool.match_pairs[0].row(1), Eigen::RowVector2i(0, 1));
  EXPECT_EQ(f.pool.query_descriptors, descriptors);
  EXPECT_TRUE(local_affine(f.pool, 0, 0)
                  .isApprox(2.0f * Eigen::Matrix2f::Identity()));  // query twice as large
  EXPECT_TRUE(local_affine(f.pool, 0, 1).isApprox(Eigen::Matrix2f::Identity()));

  const AffineMatchRecord first = f.pool.affine_records[0];
  f.refine();
  EXPECT_EQ(f.pool.query_count, 2);
  EXPECT_EQ(f.pool.query_keypoints.row(0), Eigen::RowVector2f(13.0f, 11.0f));
  EXPECT_EQ(f.pool.affine_records[0].strong_matches, first.strong_matches);
  EXPECT_EQ(f.pool.affine_records[0].exclusion_flags, first.exclusion_flags);
  EXPECT_EQ(f.pool.affine_records[0].local_affines, first.local_affines);

  // A pair file without matches leaves its candidate alone with no query
  // keypoints; beside another candidate the query stays for that one.
  RefineFixture alone;
  set_test_query(alone.pool, descriptors, query);
  alone.add_matches(plain_keypoints(2), {}, {}, {}, {});
  alone.refine();
  EXPECT_EQ(alone.pool.query_count, 0);
  EXPECT_EQ(alone.pool.query_keypoints.cols(), 0);
  EXPECT_EQ(alone.pool.affine_records[0].strong_matches.size(), 0);

  RefineFixture beside;
  set_test_query(beside.pool, descriptors, query);
  beside.add_matches(plain_keypoints(2), {}, {}, {}, {});
  beside.add_matches(plain_keypoints(4), {0, 1, 2, 3}, {0, 1, 2, 3}, {0.1f, 0.1f, 0.1f, 0.1f},
                     {0.5f, 0.5f, 0.5f, 0.5f});
  beside.refine();
  EXPECT_EQ(beside.pool.query_count, 4);
  EXPECT_EQ(beside.pool.affine_records[1].strong_matches.size(), 4);
}

// A match without a candidate keypoint (a GPU row of -1) or with an index past
// the loaded keypoints is never looked up: it fails and is excluded.
TEST(RefineMatches, MatchesNamingNoKeypointAreExcluded) {
  RefineFixture f;
  set_test_query(f.pool, DescriptorMatrix::Zero(128, 3), plain_keypoints(3));
  f.add_matches(plain_keypoints(2), {0, 1, 2}, {-1, 1, 2}, {0.1f, 0.1f, 0.1f}, {0.5f, 0.5f, 0.5f});
  f.refine();
  EXPECT_EQ(f.pool.affine_records[0].strong_matches, IndexList::Constant(1, 1));
  EXPECT_EQ(f.pool.affine_records[0].exclusion_flags, (IndexList(3) << 1, 0, 1).finished());
  EXPECT_TRUE(f.pool.affine_records[0].local_affines.allFinite());

  // Stored matches: a query index past the query is caught as well.
  RefineFixture g;
  set_test_query(g.pool, DescriptorMatrix::Zero(128, 3), plain_keypoints(3));
  g.add_matches(plain_keypoints(2), {5, 1}, {0, 1}, {0.1f, 0.1f}, {0.5f, 0.5f});
  g.refine();
  EXPECT_EQ(g.pool.query_count, 2);
  EXPECT_EQ(g.pool.affine_records[0].strong_matches, IndexList::Constant(1, 1));
  EXPECT_EQ(g.pool.affine_records[0].exclusion_flags, (IndexList(2) << 1, 0).finished());
}

}  // namespace
}  // namespace quellam
