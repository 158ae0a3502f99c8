#include "describe/asift_extraction.h"

#include <cuda_runtime.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <optional>

#include "describe/compute_asift_keypoints_cuda.h"
#include "describe/compute_asift_keypoints_gpu.h"
#include "describe/compute_asift_keypoints_omp.h"
#include "describe/gpu_sift_glue.h"
#include "describe/image_read.h"
#include "describe/sift_param_settings.h"
#include "engine/global_param.h"
#include "engine/sift_option_ranges.h"
#include "engine/sift_param.h"
#include "engine/stage_failure.h"
#include "io/byte_io.h"
#include "io/image_list.h"
#include "platform/progress.h"

namespace quellam {

namespace {

void report_invalid_detect_mode() { std::cout << "Invalid detect mode ..." << std::endl; }

// Runs the engine set-up, reporting an engine without full support. The CPU
// route uses neither the engine nor a device. False when there is no device
// (query_cuda_device said so).
bool set_up_engine(int detect_mode) {
  if (detect_mode == kDetectCpuRoute) return true;
  const int ready = init_gpu_sift();
  if (ready == 0) std::cout << "SiftEngine Initialization Failed ..." << std::endl;
  return ready >= 0;
}

// detect_asift_keypoints' result for a keypoint count, -1 for a failure.
int outcome(const int* count) { return *count < 0 ? -1 : *count > 0 ? 1 : 0; }

// Banner of a driver, one per detect mode; false, having said so, for an
// unknown mode.
bool print_banner(const char* const (&banners)[5], int detect_mode) {
  if (detect_mode < 0 || detect_mode > 4) {
    report_invalid_detect_mode();
    return false;
  }
  std::cout << banners[detect_mode] << std::endl;
  return true;
}

}  // namespace

SiftConfig cpu_route_sift_config(const std::vector<std::string>& option_words) {
  SiftConfig config;
  init_sift_config(config);
  // As floats, the engine's type for the thresholds.
  const auto value = [&](const char* option) -> std::optional<float> {
    if (const auto v = sift_option_value(option_words, option)) return static_cast<float>(*v);
    return std::nullopt;
  };
  // A value the engine refuses, or none, leaves the engine its own setting;
  // its own set-up derives it here too, so that both routes detect alike.
  SiftParam engine;
  int first_octave = GlobalSettings{}.first_octave;
  if (const auto v = value("-fo")) first_octave = static_cast<int>(*v);
  if (const auto v = value("-d")) engine.dog_levels = static_cast<int>(*v);
  if (const auto v = value("-t")) engine.dog_threshold = *v;
  if (const auto v = value("-e")) engine.edge_threshold = *v;
  engine.ParamSetup(first_octave);
  config.first_octave = first_octave;
  config.scales = engine.dog_levels;
  // The engine tests DoG values of grey levels 0..1.
  config.peak_threshold = engine.dog_threshold * 255;
  // The engine keeps trace^2 / det < (r + 1)^2 / r in every octave.
  const float r = engine.edge_threshold;
  config.edge_threshold = config.edge_threshold_first_octave = r / ((r + 1) * (r + 1));
  // The engine halves what exceeds its working dimension; the CPU keeps the
  // sizes of a 4096 MiB device, the stand-in's.
  config.max_working_dimension = working_dimension(config.first_octave, 4096);
  return config;
}

bool real_cuda_device_present() {
#if defined(QUELLAM_CUDA_STAND_IN)
  return false;
#else
  int devices = 0;
  if (cudaGetDeviceCount(&devices) != cudaSuccess) {
    cudaGetLastError();
    return false;
  }
  return devices > 0;
#endif
}

int image_mode_detect_mode(int cuda_mode) {
  return route_detect_mode(sift_param_settings.device, real_cuda_device_present, cuda_mode);
}

bool query_cuda_device() {
  int devices = 0;
  // Any error from the count means there is no usable device.
  if (cudaGetDeviceCount(&devices) != cudaSuccess || devices <= 0) {
    cudaGetLastError();
    std::cout << "Fatal error: No CUDA device found, exiting ..." << std::endl;
    return false;
  }
  if (devices > 1) {
    std::cout << "Warning: " << devices << " CUDA device found, using first device ..."
              << std::endl;
  }
  cudaDeviceProp properties{};
  cudaGetDeviceProperties(&properties, 0);
  const float mib = static_cast<float>(properties.totalGlobalMem / 1048576.0);
  gpu_sift->device_memory_mb = static_cast<int>(mib);
  std::cout << std::string(40, '=') << "\n"
            << "CUDA device name: " << properties.name << "\n"
            << "Compute capability: " << properties.major << "." << properties.minor << "\n"
            << "Global memory is: " << mib << "MB\n"
            << std::endl;
  return true;
}

namespace {

// The table behind working_dimension; sizes other than 4096 MiB take the
// 1024 MiB column.
int dimension_for(int first_octave, int device_memory_mb) {
  const bool large = device_memory_mb == 4096;
  if (first_octave == -1) return large ? 5200 : 2000;
  if (first_octave == 0) return large ? 4500 : 1800;
  return large ? 3200 : 1200;
}

// The first CUDA device's global memory in whole MiB, as query_cuda_device
// records it; 0 without a device.
int first_device_memory_mb() {
  int devices = 0;
  cudaDeviceProp properties{};
  if (cudaGetDeviceCount(&devices) != cudaSuccess || devices <= 0 ||
      cudaGetDeviceProperties(&properties, 0) != cudaSuccess) {
    cudaGetLastError();
    return 0;
  }
  return static_cast<int>(static_cast<float>(properties.totalGlobalMem / 1048576.0));
}

}  // namespace

int working_dimension(int first_octave, int device_memory_mb) {
  if (device_memory_mb != 4096 && device_memory_mb != 1024) {
    std::cout << "Warning: no settings for this device found, please contact the author ..."
              << std::endl;
  }
  return dimension_for(first_octave, device_memory_mb);
}

int route_working_dimension(int detect_mode) {
  const SiftConfig config = cpu_route_sift_config(sift_param_settings.option_words);
  if (detect_mode == kDetectCpuRoute) return config.max_working_dimension;
  // A run that only reads feature files has not set the engine up.
  const int memory =
      gpu_sift->device_memory_mb > 0 ? gpu_sift->device_memory_mb : first_device_memory_mb();
  return dimension_for(config.first_octave, memory);
}

int init_gpu_sift() {
  std::vector<const char*> argv;
  for (const std::string& word : sift_param_settings.option_words) argv.push_back(word.c_str());
  gpu_sift->ParseArguments(static_cast<int>(argv.size()), argv.data());
  gpu_sift_ready = gpu_sift->CreateGraphicsContext() == 2 ? 1 : 0;
  if (!query_cuda_device()) return -1;
  const int first_octave = gpu_sift->FirstOctave();
  if (first_octave < -1 || first_octave > 0) {
    std::cout << "Warning: First octaves other than -1 and 0 are not tested, fatal error may "
                 "occur ..."
              << std::endl;
  }
  const int d = working_dimension(first_octave, gpu_sift->device_memory_mb);
  gpu_sift->LimitWorkingDimension(d);
  gpu_sift->ReservePyramid(d, d);
  return gpu_sift_ready;
}

bool extraction_ready(int detect_mode) {
  return detect_mode == kDetectCpuRoute || gpu_sift_ready != 0;
}

int detect_asift_keypoints(const AsiftInputImage& image, int detect_mode, int* count, int num_tilt,
                           AsiftViewKeypoints& keys) {
  *count = 0;
  if (image.pixels == nullptr || image.width <= 0 || image.height <= 0) return 0;
  if (detect_mode == kDetectCpuRoute) {
    // No copy: a large photograph's input is a good part of the memory.
    *count = compute_asift_keypoints_omp(image.pixels, image.width, image.height, num_tilt, 0, keys,
                                         cpu_route_sift_config(sift_param_settings.option_words));
    return outcome(count);
  }
  if (!extraction_ready(detect_mode)) return 0;
  if (detect_mode == kDetectCudaAsift) {
    *count = compute_asift_keypoints_cuda(image.pixels, image.width, image.height, num_tilt, keys);
  } else {
    SiftConfig config;
    init_sift_config(config);
    const std::vector<float> pixels(image.pixels,
                                    image.pixels + static_cast<size_t>(image.width) * image.height);
    switch (detect_mode) {
      case kDetectOmpCpuSift:
        *count = compute_asift_keypoints_omp(pixels, image.width, image.height, num_tilt, 0, keys,
                                             config);
        break;
      case kDetectGpuSift:
        *count = compute_asift_keypoints_gpu(pixels, image.width, image.height, num_tilt, 0, keys,
                                             config);
        break;
      case kDetectPipelined:
        *count = compute_asift_keypoints_gpu2(pixels, image.width, image.height, num_tilt, 0, keys,
                                              config);
        break;
      default:
        report_invalid_detect_mode();
        *count = -1;
    }
  }
  return outcome(count);
}

cv::Mat cap_image_width(const cv::Mat& grey) {
  if (grey.cols <= kMaxAsiftImageWidth) return grey;
  // A strip so thin that its scaled height rounds down to no row keeps one:
  // the resize refuses an empty size and would end the run.
  const int height =
      std::max(1, static_cast<int>(static_cast<float>(grey.rows / static_cast<double>(grey.cols)) *
                                   static_cast<float>(kMaxAsiftImageWidth)));
  cv::Mat capped;
  cv::resize(grey, capped, cv::Size(kMaxAsiftImageWidth, height), 0, 0, cv::INTER_LINEAR);
  return capped;
}

cv::Mat load_asift_image(const std::string& path) {
  const cv::Mat grey = read_image_file(path, cv::IMREAD_GRAYSCALE);
  if (grey.rows == 0 || grey.cols == 0) {
    std::cout << "Error loading image ...\n" << image_read_failure(path) << std::endl;
    return {};
  }
  if (grey.cols > kMaxAsiftImageWidth) {
    std::cout << "Warning: maximum image size reached, resizing image ... (Resizing may cause "
                 "problems, i.e. VisualSFM)"
              << std::endl;
  }
  return cap_image_width(grey);
}

int detect_image_file_keypoints(const std::string& path, int detect_mode, int num_tilt,
                                AsiftViewKeypoints& keys, int& width, int& height) {
  cv::Mat grey = load_asift_image(path);
  if (grey.empty()) return -1;
  width = grey.cols;
  height = grey.rows;
  std::vector<float> pixels = grey_levels(grey);
  // The views are made from the float copy.
  grey.release();
  int count = 0;
  clear_stage_failure();
  if (detect_asift_keypoints({pixels.data(), width, height}, detect_mode, &count, num_tilt, keys) <
      0) {
    // A memory limit refuses the image that way; the other causes said why.
    extraction_failed(path);
    return -1;
  }
  // A view a stage failed on has lost its keypoints: the image's features
  // are not all there, and writing them would pass that off as the result.
  return extraction_failed(path) ? -1 : count;
}

bool extraction_failed(const std::string& image) {
  const std::string failure = stage_failure();
  if (failure.empty()) return false;
  std::cout << "Error: feature extraction of " << image << " failed (" << failure
            << "), exiting ..." << std::endl;
  return true;
}

std::vector<float> grey_levels(const cv::Mat& grey) {
  std::vector<float> pixels(static_cast<size_t>(grey.rows) * grey.cols);
  for (int y = 0; y < grey.rows; ++y) {
    const uint8_t* row = grey.ptr<uint8_t>(y);
    for (int x = 0; x < grey.cols; ++x) pixels[static_cast<size_t>(y) * grey.cols + x] = row[x];
  }
  return pixels;
}

bool start_asift_files_run(int detect_mode) {
  if (!set_up_engine(detect_mode)) return false;
  static constexpr const char* kBanners[] = {
      "Engaging (OMP_Simulation + CPU_SIFT) ...", "Engaging (CPU_Simulation + GPU_SIFT) ...",
      "Engaging (OMP_Simulation + GPU_SIFT) ...", "Engaging (CUDA_ASIFT) ...",
      "Engaging (CPU_ASIFT) ..."};
  if (!print_banner(kBanners, detect_mode)) return false;
  std::cout << "Extracting Asift ..." << std::endl;
  return true;
}

std::string ExtractionSettings::text() const {
  // Raised whenever a change of the code changes the features of an image.
  constexpr int kFeaturesRevision = 3;
  std::string text = "features " + std::to_string(kFeaturesRevision) + "; tilts " +
                     std::to_string(tilts) + "; words";
  for (const std::string& word : option_words) text.append(" ").append(word);
  text.append("; working-dimension ").append(std::to_string(working_dimension));
  return text;
}

ExtractionSettings extraction_settings(int detect_mode, int num_tilt) {
  return {num_tilt, sift_param_settings.option_words, route_working_dimension(detect_mode)};
}

std::string extraction_settings_text(int detect_mode, int num_tilt) {
  return extraction_settings(detect_mode, num_tilt).text();
}

void write_asift_record(std::ostream& out, int32_t width, int32_t height, int32_t count,
                        const AsiftViewKeypoints& keys) {
  ByteWriter w;
  w.put_int32(width);
  w.put_int32(height);
  w.put_int32(count);
  w.put_int32(static_cast<int32_t>(keys.size()));
  for (const auto& tilt : keys) w.put_int32(static_cast<int32_t>(tilt.size()));
  for (const auto& tilt : keys) {
    for (const auto& view : tilt) w.put_int32(static_cast<int32_t>(view.size()));
  }
  for (const auto& tilt : keys) {
    for (const auto& view : tilt) {
      for (const AsiftKeypoint& k : view) {
        for (float v : {k.x, k.y, k.orientation, k.theta, k.scale, k.t}) w.put_float(v);
        for (float v : k.descriptor) w.put_float(v);
      }
    }
  }
  out.write(w.bytes().data(), static_cast<std::streamsize>(w.bytes().size()));
}

bool precompute_asift_database(const std::string& list_path, std::ofstream& asift_out,
                               int detect_mode, int num_tilt, const StoredKeypoints& stored) {
  if (!set_up_engine(detect_mode)) return false;
  static constexpr const char* kBanners[] = {"OMP mode engaged ...", "GPU mode engaged ...",
                                             "GPU2 mode engaged ...", "Cuda Asift engaged ...",
                                             "Cpu Asift engaged ..."};
  if (!print_banner(kBanners, detect_mode)) return false;
  std::cout << "Extracting Asift ..." << std::endl;

  const std::string settings = extraction_settings_text(detect_mode, num_tilt);
  // The same entries the GIST records are written for, so the two pair.
  const std::vector<std::string> images = read_list_entries(list_path);
  ProgressReport progress("images", static_cast<int64_t>(images.size()));
  for (const std::string& line : images) {
    AsiftViewKeypoints keys;
    int width = 0, height = 0, count = 0;
    if (!stored || !stored(line, settings, keys, count, width, height)) {
      keys.clear();
      count = detect_image_file_keypoints(line, detect_mode, num_tilt, keys, width, height);
    }
    if (count < 0) return false;
    write_asift_record(asift_out, width, height, count, keys);
    progress.advance();
  }
  asift_out.close();
  return !asift_out.fail();
}

namespace {

struct QueryVariant {
  AsiftQueryMode query_mode;
  AsiftDetectMode detect_mode;
  const char* banner;
};

constexpr QueryVariant kQueryVariants[] = {
    {kQueryGpuSift, kDetectGpuSift, "GPU mode engaged ..."},
    {kQueryPipelined, kDetectPipelined, "GPU2 mode engaged ..."},
    {kQueryOmpCpuSift, kDetectOmpCpuSift, "OMP mode engaged ..."},
    {kQueryCpuRoute, kDetectCpuRoute, "Cpu Asift engaged ..."},
};

}  // namespace

int query_mode_of_detect_mode(int detect_mode) {
  for (const QueryVariant& v : kQueryVariants) {
    if (v.detect_mode == detect_mode) return v.query_mode;
  }
  return 0;
}

bool extract_asift_query(AsiftViewKeypoints& keys, const cv::Mat& image, int& count, int& width,
                         int& height, int query_mode) {
  const QueryVariant* variant = nullptr;
  for (const QueryVariant& v : kQueryVariants) {
    if (v.query_mode == query_mode) variant = &v;
  }
  // The engine is set up, as the pipelined variant has it, before the mode is checked.
  if (!set_up_engine(variant != nullptr && variant->detect_mode == kDetectCpuRoute
                         ? kDetectCpuRoute
                         : kDetectPipelined)) {
    return false;
  }
  if (variant == nullptr) {
    report_invalid_detect_mode();
    return false;
  }
  std::cout << variant->banner << std::endl;
  cv::Mat grey;
  cv::cvtColor(image, grey, cv::COLOR_BGR2GRAY);
  grey = cap_image_width(grey);
  width = grey.cols;
  height = grey.rows;
  std::vector<float> pixels = grey_levels(grey);
  return detect_asift_keypoints({pixels.data(), width, height}, variant->detect_mode, &count, 7,
                                keys) >= 0;
}

}  // namespace quellam
