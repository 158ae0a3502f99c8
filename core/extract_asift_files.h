#pragma once

#include <string>
#include <vector>

namespace quellam {

// Extracts the ASIFT keypoints of every image of `paths` with the variant of
// detect_mode and writes each image's ".sift" and ".aff" files beside it;
// their names are appended to sift_names and aff_names in list order. With
// `reuse`, an image whose feature files were made from its
// present content under the same settings keeps them ("Reusing features of
// <image>"); every file pair written gets its origin record. Returns false
// when a feature file or record could not be written (each such file is
// reported with its path), and at once, the image's old files left as they
// were, when the set-up failed or an image could not be read or described
// ("Error loading image ..." and the like): the run then ends with -1.
bool extract_asift_files(const std::vector<std::string>& paths,
                         std::vector<std::string>& sift_names, std::vector<std::string>& aff_names,
                         int detect_mode, int num_tilt, bool reuse);

}  // namespace quellam
