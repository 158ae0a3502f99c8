#pragma once

// Display of verified matches: the two images side by side with a line per
// match, and the query image with each match drawn as a motion vector when
// both images have one size. Drawing is kept apart from showing so the
// canvases can be checked without a display.

#include <opencv2/core.hpp>
#include <vector>

#include "core/candidate_pool.h"

namespace quellam {

class Display;

// The matches to draw, as truncated pixel positions in each image.
struct DrawnMatches {
  std::vector<cv::Point> query;
  std::vector<cv::Point> candidate;
};

// The columns of match_pairs[i] named by `inliers`, in inlier order; with
// `thin` only positions k divisible by 70 (2, 5 and 7).
DrawnMatches select_drawn_matches(const CandidatePool& pool, const InlierList& inliers, int32_t i,
                                  bool thin);

// Query left, candidate right, each first resized to its recorded size when
// its width differs, the lower one padded with black rows; at most 1280
// pixels wide.
cv::Mat draw_match_lines(const cv::Mat& query, cv::Size query_size, const cv::Mat& candidate,
                         cv::Size candidate_size, const DrawnMatches& matches);
// The query image with a mark at each query point and a vector to the
// candidate point; at most 1024 pixels wide.
cv::Mat draw_match_vectors(const cv::Mat& query, cv::Size query_size, const DrawnMatches& matches);

// Prints the count of verified matches, then shows both windows in turn.
void show_improved_matches(const CandidatePool& pool, const InlierList& inliers, int32_t i,
                           bool thin);
void show_match_lines(const CandidatePool& pool, const InlierList& inliers, int32_t i, bool thin,
                      Display& display);
void show_match_vectors(const CandidatePool& pool, const InlierList& inliers, int32_t i, bool thin,
                        Display& display);

}  // namespace quellam
