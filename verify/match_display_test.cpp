/*
 * Tests drawing, naming and showing of verified-match pictures. Small pools built by
 * pool_with_matches feed select_drawn_matches, whose points go to draw_match_lines and
 * draw_match_vectors, and the tests then check canvas sizes and single pixel colours. The show_*
 * tests run against a headless Display and capture standard output, so each expectation is an
 * exact console message. The naming tests cover match_picture_path with shared stems, and
 * find_picture_clash against files written into a TempDir.
 */
#include "verify/match_display.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <opencv2/imgcodecs.hpp>

#include "platform/display.h"
#include "tests/support/temp_dir.h"

namespace quellam {
namespace {

using testing::TempDir;

// A pool with one candidate whose match k pairs query keypoint k with
// candidate keypoint k; positions given per match.
CandidatePool pool_with_matches(const std::vector<cv::Point2f>& q,
                                const std::vector<cv::Point2f>& c, cv::Size query_size,
                                cv::Size candidate_size) {
  CandidatePool pool{MatchingSettings{}};
  const int n = static_cast<int>(q.size());
  pool.query_count = n;
  pool.query_width = query_size.width;
  pool.query_height = query_size.height;
  // Keypoint matrices have six rows, but only rows 0 and 1 (x, y) are filled; the other rows stay
  // zero. The recorded sizes are set independently of any image file.
  pool.query_keypoints = KeypointMatrix::Zero(6, n);
  KeypointMatrix ck = KeypointMatrix::Zero(6, n);
  // Row 0 of a match pair indexes the query keypoints and row 1 the candidate's, so this identity
  // pairing makes match k join q[k] and c[k].
  MatchPairs pairs(2, n);
  for (int k = 0; k < n; ++k) {
    pool.query_keypoints(0, k) = q[k].x;
    pool.query_keypoints(1, k) = q[k].y;
    ck(0, k) = c[k].x;
    ck(1, k) = c[k].y;
    pairs(0, k) = k;
    pairs(1, k) = k;
  }
  // Every per-candidate vector gets exactly one entry so that candidate index 0 is valid; tests
  // that read images replace the path afterwards.
  pool.candidate_count = 1;
  pool.candidate_keypoints.push_back(ck);
  pool.match_pairs.push_back(pairs);
  pool.candidate_widths.push_back(candidate_size.width);
  pool.candidate_heights.push_back(candidate_size.height);
  pool.candidate_paths.push_back("candidate.png");
  return pool;
}

// A pool whose query and candidate are one 80 x 60 black image file in
// `dir`, with one match and the given recorded sizes.
CandidatePool pool_on_one_image(const TempDir& dir, cv::Size recorded) {
  // The same file serves as both query and candidate, so the picture names come out as
  // image-image.
  const std::string image = dir.file("image.png");
  cv::imwrite(image, cv::Mat(60, 80, CV_8UC3, cv::Scalar::all(0)));
  CandidatePool pool = pool_with_matches({{1, 1}}, {{2, 2}}, recorded, recorded);
  pool.query_path = image;
  pool.candidate_paths[0] = image;
  return pool;
}

// Exact comparison of one pixel in BGR order; the canvases are 8-bit three-channel, which matches
// at<cv::Vec3b>.
bool is_colour(const cv::Mat& canvas, cv::Point p, cv::Vec3b colour) {
  return canvas.at<cv::Vec3b>(p) == colour;
}

TEST(DrawMatchLines, SideBySidePaddedWithMarksAndLine) {
  const cv::Mat query(30, 40, CV_8UC3, cv::Scalar(50, 50, 50));
  const cv::Mat candidate(20, 50, CV_8UC3, cv::Scalar(90, 90, 90));
  CandidatePool pool = pool_with_matches({{10.9f, 5.2f}}, {{30.0f, 15.0f}}, {40, 30}, {50, 20});
  // index_range(0, 0) transposed is an inlier list that holds match 0 only.
  const DrawnMatches drawn = select_drawn_matches(pool, index_range(0, 0).transpose(), 0, false);
  ASSERT_EQ(drawn.query.size(), 1u);
  EXPECT_EQ(drawn.query[0], cv::Point(10, 5));  // truncated, not rounded

  const cv::Mat canvas = draw_match_lines(query, {40, 30}, candidate, {50, 20}, drawn);
  // The width is 40 + 50 and the height is the taller 30, so the 20-row candidate gets 10 black
  // rows below it.
  ASSERT_EQ(canvas.size(), cv::Size(90, 30));
  // Marks (radius 1, thickness 3) around both points, off the line drawn over them.
  EXPECT_TRUE(is_colour(canvas, {10, 3}, {0, 255, 0}));
  EXPECT_TRUE(is_colour(canvas, {70, 17}, {0, 255, 0}));  // candidate point shifted by 40
  // (30, 17) is where the candidate mark would sit without the 40-pixel shift; nothing is drawn
  // there.
  EXPECT_FALSE(is_colour(canvas, {30, 17}, {0, 255, 0}));
  EXPECT_TRUE(is_colour(canvas, {60, 25}, {0, 0, 0}));    // padding below the candidate
  EXPECT_TRUE(is_colour(canvas, {5, 25}, {50, 50, 50}));  // the query is not padded
  // The line runs from (10, 5) to (70, 15): its middle is blue-dominated.
  const cv::Vec3b mid = canvas.at<cv::Vec3b>(cv::Point(40, 10));
  // Index 0 is blue in OpenCV's BGR order; the low green channel tells the line apart from a green
  // mark.
  EXPECT_GT(mid[0], 200);
  EXPECT_LT(mid[1], 100);
}

TEST(DrawMatchLines, WideCanvasIsScaledTo1280) {
  const cv::Mat query(1000, 2000, CV_8UC3, cv::Scalar::all(10));
  const cv::Mat candidate(1200, 1500, CV_8UC3, cv::Scalar::all(20));
  const cv::Mat canvas = draw_match_lines(query, {2000, 1000}, candidate, {1500, 1200}, {});
  // Side by side the canvas is 3500 x 1200; scaling by 1280 / 3500 gives a height of 438.86, which
  // ends up as 438.
  EXPECT_EQ(canvas.size(), cv::Size(1280, 438));
}

TEST(DrawMatchLines, ImageOfOtherWidthIsResizedToRecordedSize) {
  const cv::Mat query(15, 20, CV_8UC3, cv::Scalar::all(10));
  const cv::Mat candidate(20, 50, CV_8UC3, cv::Scalar::all(20));
  // The query's width of 20 differs from its recorded 40, so it is first resized to 40 x 30 and
  // the canvas matches the full-size case.
  const cv::Mat canvas = draw_match_lines(query, {40, 30}, candidate, {50, 20}, {});
  EXPECT_EQ(canvas.size(), cv::Size(90, 30));
}

TEST(SelectDrawnMatches, ThinningKeepsEverySeventieth) {
  std::vector<cv::Point2f> q(150), c(150);
  for (int k = 0; k < 150; ++k) q[k] = c[k] = cv::Point2f(static_cast<float>(k), 0.0f);
  // Match k sits at x = k, so the x of a drawn point names the match it came from.
  const CandidatePool pool = pool_with_matches(q, c, {200, 10}, {200, 10});
  const InlierList all = index_range(0, 149).transpose();
  EXPECT_EQ(select_drawn_matches(pool, all, 0, false).query.size(), 150u);
  const DrawnMatches thin = select_drawn_matches(pool, all, 0, true);
  // Of positions 0 to 149, only 0, 70 and 140 are divisible by 70.
  ASSERT_EQ(thin.query.size(), 3u);
  EXPECT_EQ(thin.query[1].x, 70);
  EXPECT_EQ(thin.query[2].x, 140);
}

TEST(DrawMatchVectors, VectorsOnTheQueryImage) {
  const cv::Mat query(30, 40, CV_8UC3, cv::Scalar::all(0));
  const CandidatePool pool = pool_with_matches({{5, 5}}, {{35, 25}}, {40, 30}, {40, 30});
  const cv::Mat canvas =
      draw_match_vectors(query, {40, 30}, select_drawn_matches(pool, index_range(0, 0), 0, false));
  ASSERT_EQ(canvas.size(), cv::Size(40, 30));
  // (5, 3) is two pixels above the query point (5, 5), inside the thickness of the green mark.
  EXPECT_TRUE(is_colour(canvas, {5, 3}, {0, 255, 0}));
  EXPECT_FALSE(is_colour(canvas, {35, 23}, {0, 255, 0}));      // no mark at the candidate end
  // (20, 15) is the midpoint of the vector from (5, 5) to (35, 25); index 2 is red in BGR order.
  EXPECT_GT(canvas.at<cv::Vec3b>(cv::Point(20, 15))[2], 200);  // red vector
  const cv::Mat wide(100, 2048, CV_8UC3, cv::Scalar::all(0));
  // A 2048-wide image is halved to the 1024 limit, so its height of 100 becomes 50.
  EXPECT_EQ(draw_match_vectors(wide, {2048, 100}, {}).size(), cv::Size(1024, 50));
}

TEST(ShowMatches, VectorWindowOnlyForEqualSizesAndUnreadableImagesSkipped) {
  TempDir dir;
  const std::string query_path = dir.file("query.png");
  cv::imwrite(query_path, cv::Mat(600, 800, CV_8UC3, cv::Scalar::all(0)));
  // The recorded heights 600 and 601 differ, so the vector window is refused with this message
  // alone, even though the candidate file does not exist.
  CandidatePool pool = pool_with_matches({{1, 1}}, {{2, 2}}, {800, 600}, {800, 601});
  pool.query_path = query_path;
  pool.candidate_paths[0] = dir.file("missing.png");
  Display display = Display::headless();

  ::testing::internal::CaptureStdout();
  show_match_vectors(pool, index_range(0, 0), 0, false, display);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Vector Displaying Disabled ... (QUERY_SIZE != DATABASE_SIZE)\n");

  // Missing, or one whose header claims more pixels than the decoder takes.
  for (const std::string& unreadable :
       {dir.file("missing.png"), dir.write("huge.png", "P6\n70000 70000\n255\n")}) {
    pool.candidate_paths[0] = unreadable;
    ::testing::internal::CaptureStdout();
    show_match_lines(pool, index_range(0, 0), 0, false, display);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Cannot read image " + unreadable + " for display, window skipped ...\n");
  }

  // Equal recorded sizes and a readable candidate pass every earlier check, so what stops the
  // window now is the headless display.
  pool.candidate_heights[0] = 600;
  pool.candidate_paths[0] = query_path;
  ::testing::internal::CaptureStdout();
  show_match_vectors(pool, index_range(0, 0), 0, false, display);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "No display available, match windows are skipped ...\n");
}

// A window can be skipped, a picture asked for cannot: an unreadable image
// loses it.
TEST(ShowMatches, PictureOfAnUnreadableImageIsReportedLost) {
  TempDir dir;
  const std::string query_path = dir.file("query.png");
  cv::imwrite(query_path, cv::Mat(60, 80, CV_8UC3, cv::Scalar::all(0)));
  CandidatePool pool = pool_with_matches({{1, 1}}, {{2, 2}}, {80, 60}, {80, 60});
  pool.query_path = query_path;
  pool.candidate_paths[0] = dir.file("missing.png");
  Display display = Display::headless();

  ::testing::internal::CaptureStdout();
  // Without a picture folder only a window was wanted, so the unreadable candidate just skips it
  // and the call still returns true.
  EXPECT_TRUE(show_match_lines(pool, index_range(0, 0), 0, false, display));
  pool.picture_folder = dir.file("pics");
  // With a folder the picture is required, so the call fails, and the message names the picture
  // path built from the stems query and missing.
  EXPECT_FALSE(show_match_lines(pool, index_range(0, 0), 0, false, display));
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Cannot write file " + dir.file("pics/query-missing.png") +
                     ": an image cannot be read, exiting ..."),
            std::string::npos)
      << out;
}

