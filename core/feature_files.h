#pragma once

// The two feature files written beside every image whose ASIFT features are
// extracted: ".sift" (positions, scales, orientations, 8-bit descriptors and
// the image path) and ".aff" (image size, view structure, tilt and rotation of
// every keypoint). Both list the keypoints tilt-major: tilt 0 first, within a
// tilt its rotations in order, within a view its keypoints in list order, so
// record i of one file and pair i of the other describe the same keypoint.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "describe/asift_keypoint.h"

namespace quellam {

// A parsed ".sift" file.
struct SiftFile {
  int32_t count = 0;
  std::vector<float> locations;      // 5 per keypoint: x, y, 0, scale, orientation
  std::vector<uint8_t> descriptors;  // 128 per keypoint
  std::string image_path;
};

// A parsed ".aff" file.
struct AffFile {
  int32_t width = 0;
  int32_t height = 0;
  int32_t count = 0;
  std::vector<std::vector<int32_t>> view_counts;  // per tilt, the count of each rotation
  std::vector<float> tilt_rotations;              // 2 per keypoint: t, theta in degrees
};

// What the extraction writes, checked by every reader of stored features
// (".sift", ".aff", "./asift.dat"): a value outside these bounds comes from
// no run of ours, and matching and verification would take it as a result
// (a scale of -2, a tilt of 1e30) or overflow on it (an image side of
// 2^31 - 1). Each is true when the value fits; otherwise `reason` says why.
// Image sizes: 1..kMaxAsiftImageWidth wide (the width cap), 1..2^20 high
// (the tallest image the decoder reads).
bool stored_image_size_fits(int32_t width, int32_t height, std::string& reason);
// Scales are positive.
bool stored_scale_fits(float scale, std::string& reason);
// Orientations are radians in -pi..2 pi: the CPU detector gives -pi..pi,
// the engine 0..2 pi.
bool stored_orientation_fits(float orientation, std::string& reason);
// A keypoint of tilt t of a width x height image lies within reach of the
// views: within (width + height) / 2 of the image centre, the farthest any
// rotated view reaches, plus a margin of a few times its scale * t for the
// sub-pixel localisation past a view's edge. Its scale is at most
// width + height: every view of the image fits in a box of that side, and no
// detector finds a blob larger than its view.
bool stored_keypoint_fits(float x, float y, float scale, float t, int32_t width, int32_t height,
                          std::string& reason);
// Tilts are those of at most 7 tilts, 1..sqrt(2)^6 = 8; rotations are
// 0..180 degrees.
bool stored_tilt_rotation_fits(float t, float theta, std::string& reason);

// The 128 descriptor values of an "./asift.dat" keypoint lie in 0..512: the
// engine's unit vectors times 512, or the CPU SIFT's 0..255.
bool stored_descriptor_fits(const float* values, std::string& reason);

// A descriptor value as its stored byte: truncated toward zero and saturated
// to 0..255 (NaN gives 0).
uint8_t descriptor_byte(float value);

// Parse a whole file image. On failure `reason` says what is wrong and `out`
// is unspecified. Every count is checked against the bytes present before it
// sizes anything, and the ".aff" view counts must add up to its keypoint count.
bool parse_sift_file(std::span<const uint8_t> bytes, SiftFile& out, std::string& reason);
bool parse_aff_file(std::span<const uint8_t> bytes, AffFile& out, std::string& reason);

// The keypoints of a ".sift" file checked against the image size and the
// tilts of its ".aff" file, which holds as many keypoints
// (stored_keypoint_fits).
bool sift_keypoints_fit(const SiftFile& sift, const AffFile& aff, std::string& reason);

// Write the ".sift" / ".aff" file of `image_path` under the name sift_path /
// aff_path derives from it, replacing an old file. `out_name` receives that
// name even when writing fails. n is the image's keypoint count and must equal
// the number of keypoints held. On failure (count mismatch, file not
// writable) a message naming the file is printed and false returned.
bool write_sift_file(const std::string& image_path, const AsiftViewKeypoints& keypoints, int32_t n,
                     std::string& out_name);
bool write_aff_file(const std::string& image_path, const AsiftViewKeypoints& keypoints,
                    std::string& out_name, int32_t n, int32_t width, int32_t height);

// The number of keypoints held in all views.
int64_t count_keypoints(const AsiftViewKeypoints& keypoints);

// Calls f on every keypoint in file order (tilt-major).
template <typename F>
void for_each_keypoint(const AsiftViewKeypoints& keypoints, F&& f) {
  for (const auto& tilt : keypoints) {
    for (const auto& view : tilt) {
      for (const AsiftKeypoint& k : view) f(k);
    }
  }
}

}  // namespace quellam
