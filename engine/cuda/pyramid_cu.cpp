/*
 * Runs the CUDA scale-space pyramid one image at a time. InitializePyramid picks the first octave
 * and working size, then either allocates the level images anew (ResizePyramid) or reuses a larger
 * allocation by skipping its finest octaves (FitToAllocation, through octave_offset). BuildPyramid
 * converts the input and blurs each octave's Gaussian levels, and DetectKeypoints or
 * ComputeGradientAndDog then derive the difference, gradient and keypoint-map levels.
 * GenerateFeatureList, or UploadFeatureList for given keypoints, fills one feature list per
 * detection level; orientations, multi-orientation expansion, keypoint download and descriptors
 * then read those lists in level order. Every level lookup goes through GetLevelImage, whose
 * address depends on first_octave_in_force, octave_offset and allocated_octave_count, so sizing
 * must run before any stage.
 */
#include <GL/glew.h>

#include "engine/cuda/pyramid_cu.h"

#include <cuda_runtime.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "engine/cuda/cuda_kernels.h"
#include "engine/gl/global_util.h"
#include "engine/gl_tex_input.h"
#include "engine/stage_timer.h"

namespace quellam {
namespace {

// Used to mirror angles and to turn the 16-bit orientation codes of ExpandMultiOrientationList
// into radians.
constexpr double kTwoPi = 6.283185307179586;

// Adds 3 and clears the two low bits, giving the next multiple of 4: 13 and 16 both give 16, 17
// gives 20.
int round_up4(int w) { return (w + 3) & ~3; }

// max(1, floor(log2(min side)) - 3): the octave count the pyramid derives.
int derived_octave_count(int w, int h) {
  const int side = std::min(w, h);
  // A zero or negative side would leave log2 undefined, so it falls back to one octave.
  if (side <= 0) return 1;
  // For a 640 x 480 image, log2(480) is about 8.9, floor 8, minus 3 gives 5 octaves; any side
  // below 32 gives 1.
  return std::max(1, static_cast<int>(std::floor(std::log2(static_cast<double>(side)))) - 3);
}

// For angles in (0, 2π] the result lies in [0, 2π): 0.5 becomes 2π − 0.5, and 2π becomes 0.
float mirrored(float angle) {
  return static_cast<float>(std::fmod(kTwoPi - static_cast<double>(angle), kTwoPi));
}

// Runs one kernel call; with the detail output on, prints its time and a tab.
template <class Call>
void timed(Call call) {
  // Without both flags no wait is added; with them, the WaitForDevice before the second clock read
  // makes the printed time include the device's work.
  if (!(GlobalParam::detail_output && GlobalParam::verbose)) {
    call();
    return;
  }
  const double start = EngineSeconds();
  call();
  CudaKernels::WaitForDevice();
  std::printf("%f\t", EngineSeconds() - start);
}

}  // namespace

// Returned as a raw pointer from new; deleting it runs the destructor below.
SiftPyramid* CreatePyramidCU(SiftParam& param) { return new PyramidCU(param); }

PyramidCU::PyramidCU(SiftParam& sift_param)
    : SiftPyramid(sift_param), input_(std::make_unique<CuTexImage>()) {
  // The CUDA pyramid needs no OpenGL unless a context is already there (or
  // the viewer asks for one); after a failed OpenGL check it runs all the same.
  GlobalUtil::CheckGLSupport(1);
  if (graphics_state < 1) graphics_state = 1;
}

PyramidCU::~PyramidCU() {
  // The pixel buffer is deleted only when ConvertInput created one; it stays 0 otherwise.
  ReleaseLevelLists();
  ReleaseHistogramImages();
  ReleaseLevelImages();
  if (pixel_buffer_ != 0) glDeleteBuffers(1, &pixel_buffer_);
  ReleaseDisplay();
}

void PyramidCU::ReleaseHistogramImages() {
  // Together with the reset pointer, a count of 0 makes the next InitializeFeatureStorage allocate
  // a new histogram array.
  histogram_.reset();
  histogram_level_count = 0;
  descriptor_image_.reset();
  histogram_readback.clear();
}

void PyramidCU::ReleaseLevelLists() {
  level_feature_counts.clear();
  feature_lists_.reset();
  // A count of 0 makes InitializeFeatureStorage allocate new lists on its next call.
  feature_list_count_ = 0;
  ReleaseDisplayBuffers();
}

void PyramidCU::ReleaseLevelImages() {
  // With levels_ null, GetLevelImage returns null and ResizePyramid allocates a new array.
  levels_.reset();
  level_image_count_ = 0;
}

CuTexImage* PyramidCU::GetLevelImage(int octave, int kind) {
  return GetLevelImage(octave, 0, kind);
}

CuTexImage* PyramidCU::GetLevelImage(int octave, int level, int kind) {
  // octave is an absolute octave number; subtracting first_octave_in_force gives its index among
  // the current image's octaves, and octave_offset then skips allocated octaves larger than this
  // image needs.
  const int index = octave - first_octave_in_force;
  if (!levels_ || index < 0 || index >= octave_count) return nullptr;
  const int slot = index + octave_offset;
  if (slot >= allocated_octave_count) return nullptr;
  const int L = param.levels_per_octave;
  // Kind 4 shares the gradient images of kind 3.
  const int k = kind == 4 ? 3 : kind;
  // One block of L x allocated_octave_count images per kind, octaves consecutive within it. With L
  // = 6, 4 allocated octaves, kind 3, slot 1, level 2: 6·4·3 + 6·1 + 2 = 80. The level itself is
  // checked only against the total count.
  const std::size_t address = static_cast<std::size_t>(L) * allocated_octave_count * k +
                              static_cast<std::size_t>(L) * slot + level;
  return address < level_image_count_ ? &levels_[address] : nullptr;
}

float PyramidCU::LevelSigma(int level) const {
  // Detection level l is parameter level level_min + l + 1; the sigma is within its octave, and
  // multiplying by OctaveScale gives input pixels.
  return param.LevelSigma(param.level_min + level + 1);
}

double PyramidCU::OctaveScale(int octave_index) const {
  // Gives 2^(first_octave_in_force + downsample_factor + octave_index): with first_octave_in_force
  // −1, no downsampling and index 2, the scale is 0.5 · 4 = 2.
  double v = std::ldexp(1.0, first_octave_in_force);
  if (downsample_factor > 0) v *= std::ldexp(1.0, downsample_factor);
  return v * std::ldexp(1.0, octave_index);
}

void PyramidCU::ToInputCoordinates(float* f, int octave_index) const {
  const double g = OctaveScale(octave_index);
  // Level pixel centres sit at +0.5, so 0.5 is taken off before scaling and the origin added
  // after: with scale 2 and centre_origin off, x = 10.5 maps to 10 · 2 + 0.5 = 20.5. Size is
  // scaled, the angle only mirrored.
  const double origin = centre_origin ? 0.0 : 0.5;
  f[0] = static_cast<float>((f[0] - 0.5) * g + origin);
  f[1] = static_cast<float>((f[1] - 0.5) * g + origin);
  f[2] = static_cast<float>(f[2] * g);
  f[3] = mirrored(f[3]);
}

void PyramidCU::CheckStage(const char* label) {
  // Sets error_flag but never clears it, so one failed stage stays flagged through later stages.
  if (CudaKernels::ReportCudaError(label)) error_flag = 1;
}

// ---------------------------------------------------------------------------
// Sizing and allocation.

void PyramidCU::InitializePyramid(int w, int h, int ds) {
  // These two only choose which skip message is printed below.
  bool skipped = false, by_memory = false;
  // With ds 0 the first octave comes from first_octave (negative upsamples, positive downsamples);
  // with ds nonzero the input is shrunk by 2^ds and first_octave is not used.
  if (ds == 0) {
    downsample_factor = 0;
    // The width is cropped to a multiple of 4 before any shifting.
    w &= ~3;
    int fo = first_octave;
    if (fo >= 0) {
      // Keep at least one octave of 8 pixels.
      while (fo > 0 && ((w >> fo) < 8 || (h >> fo) < 8)) --fo;
      // With first_octave 2 on a 40 x 24 image, 24 >> 2 = 6 is below 8, so fo drops to 1 and the
      // size becomes 20 x 12.
      first_octave_in_force = fo;
      w >>= fo;
      h >>= fo;
    } else {
      // Upsampling stops at 2^3; the clamped value is written back so later images start from it.
      fo = std::max(fo, -3);
      first_octave = fo;
      first_octave_in_force = fo;
      w <<= -fo;
      h <<= -fo;
    }
  } else {
    first_octave_in_force = 0;
    downsample_factor = ds;
    // Here the width is cropped after shifting: ds 1 on a 643-wide image gives 321 & ~3 = 320.
    w = (w >> ds) & ~3;
    h >>= ds;
  }
  // Each halving raises first_octave_in_force so GetLevelImage and OctaveScale keep matching the
  // smaller working size.
  while (w > max_working_dimension || h > max_working_dimension) {
    ++first_octave_in_force;
    w >>= 1;
    h >>= 1;
    skipped = true;
    by_memory = false;
  }
  if (gpu_memory_mb > 0 && memory_cap) {
    // gpu_memory_mb 440 gives sqrt(4) · 1024 = 2048. Halving goes on only while the image would
    // grow the allocation and something exceeds the cap, so an image that fits inside an existing
    // allocation is kept as it is.
    const double cap = std::sqrt(gpu_memory_mb / 110.0) * 1024;
    while ((w > allocated_width || h > allocated_height) &&
           std::max({w, h, allocated_width, allocated_height}) > cap) {
      ++first_octave_in_force;
      w >>= 1;
      h >>= 1;
      skipped = true;
      by_memory = true;
    }
  }
  if (skipped && verbose && first_octave_in_force > 0) {
    std::printf(by_memory ? "[**SKIP OCTAVES**]:\tExceeding Memory Cap (-nomc)\n"
                          : "[**SKIP OCTAVES**]:\tReaching the dimension limit(-maxd)!\n");
  }
  // Halving or a tiny input can leave a side at 0; then nothing is allocated and allocated is
  // cleared.
  if (w <= 0 || h <= 0) {
    allocated = 0;
    return;
  }
  // Same size reuses the allocation; tight_pyramid or no allocation allocates exactly; a larger
  // side grows to the union, e.g. 800 x 600 allocated and a 1000 x 500 image give
  // ResizePyramid(1000, 600) and then a fit to 1000 x 500; a smaller image reuses the larger
  // allocation.
  if (w == allocated_width && h == allocated_height && allocated) {
    FitToAllocation(w, h);
  } else if (tight_pyramid || !allocated) {
    ResizePyramid(w, h);
  } else if (w > allocated_width || h > allocated_height) {
    ResizePyramid(std::max(w, allocated_width), std::max(h, allocated_height));
    if (w < allocated_width || h < allocated_height) FitToAllocation(w, h);
  } else {
    FitToAllocation(w, h);
  }
}

void PyramidCU::SizeOctaves(int w, int h) {
  // Widths are rounded up to a multiple of 4 in every octave while the halving keeps the raw
  // width: 100 gives widths 100, 52, 28. Each image gets InitTexture with this image's size, on a
  // fresh or a reused allocation alike.
  const int L = param.levels_per_octave;
  const int d = param.dog_levels;
  const int fo = first_octave_in_force;
  for (int o = 0; o < octave_count; ++o) {
    const int w4 = round_up4(w);
    for (int i = 0; i < L; ++i) {
      GetLevelImage(fo + o, i, kLevelGaussian)->InitTexture(w4, h, 1);
      if (i >= 1) GetLevelImage(fo + o, i, kLevelDog)->InitTexture(w4, h, 1);
      if (i >= 1 && i <= d) GetLevelImage(fo + o, i, kLevelGradient)->InitTexture(w4, h, 2);
      if (i >= 2 && i <= L - 2) GetLevelImage(fo + o, i, kLevelKeypoints)->InitTexture(w4, h, 4);
    }
    w >>= 1;
    h >>= 1;
  }
}

void PyramidCU::ResizePyramid(int w, int h) {
  // For the current allocated size, or a size outside (0, max_working_dimension], it returns and
  // leaves allocated as it was.
  if ((w == allocated_width && h == allocated_height && allocated) || w > max_working_dimension ||
      h > max_working_dimension || w <= 0 || h <= 0) {
    return;
  }
  if (verbose && timing_details) std::printf("[Allocate Pyramid]:\t%dx%d\n", w, h);
  // A fresh allocation fits the image exactly, so no octaves are skipped.
  octave_offset = 0;
  allocated_width = w;
  allocated_height = h;
  int n = max_octaves;
  // max_octaves below 1 means the count is derived from the size.
  if (n < 1) n = derived_octave_count(w, h);
  // allocated_octave_count is the stride of the level array, so a changed count releases the
  // images and lists for a rebuild; an equal count keeps the array and only resizes its images.
  if (n != allocated_octave_count) {
    if (levels_) {
      ReleaseLevelLists();
      ReleaseLevelImages();
    }
    allocated_octave_count = n;
  }
  octave_count = n;
  const int L = param.levels_per_octave;
  if (!levels_) {
    level_image_count_ = static_cast<std::size_t>(5) * L * n;
    levels_ = std::make_unique<CuTexImage[]>(level_image_count_);
  }
  SizeOctaves(w, h);
  // Feature storage is sized from the first octave's Gaussian image, so it must follow
  // SizeOctaves.
  const int feature_kb = InitializeFeatureStorage();
  CheckStage("ResizePyramid");
  allocated = 1;
  if (verbose && timing_details) {
    // A printed memory estimate only: the feature storage KB plus a per-octave term from each
    // octave's padded size.
    long long kb = feature_kb;
    int ow = w, oh = h;
    for (int o = 0; o < n; ++o) {
      kb += static_cast<long long>(8 * L - 19) * round_up4(ow) * oh * 4 / 1024;
      ow >>= 1;
      oh >>= 1;
    }
    std::printf("[Allocate Pyramid]:\t%uMB\n", static_cast<unsigned>(kb >> 10));
  }
}

void PyramidCU::FitToAllocation(int w, int h) {
  octave_offset = 0;
  // octave_count is max_octaves clamped to 1..m, the count this image supports.
  const int m = derived_octave_count(w, h);
  octave_count = max_octaves;
  if (octave_count < 1 || octave_count > m) octave_count = m;
  int hw = allocated_width >> 1, hh = allocated_height >> 1;
  // Skips allocated octaves that are at least as large as the image in both sides: allocation 1024
  // x 768 and a 256 x 192 image pass at 512 x 384 and at 256 x 192, giving offset 2 (if enough
  // octaves remain).
  while (octave_count + octave_offset < allocated_octave_count && hw >= w && hh >= h) {
    ++octave_offset;
    hw >>= 1;
    hh >>= 1;
  }
  // Never uses more octaves than are allocated past the offset.
  octave_count = std::min(octave_count, allocated_octave_count - octave_offset);
  SizeOctaves(w, h);
}

int PyramidCU::InitializeFeatureStorage() {
  const int d = param.dog_levels;
  // One list per detection level of every octave, indexed d·o + j.
  const int lists = d * octave_count;
  if (static_cast<int>(level_feature_counts.size()) != lists) level_feature_counts.assign(lists, 0);
  // Counts are zeroed even when the vector already had the right size.
  std::fill(level_feature_counts.begin(), level_feature_counts.end(), 0);

  const CuTexImage* first = GetLevelImage(first_octave_in_force, kLevelGaussian);
  const int M = std::max(first->width(), first->height());
  // Histogram levels: ceil of the base-4 logarithm of the larger first-octave side; M = 640 gives
  // ceil(4.66) = 5.
  const int count = static_cast<int>(std::ceil(std::log(static_cast<double>(M)) / std::log(4.0)));
  if (count != histogram_level_count || !histogram_) {
    histogram_.reset();
    histogram_level_count = count;
    histogram_ = std::make_unique<CuTexImage[]>(std::max(count, 1));
  }
  for (int i = 0; i < histogram_level_count; ++i) {
    // Level i starts 4^i wide (exponent capped at 14), M rows, 4 channels;
    // InitializeHistogramLevels resizes them for each octave.
    histogram_[i].InitTexture(1 << (2 * std::min(i, 14)), M, 4);
  }
  if (!feature_lists_ || feature_list_count_ != lists) {
    feature_lists_ = std::make_unique<CuTexImage[]>(lists);
    feature_list_count_ = lists;
  }
  int kb = static_cast<int>(((std::pow(4.0, histogram_level_count) - 1) / 3) * 16 / 1024);
  int w = first->width(), h = first->height();
  for (int o = 0; o < octave_count; ++o) {
    // Capacity is list_size_fraction of the octave's pixels, raised to at least 32 or cut to
    // list_size_limit; all d lists of an octave share it.
    const int p = static_cast<int>(static_cast<float>(w * h) * list_size_fraction);
    const int cap = p > list_size_limit ? list_size_limit : std::max(p, 32);
    for (int j = 0; j < d; ++j) {
      feature_lists_[d * o + j].InitTexture(cap, 1, 4);
      kb += cap * 16 / 1024;
    }
    w >>= 1;
    h >>= 1;
  }
  if (!descriptor_image_) descriptor_image_ = std::make_unique<CuTexImage>();
  // Room for 128 values per entry of list 0's capacity at this point.
  descriptor_image_->InitTexture(feature_lists_[0].width() * 128, 1, 1);
  kb += static_cast<int>(descriptor_image_->byte_count() / 1024);
  return kb;
}

// ---------------------------------------------------------------------------
// Scale space.

void PyramidCU::ConvertInput(GLTexInput* input, bool from_device) {
  // Host input is cropped to a multiple of 4 wide here; device input keeps its width.
  int W = from_device ? input->GetImgWidth() : (input->GetImgWidth() & ~3);
  const int H = input->GetImgHeight();
  // Pixels already in memory, on the host or the device, take this path.
  if (input->data != nullptr && W > 0 && H > 0) {
    input_->InitTexture(W, H, 1);
    if (from_device) {
      input_->CopyFromDeviceBuffer(input->data);
    } else if (W == input->GetImgWidth()) {
      input_->UploadFromHost(input->data);
    } else if (input_->data() != nullptr) {
      // Rows keep the input's stride; only the last columns are left out.
      for (int y = 0; y < H; ++y) {
        // Destination rows are W floats apart and source rows the full input width: a 642-wide
        // image copies 640 floats from offsets 0, 642, 1284 and on.
        cudaMemcpy(input_->data() + static_cast<std::size_t>(y) * W,
                   input->data + static_cast<std::size_t>(y) * input->GetImgWidth(),
                   static_cast<std::size_t>(W) * sizeof(float), cudaMemcpyHostToDevice);
      }
    }
    return;
  }
  // An OpenGL texture input: read back through the pixel buffer, grey as it
  // is, or colour reduced to grey here. Its width is the texture's, which no
  // load cropped: the levels are sized for the width cropped to a multiple of
  // 4, and a wider input would be filtered past their end.
  if (from_device) W &= ~3;
  if (input->data == nullptr && input->HasTexturePixels() && W > 0 && H > 0) {
    // Created once and kept until the destructor.
    if (pixel_buffer_ == 0) glGenBuffers(1, &pixel_buffer_);
    // A grey texture is read as one channel; if that copy fails, the RGBA path below is tried.
    if (input->luminance_state != 0 && input->CopyToPBO(pixel_buffer_, W, H, GL_LUMINANCE)) {
      input_->InitTexture(W, H, 1);
      input_->CopyFromPixelBuffer(W, H, pixel_buffer_);
      return;
    }
    if (input->CopyToPBO(pixel_buffer_, W, H, GL_RGBA)) {
      // rgba is built over the pixel buffer's 4-channel contents; the last argument of the
      // reduction is 1 when the input is not marked grey.
      CuTexImage rgba(W, H, 4, pixel_buffer_);
      if (rgba.data() != nullptr) {
        input_->InitTexture(W, H, 1);
        CudaKernels::ReduceChannels(input_.get(), &rgba, input->luminance_state == 0 ? 1 : 0);
        return;
      }
    }
  }
  std::fprintf(stderr, "Unable To Convert Intput\n");
  // The stages would run on the previous image's pixels.
  error_flag = 1;
}

void PyramidCU::BuildPyramid(GLTexInput* input) { BuildLevels(input, false); }

void PyramidCU::BuildPyramidFromDevice(GLTexInput* input) { BuildLevels(input, true); }

void PyramidCU::WaitForDevice() { CudaKernels::WaitForDevice(); }

void PyramidCU::BuildLevels(GLTexInput* input, bool from_device) {
  // Each octave's base level comes from the input (i = 0) or from the previous octave; each
  // further level is blurred from the one below, with keypoint image 2 as the blur's temporary.
  const int fo = first_octave_in_force;
  const int L = param.levels_per_octave;
  const float width_factor = filter_width_factor;
  for (int i = 0; i < octave_count; ++i) {
    const int o = fo + i;
    const double start = EngineSeconds();
    if (stage_begin_lines && verbose) std::printf("#%d\t", o + downsample_factor);
    CuTexImage* level = GetLevelImage(o, kLevelGaussian);
    CuTexImage* tmp = GetLevelImage(o, 2, kLevelKeypoints);
    // Missing images skip the octave; for i = 0 that also skips converting the input.
    if (level == nullptr || tmp == nullptr) continue;
    if (i == 0) {
      ConvertInput(input, from_device);
      // a is the sigma wanted at the first level and b the blur the input already has at this
      // octave's scale; blurring by sqrt(a² − b²) takes b to a, so a = 2.0 and b = 1.0 give s0 ≈
      // 1.732. When a is not above b + 0.001, s0 is 0.
      const double a =
          param.sigma0 * std::pow(2.0, static_cast<double>(param.level_min) / param.dog_levels);
      const double b = param.nominal_sigma / std::ldexp(1.0, downsample_factor + fo);
      const float s0 = a > b + 0.001 ? static_cast<float>(std::sqrt(a * a - b * b)) : 0.0f;
      if (fo == 0) {
        // Octave 0 blurs straight from the input; otherwise the input is first resampled into
        // level, then blurred in place.
        timed([&] { CudaKernels::GaussianBlur(level, input_.get(), tmp, s0, width_factor); });
      } else {
        if (fo < 0) {
          CudaKernels::Upsample(level, input_.get(), -fo);
        } else {
          CudaKernels::Downsample(level, input_.get(), fo);
        }
        timed([&] { CudaKernels::GaussianBlur(level, level, tmp, s0, width_factor); });
      }
    } else {
      // The previous octave's Gaussian at index level_ds − level_min is halved into this octave's
      // base, with sigma_skip1 added blur when set.
      CuTexImage* previous = GetLevelImage(o - 1, param.level_ds - param.level_min, kLevelGaussian);
      CudaKernels::Downsample(level, previous, 1);
      if (param.sigma_skip1 > 0) {
        timed(
            [&] { CudaKernels::GaussianBlur(level, level, tmp, param.sigma_skip1, width_factor); });
      }
    }
    // level_sigmas[j − 1] is the step from level j − 1 to j; the order matters because each level
    // reads the one just made.
    for (int j = 1; j < L; ++j) {
      timed([&] {
        CudaKernels::GaussianBlur(level + j, level + j - 1, tmp, param.level_sigmas[j - 1],
                                  width_factor);
      });
    }
    if (stage_begin_lines && verbose) {
      std::printf("|\t%f\n", EngineSeconds() - start);
    }
  }
  CheckStage("PyramidCU::BuildPyramid");
}

void PyramidCU::MakeDogAndGradient(int octave, int last_index) {
  const int d = param.dog_levels;
  CuTexImage* gaussian = GetLevelImage(octave, kLevelGaussian);
  CuTexImage* dog = GetLevelImage(octave, kLevelDog);
  CuTexImage* gradient = GetLevelImage(octave, kLevelGradient);
  if (gaussian == nullptr) return;
  // Relies on the octave's images of one kind being consecutive; gradients exist only for indices
  // up to d, so later indices pass null.
  for (int i = 1; i <= last_index; ++i) {
    CudaKernels::MakeDogAndGradient(gaussian + i, gaussian + i - 1, dog + i,
                                    i <= d ? gradient + i : nullptr);
  }
}

void PyramidCU::DetectKeypoints() {
  const int L = param.levels_per_octave;
  const double start = EngineSeconds();
  // Differences and gradients for all octaves come first, then the keypoint search; the waits only
  // make the printed split exact.
  for (int i = 0; i < octave_count; ++i) MakeDogAndGradient(first_octave_in_force + i, L - 1);
  if (timing_details) CudaKernels::WaitForDevice();
  const double dog_done = EngineSeconds();
  KeypointTest test;
  test.dog_threshold = param.dog_threshold;
  test.edge_threshold = param.edge_threshold;
  test.subpixel = subpixel_localisation != 0;
  for (int i = 0; i < octave_count; ++i) {
    const int o = first_octave_in_force + i;
    const double octave_start = EngineSeconds();
    if (stage_begin_lines && verbose) std::printf("#%d\t", o + downsample_factor);
    CuTexImage* dog = GetLevelImage(o, kLevelDog);
    CuTexImage* keymap = GetLevelImage(o, kLevelKeypoints);
    if (dog == nullptr || keymap == nullptr) continue;
    // Map j comes from DoG j and its neighbours j − 1 and j + 1, so j runs 2..L−2 where both
    // exist.
    for (int j = 2; j <= L - 2; ++j) {
      timed(
          [&] { CudaKernels::FindKeypoints(dog + j - 1, dog + j, dog + j + 1, keymap + j, test); });
    }
    if (stage_begin_lines && verbose) std::printf("|\t%f\n", EngineSeconds() - octave_start);
  }
  if (timing_details) CudaKernels::WaitForDevice();
  if (timing_details && verbose) {
    std::printf("<Gradient, DOG  >\t%f\n<Get Keypoints  >\t%f\n", dog_done - start,
                EngineSeconds() - dog_done);
  }
}

void PyramidCU::ComputeGradientAndDog() {
  if (timing_details) CudaKernels::WaitForDevice();
  const double start = EngineSeconds();
  for (int i = 0; i < octave_count; ++i) {
    // Stops at index dog_levels, the last level with a gradient image.
    MakeDogAndGradient(first_octave_in_force + i, param.dog_levels);
  }
  if (timing_details) CudaKernels::WaitForDevice();
  if (timing_details && verbose) {
    std::printf("<Gradient, DOG  >\t%f\n", EngineSeconds() - start);
  }
}

// ---------------------------------------------------------------------------
// Feature lists.

void PyramidCU::SetLevelFeatureCount(int level, int count) {
  // List size and recorded count are set together, since downloads read exactly count entries of 4
  // floats.
  feature_lists_[level].InitTexture(count, 1, 4);
  level_feature_counts[level] = count;
}

int PyramidCU::InitializeHistogramLevels(CuTexImage* keymap) {
  // Skipped octaves make the image smaller than the allocation; every 2 skipped octaves shrink it
  // by 4 per side, one base-4 level fewer.
  const int n = histogram_level_count - octave_offset / 2;
  int sized = 0;
  // Sized from the finest needed level down: width 100 gives 25, 7, 2, 1 columns, each quartering
  // with rounding up, all with the keymap's height; the count sized is returned.
  int b = (keymap->width() + 2) >> 2;
  for (int i = n - 1; i >= 0; --i) {
    histogram_[i].InitTexture(b, keymap->height(), 4);
    ++sized;
    if (b == 1) break;
    b = (b + 3) >> 2;
  }
  return sized;
}

void PyramidCU::GenerateLevelFeatureList(int o, int j, int n) {
  const int d = param.dog_levels;
  const int level = d * o + j;
  CuTexImage* keymap = GetLevelImage(first_octave_in_force + o, j + 2, kLevelKeypoints);
  // finest matches the top index InitializeHistogramLevels sized; n levels below it end at
  // coarsest.
  const int finest = histogram_level_count - octave_offset / 2 - 1;
  const int coarsest = finest - n + 1;
  // No map, no sized levels, or more levels than exist: the level gets no features.
  if (keymap == nullptr || n <= 0 || coarsest < 0) {
    SetLevelFeatureCount(level, 0);
    return;
  }
  // The keymap feeds the finest level, each level is reduced into the next coarser one, and the
  // wait comes before the host reads the counts.
  CudaKernels::InitHistogramLevel(keymap, &histogram_[finest]);
  for (int i = finest; i > coarsest; --i) {
    CudaKernels::ReduceHistogramLevel(&histogram_[i], &histogram_[i - 1]);
  }
  CudaKernels::WaitForDevice();
  CuTexImage& top = histogram_[coarsest];
  histogram_counts_.assign(top.value_count(), 0);
  top.DownloadToHost(histogram_counts_.data());
  long long total = 0;
  for (int& c : histogram_counts_) {
    // Negative counts clamp to 0, and the total is capped at 2^30 to fit an int.
    c = std::max(c, 0);
    total += c;
  }
  const int count = static_cast<int>(std::min<long long>(total, 1 << 30));
  SetLevelFeatureCount(level, count);
  if (count <= 0) return;
  feature_count += count;
  // One seed per counted feature: channel k, row r, rank t within that cell, and 0; the walk below
  // then descends the finer levels from coarsest + 1 to finest.
  std::vector<int> seeds;
  seeds.reserve(4 * static_cast<std::size_t>(count));
  const int rows = top.height();
  for (int r = 0; r < rows && seeds.size() < 4 * static_cast<std::size_t>(count); ++r) {
    for (int k = 0; k < 4; ++k) {
      for (int t = 0; t < histogram_counts_[4 * r + k]; ++t)
        seeds.insert(seeds.end(), {k, r, t, 0});
    }
  }
  CuTexImage& list = feature_lists_[level];
  list.UploadFromHost(seeds.data());
  for (int i = coarsest + 1; i <= finest; ++i) CudaKernels::WalkFeatureList(&list, &histogram_[i]);
}

void PyramidCU::GenerateFeatureList() {
  const int d = param.dog_levels;
  feature_count = 0;
  // Levels past this image's octaves keep nothing from a larger image.
  std::fill(level_feature_counts.begin(), level_feature_counts.end(), 0);
  // Method 1 runs octaves and levels last first; once feature_count passes the threshold, each
  // remaining level is set to 0. The check comes before each level, so the level that crosses it
  // keeps its features.
  const bool reverse = feature_limiting_method == 1;
  for (int step = 0; step < octave_count; ++step) {
    const int o = reverse ? octave_count - 1 - step : step;
    const double start = EngineSeconds();
    CuTexImage* keymap = GetLevelImage(first_octave_in_force + o, 2, kLevelKeypoints);
    if (keymap == nullptr) continue;
    // Histogram levels are resized to this octave's keymap width.
    const int n = InitializeHistogramLevels(keymap);
    if (stage_begin_lines && verbose) {
      std::printf("#%d:\t", downsample_factor + first_octave_in_force + o);
    }
    int octave_sum = 0;
    for (int s = 0; s < d; ++s) {
      const int j = reverse ? d - 1 - s : s;
      if (feature_limiting_method != 0 && feature_count_threshold > 0 &&
          feature_count > feature_count_threshold) {
        SetLevelFeatureCount(d * o + j, 0);
      } else {
        GenerateLevelFeatureList(o, j, n);
      }
      octave_sum += level_feature_counts[d * o + j];
      if (stage_begin_lines && verbose) std::printf("%d\t", level_feature_counts[d * o + j]);
    }
    if (stage_begin_lines && verbose) {
      std::printf("| \t%d :\t(%f)\n", octave_sum, EngineSeconds() - start);
    }
  }
  if (timing_details && verbose) std::printf("<Copy Grad/Orientation>\t%f\n", 0.0);
  if (verbose) std::printf("#Features:\t%d\n", feature_count);
  CheckStage("PyramidCU::GenerateFeatureList");
}

void PyramidCU::UploadFeatureList() {
  const int d = param.dog_levels;
  // h = 2^(0.5/d) is half a level step: a level with sigma F takes sizes in [F/h, F·h). With d =
  // 3, h ≈ 1.122.
  const double h = std::pow(2.0, 0.5 / d);
  const bool rectangular = keypoint_flags & kKeypointsRectangular;
  const double origin = centre_origin ? 0.0 : 0.5;
  const int given = static_cast<int>(keypoints.size() / 4);
  level_order.clear();
  std::fill(level_feature_counts.begin(), level_feature_counts.end(), 0);
  // Each keypoint's level: the one whose scale range holds its size; sizes
  // outside every range (or not a number) go to the first or last level.
  const int levels = d * octave_count;
  std::vector<int> level_of(given, levels - 1);
  for (int k = 0; k < given; ++k) {
    const float* key = &keypoints[4 * static_cast<std::size_t>(k)];
    // Rectangular keypoints use the smaller of key[2] and key[3], divided by 12, as size.
    const double size = rectangular ? std::min(key[2], key[3]) / 12.0 : key[2];
    for (int o = 0, level = 0; o < octave_count; ++o) {
      const double g = OctaveScale(o);
      for (int l = 0; l < d; ++l, ++level) {
        const double F = LevelSigma(l) * g;
        if ((size >= F / h && size < F * h) || (level == 0 && size < F / h)) {
          level_of[k] = level;
          // Moving o past the end ends both loops once a level matches.
          o = octave_count;
          break;
        }
      }
    }
  }
  std::vector<float> list;
  for (int o = 0; o < octave_count; ++o) {
    const double g = OctaveScale(o);
    for (int l = 0; l < d; ++l) {
      const int level = d * o + l;
      list.clear();
      for (int k = 0; k < given; ++k) {
        if (level_of[k] != level) continue;
        const float* key = &keypoints[4 * static_cast<std::size_t>(k)];
        // Inverse of ToInputCoordinates: subtract the origin, divide by the scale, add 0.5.
        // Rectangular keypoints have key[3] scaled, not mirrored.
        list.push_back(static_cast<float>((key[0] - origin) / g + 0.5));
        list.push_back(static_cast<float>((key[1] - origin) / g + 0.5));
        list.push_back(static_cast<float>(key[2] / g));
        list.push_back(rectangular ? static_cast<float>(key[3] / g) : mirrored(key[3]));
        // Records, in level order, each keypoint's index in the given list, so results can be
        // written back in the given order.
        level_order.push_back(k);
      }
      SetLevelFeatureCount(level, static_cast<int>(list.size() / 4));
      if (!list.empty()) feature_lists_[level].UploadFromHost(list.data());
    }
  }
  if (verbose) std::printf("#Features:\t%d\n", feature_count);
}

void PyramidCU::GetFeatureOrientations() {
  const int d = param.dog_levels;
  OrientationSettings s;
  s.window_factor = orientation_window_factor;
  // zero_orientations forces 0 and a negative maximum clamps to 0; given is set by any keypoint
  // flag.
  s.max_orientations = zero_orientations ? 0 : std::max(max_orientations, 0);
  s.given = keypoint_flags != 0;
  s.subpixel = subpixel_localisation != 0;
  s.keep_sign = keep_extremum_sign != 0;
  // Sigma ratio between neighbouring levels, 2^(1/d).
  const float step = static_cast<float>(std::pow(2.0, 1.0 / d));
  for (int o = 0; o < octave_count; ++o) {
    const int octave = first_octave_in_force + o;
    for (int l = 0; l < d; ++l) {
      if (level_feature_counts[d * o + l] <= 0) continue;
      // Level l uses gradient l + 1 and keypoint map l + 2 of its octave, the map index
      // GenerateLevelFeatureList reads.
      CudaKernels::ComputeOrientations(
          &feature_lists_[d * o + l], GetLevelImage(octave, l + 1, kLevelGradient),
          GetLevelImage(octave, l + 2, kLevelKeypoints), LevelSigma(l), step, s);
    }
  }
  CheckStage("PyramidCU::GetFeatureOrientations");
}

void PyramidCU::ExpandMultiOrientationList() {
  const int d = param.dog_levels;
  // The fourth float's bits hold two 16-bit codes; a code c becomes c · 2π / 65535 radians, so
  // 16384 gives about 1.571, and 0xffff marks no orientation.
  static const double unit = kTwoPi / 65535;
  feature_count = 0;
  keypoints.clear();
  std::vector<float> emitted;
  for (int level = 0; level < d * octave_count; ++level) {
    const int count = level_feature_counts[level];
    if (count <= 0) continue;
    list_scratch_.resize(4 * static_cast<std::size_t>(count));
    feature_lists_[level].DownloadToHost(list_scratch_.data());
    emitted.clear();
    for (int i = 0; i < count; ++i) {
      const float* f = &list_scratch_[4 * static_cast<std::size_t>(i)];
      std::uint32_t word;
      std::memcpy(&word, &f[3], sizeof word);
      const unsigned first = word & 0xffffu, second = word >> 16;
      // No first orientation drops the feature; a distinct second code adds a second feature with
      // the same position and size.
      if (first == 0xffffu) continue;
      emitted.insert(emitted.end(), {f[0], f[1], f[2], static_cast<float>(first * unit)});
      if (second != 0xffffu && second != first) {
        emitted.insert(emitted.end(), {f[0], f[1], f[2], static_cast<float>(second * unit)});
      }
    }
    const int n = static_cast<int>(emitted.size() / 4);
    SetLevelFeatureCount(level, n);
    // The device lists are replaced in level coordinates before the host copies are converted to
    // input coordinates.
    if (n > 0) feature_lists_[level].UploadFromHost(emitted.data());
    for (int i = 0; i < n; ++i)
      ToInputCoordinates(&emitted[4 * static_cast<std::size_t>(i)], level / d);
    keypoints.insert(keypoints.end(), emitted.begin(), emitted.end());
    feature_count += n;
  }
  if (verbose) std::printf("#Features MO:\t%d\n", feature_count);
}

void PyramidCU::DownloadKeypoints() {
  const int d = param.dog_levels;
  // With level_order set (given keypoints) the results are gathered level by level into scratch
  // and then written back at each keypoint's given index; otherwise keypoints is filled in level
  // order.
  const bool scatter = !level_order.empty();
  std::vector<float>& target = scatter ? list_scratch_ : keypoints;
  if (scatter) list_scratch_.assign(4 * static_cast<std::size_t>(feature_count), 0.0f);
  std::size_t at = 0;
  for (int level = 0; level < d * octave_count; ++level) {
    const int count = level_feature_counts[level];
    if (count <= 0) continue;
    const std::size_t values = 4 * static_cast<std::size_t>(count);
    // The target only grows here; it is not shrunk to the feature count.
    if (target.size() < at + values) target.resize(at + values);
    feature_lists_[level].DownloadToHost(&target[at]);
    for (int i = 0; i < count; ++i) ToInputCoordinates(&target[at + 4 * i], level / d);
    at += values;
  }
  if (scatter) {
    const int n = std::min<int>(feature_count, static_cast<int>(level_order.size()));
    for (int j = 0; j < n; ++j) {
      const std::size_t to = 4 * static_cast<std::size_t>(level_order[j]);
      // Writes 16 bytes, the 4 floats of one keypoint; indices past the end of keypoints are
      // skipped.
      if (to + 4 <= keypoints.size()) std::memcpy(&keypoints[to], &list_scratch_[4 * j], 16);
    }
  }
}

void PyramidCU::GetFeatureDescriptors() {
  const int d = param.dog_levels;
  const bool scatter = !level_order.empty();
  std::vector<float> scratch;
  std::vector<float>& target = scatter ? scratch : descriptors;
  if (scatter) scratch.assign(descriptors.size(), 0.0f);
  const bool rectangular = keypoint_flags & kKeypointsRectangular;
  std::size_t at = 0;
  for (int o = 0; o < octave_count; ++o) {
    const int octave = first_octave_in_force + o;
    for (int l = 0; l < d; ++l) {
      const int count = level_feature_counts[d * o + l];
      if (count <= 0) continue;
      // descriptor_image_ is reused for every level, so each level's 128 floats a feature are
      // downloaded before the next level overwrites them.
      CudaKernels::ComputeDescriptors(&feature_lists_[d * o + l],
                                      GetLevelImage(octave, l + 1, kLevelGradient),
                                      descriptor_image_.get(), rectangular, descriptor_grid_factor,
                                      normalised_descriptors != 0, dynamic_indexing != 0);
      const std::size_t values = 128 * static_cast<std::size_t>(count);
      if (target.size() < at + values) target.resize(at + values);
      descriptor_image_->DownloadToHost(&target[at]);
      at += values;
    }
  }
  if (timing_details) CudaKernels::WaitForDevice();
  if (scatter) {
    const int n = std::min<int>(feature_count, static_cast<int>(level_order.size()));
    for (int j = 0; j < n; ++j) {
      const std::size_t to = 128 * static_cast<std::size_t>(level_order[j]);
      if (to + 128 <= descriptors.size()) {
        // 512 bytes are the 128 floats of one descriptor, written at the keypoint's given index.
        std::memcpy(&descriptors[to], &scratch[128 * static_cast<std::size_t>(j)], 512);
      }
    }
  }
  CheckStage("PyramidCU::GetFeatureDescriptors");
}

}  // namespace quellam
