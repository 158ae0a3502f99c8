/*
 * Runs one image through the pyramid's stages in a fixed order: building, detection or upload of a
 * given list, orientations, keypoint download and descriptors, then optional display buffers,
 * timing each stage. Host copies of the results are kept as 4 floats per keypoint and 128 floats
 * per descriptor. Keypoints given through UseKeypoints set keypoint_flags, which skip stages for
 * the next run only, since each run clears them. The feature count can be cut level by level, and
 * results can be copied out or written to a feature file.
 */
#include "engine/sift_pyramid.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>

#include "engine/stage_timer.h"

namespace quellam {

SiftPyramid::SiftPyramid(SiftParam& sift_param) : param(sift_param) {}

SiftPyramid::~SiftPyramid() = default;

// For example, with min_octave_size 16 and dimension 640, log2(80) is about 6.32, giving 6
// octaves. Small images still get 1.
int SiftPyramid::OctaveCountForSize(int dimension) {
  const double n = std::floor(std::log2(2.0 * dimension / min_octave_size));
  return std::max(1, static_cast<int>(n));
}

void SiftPyramid::ProcessImage(GLTexInput* input) { RunStages(input, false); }

void SiftPyramid::ProcessDeviceImage(GLTexInput* input) { RunStages(input, true); }

void SiftPyramid::RunStages(GLTexInput* input, bool from_device) {
  StageTimer& timer = EngineStageTimer();
  // With timing details on, the device is waited for before the timer starts, so work still queued
  // from earlier is not counted in the stage.
  auto start = [&](const char* label) {
    if (timing_details) WaitForDevice();
    timer.Start(label, stage_begin_lines);
  };
  auto stop = [&]() {
    timer.Stop(timing_details);
    return timer.ElapsedSeconds();
  };

  // Each run starts with a clear error flag and zero times, so a skipped stage reports 0.
  error_flag = 0;
  std::fill(std::begin(stage_times), std::end(stage_times), 0.0f);

  // The build is skipped only when the given keypoints came with skip_build, which reuses the
  // existing pyramid.
  if (!(keypoint_flags & kKeypointsBuilt)) {
    start("Build    Pyramid");
    if (from_device) {
      BuildPyramidFromDevice(input);
    } else {
      BuildPyramid(input);
    }
    stage_times[kStageBuild] = stop();
  }

  // Given keypoints are uploaded instead of detected. Gradient and DoG are computed here only when
  // this run rebuilt the pyramid.
  if (keypoint_flags) {
    start("Upload Feature List");
    if (!(keypoint_flags & kKeypointsBuilt)) ComputeGradientAndDog();
    UploadFeatureList();
    stage_times[kStageList] = stop();
  } else {
    start("Detect Keypoints");
    DetectKeypoints();
    stage_times[kStageDetect] = stop();
    if (list_generation_on_gpu == 1) {
      start("Get Feature List");
      GenerateFeatureList();
    } else {
      start("Transfer Feature List");
      TransferFeatureList();
    }
    stage_times[kStageList] = stop();
    // Cuts only detected lists. The list is not on the host yet, so no keypoint records are
    // removed.
    LimitFeatureCount(0);
  }

  const bool descriptors_on = descriptor_size != 0;
  // The expansion fills the keypoints itself; every other run, given lists
  // included, downloads them.
  const bool expand_orientations =
      max_orientations > 1 && keypoint_flags == 0 && !zero_orientations;
  if (!(keypoint_flags & kKeypointsOriented)) {
    start("Feature Orientations");
    if (max_orientations <= 0) {
      GetSimplifiedOrientations();
    } else {
      GetFeatureOrientations();
    }
    stage_times[kStageOrientations] = stop();

    if (expand_orientations) {
      start("MultiO Feature List");
      ExpandMultiOrientationList();
      LimitFeatureCount(1);
      stage_times[kStageMultiOrientation] = stop();
    }
    // 4 floats per feature plus 4 per max_working_dimension as spare room.
    keypoints.resize(4 * (static_cast<std::size_t>(feature_count) + max_working_dimension));
  }
  if (descriptors_on) {
    descriptors.resize(128 * static_cast<std::size_t>(feature_count) +
                       16 * static_cast<std::size_t>(max_working_dimension));
  }
  if (!(keypoint_flags & kKeypointsOriented)) {
    start("Download Keypoints");
    if (!expand_orientations) DownloadKeypoints();
    stage_times[kStageDownload] = stop();
  }
  if (descriptors_on) {
    start("Get Descriptor");
    GetFeatureDescriptors();
    stage_times[kStageDescriptors] = stop();
  }

  // Given keypoints apply to this run only, so the next image is detected again.
  keypoint_flags = 0;
  level_order.clear();

  if (viewer_mode) {
    start("Gen. Display VBO");
    GenerateDisplayBuffers();
    stage_times[kStageDisplay] = stop();
  }
  FinishRun();
}

// Does nothing without a positive threshold or when keypoints were given. Only dog_levels x
// octave_count level counts are considered.
void SiftPyramid::LimitFeatureCount(int list_on_host) {
  if (feature_count_threshold <= 0 || keypoint_flags) return;
  const int n =
      std::min<int>(param.dog_levels * octave_count, static_cast<int>(level_feature_counts.size()));
  if (n <= 0) return;
  int* counts = level_feature_counts.data();
  const int limit = feature_count_threshold;
  bool reduced = false;

  // Keeps whole levels from the first until the kept total reaches the limit, and zeroes the rest.
  // For counts 300, 500, 400 and limit 700, it keeps 800, since a level is never split.
  if (feature_limiting_method == 2) {
    int kept = 0;
    int i = 0;
    for (; i < n && kept < limit; ++i) kept += counts[i];
    for (; i < n; ++i) counts[i] = 0;
    if (kept < feature_count) {
      feature_count = kept;
      reduced = true;
    }
  } else {
    // Drops whole levels from the first while the remaining total stays above the limit. For
    // counts 300, 500, 400 (1200) and limit 700, it drops the first to leave 900, then stops,
    // because 900 - 500 is not above 700.
    int dropped = 0;
    for (int i = 0; i < n && feature_count - counts[i] > limit; ++i) {
      feature_count -= counts[i];
      dropped += counts[i];
      counts[i] = 0;
    }
    if (dropped > 0) {
      reduced = true;
      if (list_on_host) {
        const std::size_t values =
            std::min(keypoints.size(), 4 * static_cast<std::size_t>(dropped));
        // Removes the leading 4 x dropped floats, at most the whole list.
        keypoints.erase(keypoints.begin(), keypoints.begin() + values);
      }
    }
  }
  if (reduced && verbose) std::cout << "#Features Reduced:\t" << feature_count << "\n";
}

// Each generate call yields one name for each vector, so the two grow together to at least
// `levels` entries.
void SiftPyramid::GrowDisplayBuffers(std::size_t levels, void (*generate)(int, unsigned*)) {
  while (display_boxes.size() < levels || display_points.size() < levels) {
    unsigned names[2] = {0, 0};
    generate(2, names);
    display_boxes.push_back(names[0]);
    display_points.push_back(names[1]);
  }
}

// The names are forgotten even when no remove function is given.
void SiftPyramid::DeleteDisplayBuffers(void (*remove)(int, const unsigned*)) {
  if (remove != nullptr) {
    if (!display_boxes.empty())
      remove(static_cast<int>(display_boxes.size()), display_boxes.data());
    if (!display_points.empty()) {
      remove(static_cast<int>(display_points.size()), display_points.data());
    }
  }
  display_boxes.clear();
  display_points.clear();
}

// A zero count or null keys leave the list and flags unchanged. orientation_mode -1 marks the keys
// oriented and also rectangular.
void SiftPyramid::UseKeypoints(int count, const float* keys, int skip_build, int orientation_mode) {
  if (count <= 0 || keys == nullptr) return;
  feature_count = count;
  keypoints.assign(keys, keys + 4 * static_cast<std::size_t>(count));
  keypoint_flags = skip_build ? (kKeypointsGiven | kKeypointsBuilt) : kKeypointsGiven;
  if (orientation_mode != 0) keypoint_flags |= kKeypointsOriented;
  if (orientation_mode == -1) keypoint_flags |= kKeypointsRectangular;
}

void SiftPyramid::CopyFeatures(float* keys, float* descs) {
  const std::size_t n = feature_count > 0 ? static_cast<std::size_t>(feature_count) : 0;
  // The caller's buffers need room for 4 and 128 floats per feature. The copy never reads past
  // what is stored, counting 4 bytes per float.
  if (keys && n) std::memcpy(keys, keypoints.data(), std::min(4 * n, keypoints.size()) * 4);
  if (descs && n) {
    std::memcpy(descs, descriptors.data(), std::min(128 * n, descriptors.size()) * 4);
  }
}

// Feature file, y before x in both forms.
//   binary ("-b"), little-endian: int32 N, int32 descriptor length (128, or 0
//     without descriptors), then N records of float32 y, x, scale,
//     orientation and the descriptor's 128 float32 values as stored.
//   text: "N 128", then per feature "y x scale orientation" (2, 2, 3, 3
//     decimals) and its 128 values, 20 a line, each followed by a blank,
//     as floor(v x 512 + 0.5) when normalised ("-unn": 8 decimals);
//     without descriptors "N 0" and "y x scale orientation" with 6 decimals.
// Example (text, one feature): "1 128\n12.50 3.25 1.600 0.785\n0 17 ...".
// Written to a temporary file beside the target and renamed when complete.
bool SiftPyramid::WriteFeatureFile(const char* path) {
  // With no features, nothing is written and any existing file stays as it is.
  if (feature_count <= 0) return true;
  static_assert(std::endian::native == std::endian::little, "feature files are little-endian");
  const std::size_t n = static_cast<std::size_t>(feature_count);
  // Descriptors are written only when all features have them. Otherwise the header says 0.
  const bool with_descriptors = descriptor_size != 0 && descriptors.size() >= 128 * n;
  if (keypoints.size() < 4 * n) return false;
  const std::string target(path);
  // Beside the target, so the rename replaces the target only with a complete file.
  const std::string temporary = target + ".tmp";
  bool ok;
  {
    std::ofstream out(temporary, binary_feature_file ? std::ios::binary | std::ios::trunc
                                                     : std::ios::out | std::ios::trunc);
    ok = static_cast<bool>(out);
    if (ok && binary_feature_file) {
      const int32_t header[2] = {feature_count, with_descriptors ? 128 : 0};
      out.write(reinterpret_cast<const char*>(header), sizeof(header));
      for (std::size_t i = 0; i < n; ++i) {
        const float* k = &keypoints[4 * i];
        // Keypoints are held as x, y, scale, orientation, and are written with y first.
        const float record[4] = {k[1], k[0], k[2], k[3]};
        out.write(reinterpret_cast<const char*>(record), sizeof(record));
        if (with_descriptors) {
          out.write(reinterpret_cast<const char*>(&descriptors[128 * i]), 128 * sizeof(float));
        }
      }
    } else if (ok) {
      // Fixed notation at the default precision of 6 for the form without descriptors.
      out.flags(std::ios::fixed);
      out << feature_count << (with_descriptors ? " 128" : " 0") << "\n";
      for (std::size_t i = 0; i < n; ++i) {
        const float* k = &keypoints[4 * i];
        if (!with_descriptors) {
          out << k[1] << " " << k[0] << " " << k[2] << " " << k[3] << "\n";
          continue;
        }
        out << std::setprecision(2) << k[1] << " " << k[0] << " " << std::setprecision(3) << k[2]
            << " " << k[3] << "\n";
        const float* d = &descriptors[128 * i];
        for (int j = 0; j < 128; ++j) {
          if (normalised_descriptors) {
            // For example, 0.1 becomes floor(51.7) = 51.
            out << static_cast<unsigned>(std::floor(d[j] * 512.0f + 0.5f)) << " ";
          } else {
            out << std::setprecision(8) << d[j] << " ";
          }
          // 128 values make six lines of 20 and one of 8, which the newline after the loop ends.
          if ((j + 1) % 20 == 0) out << "\n";
        }
        out << "\n";
      }
    }
    if (ok) {
      out.close();
      // Closing flushes the stream, so a failed write is caught here.
      ok = !out.fail();
    }
  }
  std::error_code error;
  // The error_code overloads report failure instead of throwing. On any failure the temporary file
  // is removed and the target is left alone.
  if (ok) std::filesystem::rename(temporary, target, error);
  if (!ok || error) {
    std::filesystem::remove(temporary, error);
    std::cerr << "Unable to write feature file " << target << "\n";
    return false;
  }
  return true;
}

}  // namespace quellam
