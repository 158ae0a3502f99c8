#include "core/feature_files.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <sstream>
#include <utility>

#include "describe/asift_extraction.h"
#include "io/byte_io.h"
#include "io/image_list.h"
#include "io/replacing_file.h"

namespace quellam {

namespace {

constexpr int64_t kSiftHeaderBytes = 20;
constexpr int64_t kSiftRecordBytes = 5 * 4 + 128;
constexpr char kSiftEndMark[4] = {'\xff', 'E', 'O', 'F'};
// The image decoder reads no image taller than this.
constexpr int32_t kMaxStoredImageHeight = 1 << 20;
// sqrt(2)^6, the last of at most 7 tilts; the float tilts of every route
// round to just below it.
constexpr float kLargestTilt = 8.0f;
// -pi and 2 pi with room for the rounding of the routes' float angles.
constexpr float kLowestOrientation = -3.1416f;
constexpr float kHighestOrientation = 6.2832f;
// Sub-pixel localisation leaves a keypoint less than two samples of its
// octave past its view (an offset under one sample from a sample of the
// octave's grid, which covers the view rounded up to whole samples), and a
// sample is smaller than the keypoint's scale (sigma > 1.6 samples on the
// engine, > 1.13 on the CPU SIFT with -d 1). Down its columns a view pixel
// is t input pixels, the view's height being the rotated image's over t.
// Twice that, 4 scale * t, is the margin; the 2 pixels are the floored
// corners of the views' boxes and the rounding of the back-projection.
constexpr double kReachPerScaleAndTilt = 4.0;
constexpr double kReachSlack = 2.0;
// The engine's descriptors are unit vectors with entries of 0..1, stored times
// 512; the CPU SIFT's are whole numbers of 0..255. 513 leaves room for the
// device's approximate reciprocal square root.
constexpr float kLargestDescriptorValue = 513.0f;

bool fail(std::string& reason, std::string text) {
  reason = std::move(text);
  return false;
}

bool count_matches(const AsiftViewKeypoints& keypoints, int32_t n, const std::string& name) {
  const int64_t held = count_keypoints(keypoints);
  if (held == n) return true;
  std::cout << "Cannot write " << name << ": " << n << " keypoints announced, " << held << " held"
            << std::endl;
  return false;
}

bool write_or_report(const std::string& name, const ByteWriter& writer) {
  std::string reason;
  if (replace_file(name, writer.bytes(), reason)) return true;
  std::cout << cannot_write_message(name, reason) << std::endl;
  return false;
}

bool is_line_end(uint8_t c) { return c == '\r' || c == '\n'; }

std::string number_text(float value) {
  std::ostringstream text;
  text << value;
  return text.str();
}

}  // namespace

bool stored_image_size_fits(int32_t width, int32_t height, std::string& reason) {
  const std::string size = std::to_string(width) + " x " + std::to_string(height);
  if (width <= 0 || height <= 0) return fail(reason, "image size " + size + " not positive");
  if (width > kMaxAsiftImageWidth || height > kMaxStoredImageHeight) {
    return fail(reason, "image size " + size + " larger than " +
                            std::to_string(kMaxAsiftImageWidth) + " x " +
                            std::to_string(kMaxStoredImageHeight));
  }
  return true;
}

bool stored_scale_fits(float scale, std::string& reason) {
  if (scale > 0.0f && std::isfinite(scale)) return true;
  return fail(reason, "scale " + number_text(scale) + " not positive");
}

bool stored_orientation_fits(float orientation, std::string& reason) {
  if (orientation >= kLowestOrientation && orientation <= kHighestOrientation) return true;
  return fail(reason, "orientation " + number_text(orientation) + " outside " +
                          number_text(kLowestOrientation) + ".." +
                          number_text(kHighestOrientation) + " radians");
}

bool stored_keypoint_fits(float x, float y, float scale, float t, int32_t width, int32_t height,
                          std::string& reason) {
  const std::string image =
      "the " + std::to_string(width) + " x " + std::to_string(height) + " image";
  if (!stored_scale_fits(scale, reason)) return false;
  if (static_cast<double>(scale) > static_cast<double>(width) + height) {
    return fail(reason, "scale " + number_text(scale) + " larger than any view of " + image);
  }
  // Every view is the image rotated, its box squeezed along x; a view's
  // keypoint goes back into that box, whose half diagonal is at most
  // (W + H) / 2 for any rotation (Bw^2 + Bh^2 <= (W + H)^2). Keypoints past
  // the image edge are the views' own: the untilted view's sub-pixel
  // localisation, and the background around a rotated image.
  const double reach =
      (static_cast<double>(width) + height) / 2 + kReachSlack + kReachPerScaleAndTilt * scale * t;
  const double dx = x - static_cast<double>(width) / 2;
  const double dy = y - static_cast<double>(height) / 2;
  if (!(dx * dx + dy * dy <= reach * reach)) {
    return fail(reason, "position (" + number_text(x) + ", " + number_text(y) +
                            ") beyond the reach of the views of " + image);
  }
  return true;
}

bool stored_tilt_rotation_fits(float t, float theta, std::string& reason) {
  if (!(t >= 1.0f && t <= kLargestTilt)) {
    return fail(reason, "tilt " + number_text(t) + " outside 1.." + number_text(kLargestTilt));
  }
  if (!(theta >= 0.0f && theta <= 180.0f)) {
    return fail(reason, "rotation " + number_text(theta) + " outside 0..180 degrees");
  }
  return true;
}

bool stored_descriptor_fits(const float* values, std::string& reason) {
  for (int d = 0; d < 128; ++d) {
    if (!(values[d] >= 0.0f && values[d] <= kLargestDescriptorValue)) {
      return fail(reason, "descriptor value " + number_text(values[d]) + " outside 0.." +
                              number_text(kLargestDescriptorValue));
    }
  }
  return true;
}

uint8_t descriptor_byte(float value) {
  if (!(value > 0.0f)) return 0;
  if (value >= 255.0f) return 255;
  return static_cast<uint8_t>(value);
}

int64_t count_keypoints(const AsiftViewKeypoints& keypoints) {
  int64_t n = 0;
  for (const auto& tilt : keypoints) {
    for (const auto& view : tilt) n += static_cast<int64_t>(view.size());
  }
  return n;
}

// ".sift" file, N keypoints, little-endian:
//   "SIFT" "V4.0" int32 N, int32 5, int32 128
//   N x 5 float32   x, y, 0, scale, orientation (radians)
//   N x 128 bytes   descriptors
//   FF 'E' 'O' 'F'  end mark
//   the image path, to the end of the file (no length, no terminator)
// 24 + 148 N bytes plus the path. N = 0, path "a.jpg":
//   53 49 46 54 56 34 2E 30 00 00 00 00 05 00 00 00 80 00 00 00 FF 45 4F 46 61 2E 6A 70 67
// The header's magic, version and sizes are not checked, since the layout does
// not depend on them; the count is, against the bytes present.
bool parse_sift_file(std::span<const uint8_t> bytes, SiftFile& out, std::string& reason) {
  ByteReader in(bytes);
  int32_t n = 0;
  if (!in.skip(8) || !in.get_int32(n) || !in.skip(8)) {
    return fail(reason, "shorter than its 20-byte header");
  }
  if (n < 0) return fail(reason, "negative keypoint count " + std::to_string(n));
  if (static_cast<int64_t>(in.remaining()) < kSiftRecordBytes * n + 4) {
    return fail(reason, "keypoint count " + std::to_string(n) + " larger than the file");
  }
  out.count = n;
  out.locations.resize(5 * static_cast<size_t>(n));
  for (float& v : out.locations) in.get_float(v);
  // One NaN position or scale empties the whole pair's k-means later on.
  for (int32_t k = 0; k < n; ++k) {
    const float* location = &out.locations[5 * static_cast<size_t>(k)];
    for (const int field : {0, 1, 3, 4}) {
      if (!std::isfinite(location[field])) {
        return fail(reason, "non-finite value in keypoint " + std::to_string(k));
      }
    }
    if (!stored_scale_fits(location[3], reason) || !stored_orientation_fits(location[4], reason)) {
      return fail(reason, reason + " in keypoint " + std::to_string(k));
    }
  }
  std::span<const uint8_t> descriptors;
  in.take(128 * static_cast<size_t>(n), descriptors);
  out.descriptors.assign(descriptors.begin(), descriptors.end());
  // A count that is off would otherwise read descriptors from the wrong
  // offset without a sign.
  std::span<const uint8_t> mark;
  in.take(4, mark);
  if (!std::equal(mark.begin(), mark.end(), kSiftEndMark,
                  [](uint8_t a, char b) { return a == static_cast<uint8_t>(b); })) {
    return fail(reason, "no end mark after keypoint count " + std::to_string(n));
  }
  // The path runs to the end of the file so that blanks in it survive, also
  // leading ones (" a.png" is another image than "a.png"); line ends around
  // it (from other writers) are not part of it.
  std::span<const uint8_t> path = in.rest();
  while (!path.empty() && is_line_end(path.front())) path = path.subspan(1);
  while (!path.empty() && is_line_end(path.back())) {
    path = path.first(path.size() - 1);
  }
  // The path becomes one line of the match list.
  if (std::any_of(path.begin(), path.end(),
                  [](uint8_t c) { return c == '\n' || c == '\r' || c == '\0'; })) {
    return fail(reason, "image path holding a line end or NUL");
  }
  out.image_path.assign(path.begin(), path.end());
  return true;
}

bool sift_keypoints_fit(const SiftFile& sift, const AffFile& aff, std::string& reason) {
  for (int32_t k = 0; k < sift.count; ++k) {
    const float* location = &sift.locations[5 * static_cast<size_t>(k)];
    if (!stored_keypoint_fits(location[0], location[1], location[3],
                              aff.tilt_rotations[2 * static_cast<size_t>(k)], aff.width, aff.height,
                              reason)) {
      return fail(reason, reason + " in keypoint " + std::to_string(k));
    }
  }
  return true;
}

bool write_sift_file(const std::string& image_path, const AsiftViewKeypoints& keypoints, int32_t n,
                     std::string& out_name) {
  sift_path(image_path, out_name);
  if (!count_matches(keypoints, n, out_name)) return false;
  ByteWriter out;
  out.reserve(kSiftHeaderBytes + kSiftRecordBytes * n + 4 + image_path.size());
  out.put_bytes("SIFTV4.0");
  out.put_int32(n);
  out.put_int32(5);
  out.put_int32(128);
  for_each_keypoint(keypoints, [&](const AsiftKeypoint& k) {
    out.put_float(k.x);
    out.put_float(k.y);
    out.put_float(0.0f);
    out.put_float(k.scale);
    out.put_float(k.orientation);
  });
  for_each_keypoint(keypoints, [&](const AsiftKeypoint& k) {
    for (float v : k.descriptor) out.put_byte(descriptor_byte(v));
  });
  out.put_bytes(std::string_view(kSiftEndMark, sizeof kSiftEndMark));
  out.put_bytes(image_path);
  return write_or_report(out_name, out);
}

// ".aff" file, little-endian int32 unless noted:
//   W, H, N, T
//   T rotation counts R_i
//   S = sum R_i keypoint counts, one per view, tilt-major (they add up to N)
//   N x (float32 t, float32 theta in degrees)
// 16 + 4 T + 4 S + 8 N bytes. W = 640, H = 480, one view of one keypoint
// (t = 1, theta = 0):
//   80 02 00 00 E0 01 00 00 01 00 00 00 01 00 00 00 01 00 00 00 01 00 00 00
//   00 00 80 3F 00 00 00 00
bool parse_aff_file(std::span<const uint8_t> bytes, AffFile& out, std::string& reason) {
  ByteReader in(bytes);
  int32_t tilts = 0;
  if (!in.get_int32(out.width) || !in.get_int32(out.height) || !in.get_int32(out.count) ||
      !in.get_int32(tilts)) {
    return fail(reason, "shorter than its 16-byte header");
  }
  if (!stored_image_size_fits(out.width, out.height, reason)) return false;
  if (out.count < 0) return fail(reason, "negative keypoint count " + std::to_string(out.count));
  if (tilts < 0) return fail(reason, "negative tilt count " + std::to_string(tilts));
  if (in.remaining() / 4 < static_cast<size_t>(tilts)) {
    return fail(reason, "tilt count " + std::to_string(tilts) + " larger than the file");
  }
  std::vector<int32_t> rotations(tilts);
  int64_t views = 0;
  for (int32_t& r : rotations) {
    in.get_int32(r);
    if (r < 0) return fail(reason, "negative rotation count " + std::to_string(r));
    views += r;
  }
  if (static_cast<int64_t>(in.remaining() / 4) < views) {
    return fail(reason, "rotation counts larger than the file");
  }
  out.view_counts.assign(tilts, {});
  int64_t total = 0;
  for (int32_t i = 0; i < tilts; ++i) {
    out.view_counts[i].resize(rotations[i]);
    for (int32_t& c : out.view_counts[i]) {
      in.get_int32(c);
      if (c < 0) return fail(reason, "negative view keypoint count " + std::to_string(c));
      total += c;
    }
  }
  if (total != out.count) {
    return fail(reason, "view keypoint counts add up to " + std::to_string(total) +
                            ", not to the keypoint count " + std::to_string(out.count));
  }
  if (in.remaining() / 8 < static_cast<size_t>(out.count)) {
    return fail(reason, "keypoint count " + std::to_string(out.count) + " larger than the file");
  }
  out.tilt_rotations.resize(2 * static_cast<size_t>(out.count));
  for (float& v : out.tilt_rotations) in.get_float(v);
  for (size_t k = 0; k < out.tilt_rotations.size(); ++k) {
    if (!std::isfinite(out.tilt_rotations[k])) {
      return fail(reason, "non-finite tilt or rotation of keypoint " + std::to_string(k / 2));
    }
  }
  for (size_t k = 0; k < static_cast<size_t>(out.count); ++k) {
    if (!stored_tilt_rotation_fits(out.tilt_rotations[2 * k], out.tilt_rotations[2 * k + 1],
                                   reason)) {
      return fail(reason, reason + " of keypoint " + std::to_string(k));
    }
  }
  return true;
}

bool write_aff_file(const std::string& image_path, const AsiftViewKeypoints& keypoints,
                    std::string& out_name, int32_t n, int32_t width, int32_t height) {
  aff_path(image_path, out_name);
  if (!count_matches(keypoints, n, out_name)) return false;
  ByteWriter out;
  out.put_int32(width);
  out.put_int32(height);
  out.put_int32(n);
  out.put_int32(static_cast<int32_t>(keypoints.size()));
  for (const auto& tilt : keypoints) out.put_int32(static_cast<int32_t>(tilt.size()));
  for (const auto& tilt : keypoints) {
    for (const auto& view : tilt) out.put_int32(static_cast<int32_t>(view.size()));
  }
  for_each_keypoint(keypoints, [&](const AsiftKeypoint& k) {
    out.put_float(k.t);
    out.put_float(k.theta);
  });
  return write_or_report(out_name, out);
}

}  // namespace quellam
