#pragma once

// The GLSL programs with which an OpenGL pyramid runs the SIFT stages, in an
// unpacked form (ShaderBagGLSL, one pixel per texel) and a packed form
// (ShaderBagPKSL, 2 x 2 pixels per RGBA texel). The engine's settings are
// written into the program texts as constants, so a bag reflects the settings
// in force when it was loaded.
//
// Texture layouts the programs share with the pyramids:
// - level texel (unpacked): Gaussian level, DOG, gradient magnitude, angle;
// - keypoint texel: mark (unpacked 1 maximum, 0.5 minimum; packed the sum of
//   pixel number x +-1), then the sub-pixel offsets dx, dy, ds;
// - list texel during traversal: position, remaining index, 1;
// - feature texel: x, y, orientation (or a count / a sign), scale (packed:
//   the scale offset).

#include <cstddef>
#include <string>
#include <vector>

#include "engine/gl/program_glsl.h"

namespace quellam {

class SiftParam;

// The display program that lays out feature boxes ("sizes").
constexpr std::size_t kDisplayBoxProgram = 5;

class ShaderBag {
 public:
  ShaderBag() = default;
  ShaderBag(const ShaderBag&) = delete;
  ShaderBag& operator=(const ShaderBag&) = delete;

  virtual void SetGenListBoundsParam(int w, int h) = 0;
  virtual void SetGenListKeyTexParam() {}
  virtual void SetTruncateParam(int w, int h) = 0;
  virtual void LoadDescriptorProgram() = 0;
  virtual void SetDescriptorParam(int unit, float dw, float fw, float width, float height,
                                  float sigma) = 0;
  virtual void SetOrientationParam(int unit, int width, int height, float sigma, int withOffsets,
                                   float step) = 0;
  virtual void SetSimpleOrientationParam(int unit, float sigma, float step) = 0;
  virtual void LoadOrientationProgram() = 0;
  virtual void SetGenListStepParam(float width);
  virtual void LoadGenListPrograms() = 0;
  virtual void UnloadProgram();
  virtual void LoadKeypointProgram(float dogThreshold, float edgeThreshold) = 0;
  virtual void LoadFixedPrograms() = 0;
  virtual void LoadDisplayPrograms() = 0;
  virtual void SetDogTexParam();
  virtual void SetPackedPairTexParam() {}
  virtual void SetGenListTexParam();
  virtual void SetSizesParam(float a, float b, float c);
  virtual ~ShaderBag();

  void LoadDynamicPrograms(SiftParam& param);
  void CreateFilters(SiftParam& param);
  void SelectInputFilter(int firstOctave, SiftParam& param);

  // Every program the bag holds (filters included), for checks.
  std::vector<ProgramGLSL*> Programs() const;

  // Program slots; null until loaded.
  ProgramGLSL* gray = nullptr;
  ProgramGLSL* texcoord = nullptr;
  ProgramGLSL* orientation = nullptr;
  bool orientation_simplified = false;
  ProgramGLSL* copy_or_pack = nullptr;
  ProgramGLSL* gradient = nullptr;
  ProgramGLSL* keypoint = nullptr;
  ProgramGLSL* genlist_flag = nullptr;
  ProgramGLSL* genlist_flag_bounds = nullptr;
  ProgramGLSL* genlist_histo = nullptr;
  ProgramGLSL* genlist_start = nullptr;
  ProgramGLSL* genlist_step = nullptr;
  ProgramGLSL* genlist_end = nullptr;  // packed only
  ProgramGLSL* zero = nullptr;
  ProgramGLSL* descriptor = nullptr;
  ProgramGLSL* descriptor_rect = nullptr;  // packed only
  ProgramGLSL* truncate = nullptr;
  std::vector<ProgramGLSL*> display;

  // Filters: input filters, one per first octave used, with the selected one;
  // the octave-start filter; the level filters in level order.
  std::vector<FilterGLSL*> input_filters;
  FilterGLSL* selected_input_filter = nullptr;
  FilterGLSL* octave_start_filter = nullptr;
  std::vector<FilterGLSL*> level_filters;

 protected:
  // Builds the program and, when it did not link, deletes it (null result).
  static ProgramGLSL* Build(const std::string& source);
  static void SetUniform1i(ProgramGLSL* program, const char* name, int value);
  static void SetUniform1f(ProgramGLSL* program, const char* name, float value);
  static void SetUniform2f(ProgramGLSL* program, const char* name, float a, float b);
  static void SetUniform4f(ProgramGLSL* program, const char* name, float a, float b, float c,
                           float d);
  // The simplified orientation and the descriptor checks shared by both bags.
  void FinishFixedPrograms(const std::string& simple_orientation_source);
};

class ShaderBagGLSL : public ShaderBag {
 public:
  void SetGenListBoundsParam(int w, int h) override;
  void SetTruncateParam(int w, int h) override;
  void LoadDescriptorProgram() override;
  void SetDescriptorParam(int unit, float dw, float fw, float width, float height,
                          float sigma) override;
  void SetOrientationParam(int unit, int width, int height, float sigma, int withOffsets,
                           float step) override;
  void SetSimpleOrientationParam(int unit, float sigma, float step) override;
  void LoadOrientationProgram() override;
  void LoadGenListPrograms() override;
  void LoadKeypointProgram(float dogThreshold, float edgeThreshold) override;
  void LoadFixedPrograms() override;
  void LoadDisplayPrograms() override;
};

class ShaderBagPKSL : public ShaderBag {
 public:
  void SetGenListBoundsParam(int w, int h) override;
  void SetGenListKeyTexParam() override;
  void SetTruncateParam(int w, int h) override;
  void LoadDescriptorProgram() override;
  void SetDescriptorParam(int unit, float dw, float fw, float width, float height,
                          float sigma) override;
  void SetOrientationParam(int unit, int width, int height, float sigma, int withOffsets,
                           float step) override;
  void SetSimpleOrientationParam(int unit, float sigma, float step) override;
  void LoadOrientationProgram() override;
  void LoadGenListPrograms() override;
  void LoadKeypointProgram(float dogThreshold, float edgeThreshold) override;
  void LoadFixedPrograms() override;
  void LoadDisplayPrograms() override;
  void SetDogTexParam() override;
  void SetPackedPairTexParam() override;
  virtual void LoadPackedDescriptorProgram();
};

// Constants of the keypoint program: THRESHOLD0 (the in-level DOG test),
// THRESHOLD1 (the refined contrast test), THRESHOLD2 (the edge test).
struct KeypointThresholds {
  float t0, t1, t2;
};
KeypointThresholds KeypointProgramThresholds(float dogThreshold, float edgeThreshold,
                                             bool subpixel);

}  // namespace quellam
