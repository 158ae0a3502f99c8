#pragma once

// Display of verified matches: the two images side by side with a line per
// match, and the query image with each match drawn as a motion vector when
// both images have one size. Drawing is kept apart from showing so the
// canvases can be checked without a display, and so the same canvas is what
// the window shows and what a picture file holds (the pool's picture_folder).

#include <functional>
#include <opencv2/core.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/candidate_pool.h"
#include "io/image_list.h"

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

// The PNG file of candidate i's match lines, or with `vectors` of its match
// vectors, in the pool's picture folder: "<query stem>-<candidate stem>.png"
// and "<query stem>-<candidate stem>-Vector_Matchings.png". A stem in the
// pool's shared_picture_stems is followed by "~" and 8 hex digits of a digest
// of the image's absolute path ("x~3fa0c2d1"), so "a/x.jpg" and "b/x.jpg"
// get pictures of their own.
std::string match_picture_path(const CandidatePool& pool, int32_t i, bool vectors);

// The stems that two or more images of `paths` have (one image under two
// spellings counts once): the run's pictures need more than the stem there.
std::set<std::string> shared_picture_stems(const std::vector<std::string>& paths);

// The first image of `images` that a match picture the run writes to
// `folder` would overwrite, or remove as a left-over temporary file of one
// (ListClash: the pair is `first` and `partner`), or nullopt. `shared_stems`
// as the run names its pictures; `verifiable(q, c)`: whether the run may
// verify images q and c as query and candidate. Files are compared by
// identity (image_identity).
std::optional<ListClash> find_picture_clash(const std::string& folder,
                                            const std::vector<std::string>& images,
                                            const std::set<std::string>& shared_stems,
                                            const std::function<bool(size_t, size_t)>& verifiable);

// Prints the count of verified matches, then shows both windows in turn,
// writing each one's picture first when the pool has a picture folder. A
// picture that cannot be written ends the run with -1.
void show_improved_matches(const CandidatePool& pool, const InlierList& inliers, int32_t i,
                           bool thin);
// One window each (and its picture). False, with the message printed, when a
// picture was asked for and could not be written; a window that cannot be
// shown is skipped.
bool show_match_lines(const CandidatePool& pool, const InlierList& inliers, int32_t i, bool thin,
                      Display& display);
bool show_match_vectors(const CandidatePool& pool, const InlierList& inliers, int32_t i, bool thin,
                        Display& display);

}  // namespace quellam