// A picture folder that is missing is made for the first picture, and the
// console says so once: a mistyped name shows.
TEST(ShowMatches, MissingPictureFolderIsCreatedAndSaidSo) {
  TempDir dir;
  CandidatePool pool = pool_on_one_image(dir, {80, 60});
  pool.picture_folder = dir.file("new/pics");
  Display display = Display::headless();

  ::testing::internal::CaptureStdout();
  // Both calls succeed on a headless display, because the pictures are written even when no window
  // can be shown.
  EXPECT_TRUE(show_match_lines(pool, index_range(0, 0), 0, false, display));
  EXPECT_TRUE(show_match_vectors(pool, index_range(0, 0), 0, false, display));
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string said = "Created the picture folder " + dir.file("new/pics") + "\n";
  // Position 0 means the creation message comes first; the search from position 1 finds no second
  // one, so the vector call does not repeat it.
  EXPECT_EQ(out.find(said), 0u) << out;
  EXPECT_EQ(out.find(said, 1), std::string::npos) << out;
  EXPECT_TRUE(std::filesystem::exists(dir.file("new/pics/image-image.png")));
  EXPECT_TRUE(std::filesystem::exists(dir.file("new/pics/image-image-Vector_Matchings.png")));
}

// Images that share a stem get pictures of their own; one image under two
// spellings keeps one name, and a stem nobody shares stays as it is.
TEST(MatchPicturePath, ImagesSharingAStemGetNamesOfTheirOwn) {
  CandidatePool pool{MatchingSettings{}};
  pool.picture_folder = "pics";
  pool.query_path = "q.png";
  // Entries 0 and 2 are one file, and so are 1 and 4 (a/../b/x.jpg); a/y.png is the only image
  // with its stem.
  pool.candidate_paths = {"a/x.jpg", "b/x.jpg", "./a/x.jpg", "a/y.png", "a/../b/x.jpg"};
  pool.shared_picture_stems = shared_picture_stems(pool.candidate_paths);
  // Spellings of one file are folded before counting, yet a/x.jpg and b/x.jpg still share the stem
  // x.
  EXPECT_EQ(pool.shared_picture_stems, std::set<std::string>{"x"});
  std::vector<std::string> names;
  for (int32_t i = 0; i < 5; ++i) names.push_back(match_picture_path(pool, i, false));
  EXPECT_NE(names[0], names[1]);
  EXPECT_EQ(names[0], names[2]);
  EXPECT_EQ(names[1], names[4]);
  // No other image has the stem y, so its name keeps the plain stem.
  EXPECT_EQ(names[3], "pics/q-y.png");
  for (const int i : {0, 1}) {
    EXPECT_EQ(names[i].rfind("pics/q-x~", 0), 0u) << names[i];
    // The length check pins the digest to exactly eight characters after the ~.
    EXPECT_EQ(names[i].size(), std::string("pics/q-x~01234567.png").size()) << names[i];
    EXPECT_EQ(match_picture_path(pool, i, true),
              names[i].substr(0, names[i].size() - 4) + "-Vector_Matchings.png");
  }
  // Two spellings of one file do not make a shared stem.
  EXPECT_TRUE(shared_picture_stems({"a/x.jpg", "./a/x.jpg"}).empty());
}

