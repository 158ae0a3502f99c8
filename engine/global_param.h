#pragma once

// The GPU SIFT engine's process-wide settings. They are set by the option words
// (SiftEngine::ParseArguments) and by the capability checks of the back ends,
// and read everywhere in the engine and by the matcher. All live in one record
// so that tests can put them back to their initial values; each setting is
// also reachable under its own name, e.g. GlobalParam::verbose.

namespace quellam {

// OpenGL constants the engine's interfaces take (format, type, targets); the
// values are OpenGL's own, so callers may pass GL_* directly.
inline constexpr unsigned kGlLuminance = 0x1909;
inline constexpr unsigned kGlLuminanceAlpha = 0x190A;
inline constexpr unsigned kGlRgb = 0x1907;
inline constexpr unsigned kGlRgba = 0x1908;
inline constexpr unsigned kGlBgr = 0x80E0;
inline constexpr unsigned kGlBgra = 0x80E1;
inline constexpr unsigned kGlUnsignedByte = 0x1401;
inline constexpr unsigned kGlUnsignedShort = 0x1403;
inline constexpr unsigned kGlFloat = 0x1406;
inline constexpr unsigned kGlTextureRectangle = 0x84F5;
inline constexpr unsigned kGlRgba32f = 0x8814;
inline constexpr unsigned kGlLuminance32f = 0x8818;

// Initial values are those the engine starts with.
struct GlobalSettings {
  int timing_details = 1;  // print each stage's end line with seconds (verbosity > 1)
  unsigned texture_target = kGlTextureRectangle;
  unsigned internal_format = kGlRgba32f;  // float textures
  int packed_pyramid = 1;            // OpenGL back end: PyramidPacked when 1, PyramidNaive when 0
  float filter_width_factor = 4.0f;  // Gaussian filter half-width in sigmas
  float descriptor_grid_factor = 3.0f;  // descriptor grid cell side in keypoint scales
  int subpixel_localisation = 1;        // sub-pixel and sub-scale refinement when not 0 (0..5)
  int max_orientations = 2;             // orientations kept per keypoint (1..4; <= 0 simplified)
  float list_size_fraction = 0.005f;    // initial feature-list capacity per level pixel
  int list_size_limit = 4096;           // upper bound of the initial feature-list capacity
  int feature_block_size = 4;           // OpenGL feature-list texture layout
  int list_generation_on_gpu = 1;       // 0: feature lists are built on the CPU
  int list_reduction_threshold = 6;     // GPU reduces list histograms down to 2^n entries
  int prepare_input_on_cpu = 1;      // grey conversion and down-sampling of host input on the CPU
  int max_working_dimension = 3200;  // largest image side the pyramid takes
  int texture_size_limit = 4096;     // largest texture side
  int min_octave_size = 16;          // "-mind"
  int descriptor_block_width = 8;    // OpenGL descriptor stage layout
  int descriptor_size = 16;          // 0: no descriptors are computed or copied
  int full_support = 1;              // 1 while every shader program compiled
  int max_octaves = -1;              // -1: no limit
  int graphics_state = -1;           // -1 undecided, 0 failed, 1 CUDA (no OpenGL), 2 OpenGL ready
  int normalised_descriptors = 1;
  int packed_border_mirroring = 1;
  float orientation_window_factor = 2.0f;    // orientation window half-size in sigmas
  float orientation_gaussian_factor = 1.5f;  // orientation weighting sigma in keypoint scales
  float orientation_peak_threshold = 0.8f;   // fraction of the highest peak for more orientations
  int feature_count_threshold = -1;          // limit of the total feature count; -1 = none
  int window_x = -1;                         // hidden window position; -1 = default
  int window_y = -1;
  int shared_framebuffer = 1;  // one framebuffer object reused (1) or one per use (0)
  int verbose = 0;             // console output (verbosity > 0)
  int stage_begin_lines = 0;   // a begin line per stage (verbosity > 2)
  int detail_output = 0;       // per-level output (verbosity > 3)
  int use_cuda = 0;            // 1 = CUDA back end
  int two_orientations_packed = 0;
  int narrow_feature_textures = 0;
  int tight_pyramid = 0;  // reallocate the pyramid to fit each image exactly
  int gpu_memory_mb = 0;  // device memory in MB, for the memory cap
  int memory_cap = 0;     // down-sample so that the pyramid fits the GPU memory
  int nvidia_gpu = 0;     // OpenGL capabilities that select shader variants
  int memory_information = 0;
  int float_buffers = 0;
  int two_channel_textures = 0;
  int dynamic_indexing = 0;
  int initial_pyramid_width = 0;  // "-p": InitializeOnFirstUse allocates for this size
  int initial_pyramid_height = 0;
  int first_octave = 0;            // -1 doubles the input
  int zero_orientations = 0;       // every feature gets orientation 0
  int centre_origin = 0;           // (0, 0) at the centre of the top-left pixel
  int binary_feature_file = 0;     // WriteFeatureFile writes the binary form
  int exit_after_processing = 0;   // changes nothing
  int keep_extremum_sign = 0;      // DOG minima get a negative scale
  int keypoints_first_octave = 0;  // OpenGL: given keypoints all in the first octave
  int adaptive_dog_threshold = 0;
  int feature_limiting_method = 0;  // 0 "-tc"/"-tc1", 1 "-tc2", 2 "-tc3"
  int cuda_device_index = 0;
  const char* display_name = nullptr;  // "-display": the option word itself, not a copy
  // Not set by any option word in this program.
  int use_opencl = 0;
  int viewer_mode = 0;
  int shader_loops = 0;  // generated shaders use loops (NVIDIA)

