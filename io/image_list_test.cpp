/*
 * Google Test cases for the image-list functions, most of them working on files made in a TempDir,
 * whose write creates a file and returns its path and whose file only names one, as the
 * missing-file cases rely on. The tables pair each input with its expected result and report
 * failures by case name or path. FindListClash builds links, hard links and files named like
 * temporary files so that each kind of clash and each near miss is reached.
 */
#include "io/image_list.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <sstream>

#include "tests/support/temp_dir.h"

namespace quellam {
namespace {

using testing::TempDir;
using List = std::vector<std::string>;

TEST(ReadImageList, Cases) {
  struct Case {
    const char* name;
    const char* file;      // list file name inside the folder
    std::string contents;  // written when non-empty
    List expected;
  };
  // "l.TXT" has the extension "TXT", which is neither "txt" nor a single-image extension.
  const Case cases[] = {
      {"duplicates and empty lines", "l.txt", "a.jpg\n\nb.jpg\na.jpg\n", {"a.jpg", "b.jpg"}},
      {"blank-only lines are skipped", "l.txt", "a.jpg\n  \n \t\r\nb.jpg\n", {"a.jpg", "b.jpg"}},
      {"CR LF", "l.txt", "a.jpg\r\nb.jpg\r\n\r\n", {"a.jpg", "b.jpg"}},
      {"no final line end", "l.txt", "a.jpg\nb.jpg", {"a.jpg", "b.jpg"}},
      {"upper-case TXT adds nothing", "l.TXT", "a.jpg\n", {}},
      {"missing list", "missing.txt", "", {}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    // With empty contents nothing is written, which is how the missing list is made.
    const std::string path = c.contents.empty() ? dir.file(c.file) : dir.write(c.file, c.contents);
    List out;
    read_image_list(path, out);
    EXPECT_EQ(out, c.expected) << c.name;
  }
}

TEST(CheckImageList, RefusesWhatCannotBeReadAsAList) {
  TempDir dir;
  const std::string list = dir.write("l.txt", "");
  std::string reason;
  // "x.jpg" and "d/x.PNG" need not exist: single images pass on their extension.
  for (const std::string& good : {list, std::string("x.jpg"), std::string("d/x.PNG")}) {
    EXPECT_TRUE(check_image_list(good, reason)) << good;
  }
  // "nosuch.txt" passes the name test and fails at the open with errno's text; the other two fail
  // on their names.
  const struct {
    std::string path;
    const char* reason;
  } bad[] = {
      {dir.file("nosuch.txt"), "No such file or directory"},
      {dir.file("l"), "not a .txt list or a .jpg/.png image"},
      {dir.path().string(), "not a .txt list or a .jpg/.png image"},
  };
  for (const auto& b : bad) {
    reason.clear();
    EXPECT_FALSE(check_image_list(b.path, reason)) << b.path;
    EXPECT_EQ(reason, b.reason) << b.path;
  }
}

TEST(ImageReadFailure, SaysWhyTheImageGaveNothing) {
  TempDir dir;
  // The file is missing, so the open sets ENOENT and its text follows the path.
  EXPECT_EQ(image_read_failure(dir.file("none.png")),
            dir.file("none.png") + ": No such file or directory");
  // The file opens, so the second message comes back; nothing is decoded here.
  const std::string text = dir.write("text.png", "not pixels");
  EXPECT_EQ(image_read_failure(text), text + ": not an image the decoder reads");
}

TEST(ReadImageList, SingleImages) {
  for (const char* image : {"d/x.jpg", "d/x.png", "x.JPG", "x.PNG"}) {
    List out;
    read_image_list(image, out);
    EXPECT_EQ(out, List{image});
  }
  // "jpeg", "bmp" and the extension "x" of a dotless name all add nothing.
  for (const char* image : {"d/x.jpeg", "x.bmp", "x"}) {
    List out;
    read_image_list(image, out);
    EXPECT_TRUE(out.empty()) << image;
  }
}

TEST(ReadImageList, AppendsWithoutRepeatingExistingEntries) {
  TempDir dir;
  List out{"a.jpg"};
  // Both names are missing files, so they are compared by resolved path; the seeded "a.jpg" is
  // skipped.
  read_image_list(dir.write("l.txt", "b.jpg\na.jpg\n"), out);
  EXPECT_EQ(out, (List{"a.jpg", "b.jpg"}));
}

TEST(ReadImageListsUnion, QueryFirstThenNewPoolEntries) {
  TempDir dir;
  List q, p, u;
  // None of the entries exist, so repeats are found by resolved path.
  read_image_lists_union(dir.write("q.txt", "x\ny\n"), dir.write("p.txt", "y\nz\nx\n"), q, p, u);
  EXPECT_EQ(q, (List{"x", "y"}));
  EXPECT_EQ(p, (List{"y", "z", "x"}));
  EXPECT_EQ(u, (List{"x", "y", "z"}));
}

// One image under several spellings is one image: in one list the first
// spelling stays, across the two lists the query list's.
TEST(ReadImageListsUnion, OneImageWhateverItsSpelling) {
  TempDir dir;
  const std::string a = dir.write("a.png", "");
  // `up` is the folder's last part, so folder + "/../" + up names the same folder by a detour.
  const std::string folder = a.substr(0, a.rfind('/'));
  const std::string up = folder.substr(folder.rfind('/') + 1);
  List q, p, u;
  read_image_lists_union(
      dir.write("q.txt", a + "\n" + folder + "/./a.png\n"),
      dir.write("p.txt", folder + "/../" + up + "/a.png\n" + a + "\nb.png\n./b.png\n"), q, p, u);
  // The "./" spelling has the same inode, so q keeps only the first spelling.
  EXPECT_EQ(q, (List{a}));
  // p's detour spelling becomes q's, the repeat of `a` is dropped, and "./b.png" resolves like
  // "b.png" though that file does not exist.
  EXPECT_EQ(p, (List{a, "b.png"}));
  EXPECT_EQ(u, (List{a, "b.png"}));
  EXPECT_EQ(image_identity("./b.png"), image_identity("b.png"));
  EXPECT_NE(image_identity(a), image_identity("b.png"));
}

// A hard link is another name of the same file: one image, listed once.
TEST(ReadImageList, AHardLinkIsTheSameImage) {
  TempDir dir;
  const std::string a = dir.write("a.png", "pixels");
  const std::string link = dir.file("b.jpg");
  // A hard link shares device and inode; a copy with the same bytes does not.
  std::filesystem::create_hard_link(a, link);
  const std::string copy = dir.write("c.png", "pixels");
  EXPECT_EQ(image_identity(link), image_identity(a));
  EXPECT_NE(image_identity(copy), image_identity(a));
  List out;
  read_image_list(dir.write("l.txt", a + "\n" + link + "\n" + copy + "\n"), out);
  EXPECT_EQ(out, (List{a, copy}));
}

// Feature files are named by folder and stem: two images that would write
// one file are found, one image under two names is not; nor are two images
// whose records alone would have met under a stem-only record name. An image
// that is a file the run writes is found, the run's ".gist" files and their
// records only when it writes them; so is one that is a left-over temporary
// file of a file the run replaces, which its writer removes (not of one it
// appends to, which has none).
TEST(FindListClash, Table) {
  TempDir dir;
  // `d` ends in "/", so the names below are plain concatenations.
  const std::string d = dir.path().string() + "/";
  std::filesystem::create_directory(d + "real");
  // Reaching "real" through "link" must still meet its own files.
  std::filesystem::create_directory_symlink(d + "real", d + "link");
  dir.write("one.png", "pixels");
  std::filesystem::create_hard_link(d + "one.png", d + "one.jpg");
  dir.write("pic.jpg", "pixels");
  // y.aff is pic.jpg under another name, so the ".aff" of y.png would overwrite pic.jpg.
  std::filesystem::create_hard_link(d + "pic.jpg", d + "y.aff");
  // Named in the temporary pattern of e.sift, with "pixels" inside to stand as an image.
  dir.write(".e.sift.4000000.0.tmp", "pixels");
  dir.write("pic2.jpg", "pixels");
  // A hard link from a temporary name of f.aff to pic2.jpg.
  std::filesystem::create_hard_link(d + "pic2.jpg", d + ".f.aff.123.7.tmp");
  dir.write(".gist.dat.4000000.0.tmp", "pixels");
  dir.write(".matchings.txt.4000000.0.tmp", "pixels");
  using Kind = ListClash::Kind;
  // The fields are, in order: features, gist and the run-wide files.
  const RunOutputs features{true, false, {}}, gist{true, true, {}};
  // No per-image files; gist.dat is replaced by default.
  const RunOutputs database{false, false, {{d + "gist.dat"}}};
  // matchings.txt is appended to, so its temporary name is no clash.
  const RunOutputs match_list{true, false, {{d + "matchings.txt", false}}};
  const struct {
    const char* name;
    List images;
    RunOutputs outputs;
    std::optional<ListClash> clash;
  } cases[] = {
      {"two extensions",
       {d + "x.png", d + "x.jpg", d + "box.png"},
       features,
       ListClash{Kind::kSharedFeatureFile, d + "x.png", d + "x.jpg", d + "x.sift"}},
      {"a backslash beside a slash",
       {d + "x\\graf.png", d + "x/graf.png"},
       features,
       ListClash{Kind::kSharedFeatureFile, d + "x\\graf.png", d + "x/graf.png", d + "x/graf.sift"}},
      {"one folder through a link",
       {d + "real/x.png", d + "link/x.jpg"},
       gist,
       ListClash{Kind::kSharedFeatureFile, d + "real/x.png", d + "link/x.jpg", d + "link/x.sift"}},
      {"a stem ending in .gist", {d + "x.png", d + "x.gist.png"}, gist, std::nullopt},
      {"an image that is its own feature file",
       {d + "e.png", d + "d.sift"},
       features,
       ListClash{Kind::kImageWritten, d + "d.sift", d + "d.sift", d + "d.sift"}},
      {"the .sift of another image",
       {d + "x.png", d + "x.sift"},
       features,
       ListClash{Kind::kImageWritten, d + "x.png", d + "x.sift", d + "x.sift"}},
      {"the record of another image",
       {d + "x.sift.origin", d + "x.png"},
       features,
       ListClash{Kind::kImageWritten, d + "x.png", d + "x.sift.origin", d + "x.sift.origin"}},
      {"a .gist the run writes",
       {d + "x.png", d + "x.gist"},
       gist,
       ListClash{Kind::kImageWritten, d + "x.png", d + "x.gist", d + "x.gist"}},
      {"a .gist record the run writes",
       {d + "x.gist.origin", d + "x.png"},
       gist,
       ListClash{Kind::kImageWritten, d + "x.png", d + "x.gist.origin", d + "x.gist.origin"}},
      {"a .gist record the run does not write",
       {d + "x.gist.origin", d + "x.png"},
       features,
       std::nullopt},
      {"a feature file through a hard link",
       {d + "pic.jpg", d + "y.png"},
       features,
       ListClash{Kind::kImageWritten, d + "y.png", d + "pic.jpg", d + "y.aff"}},
      {"one stem in two folders", {d + "a/x.png", d + "b/x.png"}, gist, std::nullopt},
      {"one image spelled twice", {d + "x.png", d + "./x.png"}, gist, std::nullopt},
      {"one image and its hard link", {d + "one.png", d + "one.jpg"}, gist, std::nullopt},
      {"bare names", {"x.png", "y.png"}, gist, std::nullopt},
      {"a file of the whole run",
       {d + "x.png", d + "gist.dat"},
       database,
       ListClash{Kind::kImageWritten, "", d + "gist.dat", d + "gist.dat"}},
      {"a file the run appends to",
       {d + "matchings.txt", d + "x.png"},
       match_list,
       ListClash{Kind::kImageWritten, "", d + "matchings.txt", d + "matchings.txt"}},
      {"a temporary file of a feature file",
       {d + "e.png", d + ".e.sift.4000000.0.tmp"},
       features,
       ListClash{Kind::kImageRemoved, d + "e.png", d + ".e.sift.4000000.0.tmp", d + "e.sift", "",
                 d + ".e.sift.4000000.0.tmp"}},
      {"a temporary file through a hard link",
       {d + "f.png", d + "pic2.jpg"},
       features,
       ListClash{Kind::kImageRemoved, d + "f.png", d + "pic2.jpg", d + "f.aff", "",
                 d + ".f.aff.123.7.tmp"}},
      {"a temporary file of a file of the whole run",
       {d + ".gist.dat.4000000.0.tmp"},
       database,
       ListClash{Kind::kImageRemoved, "", d + ".gist.dat.4000000.0.tmp", d + "gist.dat", "",
                 d + ".gist.dat.4000000.0.tmp"}},
      {"a temporary file of a file the run appends to",
       {d + ".matchings.txt.4000000.0.tmp"},
       match_list,
       std::nullopt},
      {"a temporary file of a file the run does not write",
       {d + "x.png", d + ".e.sift.4000000.0.tmp"},
       features,
       std::nullopt},
  };
  // "two extensions": x.jpg derives d + "x.sift", already owned by x.png with another identity, so
  // kSharedFeatureFile is returned with the later image's name.
  for (const auto& c : cases) {
    const std::optional<ListClash> found = find_list_clash(c.images, c.outputs);
    // ASSERT stops the case if presence differs; ListClash declares no equality, so each field is
    // compared on its own.
    ASSERT_EQ(found.has_value(), c.clash.has_value()) << c.name;
    if (!found) continue;
    EXPECT_EQ(found->kind, c.clash->kind) << c.name;
    EXPECT_EQ(found->first, c.clash->first) << c.name;
    EXPECT_EQ(found->second, c.clash->second) << c.name;
    EXPECT_EQ(found->name, c.clash->name) << c.name;
    EXPECT_EQ(found->partner, c.clash->partner) << c.name;
    EXPECT_EQ(found->temporary, c.clash->temporary) << c.name;
  }
}

// Names pair with database records by the non-empty lines, the ones the
// records were written for.
TEST(ReadImageNames, CountsNonEmptyLines) {
  TempDir dir;
  const std::string five = dir.write("five.txt", "a\nb\n\nd\ne\n");
  // The blank third line is skipped, so the third name is "d".
  EXPECT_EQ(read_image_names(five, 3), (List{"a", "b", "d"}));
  // A request past the four entries pads with "".
  EXPECT_EQ(read_image_names(five, 5), (List{"a", "b", "d", "e", ""}));
  EXPECT_EQ(read_image_names(dir.write("two.txt", "a\r\nb\r\n"), 3), (List{"a", "b", ""}));
  EXPECT_EQ(read_image_names(dir.write("blank.txt", "a\n   \nb\n"), 2), (List{"a", "b"}));
  // A missing file gives nothing but padding.
  EXPECT_EQ(read_image_names(dir.file("missing.txt"), 2), (List{"", ""}));
  EXPECT_TRUE(read_image_names(five, 0).empty());
}

TEST(ReadListLine, StripsOneTrailingCr) {
  // getline gives "a\r\r", and only one CR is dropped.
  std::istringstream in("a\r\r\nb\n");
  std::string line;
  ASSERT_TRUE(read_list_line(in, line));
  EXPECT_EQ(line, "a\r");
  ASSERT_TRUE(read_list_line(in, line));
  EXPECT_EQ(line, "b");
  EXPECT_FALSE(read_list_line(in, line));
}

TEST(DerivedNames, Table) {
  struct Case {
    std::string path;
    std::string sift, aff, gist, matchings, folder, stem, extension;
  };
  const Case cases[] = {
      {"C:\\data\\img.01.png", "C:\\data/img.01.sift", "C:\\data/img.01.aff",
       "C:\\data/img.01.gist", "C:\\data/matchings.txt", "C:\\data", "img.01", "png"},
      {"d/.sift", "d/.sift", "d/.aff", "d/.gist", "d/matchings.txt", "d", "", "sift"},
      {"a/b/c", "a/b/c.sift", "a/b/c.aff", "a/b/c.gist", "a/b/matchings.txt", "a/b", "c", "c"},
      {"x.jpg", "./x.sift", "./x.aff", "./x.gist", "./matchings.txt", ".", "x", "jpg"},
      {"/img.jpg", "/img.sift", "/img.aff", "/img.gist", "/matchings.txt", "", "img", "jpg"},
  };
  // "/img.jpg" has an empty folder yet derives "/img.sift"; "d/.sift" has an empty stem and the
  // extension "sift".
  for (const Case& c : cases) {
    std::string s;
    sift_path(c.path, s);
    EXPECT_EQ(s, c.sift) << c.path;
    aff_path(c.path, s);
    EXPECT_EQ(s, c.aff) << c.path;
    gist_path(c.path, s);
    EXPECT_EQ(s, c.gist) << c.path;
    matchings_path(c.path, s);
    EXPECT_EQ(s, c.matchings) << c.path;
    std::string folder, stem;
    split_path(c.path, folder, stem);
    EXPECT_EQ(folder, c.folder) << c.path;
    EXPECT_EQ(stem, c.stem) << c.path;
    path_extension(c.path, s);
    EXPECT_EQ(s, c.extension) << c.path;
  }
}

// A record's lines: a cut last line is not a line, and a CR is kept (the
// records are this system's own, and a CR in them is damage).
TEST(TakeLine, TakesWholeLinesOnly) {
  // "two\r" keeps its CR, and "cut" has no line end, so it stays in the text.
  std::string_view text = "one\n\ntwo\r\ncut";
  std::vector<std::string> lines;
  for (std::string_view line; take_line(text, line);) lines.emplace_back(line);
  EXPECT_EQ(lines, (List{"one", "", "two\r"}));
  EXPECT_EQ(text, "cut");
}

TEST(PairMatchPath, NoticeOnlyAcrossFolders) {
  std::string name;
  ::testing::internal::CaptureStdout();
  // The same folder prints nothing.
  pair_match_path("d1/0000.sift", "d1/0001.sift", name);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(name, "d1/0000-0001.mat");

  ::testing::internal::CaptureStdout();
  // Different folders print the notice; the name still uses d1.
  pair_match_path("d1/0000.sift", "d2/0001.sift", name);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "The matching file will be saved to the same folder with first sift\n");
  EXPECT_EQ(name, "d1/0000-0001.mat");
}

}  // namespace
}  // namespace quellam
