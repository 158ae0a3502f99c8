/*
 * Builds, keeps and configures the GLSL programs that the OpenGL pyramids use, in an unpacked bag
 * and a packed bag. Each load snapshots the global settings into the program text and stores the
 * result in a slot, or null when the program does not link. When a build fails, the code falls
 * back (simplified orientation, reduced keypoint test) or switches a feature off (descriptors),
 * and changes the globals to match. The Set*Param methods write uniforms with glUniform, which
 * acts on the program currently in use, so they must follow the matching Use call. The texture
 * units they name must match the units the passes bind.
 */
#include "engine/gl/shader_bag.h"

#include <GL/glew.h>

#include <algorithm>
#include <iostream>
#include <limits>

#include "engine/gl/shader_sources.h"
#include "engine/global_param.h"
#include "engine/sift_param.h"

namespace quellam {

namespace {

ShaderOptions CurrentOptions(bool packed) {
  // Snapshots the globals at load time. Changing a global later has no effect on a loaded program
  // until it is loaded again.
  ShaderOptions o;
  o.packed = packed;
  o.nvidia = GlobalParam::nvidia_gpu != 0;
  o.dynamic_indexing = GlobalParam::dynamic_indexing != 0;
  o.subpixel = GlobalParam::subpixel_localisation != 0;
  o.keep_sign = GlobalParam::keep_extremum_sign != 0;
  o.adaptive_dog = GlobalParam::adaptive_dog_threshold != 0;
  o.max_orientations = GlobalParam::max_orientations;
  o.orientation_gaussian_factor = GlobalParam::orientation_gaussian_factor;
  o.orientation_window_factor = GlobalParam::orientation_window_factor;
  o.orientation_peak_threshold = GlobalParam::orientation_peak_threshold;
  return o;
}

void Replace(ProgramGLSL*& slot, ProgramGLSL* program) {
  // Deletes the previous program before storing the new one, which may be null when the build
  // failed.
  delete slot;
  slot = program;
}

}  // namespace

KeypointThresholds KeypointProgramThresholds(float dogThreshold, float edgeThreshold,
                                             bool subpixel) {
  // In double, capped to the largest float: (e + 1)^2 overflows a float from
  // e = 1.8e19 on and 1 / e from e = 3e-39 down, and "inf" written into the
  // program text does not compile. Either way the test lets every extremum
  // pass.
  const double e = edgeThreshold;
  // Example: e = 10 gives 11 x 11 / 10 = 12.1.
  const double edge = std::min((e + 1) * (e + 1) / e, double(std::numeric_limits<float>::max()));
  // With sub-pixel localisation, the first test runs at 0.8 of the DOG threshold, and the refined
  // contrast test still uses the full value.
  return {subpixel ? dogThreshold * 0.8f : dogThreshold, dogThreshold, static_cast<float>(edge)};
}

ShaderBag::~ShaderBag() {
  for (ProgramGLSL* p : {gray, texcoord, orientation, copy_or_pack, gradient, keypoint,
                         genlist_flag, genlist_flag_bounds, genlist_histo, genlist_start,
                         genlist_step, genlist_end, zero, descriptor, descriptor_rect, truncate})
    delete p;
  for (ProgramGLSL* p : display) delete p;
  for (FilterGLSL* f : input_filters) delete f;
  delete octave_start_filter;
  for (FilterGLSL* f : level_filters) delete f;
}

std::vector<ProgramGLSL*> ShaderBag::Programs() const {
  std::vector<ProgramGLSL*> all;
  for (ProgramGLSL* p : {gray, texcoord, orientation, copy_or_pack, gradient, keypoint,
                         genlist_flag, genlist_flag_bounds, genlist_histo, genlist_start,
                         genlist_step, genlist_end, zero, descriptor, descriptor_rect, truncate})
    if (p) all.push_back(p);
  for (ProgramGLSL* p : display)
    if (p) all.push_back(p);
  // A filter adds two programs, its horizontal pass and its vertical pass.
  auto add_filter = [&](FilterGLSL* f) {
    if (!f) return;
    all.push_back(static_cast<ProgramGLSL*>(f->horizontal));
    all.push_back(static_cast<ProgramGLSL*>(f->vertical));
  };
  for (FilterGLSL* f : input_filters) add_filter(f);
  add_filter(octave_start_filter);
  for (FilterGLSL* f : level_filters) add_filter(f);
  return all;
}

ProgramGLSL* ShaderBag::Build(const std::string& source) {
  auto* program = new ProgramGLSL(source.c_str());
  if (program->IsLinked()) return program;
  delete program;
  return nullptr;
}

void ShaderBag::SetUniform1i(ProgramGLSL* program, const char* name, int value) {
  // glUniform sets the uniform on whichever program is in use, so the caller must have bound this
  // one. A null program is skipped.
  if (program) glUniform1i(program->Uniform(name), value);
}

void ShaderBag::SetUniform1f(ProgramGLSL* program, const char* name, float value) {
  if (program) glUniform1f(program->Uniform(name), value);
}

void ShaderBag::SetUniform2f(ProgramGLSL* program, const char* name, float a, float b) {
  if (program) glUniform2f(program->Uniform(name), a, b);
}

void ShaderBag::SetUniform4f(ProgramGLSL* program, const char* name, float a, float b, float c,
                             float d) {
  if (program) glUniform4f(program->Uniform(name), a, b, c, d);
}

void ShaderBag::UnloadProgram() { glUseProgram(0); }

void ShaderBag::SetGenListStepParam(float width) {
  SetUniform1f(genlist_start, "width", width);
  SetUniform1i(genlist_start, "tex0", 0);
}

void ShaderBag::SetDogTexParam() {
  // Units 1 and 2 match DetectKeypoints, which binds the DOG level above on unit 1 and the one
  // below on unit 2.
  SetUniform1i(keypoint, "texU", 1);
  SetUniform1i(keypoint, "texD", 2);
}

void ShaderBag::SetGenListTexParam() { SetUniform1i(genlist_step, "tex0", 1); }

void ShaderBag::SetSizesParam(float a, float b, float c) {
  // Writes to the box program only when it exists at that index.
  if (display.size() > kDisplayBoxProgram)
    SetUniform4f(display[kDisplayBoxProgram], "sizes", 3 * c, b, a, 1 / a);
}

void ShaderBag::FinishFixedPrograms(const std::string& simple_orientation_source) {
  // First the full orientation program is tried. If it does not link, the simplified source is
  // built, and multiple orientations and full support are switched off.
  GlobalParam::two_orientations_packed = 0;
  LoadOrientationProgram();
  orientation_simplified = false;
  if (!orientation) {
    orientation = Build(simple_orientation_source);
    orientation_simplified = true;
    GlobalParam::max_orientations = 0;
    GlobalParam::full_support = 0;
    std::cerr << "Orientation simplified on this hardware" << std::endl;
  }
  // The descriptor is built only when descriptor_size is non-zero. A bag with descriptors switched
  // off therefore also reaches the branch below, prints its message and clears full support.
  if (GlobalParam::descriptor_size) LoadDescriptorProgram();
  if (!descriptor) {
    GlobalParam::full_support = 0;
    GlobalParam::descriptor_size = 0;
    std::cerr << "Descriptor ignored on this hardware" << std::endl;
  }
}

void ShaderBag::LoadDynamicPrograms(SiftParam& param) {
  LoadKeypointProgram(param.dog_threshold, param.edge_threshold);
  LoadGenListPrograms();
  CreateFilters(param);
}

void ShaderBag::CreateFilters(SiftParam& param) {
  // A positive sigma_skip0 adds an input filter tagged with the current first-octave setting and
  // makes it the selected one. A positive sigma_skip1 replaces the octave-start filter.
  if (param.sigma_skip0 > 0) {
    auto* filter = new FilterGLSL(param.sigma_skip0);
    filter->first_octave = GlobalParam::first_octave;
    input_filters.push_back(filter);
    selected_input_filter = filter;
  }
  if (param.sigma_skip1 > 0) {
    delete octave_start_filter;
    octave_start_filter = new FilterGLSL(param.sigma_skip1);
  }
  for (FilterGLSL* f : level_filters) delete f;
  level_filters.clear();
  // The level filters are rebuilt, one per level sigma, up to sigma_count or the number of sigmas
  // given, whichever is smaller.
  for (int i = 0; i < param.sigma_count && i < int(param.level_sigmas.size()); ++i)
    level_filters.push_back(new FilterGLSL(param.level_sigmas[i]));
}

void ShaderBag::SelectInputFilter(int firstOctave, SiftParam& param) {
  const float sigma = param.InputBlur(firstOctave);
  // A non-positive blur means the input already carries enough blur, so no filter is selected.
  // Otherwise the filter made for the same first octave is reused, or a new one is made once and
  // kept.
  if (sigma <= 0) {
    selected_input_filter = nullptr;
    return;
  }
  for (FilterGLSL* f : input_filters) {
    if (f->first_octave == firstOctave) {
      selected_input_filter = f;
      return;
    }
  }
  auto* filter = new FilterGLSL(sigma);
  filter->first_octave = firstOctave;
  input_filters.push_back(filter);
  selected_input_filter = filter;
}

namespace {

// Keypoint program, or the reduced one (in-level test only) when the full one
// does not build on this driver.
ProgramGLSL* BuildKeypointProgram(bool packed, float dogThreshold, float edgeThreshold) {
  const ShaderOptions options = CurrentOptions(packed);
  const KeypointThresholds t =
      KeypointProgramThresholds(dogThreshold, edgeThreshold, options.subpixel);
  // The last argument chooses the full program (true) or the reduced in-level test (false).
  auto* program = new ProgramGLSL(KeypointSource(options, t.t0, t.t1, t.t2, true).c_str());
  if (program->IsLinked()) return program;
  delete program;
  program = new ProgramGLSL(KeypointSource(options, t.t0, t.t1, t.t2, false).c_str());
  // Sub-pixel localisation is cleared and the message printed as soon as the fallback is used,
  // whether or not the reduced program links.
  GlobalParam::subpixel_localisation = 0;
  std::cerr << "Detection simplified on this hardware" << std::endl;
  if (program->IsLinked()) return program;
  delete program;
  return nullptr;
}

}  // namespace

// Unpacked bag.

void ShaderBagGLSL::LoadFixedPrograms() {
  // Only the unpacked bag fills texcoord. Its copy_or_pack slot holds the copy program, where the
  // packed bag's holds the pack program.
  Replace(gray, Build(GraySource(false)));
  Replace(texcoord, Build(TexCoordSource()));
  Replace(copy_or_pack, Build(CopySource()));
  Replace(gradient, Build(GradientSource(false)));
  Replace(truncate, Build(TruncateSource(false)));
  Replace(zero, Build(ZeroSource()));
  FinishFixedPrograms(SimpleOrientationSource(false));
}

void ShaderBagGLSL::LoadKeypointProgram(float dogThreshold, float edgeThreshold) {
  Replace(keypoint, BuildKeypointProgram(false, dogThreshold, edgeThreshold));
}

void ShaderBagGLSL::LoadOrientationProgram() {
  Replace(orientation, Build(OrientationSource(CurrentOptions(false))));
}

void ShaderBagGLSL::LoadDescriptorProgram() {
  // The size is set before the build, because the descriptor source reads the globals.
  GlobalParam::descriptor_size = 16;
  Replace(descriptor, Build(DescriptorSource(CurrentOptions(false), false)));
}

void ShaderBagGLSL::LoadGenListPrograms() {
  Replace(genlist_flag, Build(GenListFlagSource(false, false)));
  Replace(genlist_flag_bounds, Build(GenListFlagSource(true, false)));
  Replace(genlist_histo, Build(GenListHistoSource()));
  Replace(genlist_start, Build(GenListStartSource()));
  Replace(genlist_step, Build(GenListStepSource()));
}

void ShaderBagGLSL::LoadDisplayPrograms() {
  for (ProgramGLSL* p : display) delete p;
  display.clear();
  // A program that fails to build is stored as null, so display always holds kDisplayProgramCount
  // entries after a load.
  for (int i = 0; i < kDisplayProgramCount; ++i) display.push_back(Build(DisplaySource(i, false)));
}

void ShaderBagGLSL::SetGenListBoundsParam(int w, int h) {
  // Example: a 4 x 4 level gives bbox (3, 3).
  SetUniform2f(genlist_flag_bounds, "bbox", float(w - 1), float(h - 1));
}

void ShaderBagGLSL::SetTruncateParam(int w, int h) {
  // Example: w = 10, h = 6 gives (9.5, 5.5).
  SetUniform2f(truncate, "truncate", w - 0.5f, h - 0.5f);
}

void ShaderBagGLSL::SetDescriptorParam(int, float dw, float fw, float width, float height, float) {
  SetUniform1i(descriptor, "gradTex", 1);
  SetUniform4f(descriptor, "dsize", dw, 1 / dw, fw, 1 / fw);
  SetUniform4f(descriptor, "size", width, height, GlobalParam::descriptor_grid_factor, 0);
}

void ShaderBagGLSL::SetOrientationParam(int, int width, int height, float sigma, int withOffsets,
                                        float step) {
  SetUniform1i(orientation, "gradTex", 1);
  if ((GlobalParam::subpixel_localisation || GlobalParam::keep_extremum_sign) && withOffsets)
    SetUniform1i(orientation, "texS", 2);
  SetUniform4f(orientation, "size", float(width), float(height), sigma, step);
}

void ShaderBagGLSL::SetSimpleOrientationParam(int, float sigma, float) {
  SetUniform1i(orientation, "oTex", 1);
  SetUniform1f(orientation, "size", sigma);
}

// Packed bag.

void ShaderBagPKSL::LoadFixedPrograms() {
  Replace(gray, Build(GraySource(true)));
  Replace(copy_or_pack, Build(PackSource()));
  Replace(gradient, Build(GradientSource(true)));
  Replace(truncate, Build(TruncateSource(true)));
  Replace(zero, Build(ZeroSource()));
  FinishFixedPrograms(SimpleOrientationSource(true));
}

void ShaderBagPKSL::LoadKeypointProgram(float dogThreshold, float edgeThreshold) {
  Replace(keypoint, BuildKeypointProgram(true, dogThreshold, edgeThreshold));
}

void ShaderBagPKSL::LoadOrientationProgram() {
  Replace(orientation, Build(OrientationSource(CurrentOptions(true))));
}

void ShaderBagPKSL::LoadDescriptorProgram() {
  // Both descriptor programs are built: the packed one, and the window form kept in
  // descriptor_rect.
  GlobalParam::descriptor_size = 16;
  LoadPackedDescriptorProgram();
  Replace(descriptor_rect, Build(DescriptorSource(CurrentOptions(true), true)));
}

void ShaderBagPKSL::LoadPackedDescriptorProgram() {
  Replace(descriptor, Build(DescriptorSource(CurrentOptions(true), false)));
}

void ShaderBagPKSL::LoadGenListPrograms() {
  Replace(genlist_flag, Build(GenListFlagSource(false, true)));
  Replace(genlist_flag_bounds, Build(GenListFlagSource(true, true)));
  Replace(genlist_histo, Build(GenListHistoSource()));
  Replace(genlist_start, Build(GenListStartSource()));
  Replace(genlist_step, Build(GenListStepSource()));
  Replace(genlist_end, Build(GenListEndSource(GlobalParam::keep_extremum_sign != 0)));
}

void ShaderBagPKSL::LoadDisplayPrograms() {
  for (ProgramGLSL* p : display) delete p;
  display.clear();
  for (int i = 0; i < kDisplayProgramCount; ++i) display.push_back(Build(DisplaySource(i, true)));
}

void ShaderBagPKSL::SetGenListBoundsParam(int w, int h) {
  // Packed texels cover two pixels a side, so the bounds are halved, with a quarter texel either
  // side. Example: w = 9 gives x = 4 and bbox x values 4.25 and 3.75.
  const float x = (w - 1) / 2.0f, y = (h - 1) / 2.0f;
  SetUniform4f(genlist_flag_bounds, "bbox", x + 0.25f, x - 0.25f, y + 0.25f, y - 0.25f);
}

void ShaderBagPKSL::SetGenListKeyTexParam() { SetUniform1i(genlist_end, "ktex", 1); }

void ShaderBagPKSL::SetTruncateParam(int w, int h) {
  // Example: w = 8, h = 7 gives ((7.5) / 2, (6.5) / 2, 1, 0 + 1) = (3.75, 3.25, 1, 1).
  const float w_even = (w & 1) == 0 ? 1.0f : 0.0f;
  const float h_term = (h & 1) ? 0.0f : 2.0f;
  SetUniform4f(truncate, "truncate", (w - 0.5f) / 2, (h - 0.5f) / 2, w_even, h_term + w_even);
}

void ShaderBagPKSL::SetDescriptorParam(int, float dw, float fw, float width, float height,
                                       float sigma) {
  ProgramGLSL* program = descriptor;
  // When sigma is 0 and the window program exists, the code switches to it before writing, so the
  // uniforms below reach that program and not the one the caller bound.
  if (sigma == 0 && descriptor_rect) {
    descriptor_rect->UseProgram();
    program = descriptor_rect;
  }
  SetUniform1i(program, "gtex", 1);
  SetUniform1i(program, "otex", 2);
  SetUniform4f(program, "dsize", dw, 1 / dw, fw, 1 / fw);
  SetUniform4f(program, "size", width, height, GlobalParam::descriptor_grid_factor, 0);
}

void ShaderBagPKSL::SetOrientationParam(int, int width, int height, float sigma, int, float step) {
  SetUniform1i(orientation, "gtex", 1);
  SetUniform1i(orientation, "otex", 2);
  SetUniform4f(orientation, "size", float(width), float(height), sigma, step);
}

void ShaderBagPKSL::SetSimpleOrientationParam(int, float sigma, float step) {
  SetUniform1i(orientation, "oTex", 1);
  SetUniform2f(orientation, "size", sigma, step);
}

void ShaderBagPKSL::SetDogTexParam() {
  ShaderBag::SetDogTexParam();
  // Unit 3 matches DetectKeypoints, which binds the Gaussian level there when the adaptive
  // threshold is on.
  if (GlobalParam::adaptive_dog_threshold) SetUniform1i(keypoint, "texI", 3);
}

// Matches GradientPasses, which binds the previous Gaussian level on unit 1.
void ShaderBagPKSL::SetPackedPairTexParam() { SetUniform1i(gradient, "texp", 1); }

}  // namespace quellam