  bool operator==(const GlobalSettings&) const = default;
};

class GlobalParam {
 public:
  static inline GlobalSettings settings{};

  // Puts every setting back to its initial value.
  static void RestoreDefaults();

  static inline int& timing_details = settings.timing_details;
  static inline unsigned& texture_target = settings.texture_target;
  static inline unsigned& internal_format = settings.internal_format;
  static inline int& packed_pyramid = settings.packed_pyramid;
  static inline float& filter_width_factor = settings.filter_width_factor;
  static inline float& descriptor_grid_factor = settings.descriptor_grid_factor;
  static inline int& subpixel_localisation = settings.subpixel_localisation;
  static inline int& max_orientations = settings.max_orientations;
  static inline float& list_size_fraction = settings.list_size_fraction;
  static inline int& list_size_limit = settings.list_size_limit;
  static inline int& feature_block_size = settings.feature_block_size;
  static inline int& list_generation_on_gpu = settings.list_generation_on_gpu;
  static inline int& list_reduction_threshold = settings.list_reduction_threshold;
  static inline int& prepare_input_on_cpu = settings.prepare_input_on_cpu;
  static inline int& max_working_dimension = settings.max_working_dimension;
  static inline int& texture_size_limit = settings.texture_size_limit;
  static inline int& min_octave_size = settings.min_octave_size;
  static inline int& descriptor_block_width = settings.descriptor_block_width;
  static inline int& descriptor_size = settings.descriptor_size;
  static inline int& full_support = settings.full_support;
  static inline int& max_octaves = settings.max_octaves;
  static inline int& graphics_state = settings.graphics_state;
  static inline int& normalised_descriptors = settings.normalised_descriptors;
  static inline int& packed_border_mirroring = settings.packed_border_mirroring;
  static inline float& orientation_window_factor = settings.orientation_window_factor;
  static inline float& orientation_gaussian_factor = settings.orientation_gaussian_factor;
  static inline float& orientation_peak_threshold = settings.orientation_peak_threshold;
  static inline int& feature_count_threshold = settings.feature_count_threshold;
  static inline int& window_x = settings.window_x;
  static inline int& window_y = settings.window_y;
  static inline int& shared_framebuffer = settings.shared_framebuffer;
  static inline int& verbose = settings.verbose;
  static inline int& stage_begin_lines = settings.stage_begin_lines;
  static inline int& detail_output = settings.detail_output;
  static inline int& use_cuda = settings.use_cuda;
  static inline int& two_orientations_packed = settings.two_orientations_packed;
  static inline int& narrow_feature_textures = settings.narrow_feature_textures;
  static inline int& tight_pyramid = settings.tight_pyramid;
  static inline int& gpu_memory_mb = settings.gpu_memory_mb;
  static inline int& memory_cap = settings.memory_cap;
  static inline int& nvidia_gpu = settings.nvidia_gpu;
  static inline int& memory_information = settings.memory_information;
  static inline int& float_buffers = settings.float_buffers;
  static inline int& two_channel_textures = settings.two_channel_textures;
  static inline int& dynamic_indexing = settings.dynamic_indexing;
  static inline int& initial_pyramid_width = settings.initial_pyramid_width;
  static inline int& initial_pyramid_height = settings.initial_pyramid_height;
  static inline int& first_octave = settings.first_octave;
  static inline int& zero_orientations = settings.zero_orientations;
  static inline int& centre_origin = settings.centre_origin;
  static inline int& binary_feature_file = settings.binary_feature_file;
  static inline int& exit_after_processing = settings.exit_after_processing;
  static inline int& keep_extremum_sign = settings.keep_extremum_sign;
  static inline int& keypoints_first_octave = settings.keypoints_first_octave;
  static inline int& adaptive_dog_threshold = settings.adaptive_dog_threshold;
  static inline int& feature_limiting_method = settings.feature_limiting_method;
  static inline int& cuda_device_index = settings.cuda_device_index;
  static inline const char*& display_name = settings.display_name;
  static inline int& use_opencl = settings.use_opencl;
  static inline int& viewer_mode = settings.viewer_mode;
  static inline int& shader_loops = settings.shader_loops;
};

}  // namespace quellam
