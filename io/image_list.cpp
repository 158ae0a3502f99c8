/*
 * Reads image lists, derives the names of files written beside images, and finds clashes among a
 * run's images before anything is written. Every comparison of images goes through image_identity,
 * a device and inode for an existing file or else a resolved path. read_image_list and
 * read_image_lists_union use it to drop repeats. find_list_clash maps identities to list positions
 * and walks each image's derived names, then the run-wide files, collecting the files it replaces.
 * It then hands them to find_removed_image, which scans their folders for temporary files that are
 * images.
 */
#include "io/image_list.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "io/replacing_file.h"

namespace quellam {

bool read_list_line(std::istream& in, std::string& line) {
  if (!std::getline(in, line)) return false;
  // Only one CR is dropped: "a\r\r" reads as "a\r".
  if (!line.empty() && line.back() == '\r') line.pop_back();
  // A line of blanks names no image; it reads as the empty line it looks like.
  if (line.find_first_not_of(" \t") == std::string::npos) line.clear();
  return true;
}

namespace {

std::string file_name(const std::string& path) {
  // Both separators count, so "C:\data\img.01.png" splits at its last backslash.
  const size_t sep = path.find_last_of("/\\");
  return sep == std::string::npos ? path : path.substr(sep + 1);
}

// A bare file name lies in the current folder, so its derived names do too
// (never in the file-system root).
std::string folder_of(const std::string& path) {
  const size_t sep = path.find_last_of("/\\");
  // "/img.jpg" gives an empty folder, which the joining "/" turns back into "/img.sift".
  return sep == std::string::npos ? std::string(".") : path.substr(0, sep);
}

std::string stem_of(const std::string& path) {
  const std::string name = file_name(path);
  // The last dot is used: "img.01.png" has stem "img.01", and "d/.sift" has an empty stem.
  const size_t dot = name.find_last_of('.');
  return dot == std::string::npos ? name : name.substr(0, dot);
}

std::string with_extension(const std::string& path, const char* extension) {
  // The joint is always "/", even after a backslash folder: "C:\data/img.01.sift".
  return folder_of(path) + "/" + stem_of(path) + extension;
}

}  // namespace

namespace {

bool is_single_image(const std::string& extension) {
  // Matching is exact, so "jpeg" or "Png" are not single images.
  return extension == "jpg" || extension == "png" || extension == "JPG" || extension == "PNG";
}

}  // namespace

bool check_image_list(const std::string& path, std::string& reason) {
  std::string extension;
  path_extension(path, extension);
  // A single image name is accepted on its extension alone; the file is not touched.
  if (is_single_image(extension)) return true;
  if (extension != "txt") {
    reason = "not a .txt list or a .jpg/.png image";
    return false;
  }
  // errno is cleared first, so a failed open that sets no errno gives the fixed text instead of a
  // stale code.
  errno = 0;
  std::ifstream in(path);
  if (in.is_open()) return true;
  reason = errno != 0 ? std::generic_category().message(errno) : "cannot be opened";
  return false;
}

std::vector<std::string> read_list_entries(const std::string& list_path) {
  std::vector<std::string> entries;
  std::ifstream in(list_path);
  std::string line;
  while (read_list_line(in, line)) {
    // Repeats are kept, unlike in read_image_list, so that entry k stays in step with record k.
    if (!line.empty() && line[0] != '\0') entries.push_back(line);
  }
  return entries;
}

std::string image_read_failure(const std::string& path) {
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) {
    return path + ": " +
           (errno != 0 ? std::generic_category().message(errno) : std::string("cannot be opened"));
  }
  // The file opens, so the cause is its content.
  return path + ": not an image the decoder reads";
}

std::string resolved_path(const std::string& path) {
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(path, error);
  // When the working folder cannot be read, lexical normalisation is all that is left.
  if (error) return std::filesystem::path(path).lexically_normal().string();
  // Links are followed for the part that exists and the rest is normalised: "d/link/x.sift", with
  // link pointing to real, becomes "d/real/x.sift" even when x.sift is missing.
  const std::filesystem::path resolved = std::filesystem::weakly_canonical(absolute, error);
  return (error ? absolute.lexically_normal() : resolved).string();
}