// An image is a picture of the run when its name is the picture of a pair the
// run may verify (stems holding "-" and digests included), or a left-over
// temporary file of one, under its own name or through a hard link.
TEST(FindPictureClash, Table) {
  TempDir dir;
  const std::string d = dir.path().string() + "/";
  const std::string pics = d + "pics";
  std::filesystem::create_directory(pics);
  // The folder gets pictures of a-b in both orders, a vector picture, a temporary file of a-b.png,
  // an undigested picture of two x images, and a picture for the stems a-b and c.
  for (const char* name : {"a-b.png", "b-a.png", "a-b-Vector_Matchings.png", ".a-b.png.99.0.tmp",
                           "x-x.png", "a-b-c.png"}) {
    dir.write(std::string("pics/") + name, "pixels");
  }
  dir.write("photo.jpg", "pixels");
  // my-pic.png in the folder is the same file as photo.jpg outside it, so only a comparison by
  // identity can link them.
  std::filesystem::create_hard_link(d + "photo.jpg", pics + "/my-pic.png");
  // Named as the run names it, stems shared by two folders.
  CandidatePool pool{MatchingSettings{}};
  pool.picture_folder = pics;
  pool.query_path = d + "s/x.png";
  pool.candidate_paths = {d + "t/x.png"};
  // Both stems are x, so the picture name carries a digest of each path; writing that file gives
  // the folder a picture named exactly as the run names it.
  pool.shared_picture_stems = shared_picture_stems({pool.query_path, pool.candidate_paths[0]});
  const std::string digested = match_picture_path(pool, 0, false);
  // substr(d.size()) turns the absolute picture path into one relative to the TempDir, as write
  // expects.
  dir.write(digested.substr(d.size()), "pixels");

  using Kind = ListClash::Kind;
  // later allows only a query listed before its candidate; any allows every ordered pair of
  // distinct images.
  const std::function<bool(size_t, size_t)> later = [](size_t q, size_t c) { return q < c; };
  const std::function<bool(size_t, size_t)> any = [](size_t q, size_t c) { return q != c; };
  const struct {
    const char* name;
    std::vector<std::string> images;
    std::function<bool(size_t, size_t)> verifiable;
    std::optional<ListClash> clash;
  } cases[] = {
      {"a pair's picture",
       {d + "a.png", d + "b.png", pics + "/a-b.png"},
       later,
       ListClash{Kind::kImageWritten, d + "a.png", pics + "/a-b.png", pics + "/a-b.png",
                 d + "b.png"}},
      {"a pair the run does not verify",
       {d + "a.png", d + "b.png", pics + "/b-a.png"},
       later,
       std::nullopt},
      {"the same pair, verified",
       {d + "a.png", d + "b.png", pics + "/b-a.png"},
       any,
       ListClash{Kind::kImageWritten, d + "b.png", pics + "/b-a.png", pics + "/b-a.png",
                 d + "a.png"}},
      {"a vector picture",
       {d + "a.png", d + "b.png", pics + "/a-b-Vector_Matchings.png"},
       later,
       ListClash{Kind::kImageWritten, d + "a.png", pics + "/a-b-Vector_Matchings.png",
                 pics + "/a-b-Vector_Matchings.png", d + "b.png"}},
      {"a temporary file of a picture",
       {d + "a.png", d + "b.png", pics + "/.a-b.png.99.0.tmp"},
       later,
       ListClash{Kind::kImageRemoved, d + "a.png", pics + "/.a-b.png.99.0.tmp", pics + "/a-b.png",
                 d + "b.png", pics + "/.a-b.png.99.0.tmp"}},
      {"a picture through a hard link",
       {d + "my.png", d + "pic.png", d + "photo.jpg"},
       later,
       ListClash{Kind::kImageWritten, d + "my.png", d + "photo.jpg", pics + "/my-pic.png",
                 d + "pic.png"}},
      {"a stem holding a dash",
       {d + "a-b.png", d + "c.png", pics + "/a-b-c.png"},
       later,
       ListClash{Kind::kImageWritten, d + "a-b.png", pics + "/a-b-c.png", pics + "/a-b-c.png",
                 d + "c.png"}},
      {"shared stems without their digests",
       {d + "s/x.png", d + "t/x.png", pics + "/x-x.png"},
       later,
       std::nullopt},
      {"shared stems with their digests",
       {d + "s/x.png", d + "t/x.png", digested},
       later,
       ListClash{Kind::kImageWritten, d + "s/x.png", digested, digested, d + "t/x.png"}},
  };
  // Each case takes its shared stems from its own image list, as a run would.
  for (const auto& c : cases) {
    const std::optional<ListClash> found =
        find_picture_clash(pics, c.images, shared_picture_stems(c.images), c.verifiable);
    ASSERT_EQ(found.has_value(), c.clash.has_value()) << c.name;
    if (!found) continue;
    EXPECT_EQ(found->kind, c.clash->kind) << c.name;
    EXPECT_EQ(found->first, c.clash->first) << c.name;
    EXPECT_EQ(found->partner, c.clash->partner) << c.name;
    EXPECT_EQ(found->second, c.clash->second) << c.name;
    EXPECT_EQ(found->name, c.clash->name) << c.name;
    EXPECT_EQ(found->temporary, c.clash->temporary) << c.name;
  }
  // A folder that does not exist holds no picture to clash with.
  EXPECT_FALSE(find_picture_clash(d + "missing", {d + "a.png", d + "b.png"}, {}, any));
}

