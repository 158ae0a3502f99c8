/*
 * Draws the verified matches of one query/candidate pair as two pictures: lines across the
 * side-by-side images, and vectors on the query alone. Each picture is written as a PNG when a
 * picture folder is set and shown in a window through Display. A failure to draw or show skips the
 * window, but a picture that was asked for and cannot be made ends the run. Picture names are
 * built from image stems, with a path digest added for stems that several distinct images share.
 * find_picture_clash looks in a folder for a run image that a pair's picture would overwrite or
 * remove.
 */
#include "verify/match_display.h"

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string_view>
#include <system_error>
#include <unordered_map>

#include "core/end_run.h"
#include "describe/image_read.h"
#include "io/fnv1a.h"
#include "io/image_list.h"
#include "io/replacing_file.h"
#include "platform/display.h"

namespace quellam {

namespace {

const cv::Scalar kMarkColour(0, 255, 0);
const cv::Scalar kLineColour(255, 0, 0);
const cv::Scalar kVectorColour(0, 0, 255);
// Canvases wider than these limits are scaled down, keeping their aspect ratio.
constexpr int kWidestLines = 1280;
constexpr int kWidestVectors = 1024;

void mark(cv::Mat& canvas, cv::Point p) { cv::circle(canvas, p, 1, kMarkColour, 3, cv::LINE_8); }

// The image at its recorded size: only a differing width triggers the resize.
cv::Mat at_recorded_size(const cv::Mat& image, cv::Size size) {
  // The image is cloned so that marks drawn on the canvas never reach the caller's image.
  if (image.cols == size.width) return image.clone();
  cv::Mat out;
  cv::resize(image, out, size, 0, 0, cv::INTER_LINEAR);
  return out;
}

cv::Mat fit_width(const cv::Mat& canvas, int widest) {
  if (canvas.cols <= widest) return canvas;
  // For example, a 2560 x 800 canvas with widest 1280 gives a ratio of 2 and a 1280 x 400 result.
  const float ratio = static_cast<float>(canvas.cols / static_cast<double>(widest));
  const int rows = static_cast<int>(static_cast<float>(canvas.rows) / ratio);
  cv::Mat out;
  cv::resize(canvas, out, cv::Size(widest, rows), 0, 0, cv::INTER_LINEAR);
  return out;
}

cv::Mat pad_to_rows(const cv::Mat& image, int rows) {
  if (image.rows >= rows) return image;
  cv::Mat out;
  // Black rows are added at the bottom only, so the two images reach the same height for hconcat
  // while their keypoint coordinates stay where they were.
  cv::copyMakeBorder(image, out, 0, rows - image.rows, 0, 0, cv::BORDER_CONSTANT,
                     cv::Scalar::all(0));
  return out;
}

cv::Point truncated(const KeypointMatrix& keypoints, int32_t k) {
  // The float coordinates are truncated toward zero, not rounded.
  return cv::Point(static_cast<int>(keypoints(0, k)), static_cast<int>(keypoints(1, k)));
}

// Display needs the image file again; one that cannot be read skips its
// window but never stops the run.
cv::Mat read_for_display(const std::string& path) {
  cv::Mat image = read_image_file(path, cv::IMREAD_COLOR);
  if (image.empty()) {
    std::cout << "Cannot read image " << path << " for display, window skipped ..." << std::endl;
  }
  return image;
}

// OpenCV throws on sizes it cannot draw at; such a window is skipped and the
// run goes on. False when skipped.
template <typename F>
bool or_skip_window(const std::string& window, F&& draw_or_show) {
  try {
    draw_or_show();
    return true;
  } catch (const std::exception&) {
    std::cout << "Cannot draw window " << window << ", window skipped ..." << std::endl;
    return false;
  }
}

// A picture asked for (a non-empty path) that cannot be made is lost output.
bool picture_lost(const std::string& path, const std::string& reason) {
  // An empty path means no picture was asked for, so nothing is lost and the call returns true.
  if (path.empty()) return true;
  std::cout << cannot_write_message(path, reason) << ", exiting ..." << std::endl;
  return false;
}

// The canvas as a PNG file at `path` (nothing when empty), its folder made,
// and said so, when missing: a mistyped folder name shows.
bool write_picture(const std::string& path, const cv::Mat& canvas) {
  if (path.empty()) return true;
  std::error_code error;
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  // create_directories returns true only when it made a folder, so an existing folder prints
  // nothing; its error is checked separately.
  if (std::filesystem::create_directories(folder, error)) {
    std::cout << "Created the picture folder " << folder.string() << std::endl;
  }
  if (error) return picture_lost(path, error.message());
  std::vector<uchar> png;
  try {
    // The PNG is encoded in memory first, so replace_file receives the whole file at once.
    if (!cv::imencode(".png", canvas, png)) return picture_lost(path, "cannot encode PNG");
  } catch (const cv::Exception& e) {
    return picture_lost(path, e.what());
  }
  std::string reason;
  if (!replace_file(path, std::string_view(reinterpret_cast<const char*>(png.data()), png.size()),
                    reason)) {
    return picture_lost(path, reason);
  }
  return true;
}

// Draws a window's canvas, writes its picture when one is asked for, then
// shows the window. False when the picture is lost.
template <typename Draw>
bool draw_write_show(const std::string& picture, const std::string& window, Display& display,
                     Draw&& draw) {
  cv::Mat canvas;
  // When no picture was asked for, picture_lost returns true and the run goes on without this
  // window.
  if (!or_skip_window(window, [&] { canvas = draw(); })) {
    return picture_lost(picture, "the matches cannot be drawn");
  }
  if (!write_picture(picture, canvas)) return false;
  // A failure to show is reported but does not change the result, because the picture is already
  // written.
  or_skip_window(window, [&] { display.show(window, canvas); });
  return true;
}

std::string picture_path_if_asked(const CandidatePool& pool, int32_t i, bool vectors) {
  return pool.picture_folder.empty() ? std::string() : match_picture_path(pool, i, vectors);
}

}  // namespace

DrawnMatches select_drawn_matches(const CandidatePool& pool, const InlierList& inliers, int32_t i,
                                  bool thin) {
  MatchPairs pairs;
  // Only the inlier columns of this candidate's match pairs are drawn. Row 0 indexes query
  // keypoints and row 1 indexes candidate keypoints.
  slice(pool.match_pairs[i], index_range(0, 1), inliers, pairs);
  DrawnMatches drawn;
  for (Eigen::Index k = 0; k < pairs.cols(); ++k) {
    // Thinning keeps positions 0, 70, 140 and so on before the negative check runs, so a skipped
    // row is not replaced by its neighbour.
    if (thin && k % 70 != 0) continue;
    if (pairs(1, k) < 0) continue;  // a GPU row without a candidate keypoint
    drawn.query.push_back(truncated(pool.query_keypoints, pairs(0, k)));
    drawn.candidate.push_back(truncated(pool.candidate_keypoints[i], pairs(1, k)));
  }
  return drawn;
}

cv::Mat draw_match_lines(const cv::Mat& query, cv::Size query_size, const cv::Mat& candidate,
                         cv::Size candidate_size, const DrawnMatches& matches) {
  cv::Mat left = at_recorded_size(query, query_size);
  cv::Mat right = at_recorded_size(candidate, candidate_size);
  const int rows = std::max(left.rows, right.rows);
  left = pad_to_rows(left, rows);
  right = pad_to_rows(right, rows);
  cv::Mat canvas;
  cv::hconcat(left, right, canvas);
  // Candidate points move right by the left image's width, into the right half of the canvas.
  const cv::Point shift(left.cols, 0);
  for (size_t k = 0; k < matches.query.size(); ++k) {
    const cv::Point q = matches.query[k];
    const cv::Point c = matches.candidate[k] + shift;
    mark(canvas, q);
    mark(canvas, c);
    cv::line(canvas, q, c, kLineColour, 1, cv::LINE_AA);
  }
  return fit_width(canvas, kWidestLines);
}

cv::Mat draw_match_vectors(const cv::Mat& query, cv::Size query_size, const DrawnMatches& matches) {
  cv::Mat canvas = at_recorded_size(query, query_size);
  for (size_t k = 0; k < matches.query.size(); ++k) {
    mark(canvas, matches.query[k]);
    // Both endpoints are drawn in the query's own frame, which is why show_match_vectors calls
    // this only when the two image sizes agree.
    cv::line(canvas, matches.query[k], matches.candidate[k], kVectorColour, 1, cv::LINE_AA);
  }
  return fit_width(canvas, kWidestVectors);
}

namespace {

namespace fs = std::filesystem;

// The image's stem, and for a stem that other images of the run share, a
// digest of where the image is: one image under two spellings ("a.png",
// "./a.png") keeps one name.
std::string picture_stem(const std::set<std::string>& shared_stems, const std::string& path) {
  std::string folder, stem;
  split_path(path, folder, stem);
  // A stem that only one image uses is the name as it stands.
  if (shared_stems.count(stem) == 0) return stem;
  std::error_code ec;
  fs::path where = fs::absolute(path, ec);
  // When the absolute path cannot be formed, the path as given is hashed instead.
  if (ec) where = path;
  const uint32_t digest = fnv1a_32(where.lexically_normal().string());
  char hex[16];
  // Eight hex digits plus the terminator fit in the 16-byte buffer.
  std::snprintf(hex, sizeof hex, "%08x", digest);
  return stem + "~" + hex;
}

// The picture of the pair, without its folder.
std::string pair_picture_name(const std::set<std::string>& shared_stems, const std::string& query,
                              const std::string& candidate, bool vectors) {
  return picture_stem(shared_stems, query) + "-" + picture_stem(shared_stems, candidate) +
         (vectors ? "-Vector_Matchings.png" : ".png");
}

using ImagesOfStem = std::map<std::string, std::vector<size_t>>;

// The verifiable pair (query, candidate) of `images` whose picture `name`
// is, or nullopt. A picture is "<query stem>-<candidate stem>" and one of
// the two endings; the name is split at each "-" into two stems of the run,
// and each split is named again for the pair.
std::optional<ListClash> picture_pair(const std::string& name,
                                      const std::vector<std::string>& images,
                                      const ImagesOfStem& images_of_stem,
                                      const std::set<std::string>& shared_stems,
                                      const std::function<bool(size_t, size_t)>& verifiable) {
  // A vectors name also ends in ".png", so both endings are tried; the regenerated-name check
  // below rejects the wrong reading.
  for (const bool vectors : {false, true}) {
    const std::string_view ending = vectors ? "-Vector_Matchings.png" : ".png";
    if (name.size() < ending.size() ||
        name.compare(name.size() - ending.size(), ending.size(), ending) != 0) {
      continue;
    }
    const std::string stems = name.substr(0, name.size() - ending.size());
    // Stems may contain '-', so every dash is tried as the split point: "a-b-c.png" tries "a" with
    // "b-c" and then "a-b" with "c".
    for (size_t dash = stems.find('-'); dash != std::string::npos;
         dash = stems.find('-', dash + 1)) {
      const auto queries = images_of_stem.find(stems.substr(0, dash));
      const auto candidates = images_of_stem.find(stems.substr(dash + 1));
      if (queries == images_of_stem.end() || candidates == images_of_stem.end()) continue;
      for (const size_t q : queries->second) {
        for (const size_t c : candidates->second) {
          if (!verifiable(q, c)) continue;
          // Naming the pair again confirms the split and the ending, including the digest that
          // shared stems carry.
          if (pair_picture_name(shared_stems, images[q], images[c], vectors) != name) continue;
          ListClash pair;
          pair.kind = ListClash::Kind::kImageWritten;
          pair.first = images[q];
          pair.partner = images[c];
          return pair;
        }
      }
    }
  }
  return std::nullopt;
}

}  // namespace

std::set<std::string> shared_picture_stems(const std::vector<std::string>& paths) {
  std::set<std::string> images, stems, shared;
  for (const std::string& path : paths) {
    std::string folder, stem;
    split_path(path, folder, stem);
    std::error_code ec;
    const fs::path where = fs::absolute(path, ec).lexically_normal();
    // Two spellings of one image count once, and a stem becomes shared only when a second distinct
    // image has it.
    if (!images.insert(ec ? path : where.string()).second) continue;
    if (!stems.insert(stem).second) shared.insert(stem);
  }
  return shared;
}

std::string match_picture_path(const CandidatePool& pool, int32_t i, bool vectors) {
  return pool.picture_folder + "/" +
         pair_picture_name(pool.shared_picture_stems, pool.query_path, pool.candidate_paths[i],
                           vectors);
}

std::optional<ListClash> find_picture_clash(const std::string& folder,
                                            const std::vector<std::string>& images,
                                            const std::set<std::string>& shared_stems,
                                            const std::function<bool(size_t, size_t)>& verifiable) {
  std::unordered_map<std::string, size_t> image_of;
  ImagesOfStem images_of_stem;
  for (size_t i = 0; i < images.size(); ++i) {
    // emplace keeps the first index when two images have the same identity.
    image_of.emplace(image_identity(images[i]), i);
    // Images are keyed by their picture stem, digest included, which is the form picture names are
    // built from.
    images_of_stem[picture_stem(shared_stems, images[i])].push_back(i);
  }
  // Only a file of the folder can be a picture; an image under another name
  // is one through a link.
  std::error_code ec;
  // An iteration error, such as a missing folder, ends the scan with no clash.
  for (fs::directory_iterator entries(folder, ec), end; !ec && entries != end;
       entries.increment(ec)) {
    const auto image = image_of.find(image_identity(entries->path().string()));
    // Only folder entries that are themselves run images matter.
    if (image == image_of.end()) continue;
    const std::string entry = entries->path().filename().string();
    // For a temporary file, the name it would become is checked instead, and the clash is reported
    // as a removal that carries the temporary's path.
    const std::string target = temporary_file_target(entry);
    std::optional<ListClash> clash = picture_pair(target.empty() ? entry : target, images,
                                                  images_of_stem, shared_stems, verifiable);
    if (!clash) continue;
    clash->second = images[image->second];
    clash->name = folder + "/" + (target.empty() ? entry : target);
    if (!target.empty()) {
      clash->kind = ListClash::Kind::kImageRemoved;
      clash->temporary = folder + "/" + entry;
    }
    // The first clashing entry in directory order is returned.
    return clash;
  }
  return std::nullopt;
}

bool show_match_lines(const CandidatePool& pool, const InlierList& inliers, int32_t i, bool thin,
                      Display& display) {
  const std::string picture = picture_path_if_asked(pool, i, false);
  const cv::Mat query = read_for_display(pool.query_path);
  const cv::Mat candidate = read_for_display(pool.candidate_paths[i]);
  // An unreadable image loses the picture only if one was asked for; otherwise the run continues.
  if (query.empty() || candidate.empty()) return picture_lost(picture, "an image cannot be read");
  // The window is named after the candidate path.
  return draw_write_show(picture, pool.candidate_paths[i], display, [&] {
    return draw_match_lines(query, cv::Size(pool.query_width, pool.query_height), candidate,
                            cv::Size(pool.candidate_widths[i], pool.candidate_heights[i]),
                            select_drawn_matches(pool, inliers, i, thin));
  });
}

bool show_match_vectors(const CandidatePool& pool, const InlierList& inliers, int32_t i, bool thin,
                        Display& display) {
  const bool same_size = pool.query_width == pool.candidate_widths[i] &&
                         pool.query_height == pool.candidate_heights[i];
  // When the sizes differ, the function returns true without drawing, writing or showing anything,
  // so the run goes on.
  if (!same_size) {
    std::cout << "Vector Displaying Disabled ... (QUERY_SIZE != DATABASE_SIZE)" << std::endl;
    return true;
  }
  const std::string picture = picture_path_if_asked(pool, i, true);
  const cv::Mat query = read_for_display(pool.query_path);
  if (query.empty()) return picture_lost(picture, "an image cannot be read");
  // Every candidate uses the single "Vector_Matchings" window.
  return draw_write_show(picture, "Vector_Matchings", display, [&] {
    return draw_match_vectors(query, cv::Size(pool.query_width, pool.query_height),
                              select_drawn_matches(pool, inliers, i, thin));
  });
}

void show_improved_matches(const CandidatePool& pool, const InlierList& inliers, int32_t i,
                           bool thin) {
  std::cout << "Improved matching results: " << inliers.size() << " pair(s)" << std::endl;
  Display& display = Display::instance();
  // The message names the picture; the run's other output stays as written.
  if (!show_match_lines(pool, inliers, i, thin, display)) end_run("");
  if (!show_match_vectors(pool, inliers, i, thin, display)) end_run("");
}

}  // namespace quellam
