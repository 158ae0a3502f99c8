/*
 * Turns calls on the front object into work for the chosen pyramid, using the GlobalParam statics
 * (G) as shared configuration. InitializeOnFirstUse picks CUDA or OpenGL, creates the pyramid and
 * must run before any pyramid call; the Run methods call it when needed. Each input, whether a
 * file path, a list entry or host or device pixels, sets current_path and input_state, then ends
 * in RunOnInput. RunOnInput loads a pending file, sizes the pyramid, processes the image and
 * writes the optional feature file. input_state records whether the next run must reload from
 * current_path.
 */
#include "engine/sift_engine.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <new>

#include "engine/back_ends.h"
#include "engine/class_allocation.h"
#include "engine/gl_tex_input.h"
#include "engine/sift_pyramid.h"
#include "engine/stage_timer.h"

namespace quellam {

namespace {

using G = GlobalParam;

// True when the first octave of a w x h input held at down-sampling level ds
// would have no pixels (the pyramid crops widths to a multiple of 4).
bool EmptyFirstOctave(int w, int h, int ds) {
  // A negative first octave enlarges the image, so it never empties it; the shift is clamped at 0
  // unless the input is already down-sampled.
  const int shift = ds > 0 ? ds : std::max(G::first_octave, 0);
  // Shifting an int by 31 or more would be undefined, so such a shift counts as empty.
  if (shift >= 31) return true;
  // With ds > 0 the crop to a multiple of 4 follows the shift; otherwise it comes first. For
  // example, w = 7 and ds = 1 gives 3 & ~3 = 0, which is empty. w = 266 and first octave 1 gives
  // 264 >> 1 = 132, which is not.
  return ds > 0 ? ((w >> ds) & ~3) <= 0 || (h >> ds) <= 0
                : ((w & ~3) >> shift) <= 0 || (h >> shift) <= 0;
}

// A leading slash or backslash, or a drive colon in second place, counts as absolute; an empty
// path does not.
bool IsAbsolute(const std::string& path) {
  return (!path.empty() && (path[0] == '/' || path[0] == '\\')) ||
         (path.size() > 1 && path[1] == ':');
}

}  // namespace

void* SiftEngine::operator new(std::size_t size) { return EngineAllocate(size); }

void SiftEngine::operator delete(void* p) { EngineFree(p); }

// Only the input exists after construction; the pyramid comes later from InitializeOnFirstUse.
SiftEngine::SiftEngine(int) : input(new GLTexInput) {}

SiftEngine::~SiftEngine() {
  delete pyramid;
  delete input;
}

// strlen needs a non-null path; on refusal target keeps its old value.
bool SiftEngine::SetPath(std::string& target, const char* path, const char* what) {
  const std::size_t n = std::strlen(path);
  if (n > kMaxPathLength) {
    std::cerr << what << " path longer than " << kMaxPathLength << " characters refused: " << path
              << "\n";
    return false;
  }
  target.assign(path, n);
  return true;
}

// Null or over-long entries are skipped, so the list can hold fewer than count paths; current_path
// is left as it was.
void SiftEngine::ReplaceImageList(int count, const char* const* paths) {
  image_list.clear();
  for (int i = 0; i < count && paths != nullptr; ++i) {
    std::string entry;
    if (paths[i] != nullptr && SetPath(entry, paths[i], "Image")) image_list.push_back(entry);
  }
  list_index = 0;
}

int SiftEngine::FeatureCount() { return pyramid ? pyramid->FeatureCount() : 0; }

void SiftEngine::WriteFeatureFile(const char* path) {
  if (pyramid && path) pyramid->WriteFeatureFile(path);
}

void SiftEngine::CopyFeatures(float* keys, float* descriptors) {
  // Descriptors are requested only when descriptor_size is nonzero; otherwise null is passed on.
  if (pyramid) pyramid->CopyFeatures(keys, G::descriptor_size ? descriptors : nullptr);
}

void SiftEngine::CopyFeatures(SiftKeypoint* keys, float* descriptors) {
  // Depends on SiftKeypoint being four consecutive floats in the order x, y, s, o.
  CopyFeatures(reinterpret_cast<float*>(keys), descriptors);
}

void SiftEngine::UseKeypoints(int count, const float* keys, int orientation_mode) {
  if (pyramid) pyramid->UseKeypoints(count, keys, 0, orientation_mode);
}

// A missing or failed OpenGL context switches to CUDA before the first initialization. The result
// 2 means a working context with full support.
int SiftEngine::CreateGraphicsContext() {
  if (!G::use_cuda) {
    const auto create = EngineBackEnds().create_gl_context;
    if (create == nullptr || !create()) G::use_cuda = 1;
  }
  return CheckGraphicsContext();
}

int SiftEngine::CheckGraphicsContext() {
  InitializeOnFirstUse();
  return (G::graphics_state > 0 ? 1 : 0) + (G::full_support ? 1 : 0);
}

int SiftEngine::HasFullSupport() { return G::graphics_state > 0 && G::full_support ? 1 : 0; }

// Level 3 turns on stage lines, verbose and timing. Level -1 toggles: verbose on makes verbose
// take the timing value and clears timing, while verbose off turns both on. Level -2 gives timing
// only.
void SiftEngine::SetVerbosityLevel(int level) {
  G::stage_begin_lines = level > 2;
  G::detail_output = level > 3;
  if (level == -1) {
    if (G::verbose) {
      G::verbose = G::timing_details;
      G::timing_details = 0;
    } else {
      G::verbose = 1;
      G::timing_details = 1;
    }
  } else if (level == -2) {
    G::verbose = 0;
    G::timing_details = 1;
  } else {
    G::verbose = level > 0;
    G::timing_details = level > 1;
  }
}

void SiftEngine::InitializeOnFirstUse() {
  // A graphics_state of 0 marks an earlier failure; initialization is then never retried.
  if (initialized || G::graphics_state == 0) return;
  ParamSetup(G::first_octave);
  BackEnds& back_ends = EngineBackEnds();

  if (!G::use_cuda) {
    // Without an OpenGL back end in this program the check cannot pass.
    if (back_ends.check_gl_support) {
      back_ends.check_gl_support();
    } else {
      G::graphics_state = 0;
    }
  }
  // The fallbacks run in order: a failed OpenGL check moves to CUDA, and a failed CUDA device
  // check then moves back to OpenGL.
  if (G::graphics_state == 0) {
    G::use_cuda = 1;
    std::cerr << "Switch from OpenGL to CUDA\n";
  }
  if (G::use_cuda) {
    const auto check = back_ends.check_cuda_device;
    if (check == nullptr || !check(G::cuda_device_index)) {
      std::cerr << "Switch from CUDA to OpenGL\n";
      G::use_cuda = 0;
    }
  }
  if (G::verbose)
    std::cout << "\n[SiftEngine Language]:\t" << (G::use_cuda ? "CUDA" : "GLSL") << "\n";

  if (G::use_cuda) {
    if (back_ends.create_cuda_pyramid) pyramid = back_ends.create_cuda_pyramid(*this);
  } else if (back_ends.create_gl_pyramid) {
    pyramid = back_ends.create_gl_pyramid(*this, G::packed_pyramid != 0);
  }
  // A back end that could not be made leaves the engine unusable, not
  // half-initialised: every run then returns 0.
  if (pyramid == nullptr) G::graphics_state = 0;

  // Pre-sizes the pyramid only when both initial dimensions were set.
  if (G::graphics_state != 0 && G::initial_pyramid_width > 0 && G::initial_pyramid_height > 0) {
    StageTimer& timer = EngineStageTimer();
    timer.Start("Initialize Pyramids", G::stage_begin_lines);
    pyramid->InitializePyramid(G::initial_pyramid_width, G::initial_pyramid_height, 0);
    timer.Stop(G::timing_details);
  }
  // Set even after a failure, so later calls go straight to the graphics_state checks.
  initialized = 1;
}

void SiftEngine::LoadImageList(const char* path) {
  if (path == nullptr) return;
  std::ifstream in(path);
  const std::string list_path(path);
  // A backslash is preferred over a slash; the folder keeps its separator, so "data/list.txt"
  // gives "data/".
  std::size_t cut = list_path.find_last_of('\\');
  if (cut == std::string::npos) cut = list_path.find_last_of('/');
  const std::string folder = cut == std::string::npos ? "" : list_path.substr(0, cut + 1);
  std::string word;
  while (in >> word) {
    std::string entry;
    if (SetPath(entry, (IsAbsolute(word) ? word : folder + word).c_str(), "Image")) {
      image_list.push_back(entry);
    }
  }
  // The first entry becomes current, including entries from earlier loads; input_state 0 makes the
  // next run read it from file.
  if (!image_list.empty()) current_path = image_list.front();
  input_state = 0;
}

int SiftEngine::FirstOctave() { return G::first_octave; }

int SiftEngine::ImageCount() { return static_cast<int>(image_list.size()); }

void SiftEngine::EnableTightPyramid(int flag) { G::tight_pyramid = flag; }

int SiftEngine::LimitWorkingDimension(int dimension) {
  // A dimension below 1 would leave no image to work on.
  if (dimension >= 1 && dimension < G::texture_size_limit) G::max_working_dimension = dimension;
  return G::max_working_dimension;
}

int SiftEngine::ReservePyramid(int width, int height) {
  if (pyramid == nullptr || width <= 0 || height <= 0) return 0;
  pyramid->octave_offset = 0;
  pyramid->first_octave_in_force = G::first_octave;
  const int fo = G::first_octave;
  // long long keeps a left shift for a negative first octave from overflowing; width 2000 with
  // octave -1 gives 4000.
  long long w = width;
  long long h = height;
  if (fo >= 0) {
    w >>= fo;
    h >>= fo;
  } else {
    w <<= -fo;
    h <<= -fo;
  }
  if (w <= 0 || h <= 0 || w > G::max_working_dimension || h > G::max_working_dimension) {
    // The pyramid refuses these sizes; it is not asked.
    return 0;
  }
  pyramid->ResizePyramid(static_cast<int>(w), static_cast<int>(h));
  // Success needs an allocation of exactly the requested size.
  return pyramid->allocated && pyramid->allocated_width == w && pyramid->allocated_height == h;
}

int SiftEngine::RunWithKeypoints(int count, const float* keys, int orientation_mode) {
  if (count <= 0 || pyramid == nullptr) return 0;
  pyramid->UseKeypoints(count, keys, 1, orientation_mode);
  return RunOnCurrentInput();
}

int SiftEngine::RunOnImageFile(const char* path) {
  if (path == nullptr || path[0] == '\0') return 0;
  if (!SetPath(current_path, path, "Image")) return 0;
  input_state = 0;
  return RunOnCurrentInput();
}

int SiftEngine::RunOnListEntry(int index) {
  if (image_list.empty() || index < 0) return 0;
  // The index wraps, so 5 with three entries selects entry 2. Selecting the current path again
  // keeps input_state and reuses the loaded image.
  const int k = index % static_cast<int>(image_list.size());
  if (image_list[k] != current_path) {
    current_path = image_list[k];
    input_state = 0;
    list_index = k;
  }
  return RunOnCurrentInput();
}

int SiftEngine::RunOnHostPixels(int width, int height, const void* data, unsigned format,
                                unsigned type) {
  return LoadPixels(width, height, data, format, type, false);
}

int SiftEngine::RunOnDevicePixels(int width, int height, const void* device_data, unsigned format,
                                  unsigned type) {
  return LoadPixels(width, height, device_data, format, type, true);
}

int SiftEngine::LoadPixels(int width, int height, const void* data, unsigned format, unsigned type,
                           bool device_data) {
  if (G::graphics_state == 0) return 0;
  if (!initialized) {
    InitializeOnFirstUse();
  } else if (!G::use_cuda && EngineBackEnds().setup_texture_state) {
    EngineBackEnds().setup_texture_state();
  }
  // Checked again because InitializeOnFirstUse may have set graphics_state to 0.
  if (G::graphics_state == 0 || width <= 0 || height <= 0 || data == nullptr) return 0;

  // Pixel input replaces any file; from here on RunOnInput depends on input_state alone.
  current_path.clear();
  StageTimer& timer = EngineStageTimer();
  bool loaded;
  if (device_data) {
    loaded = input->LoadDevicePixels(width, height, data, format, type);
  } else {
    timer.Start("Upload Image data", G::stage_begin_lines);
    loaded = input->LoadHostPixels(width, height, data, format, type);
    timer.Stop(G::timing_details);
  }
  if (!loaded) {
    // The previous input is gone with the failed load.
    input_state = 0;
    return 0;
  }
  // The input is already loaded when this check runs, but a failure sets input_state back to 0.
  if (!CheckFirstOctave(width, height)) return 0;
  // State 2 makes RunOnInput skip loading the file.
  input_state = 2;
  if (!device_data) timer.Start("Initialize Pyramid", G::stage_begin_lines);
  pyramid->InitializePyramid(width, height, input->downsample_level);
  if (!device_data) timer.Stop(G::timing_details);
  return device_data ? RunOnCurrentDeviceInput() : RunOnCurrentInput();
}

bool SiftEngine::CheckFirstOctave(int width, int height) {
  if (!EmptyFirstOctave(width, height, input->downsample_level)) return true;
  std::cerr << "Input image " << width << "x" << height << " has no pixels at first octave "
            << G::first_octave << "\n";
  input_state = 0;
  return false;
}

int SiftEngine::RunOnCurrentInput() { return RunOnInput(); }

int SiftEngine::RunOnCurrentDeviceInput() { return RunOnInput(); }

int SiftEngine::RunOnInput() {
  // Nothing can run when no path is pending and nothing is loaded.
  if ((current_path.empty() && input_state == 0) || G::graphics_state == 0) return 0;
  if (!initialized) {
    InitializeOnFirstUse();
    if (G::graphics_state == 0) return 0;
  } else if (!G::use_cuda && EngineBackEnds().setup_texture_state) {
    EngineBackEnds().setup_texture_state();
  }
  if (pyramid == nullptr) return 0;

  StageTimer run_timer;
  run_timer.Start("RUN SIFT", 0);
  StageTimer& timer = EngineStageTimer();
  // State 0 loads from current_path and sizes the pyramid; pixels handed over were already sized
  // by LoadPixels.
  if (input_state == 0) {
    int width = 0;
    int height = 0;
    timer.Start("Load Input Image", G::stage_begin_lines);
    const bool loaded = input->LoadImageFile(current_path.c_str(), width, height);
    timer.Stop(G::timing_details);
    if (!loaded || !CheckFirstOctave(width, height)) return 0;
    input_state = 1;
    timer.Start("Initialize Pyramid", G::stage_begin_lines);
    pyramid->InitializePyramid(width, height, input->downsample_level);
    timer.Stop(G::timing_details);
  } else {
    if (!G::use_cuda && EngineBackEnds().fit_input_viewport) {
      EngineBackEnds().fit_input_viewport(*input);
    }
    input_state = 1;
  }
  if (!pyramid->IsAllocated()) return 0;

  // The copy into the pyramid follows where the pixels lie, so that host
  // pixels are never read as device memory or the other way round, whichever
  // entry point started the run.
  if (input->owned_on_device && input->data != nullptr) {
    pyramid->ProcessDeviceImage(input);
  } else {
    pyramid->ProcessImage(input);
  }
  // A caller's buffer read in place is valid only during the call that
  // handed it over.
  if (input->ForgetBorrowedPixels()) input_state = 0;

  bool written = true;
  if (!output_path.empty()) {
    written = pyramid->WriteFeatureFile(output_path.c_str());
    // The output path applies to one run only.
    output_path.clear();
  }
  run_timer.Stop(1);
  if (G::verbose) std::cout << "\n";
  // Features computed in the run stay in the pyramid even when a failed write or an error makes
  // the result 0.
  return pyramid->HasError() || !written ? 0 : 1;
}

}  // namespace quellam
