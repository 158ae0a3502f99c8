#pragma once

#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quellam {

// Reads one line of a list file without its line end; a trailing CR is
// dropped so that lists written on Windows read the same, and a line of
// blanks (spaces, tabs) reads as empty. Every list reader goes through here.
bool read_list_line(std::istream& in, std::string& line);

// Takes the next line, up to its line end, off the front of a text held in
// memory (a record of this system's own): false when no whole line is left.
bool take_line(std::string_view& text, std::string_view& line);

// The path resolved against the working folder, links followed as far as
// the path exists: where a file of that name is or would be.
std::string resolved_path(const std::string& path);

// What makes two spellings of an image path one image ("a.png", "./a.png",
// "d/../a.png", its absolute path, a hard link to it): the file's identity
// (device and inode) when it exists, else the path resolved against the
// working folder, links followed as far as the path exists.
std::string image_identity(const std::string& path);

// Why the images of a run cannot be described side by side, found before
// anything is written. The name rules keep only the folder and the stem, so
// "x.png" and "x.jpg" share "x.sift", ".aff" and ".gist", and so do
// "x\graf.png" and "x/graf.png" (a backslash separates folders there): each
// would overwrite the other's features. And an image may itself be a file the
// run writes ("d.sift" holding a picture is its own feature file, "gist.dat"
// the database of "PreComp"): the run would overwrite it; or a left-over
// temporary file of one (".e.sift.4000000.0.tmp"), which the writer removes.
struct ListClash {
  enum class Kind { kSharedFeatureFile, kImageWritten, kImageRemoved };
  ListClash() = default;
  ListClash(Kind kind_, std::string first_, std::string second_, std::string name_,
            std::string partner_ = {}, std::string temporary_ = {})
      : kind(kind_),
        first(std::move(first_)),
        second(std::move(second_)),
        name(std::move(name_)),
        partner(std::move(partner_)),
        temporary(std::move(temporary_)) {}
  Kind kind = Kind::kSharedFeatureFile;
  // kSharedFeatureFile: the two images, as the list spells them, in list
  // order. Otherwise: the image the file is written for (empty for a file
  // of the whole run), then the image it would overwrite or remove (the
  // same one when the image is its own feature file).
  std::string first;
  std::string second;
  std::string name;       // the file, as derived from `second` or `first` respectively
  std::string partner;    // the other image of a file written for a pair of them
  std::string temporary;  // kImageRemoved: the image's name as a temporary file of `name`
};

// A file a run writes whatever its images are: its match list, a shard
// file, the database.
struct RunFile {
  std::string path;
  // Written through the replacing writer, which removes left-over temporary
  // files beside it; else appended to in place.
  bool replaced = true;
};

// What a run writes beside its images.
struct RunOutputs {
  bool features = true;  // each image's ".sift", ".aff" and their record
  bool gist = false;     // each image's ".gist" and its record
  std::vector<RunFile> files;
};

// The first clash among `images` (one image under two spellings counts once),
// or nullopt; files are compared by identity (image_identity). Records are
// named after the files they describe, so two images' records coincide only
// when their feature files do, and only a shared feature file is looked for.
std::optional<ListClash> find_list_clash(const std::vector<std::string>& images,
                                         const RunOutputs& outputs);

// Appends the paths of an image list to `out`. A ".txt" path is read line by
// line, skipping empty lines and images already in `out` under any spelling
// (image_identity); a ".jpg", ".png",
// ".JPG" or ".PNG" path stands for a list of itself; anything else, or a file
// that cannot be opened, adds nothing.
void read_image_list(const std::string& path, std::vector<std::string>& out);

// Whether `path` can be read as an image list: a ".txt" file that opens, or
// a single ".jpg"/".png" image name. False, with `reason` saying why, for any
// other name and for a list file that cannot be opened: an unreadable list is
// an error, never an empty list.
bool check_image_list(const std::string& path, std::string& reason);

// The non-empty lines of an image list, in order (a line starting with NUL
// is as empty as one without text): the lines "PreComp" writes database
// records for, so record k belongs to entry k. A missing file has none.
std::vector<std::string> read_list_entries(const std::string& list_path);

// "<path>: <why>" for an image the decoder gave nothing for: the system's
// error text when the file cannot be opened, else that it is no image.
std::string image_read_failure(const std::string& path);

// Reads two lists into q and p; u is q followed by the entries of p not in
// q. An image of both lists is spelled in p as q spells it, so that it is one
// image in every list.
void read_image_lists_union(const std::string& path1, const std::string& path2,
                            std::vector<std::string>& q, std::vector<std::string>& p,
                            std::vector<std::string>& u);

// The first n entries of read_list_entries; missing entries are empty.
std::vector<std::string> read_image_names(const std::string& path, int n);

// Folder (text before the last "/" or "\", "." when there is none) and stem
// (file name up to its last ".").
void split_path(const std::string& path, std::string& folder, std::string& stem);
// Text after the last "." of the file name; the whole file name without one.
void path_extension(const std::string& path, std::string& extension);

void sift_path(const std::string& path, std::string& out);
void aff_path(const std::string& path, std::string& out);
void gist_path(const std::string& path, std::string& out);
// The record of what the ".sift" and ".aff" files were made from: the ".sift"
// name and ".origin" ("x.sift.origin"), so that the records of two images
// coincide only when their feature files do.
void origin_path(const std::string& path, std::string& out);
// The record of what the ".gist" file was made from ("x.gist.origin").
void gist_origin_path(const std::string& path, std::string& out);
void matchings_path(const std::string& path, std::string& out);
// folder of p1 + "/" + stem of p1 + "-" + stem of p2 + ".mat"; prints a notice
// when the two files lie in different folders.
void pair_match_path(const std::string& p1, const std::string& p2, std::string& out);

}  // namespace quellam
