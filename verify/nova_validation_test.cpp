/*
 * Checks nova validation end to end on synthetic candidates whose true inliers are known. It
 * covers precision and recall of the inlier lists, the printed threshold and checkpoint lines,
 * pruning order, identical results across thread counts, failure of degenerate or overflowing
 * candidates, and both passes and the inlier selection on their own. Each fixture seeds the
 * verification generators and builds a 500-keypoint 800 x 600 query before a test adds candidates.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <omp.h>

#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "core/candidate_pool.h"
#include "verify/nova_transform_pass.h"
#include "verify/synthetic_candidate.h"
#include "verify/warp_verifier.h"

namespace quellam {
namespace {

using ::testing::HasSubstr;

constexpr int32_t kWidth = 800, kHeight = 600;

struct Quality {
  double precision = 0.0, recall = 0.0;
};

// precision = correct / |inliers| and recall = correct / true count: 10 inliers with 9 true, out
// of 12 true matches, give 0.9 and 0.75; an empty list makes precision 0/0, a NaN that fails every
// lower bound.
Quality quality(const InlierList& inliers, const std::vector<bool>& truth) {
  int64_t correct = 0, total = 0;
  for (const bool t : truth) total += t;
  for (Eigen::Index k = 0; k < inliers.size(); ++k) correct += truth[inliers[k]];
  return {static_cast<double>(correct) / static_cast<double>(inliers.size()),
          static_cast<double>(correct) / static_cast<double>(total)};
}

class NovaValidation : public ::testing::Test {
 protected:
  void SetUp() override {
    seed_verification_generators(21);
    set_synthetic_query(pool_, 500, kWidth, kHeight, 1);
  }

  // 70% of the 500 matches, that is 350, follow the homography with 1 px noise; the rest are
  // random.
  std::vector<bool> add_homography_candidate(uint32_t seed) {
    return add_synthetic_candidate(pool_, synthetic_homography(kWidth, kHeight), 0.7, 1.0, kWidth,
                                   kHeight, seed);
  }
  // With an inlier fraction of 0 every match is random, so the candidate should stop at a
  // checkpoint.
  void add_outlier_candidate(uint32_t seed) {
    add_synthetic_candidate(pool_, synthetic_homography(kWidth, kHeight), 0.0, 1.0, kWidth, kHeight,
                            seed);
  }

  // Runs the validation and returns what it printed.
  std::string validate(bool fundamental_mode = false) {
    testing::internal::CaptureStdout();
    pool_.nova_validation(verifier_, cv::Mat(), lists_, fundamental_mode, true);
    return testing::internal::GetCapturedStdout();
  }

  // Declared before pool_ and verifier_, so it is built first and both can read it.
  MatchingSettings settings_;
  CandidatePool pool_{settings_};
  WarpVerifier verifier_{settings_};
  InlierLists lists_;
};

void expect_strictly_increasing(const InlierList& list) {
  for (Eigen::Index k = 1; k < list.size(); ++k) EXPECT_LT(list[k - 1], list[k]);
}

TEST_F(NovaValidation, HomographyWithOutliersPassesWithPreciseInliers) {
  const std::vector<bool> truth = add_homography_candidate(2);
  const std::string out = validate();
  ASSERT_EQ(pool_.candidate_count, 1) << out;
  ASSERT_EQ(lists_.size(), 1u);
  const Quality q = quality(lists_[0], truth);
  EXPECT_GE(q.precision, 0.95);
  EXPECT_GE(q.recall, 0.80);
  expect_strictly_increasing(lists_[0]);
  // The fundamental test prints 0.0008 for the same sizes, so the default base is 0.001, and this
  // branch lifts it to its 0.003 floor.
  EXPECT_THAT(out, HasSubstr("Actual spatial threshold:\n0.003\n"));
  EXPECT_EQ(pool_.thres_spatial, settings_.thres_spatial);
  // The default branch leaves the verifier untouched.
  EXPECT_EQ(verifier_.image_count, 0);
}

TEST_F(NovaValidation, PureOutliersFail) {
  add_outlier_candidate(3);
  const std::string out = validate();
  EXPECT_THAT(out, HasSubstr(": Terminated!"));
  EXPECT_THAT(out, HasSubstr("Final nova validation failed ..."));
  EXPECT_EQ(pool_.candidate_count, 0);
  EXPECT_TRUE(lists_.empty());
  EXPECT_EQ(pool_.thres_spatial, settings_.thres_spatial);
}

TEST_F(NovaValidation, InlierListsFollowTheCandidatesLeftAfterPruning) {
  const std::vector<bool> first = add_homography_candidate(4);
  add_outlier_candidate(5);
  const std::vector<bool> third = add_homography_candidate(6);
  validate();
  ASSERT_EQ(pool_.candidate_count, 2);
  // Candidate 1 is the outlier one and its list is not pushed, so lists_[1] belongs to candidate
  // 2.
  EXPECT_EQ(pool_.candidate_ids, (std::vector<int32_t>{0, 2}));
  ASSERT_EQ(lists_.size(), 2u);
  EXPECT_GE(quality(lists_[0], first).precision, 0.95);
  EXPECT_GE(quality(lists_[1], third).precision, 0.95);
}

// The candidates of a batch are verified side by side: one thread and all of
// them print the same lines and give the same verdicts and inlier lists.
TEST_F(NovaValidation, SameResultsOnOneThreadAndOnAll) {
  add_homography_candidate(4);
  add_outlier_candidate(5);
  add_homography_candidate(6);
  add_homography_candidate(8);
  // Each run starts from this copy, since validation prunes the pool.
  const CandidatePool batch = pool_;
  std::vector<std::string> printed;
  std::vector<InlierLists> lists;
  std::vector<std::vector<int32_t>> kept;
  const int before = omp_get_max_threads();
  for (const int threads : {1, before}) {
    pool_ = batch;
    lists_.clear();
    omp_set_num_threads(threads);
    printed.push_back(validate());
    // Restored at once, so later tests run with the usual team size.
    omp_set_num_threads(before);
    lists.push_back(lists_);
    kept.push_back(pool_.candidate_ids);
  }
  EXPECT_EQ(kept[0], (std::vector<int32_t>{0, 2, 3}));
  EXPECT_EQ(kept[1], kept[0]);
  EXPECT_EQ(printed[1], printed[0]);
  EXPECT_EQ(lists[1], lists[0]);
}

TEST_F(NovaValidation, ThresholdScalesWithTheSmallerImage) {
  struct Case {
    int32_t query_w, query_h, candidate_w, candidate_h;
    float base;
    const char* printed;
  };
  const Case cases[] = {
      {1000, 800, 800, 600, 0.001f, "0.003"},
      {1000, 800, 800, 600, 0.01f, "0.008"},
      {1000, 800, 2000, 1500, 0.01f, "0.00619677"},
      {1000, 800, 640, 480, 0.01f, "0.01"},
  };
  // Each case adds a fresh candidate; the previous one failed and was pruned, so back() refers to
  // it alone. Query 1000x800 against candidate 800x600 is 480000 pixels; against 2000x1500 the
  // query's 800000 decides, giving sqrt(0.384) x 0.01 ≈ 0.0062.
  for (const Case& c : cases) {
    // An empty ratio-test list stops at the first checkpoint.
    add_outlier_candidate(7);
    pool_.affine_records.back().strong_matches.resize(0);
    pool_.query_width = c.query_w;
    pool_.query_height = c.query_h;
    pool_.candidate_widths.back() = c.candidate_w;
    pool_.candidate_heights.back() = c.candidate_h;
    pool_.thres_spatial = c.base;
    const std::string out = validate();
    EXPECT_THAT(out, HasSubstr(std::string("Actual spatial threshold:\n") + c.printed + "\n"));
    EXPECT_THAT(out, HasSubstr("P1: Terminated!"));
    EXPECT_EQ(pool_.thres_spatial, c.base);
  }
}

TEST_F(NovaValidation, DegenerateCandidatesFailAtTheirCheckpoint) {
  struct Case {
    const char* name;
    void (*spoil)(CandidatePool&);
    const char* checkpoint;
  };
  // Every match naming candidate keypoint 0 leaves too few one-to-one matches for P1. All flags
  // set leave the cluster pass nothing, so it clears s and P2 fails. Coincident query points also
  // make the first cluster round fail at P2.
  const Case cases[] = {
      {"one candidate keypoint", [](CandidatePool& p) { p.match_pairs.back().row(1).setZero(); },
       "P1: Terminated!"},
      {"every match flagged",
       [](CandidatePool& p) { p.affine_records.back().exclusion_flags.setOnes(); },
       "P2: Terminated!"},
      {"coincident query points",
       [](CandidatePool& p) { p.query_keypoints.topRows<2>().setConstant(5.0f); },
       "P2: Terminated!"},
  };
  for (const Case& c : cases) {
    // Rebuilds the query too, since one case overwrites its keypoints.
    SetUp();
    add_homography_candidate(8);
    c.spoil(pool_);
    const std::string out = validate();
    EXPECT_THAT(out, HasSubstr(c.checkpoint)) << c.name;
    EXPECT_EQ(pool_.candidate_count, 0) << c.name;
    EXPECT_TRUE(lists_.empty()) << c.name;
  }
}

// Local maps 1e20 times too large (what query scales of 1e20 give) overflow
// the k-means distances and OpenCV throws: that candidate fails, the batch
// goes on.
TEST_F(NovaValidation, LibraryExceptionFailsOnlyItsCandidate) {
  add_homography_candidate(4);
  add_homography_candidate(6);
  pool_.num_of_centroids = 50;  // k-means runs on 500 matches
  // Only candidate 0's maps are scaled, and candidate 1 must still pass in both branches.
  pool_.affine_records[0].local_affines *= 1e20f;
  for (const bool fundamental_mode : {false, true}) {
    const CandidatePool batch = pool_;
    lists_.clear();
    testing::internal::CaptureStdout();
    pool_.nova_validation(verifier_, cv::Mat(kHeight, kWidth, CV_8UC3, cv::Scalar::all(100)),
                          lists_, fundamental_mode, false);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, HasSubstr("Verification of candidate 0 failed: ")) << out;
    EXPECT_EQ(pool_.candidate_ids, (std::vector<int32_t>{1})) << fundamental_mode;
    EXPECT_EQ(lists_.size(), 1u);
    // Puts back the unpruned pool for the next branch.
    pool_ = batch;
  }
}

// Returns the row of match indices 0 .. match_counts[i] - 1.
InlierList all_matches(const CandidatePool& pool, int32_t i) {
  return index_range(0, pool.match_counts[i] - 1).transpose();
}

TEST_F(NovaValidation, ClusterPassKeepsUnflaggedLikelyMatchesAndProposesTrueOnes) {
  const std::vector<bool> truth = add_homography_candidate(10);
  IndexList& flags = pool_.affine_records[0].exclusion_flags;
  // Every seventh match (0, 7, 14 and so on) is excluded, and w must not hold any of them after
  // the pass.
  for (Eigen::Index m = 0; m < flags.size(); m += 7) flags[m] = 1;
  // A top-up limit above the list size: W comes out sorted and unique.
  pool_.ind_chosen_compensate_limit = 1000;
  InlierList w = all_matches(pool_, 0), s;
  pool_.nova_cluster_pass(w, s, pool_.min_lambda_one, 0);
  ASSERT_GT(w.size(), 0);
  ASSERT_GT(s.size(), 0);
  expect_strictly_increasing(w);
  expect_strictly_increasing(s);
  for (Eigen::Index k = 0; k < w.size(); ++k) EXPECT_EQ(flags[w[k]], 0) << w[k];
  EXPECT_GE(quality(s, truth).recall, 0.8);
  EXPECT_GE(quality(s, truth).precision, 0.9);
}

TEST_F(NovaValidation, TransformPassSelectsFromTheGlobalListOnly) {
  Eigen::Matrix3d affine;
  affine << 0.9, -0.2, 40, 0.15, 1.05, -30, 0, 0, 1;
  // With inlier fraction 1 and noise 0, every match follows the affine map exactly.
  add_synthetic_candidate(pool_, affine, 1.0, 0.0, kWidth, kHeight, 11);
  const InlierList all = all_matches(pool_, 0);
  // Working matches: the first half; global list: every match but 0..9.
  InlierList w = all.head(250);
  const InlierList s = all.tail(490);
  pool_.thres_spatial = 0.003f;
  pool_.nova_transform_pass(w, s, 0, pool_.thres_spatial);
  // w becomes exactly s even though it started as matches 0..249: the pass selects from s only,
  // and every match of s fits.
  EXPECT_EQ(w, s);
}

TEST(NovaSelectInliers, DistanceEqualToTheThresholdIsNotSelected) {
  // One centre, no kernel part, identity global map.
  const Eigen::MatrixXf c = Eigen::MatrixXf::Zero(6, 1), vs = Eigen::MatrixXf::Zero(6, 2);
  Eigen::Matrix2Xf ps(2, 2), qs(2, 2);
  // Filled row by row: query points (0, 0) and (1, 1), candidate points (0.5, 0) and (1, 1.25).
  ps << 0, 1, 0, 1;
  qs << 0.5f, 1, 0, 1.25f;  // squared distances 0.25 and 0.0625
  const Eigen::VectorXf zero = Eigen::VectorXf::Zero(3);
  const InlierList s = (InlierList(2) << 4, 8).finished();
  InlierList w;
  // Zero kernel weights leave the identity global map, so only the second distance is strictly
  // below 0.25 and entry 8 is kept.
  nova_select_inliers(c, vs, ps, qs, zero, zero, {1, 0, 0}, {0, 1, 0}, 0.25f, w, s);
  EXPECT_EQ(w, (InlierList(1) << 8).finished());
  nova_select_inliers(c, vs, ps, qs, zero, zero, {1, 0, 0}, {0, 1, 0}, 0.2500001f, w, s);
  EXPECT_EQ(w, s);
}

TEST_F(NovaValidation, FundamentalBranchWarpsTheQueryForEachVerifiedCandidate) {
  const std::vector<bool> truth = add_homography_candidate(9);
  add_outlier_candidate(10);
  const cv::Mat query_image(kHeight, kWidth, CV_8UC3, cv::Scalar::all(100));
  testing::internal::CaptureStdout();
  pool_.nova_validation(verifier_, query_image, lists_, true, false);
  const std::string out = testing::internal::GetCapturedStdout();
  // Threshold without the 0.003 floor of the default branch.
  EXPECT_THAT(out, HasSubstr("Actual spatial threshold:\n0.0008\n"));
  ASSERT_EQ(pool_.candidate_count, 1);
  ASSERT_EQ(lists_.size(), 1u);
  EXPECT_GE(quality(lists_[0], truth).precision, 0.95);
  // One warped image, for the one candidate that passed.
  ASSERT_EQ(verifier_.image_count, 1);
  EXPECT_FALSE(verifier_.images[0].image.empty());
  EXPECT_EQ(verifier_.images[0].width, verifier_.images[0].image.cols);
  EXPECT_EQ(pool_.thres_spatial, settings_.thres_spatial);
}

// A refused warp leaves its slot empty, not holding the previous call's
// image.
TEST_F(NovaValidation, FundamentalBranchEmptiesTheSlotOfARefusedWarp) {
  add_homography_candidate(9);
  // A stale 7 x 5 image is placed in the slot first, so an empty slot afterwards shows that it was
  // cleared.
  verifier_.resize_images(1);
  verifier_.images[0].set(7, 5, cv::Mat(5, 7, CV_8UC3, cv::Scalar::all(1)));
  // Keypoints of zero scale: the mean local map is not finite.
  pool_.candidate_keypoints[0].row(2).setZero();
  const cv::Mat query_image(kHeight, kWidth, CV_8UC3, cv::Scalar::all(100));
  testing::internal::CaptureStdout();
  pool_.nova_validation(verifier_, query_image, lists_, true, false);
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_EQ(pool_.candidate_count, 1);
  EXPECT_THAT(out, HasSubstr("Warp of candidate 0 refused"));
  ASSERT_EQ(verifier_.image_count, 1);
  EXPECT_TRUE(verifier_.images[0].image.empty());
  EXPECT_EQ(verifier_.images[0].width, 0);
  EXPECT_EQ(verifier_.images[0].height, 0);
}

TEST_F(NovaValidation, FundamentalBranchWithoutQueryImageVerifiesNothing) {
  add_homography_candidate(9);
  // validate passes an empty query image, so the branch verifies nothing and every candidate is
  // pruned.
  const std::string out = validate(true);
  EXPECT_THAT(out, HasSubstr("Function \"Nova\", query_image is empty ...\n"));
  EXPECT_EQ(pool_.candidate_count, 0);
  EXPECT_TRUE(lists_.empty());
  EXPECT_EQ(verifier_.image_count, 0);
  EXPECT_EQ(pool_.thres_spatial, settings_.thres_spatial);
}

}  // namespace
}  // namespace quellam