TEST(SelectDrawnMatches, GpuRowsWithoutACandidateAreNotDrawn) {
  CandidatePool pool =
      pool_with_matches({{1, 1}, {2, 2}, {3, 3}}, {{1, 1}, {2, 2}, {3, 3}}, {10, 10}, {10, 10});
  // A candidate index of -1 in match 1 marks a row without a candidate; that match is left out, so
  // the second drawn point is match 2's (3, 3).
  pool.match_pairs[0](1, 1) = -1;
  const DrawnMatches drawn = select_drawn_matches(pool, index_range(0, 2).transpose(), 0, false);
  ASSERT_EQ(drawn.candidate.size(), 2u);
  EXPECT_EQ(drawn.candidate[1], cv::Point(3, 3));
}

// Sizes OpenCV cannot draw at (a recorded size of 0) skip the window
// instead of ending the run with a library exception.
TEST(ShowMatches, UndrawableSizesSkipTheWindow) {
  TempDir dir;
  // A recorded width of 0 is used for query and candidate alike, so the sizes are equal and both
  // windows get as far as drawing.
  const CandidatePool pool = pool_on_one_image(dir, {0, 60});
  const std::string image = pool.query_path;
  Display display = Display::headless();

  ::testing::internal::CaptureStdout();
  EXPECT_NO_THROW(show_match_lines(pool, index_range(0, 0), 0, false, display));
  EXPECT_NO_THROW(show_match_vectors(pool, index_range(0, 0), 0, false, display));
  // The lines window's message names the image's path, and the vector window's message names
  // Vector_Matchings.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Cannot draw window " + image +
                ", window skipped ...\n"
                "Cannot draw window Vector_Matchings, window skipped ...\n");
}

}  // namespace
}  // namespace quellam
