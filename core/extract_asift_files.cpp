#include "core/extract_asift_files.h"

#include "core/feature_files.h"
#include "describe/asift_extraction.h"

namespace quellam {

bool extract_asift_files(const std::vector<std::string>& paths,
                         std::vector<std::string>& sift_names, std::vector<std::string>& aff_names,
                         int detect_mode, int num_tilt) {
  start_asift_files_run(detect_mode);
  bool written = true;
  for (const std::string& path : paths) {
    AsiftViewKeypoints keys;
    int width = 0, height = 0;
    const int count = detect_image_file_keypoints(path, detect_mode, num_tilt, keys, width, height);
    // The image's old files stay as they were.
    if (count < 0) return false;
    std::string sift_name, aff_name;
    written = write_sift_file(path, keys, count, sift_name) && written;
    written = write_aff_file(path, keys, aff_name, count, width, height) && written;
    sift_names.push_back(sift_name);
    aff_names.push_back(aff_name);
  }
  return written;
}

}  // namespace quellam
