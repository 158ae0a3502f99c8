#pragma once

// The entry points through which the run modes obtain ASIFT keypoints: one
// detector dispatch over the four variants, the engine's set-up before each
// run, the ASIFT database records of "./asift.dat" and the query image of
// "Query". Writing ".sift"/".aff" files is the feature files' business.

#include <cstdint>
#include <fstream>
#include <functional>
#include <opencv2/core.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "describe/asift_keypoint.h"
#include "describe/cpu_sift.h"
#include "describe/sift_param_settings.h"

namespace quellam {

// Detect modes: the variant that makes and describes the views.
enum AsiftDetectMode : int {
  kDetectOmpCpuSift = 0,  // views under OpenMP, CPU SIFT
  kDetectGpuSift = 1,     // views under OpenMP, then the GPU SIFT engine
  kDetectPipelined = 2,   // views by a producer thread, the engine as they come
  kDetectCudaAsift = 3,   // everything in device memory
  // Views under OpenMP, the CPU SIFT set up as the engine's option words set
  // up the engine; needs neither the engine nor a device.
  kDetectCpuRoute = 4,
};

// The CPU SIFT settings that give the engine's kind of features: first
// octave ("-fo"), intervals ("-d"), DoG threshold ("-t", on grey levels
// 0..1) and edge ratio ("-e") from the option words; a word that is absent,
// or a value out of the engine's range, takes the engine's own setting, as
// the engine's own set-up derives it.
SiftConfig cpu_route_sift_config(const std::vector<std::string>& option_words);

// A CUDA device that is not the host build's stand-in.
bool real_cuda_device_present();

// The detect mode an image mode extracts with: cuda_mode on the CUDA route,
// kDetectCpuRoute on the CPU route. "auto" asks device_present, which is
// only called then.
template <typename DevicePresent>
int route_detect_mode(ExtractionDevice device, DevicePresent device_present, int cuda_mode) {
  const bool cuda =
      device == ExtractionDevice::kCuda || (device == ExtractionDevice::kAuto && device_present());
  return cuda ? cuda_mode : kDetectCpuRoute;
}

// route_detect_mode with the process's setting and device.
int image_mode_detect_mode(int cuda_mode);

// Images wider than this are scaled down to it.
inline constexpr int kMaxAsiftImageWidth = 10000;

// Checks the CUDA device, reports it and records its memory in gpu_sift's
// device_memory_mb. False, having said "Fatal error: No CUDA device found,
// exiting ...", when there is none: the run ends.
bool query_cuda_device();

// Configures gpu_sift from the process's SiftParamSettings and the device:
// option words, context, working dimension by first octave and device memory,
// pyramid reservation. Sets and returns gpu_sift_ready; -1 when there is no
// device (query_cuda_device).
int init_gpu_sift();

// The working dimension for a first octave and a device memory size; unknown
// sizes print a warning and take the 1024 MiB column.
int working_dimension(int first_octave, int device_memory_mb);

// Whether detect_mode describes images now: the CPU route always, the
// others once the engine set-up found full support.
bool extraction_ready(int detect_mode);

// Runs the variant of detect_mode on the image. With the engine not ready
// (on any route but the CPU route) or an empty image, count is 0 and keys
// untouched. Returns 1 when count > 0, 0 when it is 0, and -1, count -1,
// having said why, when the variant refused the input or the mode is unknown.
int detect_asift_keypoints(const AsiftInputImage& image, int detect_mode, int* count, int num_tilt,
                           AsiftViewKeypoints& keys);

// An 8-bit grey image scaled down, with bilinear interpolation, to width
// 10000 when wider; height (int)((float)(rows / cols) * 10000).
cv::Mat cap_image_width(const cv::Mat& grey);

// Reads an image as grey and caps its width (warning when it does). An image
// that cannot be read gives an empty image, having said "Error loading image
// ..." and why.
cv::Mat load_asift_image(const std::string& path);

// Loads the image at path as load_asift_image does and runs the detector on
// it; width and height receive the size described. Returns the keypoint
// count, or -1, with a message naming the image and the cause, when a device
// stage failed on a view (its keypoints are then incomplete), and -1 too when
// the image could not be read or the detector failed (each said why).
int detect_image_file_keypoints(const std::string& path, int detect_mode, int num_tilt,
                                AsiftViewKeypoints& keys, int& width, int& height);

// Whether a device stage failed since the last clear_stage_failure (the
// image's keypoints are then incomplete); if so says so, naming `image` and
// the cause.
bool extraction_failed(const std::string& image);

// Grey levels of an 8-bit image as row-major floats.
std::vector<float> grey_levels(const cv::Mat& grey);

// Runs the engine set-up (not for the CPU route) and prints the extraction
// banner of the image-list drivers. False, having said why, without a device
// or for an unknown mode ("Invalid detect mode ..."): the run ends.
bool start_asift_files_run(int detect_mode);

// The largest side the route of detect_mode works on before halving a view:
// the engine's by first octave and device memory (as init_gpu_sift sets
// it, also in a run that has not set the engine up), the CPU route's fixed
// one.
int route_working_dimension(int detect_mode);

// Everything of an extraction run that fixes the features it makes. Feature
// files made under other settings are extracted again, and a run that only
// reads them refuses them; the route that made them is not part of it, since
// both routes write features of one convention.
struct ExtractionSettings {
  int tilts = 0;                          // tilts simulated
  std::vector<std::string> option_words;  // the engine's option words, as given
  int working_dimension = 0;              // route_working_dimension of the route
  // One line, as the feature origin record keeps it, led by the revision of
  // the code that makes features:
  //   features 2; tilts 7; words -fo -1 -v 0; working-dimension 5200
  std::string text() const;
};

// The run's settings for the route of detect_mode.
ExtractionSettings extraction_settings(int detect_mode, int num_tilt);
// extraction_settings(detect_mode, num_tilt).text()
std::string extraction_settings_text(int detect_mode, int num_tilt);

// Appends one "./asift.dat" record: little-endian, no header or padding,
//   int32 width, height, count N, tilts T
//   int32 x T               rotations of each tilt
//   int32 x sum(rotations)  keypoints of each view, tilt-major
//   N x 536 bytes           per keypoint, views in that order: float32 x, y,
//                           orientation, theta, scale, t, then 128 float32
//                           descriptor values
// An image without keypoints (or never described) is the 16 bytes
// {width, height, 0, 0}.
void write_asift_record(std::ostream& out, int32_t width, int32_t height, int32_t count,
                        const AsiftViewKeypoints& keys);

// Supplies an image's keypoints, count and size without extracting them,
// given the run's extraction_settings_text; false when the image must be
// extracted.
using StoredKeypoints =
    std::function<bool(const std::string& path, const std::string& settings,
                       AsiftViewKeypoints& keys, int& count, int& width, int& height)>;

// One record per non-empty line of the list, in order, appended to asift_out,
// which is then closed; an image that `stored` supplies is not extracted.
// Returns false when any write or the close failed, and false with the
// stream left open when an image's extraction failed
// (detect_image_file_keypoints said why) or the set-up failed
// (start_asift_files_run). A missing list writes nothing.
bool precompute_asift_database(const std::string& list_path, std::ofstream& asift_out,
                               int detect_mode, int num_tilt, const StoredKeypoints& stored = {});

// The query driver numbers the variants it runs its own way.
enum AsiftQueryMode : int {
  kQueryGpuSift = 1,     // kDetectGpuSift
  kQueryPipelined = 2,   // kDetectPipelined
  kQueryOmpCpuSift = 3,  // kDetectOmpCpuSift
  kQueryCpuRoute = 4,    // kDetectCpuRoute
};

// The query mode that runs `detect_mode`'s variant; 0 (no query mode) for
// kDetectCudaAsift, which the query driver does not run, and unknown modes.
int query_mode_of_detect_mode(int detect_mode);

// The keypoints of an 8-bit blue-green-red query image, 7 tilts, by the
// variant of `query_mode` (an AsiftQueryMode). count, width and height
// receive the keypoint count and the size of the grey image described. False,
// having said why, when the set-up or the variant failed or the mode is
// unknown: the run ends.
bool extract_asift_query(AsiftViewKeypoints& keys, const cv::Mat& image, int& count, int& width,
                         int& height, int query_mode);

}  // namespace quellam