std::string image_identity(const std::string& path) {
  // A hard link is another name of the same file, and so of the same image.
  // Resolved paths start with "/", so the two kinds of identity never meet.
  struct stat status {};
  // stat follows links, so a symbolic link to an image has that image's identity, written as "file
  // <device>:<inode>".
  if (::stat(path.c_str(), &status) == 0) {
    return "file " + std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
  }
  return resolved_path(path);
}

namespace {

// A file the run replaces, by where it is: its temporary files lie in its
// folder (a link at its name followed, as the replacing writer does).
struct ReplacedFile {
  std::string name;  // as derived
  // The image the file is written for; it is empty for a file of the whole run.
  std::string for_image;
};

// An image that is a temporary file of one the run replaces: the writer of
// that file removes it when its writer's process is gone, which may happen
// during the run. Each folder of such files is listed once.
std::optional<ListClash> find_removed_image(
    const std::unordered_map<std::string, ReplacedFile>& replaced,
    const std::unordered_map<std::string, size_t>& image_of,
    const std::vector<std::string>& images) {
  namespace fs = std::filesystem;
  // A set, so a folder holding several replaced files is scanned once.
  std::unordered_set<std::string> folders;
  for (const auto& [where, file] : replaced) folders.insert(fs::path(where).parent_path().string());
  for (const std::string& folder : folders) {
    std::error_code ec;
    // An error, such as a missing folder, ends the scan of that folder with no clash.
    for (fs::directory_iterator entries(folder, ec), end; !ec && entries != end;
         entries.increment(ec)) {
      const std::string entry = entries->path().filename().string();
      // An empty result marks an entry that is no temporary file; otherwise the name is joined to
      // the resolved folder, so that it matches the resolved keys of `replaced`.
      const std::string target = temporary_file_target(entry);
      if (target.empty()) continue;
      const auto file = replaced.find((fs::path(folder) / target).string());
      if (file == replaced.end()) continue;
      // The lookup is by identity, so a hard link to the temporary file is found as well.
      const auto image = image_of.find(image_identity(entries->path().string()));
      if (image == image_of.end()) continue;
      const std::string& name = file->second.name;
      // The first match in directory order wins; `temporary` is spelled in the folder of the
      // derived name, not the resolved one.
      return ListClash{
          ListClash::Kind::kImageRemoved, file->second.for_image, images[image->second], name, {},
          folder_of(name) + "/" + entry};
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<ListClash> find_list_clash(const std::vector<std::string>& images,
                                         const RunOutputs& outputs) {
  using NameRule = void (*)(const std::string&, std::string&);
  struct WrittenFile {
    NameRule rule;
    bool feature;  // a feature file, else the record of one
    bool gist;
  };
  // For each image the files are checked in this order, and the first clash found is returned.
  static constexpr WrittenFile kWritten[] = {{sift_path, true, false},
                                             {aff_path, true, false},
                                             {origin_path, false, false},
                                             {gist_path, true, true},
                                             {gist_origin_path, false, true}};
  std::vector<std::string> identities;
  std::unordered_map<std::string, size_t> image_of;
  identities.reserve(images.size());
  for (size_t i = 0; i < images.size(); ++i) {
    identities.push_back(image_identity(images[i]));
    // emplace keeps the first index of a repeated identity, so a clash names the first spelling.
    image_of.emplace(identities.back(), i);
  }
  std::unordered_map<std::string, ReplacedFile> replaced;
  // Where each feature file would be, and the image it belongs to.
  std::unordered_map<std::string, size_t> owners;
  // Without features no per-image file is written, the ".gist" files included.
  for (size_t i = 0; i < images.size() && outputs.features; ++i) {
    for (const WrittenFile& written : kWritten) {
      if (written.gist && !outputs.gist) continue;
      std::string name;
      written.rule(images[i], name);
      // An existing derived file has a "file" identity that can equal an image's; a missing one
      // resolves to a path, which meets only a listed image that is missing too: "x.png" beside
      // "x.sift".
      const auto overwritten = image_of.find(image_identity(name));
      if (overwritten != image_of.end()) {
        return ListClash{ListClash::Kind::kImageWritten, images[i], images[overwritten->second],
                         name};
      }
      // Keyed by resolved path, so one folder reached through a link meets itself.
      const std::string where = resolved_path(name);
      replaced.emplace(where, ReplacedFile{name, images[i]});
      // Records are only registered as replaced; they coincide exactly when their feature files
      // do.
      if (!written.feature) continue;
      const auto [owner, fresh] = owners.emplace(where, i);
      // An equal identity is one image under two spellings, which is no clash.
      if (!fresh && identities[owner->second] != identities[i]) {
        return ListClash{ListClash::Kind::kSharedFeatureFile, images[owner->second], images[i],
                         name};
      }
    }
  }
  // Run-wide files are checked even when no features are written.
  for (const RunFile& file : outputs.files) {
    const auto overwritten = image_of.find(image_identity(file.path));
    if (overwritten != image_of.end()) {
      return ListClash{ListClash::Kind::kImageWritten, {}, images[overwritten->second], file.path};
    }
    // A file appended to in place has no temporary files, so its folder is not scanned for it.
    if (file.replaced) replaced.emplace(resolved_path(file.path), ReplacedFile{file.path, {}});
  }
  return find_removed_image(replaced, image_of, images);
}

void read_image_list(const std::string& path, std::vector<std::string>& out) {
  std::string extension;
  path_extension(path, extension);
  if (extension == "txt") {
    std::unordered_set<std::string> seen;
    // Seeding with what `out` already holds lets a later list skip images an earlier one added.
    for (const std::string& entry : out) seen.insert(image_identity(entry));
    std::ifstream in(path);
    std::string line;
    while (read_list_line(in, line)) {
      // The first spelling of each identity is kept.
      if (!line.empty() && seen.insert(image_identity(line)).second) out.push_back(line);
    }
  } else if (is_single_image(extension)) {
    // The image is not checked for existence.
    out.push_back(path);
  }
}

void read_image_lists_union(const std::string& path1, const std::string& path2,
                            std::vector<std::string>& q, std::vector<std::string>& p,
                            std::vector<std::string>& u) {
  read_image_list(path1, q);
  read_image_list(path2, p);
  u = q;
  std::unordered_map<std::string, std::string> spelling;
  // q has no repeated identity after read_image_list, so each of its entries is kept.
  for (const std::string& entry : q) spelling.emplace(image_identity(entry), entry);
  for (std::string& entry : p) {
    const auto [known, fresh] = spelling.emplace(image_identity(entry), entry);
    if (fresh) {
      u.push_back(entry);
    } else {
      // An image of both lists takes q's spelling inside p.
      entry = known->second;
    }
  }
}

std::vector<std::string> read_image_names(const std::string& path, int n) {
  std::vector<std::string> names = read_list_entries(path);
  // Short lists are padded with empty names and long ones cut; a negative n gives none.
  names.resize(static_cast<size_t>(std::max(n, 0)));
  return names;
}

bool take_line(std::string_view& text, std::string_view& line) {
  const size_t end = text.find('\n');
  // A cut last line stays in `text`, unconsumed.
  if (end == std::string_view::npos) return false;
  line = text.substr(0, end);
  text.remove_prefix(end + 1);
  return true;
}

void split_path(const std::string& path, std::string& folder, std::string& stem) {
  folder = folder_of(path);
  stem = stem_of(path);
}

void path_extension(const std::string& path, std::string& extension) {
  const std::string name = file_name(path);
  const size_t dot = name.find_last_of('.');
  // With no dot the whole name is returned: "a/b/c" gives "c", and "d/.sift" gives "sift".
  extension = dot == std::string::npos ? name : name.substr(dot + 1);
}

void sift_path(const std::string& path, std::string& out) { out = with_extension(path, ".sift"); }
void aff_path(const std::string& path, std::string& out) { out = with_extension(path, ".aff"); }
void gist_path(const std::string& path, std::string& out) { out = with_extension(path, ".gist"); }
void origin_path(const std::string& path, std::string& out) {
  out = with_extension(path, ".sift.origin");
}

void gist_origin_path(const std::string& path, std::string& out) {
  out = with_extension(path, ".gist.origin");
}

void matchings_path(const std::string& path, std::string& out) {
  // There is one list per folder, whatever the image's stem.
  out = folder_of(path) + "/matchings.txt";
}

void pair_match_path(const std::string& p1, const std::string& p2, std::string& out) {
  // The folder comes from p1 only; the folders are compared as strings, so "d" and "./d" count as
  // different.
  out = folder_of(p1) + "/" + stem_of(p1) + "-" + stem_of(p2) + ".mat";
  if (folder_of(p1) != folder_of(p2)) {
    std::cout << "The matching file will be saved to the same folder with first sift" << std::endl;
  }
}

}  // namespace quellam
