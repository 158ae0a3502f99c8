#pragma once

// GLSL fragment programs of the OpenGL back end, and the separable Gaussian
// filter as a pair of generated programs (horizontal, then vertical).

#include <string>
#include <vector>

namespace quellam {

class ProgramGPU {
 public:
  // Makes the program current with "tex" on texture unit 0; 0 when it cannot
  // be used (not linked), and then nothing changes.
  virtual int UseProgram() = 0;
  virtual unsigned ProgramId() = 0;
  virtual ~ProgramGPU() = default;
};

class ProgramGLSL : public ProgramGPU {
 public:
  // Compiles and links one fragment shader. Compile and link logs go to
  // standard output; a program that fails stays unlinked.
  explicit ProgramGLSL(const char* source);
  ~ProgramGLSL() override;
  ProgramGLSL(const ProgramGLSL&) = delete;
  ProgramGLSL& operator=(const ProgramGLSL&) = delete;

  int UseProgram() override;
  unsigned ProgramId() override { return program_; }
  bool IsLinked() const { return linked_ != 0; }
  // Location of a uniform of this program, -1 when it has none of that name.
  int Uniform(const char* name) const;

 private:
  int linked_ = 0;
  int texture_uniform_ = -1;
  unsigned program_ = 0;
};

class FilterProgram {
 public:
  FilterProgram() = default;
  FilterProgram(const FilterProgram&) = delete;
  FilterProgram& operator=(const FilterProgram&) = delete;
  virtual ~FilterProgram();

  ProgramGPU* horizontal = nullptr;
  ProgramGPU* vertical = nullptr;
};

class FilterGLSL : public FilterProgram {
 public:
  // The pair for sigma, packed or unpacked as the packed-pyramid setting says.
  explicit FilterGLSL(float sigma);

  int half_width = 0;
  // The first octave this filter serves as an input filter of a shader bag.
  int first_octave = 0;
};

// Half width R = ceil(factor sigma - 0.5) and the 2R + 1 normalised taps
// exp(-i^2 / (2 sigma^2)), i = -R .. R. A sigma of 0 gives the single tap 1.
std::vector<float> GaussianFilterTaps(float sigma, float width_factor, int& half_width);

// GLSL float literal: always with a decimal point or an exponent, as GLSL
// 1.10 converts no int to float (Mesa refuses "x * 1").
std::string FloatLiteral(float value);

// Shader texts of the filter passes for the taps (odd count, centre in the
// middle). Unpacked: the horizontal pass keeps the input in red and writes the
// filtered value to blue; the vertical pass writes the level to red, the
// difference to the input level to green and keeps the intermediate in blue.
// Packed: every channel (one of a texel's 2 x 2 pixels) is filtered on its
// own; mirror repeats the first column (row) for texels before it. loops emits
// a loop over a tap array instead of one statement per tap.
std::string UnpackedFilterSource(const std::vector<float>& taps, bool vertical, bool loops);
std::string PackedFilterSource(const std::vector<float>& taps, bool vertical, bool mirror,
                               bool loops);

}  // namespace quellam
