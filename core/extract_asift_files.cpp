#include "core/extract_asift_files.h"

#include "core/feature_files.h"
#include "core/feature_reuse.h"
#include "describe/asift_extraction.h"
#include "io/image_list.h"
#include "platform/progress.h"

namespace quellam {

bool extract_asift_files(const std::vector<std::string>& paths,
                         std::vector<std::string>& sift_names, std::vector<std::string>& aff_names,
                         int detect_mode, int num_tilt, bool reuse) {
  if (!start_asift_files_run(detect_mode)) return false;
  const std::string settings = extraction_settings_text(detect_mode, num_tilt);
  ProgressReport progress("images", static_cast<int64_t>(paths.size()));
  bool written = true;
  for (const std::string& path : paths) {
    std::string sift_name, aff_name;
    if (reuse && load_reusable_features(path, settings)) {
      report_reused_features(path);
      sift_path(path, sift_name);
      aff_path(path, aff_name);
      sift_names.push_back(sift_name);
      aff_names.push_back(aff_name);
      progress.advance();
      continue;
    }
    // Taken before the image is read: a change during the run shows as a
    // mismatch next time, never as a stale match.
    FileDigest image;
    const bool digested = file_digest(path, image);
    AsiftViewKeypoints keys;
    int width = 0, height = 0;
    const int count = detect_image_file_keypoints(path, detect_mode, num_tilt, keys, width, height);
    // The image's old files stay as they were.
    if (count < 0) return false;
    const bool sift_written = write_sift_file(path, keys, count, sift_name);
    const bool aff_written = write_aff_file(path, keys, aff_name, count, width, height);
    written = sift_written && aff_written && written;
    // An engine that failed yields no keypoints for every image: nothing to keep.
    if (sift_written && aff_written && digested && extraction_ready(detect_mode)) {
      written = record_feature_origin(path, image, settings) && written;
    }
    sift_names.push_back(sift_name);
    aff_names.push_back(aff_name);
    progress.advance();
  }
  return written;
}

}  // namespace quellam
