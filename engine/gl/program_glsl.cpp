/*
 * Compiles GLSL fragment programs and generates the separable Gaussian blur shaders used on
 * rectangle textures. GaussianFilterTaps computes normalised weights, and UnpackedFilterSource or
 * PackedFilterSource turns them into horizontal and vertical shader text. FilterGLSL picks the
 * variant from GlobalParam and compiles both passes into ProgramGLSL objects, which the
 * FilterProgram destructor deletes. UseProgram binds the sampler "tex" to texture unit 0 each time
 * it runs, so the input texture must be bound there.
 */
#include "engine/gl/program_glsl.h"

#include <GL/glew.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>

#include "engine/global_param.h"

namespace quellam {

namespace {

// The info log of a shader or a program, read with that object's getters.
template <typename GetParameter, typename GetLog>
std::string InfoLog(GLuint object, GetParameter get_parameter, GetLog get_log) {
  // The reported length includes the terminating NUL, and a length below 1 means there is no log.
  GLint length = 0;
  get_parameter(object, GL_INFO_LOG_LENGTH, &length);
  if (length < 1) return {};
  std::string log(length, '\0');
  get_log(object, length, nullptr, log.data());
  // Drops the terminator and anything after it, so the string length matches the text.
  log.resize(std::strlen(log.c_str()));
  return log;
}

}  // namespace

ProgramGLSL::ProgramGLSL(const char* source) {
  // The program object is created even when compilation fails, so the destructor always has one to
  // delete.
  program_ = glCreateProgram();
  GLuint shader = glCreateShader(GL_FRAGMENT_SHADER);
  glShaderSource(shader, 1, &source, nullptr);
  glCompileShader(shader);
  GLint compiled = GL_FALSE;
  glGetShaderiv(shader, GL_COMPILE_STATUS, &compiled);
  // On compile failure nothing is attached or linked and linked_ is not set here. A log of at
  // least two characters is printed, followed by the full source.
  if (compiled != GL_TRUE) {
    const std::string log = InfoLog(shader, glGetShaderiv, glGetShaderInfoLog);
    if (log.size() >= 2) std::cout << "Compile Log\n" << log << "\n";
    std::cout << source;
    std::cout.flush();
  } else {
    glAttachShader(program_, shader);
    glLinkProgram(program_);
    GLint status = GL_FALSE;
    glGetProgramiv(program_, GL_LINK_STATUS, &status);
    linked_ = status == GL_TRUE;
    if (linked_) {
      // -1 when the program has no uniform named tex, in which case UseProgram skips setting it.
      texture_uniform_ = glGetUniformLocation(program_, "tex");
    } else {
      std::string log = InfoLog(program_, glGetProgramiv, glGetProgramInfoLog);
      // Link logs are printed only when they contain "failed", with leading spaces removed.
      if (log.size() >= 2 && log.find("failed") != std::string::npos) {
        const auto first = log.find_first_not_of(' ');
        std::cout << log.substr(first == std::string::npos ? log.size() : first) << "\n";
        std::cout.flush();
      }
    }
  }
  // An attached shader stays alive after deletion until the program is deleted, so linking is
  // unaffected.
  glDeleteShader(shader);
}

ProgramGLSL::~ProgramGLSL() {
  if (program_) glDeleteProgram(program_);
}

int ProgramGLSL::UseProgram() {
  // An unlinked program binds nothing and returns 0, leaving the current program in place.
  if (!program_ || !linked_) return 0;
  glUseProgram(program_);
  if (texture_uniform_ >= 0) glUniform1i(texture_uniform_, 0);
  return 1;
}

int ProgramGLSL::Uniform(const char* name) const {
  // Returns -1 when unlinked, the same value GL returns for an unknown name.
  return linked_ ? glGetUniformLocation(program_, name) : -1;
}

FilterProgram::~FilterProgram() {
  delete horizontal;
  delete vertical;
}

std::vector<float> GaussianFilterTaps(float sigma, float width_factor, int& half_width) {
  // No blur: a copy, not a division by zero.
  if (!(sigma > 0)) {
    // The negated comparison also sends a NaN sigma here.
    half_width = 0;
    return {1.0f};
  }
  // Example: sigma 1.6 and width factor 4 give ceil(6.4 - 0.5) = 6, so 13 taps.
  half_width = static_cast<int>(std::ceil(double(width_factor) * sigma - 0.5));
  // A negative width factor could make the half width negative; it is clamped to a single tap.
  if (half_width < 0) half_width = 0;
  const int width = 2 * half_width + 1;
  std::vector<float> taps(width);
  double sum = 0;
  for (int i = -half_width; i <= half_width; ++i) {
    // Computes exp(-i² / (2 sigma²)) in double precision, then normalises so the taps sum to 1;
    // the centre tap is the largest.
    taps[i + half_width] = static_cast<float>(std::exp(-0.5 * i * i / (double(sigma) * sigma)));
    sum += taps[i + half_width];
  }
  for (float& t : taps) t = static_cast<float>(t / sum);
  return taps;
}

std::string FloatLiteral(float value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.8g", value);
  std::string s = text;
  // %.8g prints 1 as "1", which GLSL would read as an integer, so ".0" is appended. Text that
  // already holds a point, an exponent or the letters of inf or nan is left as it is, so 0.25
  // stays "0.25".
  if (s.find_first_of(".eEni") == std::string::npos) s += ".0";
  return s;
}

std::string UnpackedFilterSource(const std::vector<float>& taps, bool vertical, bool loops) {
  const int width = static_cast<int>(taps.size());
  // taps has odd size 2 half + 1, so half is the centre index and offsets run from -half to half
  // in whole texels of the rectangle texture.
  const int half = width / 2;
  std::ostringstream out;
  out << "uniform sampler2DRect tex;";
  if (loops) {
    out << "\nvoid main(void){ float intensity = 0.0; float w[" << width << "];\n";
    for (int i = 0; i < width; ++i) out << "w[" << i << "] = " << FloatLiteral(taps[i]) << ";\n";
    // The horizontal pass reads red, keeps the original red in r and writes the blur to b.
    if (!vertical) {
      out << "float or = texture2DRect(tex, gl_TexCoord[0].st).r;\n"
          << "for(int i = 0; i < " << width << "; ++i) intensity += w[i] * "
          << "texture2DRect(tex, gl_TexCoord[0].st + vec2(float(i - " << half << "), 0.0)).r;\n";
    } else {
      // The vertical pass blurs the b channel left by the horizontal pass. orb holds the centre's
      // original red and its horizontal blur.
      out << "vec2 orb = texture2DRect(tex, gl_TexCoord[0].st).rb;\n"
          << "for(int i = 0; i < " << width << "; ++i) intensity += w[i] * "
          << "texture2DRect(tex, gl_TexCoord[0].st + vec2(0.0, float(i - " << half << "))).b;\n";
    }
  } else if (!vertical) {
    out << "\nvoid main(void){ float intensity = 0.0 ;  vec2 pos;\n";
    for (int i = 0; i < width; ++i) {
      // The centre tap reuses its fetch to keep the original values.
      if (i == half) {
        out << "float or = texture2DRect(tex, gl_TexCoord[0].st).r;\n"
            << "intensity+= or * " << FloatLiteral(taps[i]) << ";\n";
      } else {
        out << "pos = gl_TexCoord[0].st + vec2(float(" << i - half << ") , 0);\n"
            << "intensity+= " << FloatLiteral(taps[i]) << "*texture2DRect(tex, pos).r;\n";
      }
    }
  } else {
    out << "\nvoid main(void){ float intensity = 0.0;vec2 pos; \n";
    for (int i = 0; i < width; ++i) {
      if (i == half) {
        out << "vec2 orb = texture2DRect(tex, gl_TexCoord[0].st).rb;\n"
            << "intensity+= orb.y * " << FloatLiteral(taps[i]) << ";\n";
      } else {
        out << "pos = gl_TexCoord[0].st + vec2(0, float(" << i - half << ") );\n"
            << "intensity+= texture2DRect(tex, pos).b * " << FloatLiteral(taps[i]) << ";\n";
      }
    }
  }
  // Vertical output: r is the full blur, g is the full blur minus the original red, and b is the
  // horizontal blur.
  if (!vertical)
    out << "gl_FragColor.r = or;\n"
        << "gl_FragColor.b  = intensity;}\n";
  else
    out << "gl_FragColor.b = orb.y;\n"
        << "gl_FragColor.g = intensity - orb.x;\n"
        << "gl_FragColor.r = intensity;}\n";
  return out.str();
}

std::string PackedFilterSource(const std::vector<float>& taps, bool vertical, bool mirror,
                               bool loops) {
  const int half = static_cast<int>(taps.size()) / 2;
  // Offsets beyond half get weight 0, so the texel loop may reach past the kernel's ends.
  auto w = [&](int i) { return i < -half || i > half ? 0.0f : taps[i + half]; };
  // Each texel spans two pixels, so pixel offsets up to half need texel offsets up to (half + 1) /
  // 2. For example, half 6 gives m 3, which means 7 texels.
  const int m = (half + 1) / 2;
  const int count = 2 * m + 1;
  auto lit = [](float v) { return FloatLiteral(v); };
  std::ostringstream out;
  out << "uniform sampler2DRect tex;"
      << "\nvoid main(void){ vec4 result = vec4(0, 0, 0, 0);\n"
      << (vertical ? "vec4 pc; vec2 coord;\n" : "vec4 pc; vec2 coord; \n");
  // When the sampled texel lies before the first column or row, the pixels of its first column or
  // row are copied into both positions.
  const char* mirror_line =
      vertical ? "if(coord.y < 0.0) pc = pc.rgrg;\n" : "if(coord.x < 0.0) pc = pc.rrbb;\n";
  if (loops) {
    // Two weight vectors per texel offset: for the texel's first and second
    // pixel along the filter direction.
    out << "vec4 wa[" << count << "]; vec4 wb[" << count << "];\n";
    for (int d = -m; d <= m; ++d) {
      // a, b and c are the weights of pixel offsets 2d - 1, 2d and 2d + 1. An output pixel in a
      // texel's first column or row weights the sampled texel's two pixels by b and c, and one in
      // the second by a and b.
      const float a = w(2 * d - 1), b = w(2 * d), c = w(2 * d + 1);
      const int k = d + m;
      if (!vertical)
        out << "wa[" << k << "] = vec4(" << lit(b) << ", " << lit(a) << ", " << lit(b) << ", "
            << lit(a) << "); wb[" << k << "] = vec4(" << lit(c) << ", " << lit(b) << ", " << lit(c)
            << ", " << lit(b) << ");\n";
      else
        out << "wa[" << k << "] = vec4(" << lit(b) << ", " << lit(b) << ", " << lit(a) << ", "
            << lit(a) << "); wb[" << k << "] = vec4(" << lit(c) << ", " << lit(c) << ", " << lit(b)
            << ", " << lit(b) << ");\n";
    }
    out << "for(int k = 0; k < " << count << "; ++k){\n"
        << (vertical
                ? "coord = gl_TexCoord[0].xy + vec2(0.0, float(k - " + std::to_string(m) + "));\n"
                : "coord = gl_TexCoord[0].xy + vec2(float(k - " + std::to_string(m) + "), 0.0);\n")
        << "pc=texture2DRect(tex, coord);\n";
    if (mirror) out << mirror_line;
    // rrbb and ggaa line up each sampled column with the output channels; rgrg and baba do the
    // same for rows.
    out << (vertical ? "result += wa[k]*pc.rgrg + wb[k]*pc.baba;}\n"
                     : "result += wa[k]*pc.rrbb + wb[k]*pc.ggaa;}\n");
  } else {
    for (int d = -m; d <= m; ++d) {
      const float a = w(2 * d - 1), b = w(2 * d), c = w(2 * d + 1);
      if (!vertical)
        out << "coord = gl_TexCoord[0].xy + vec2(float(" << d << "),0);\n";
      else
        out << "coord = gl_TexCoord[0].xy + vec2(0, float(" << d << "));\n";
      out << "pc=texture2DRect(tex, coord);\n";
      if (mirror) out << mirror_line;
      if (!vertical) {
        if (b != 0) {
          out << "result += vec4(" << lit(b) << ", " << lit(a) << ", " << lit(b) << ", " << lit(a)
              << ")*pc.rrbb;\n";
          out << "result += vec4(" << lit(c) << ", " << lit(b) << ", " << lit(c) << ", " << lit(b)
              << ")*pc.ggaa;\n";
        } else {
          // With b at 0 the terms it weights vanish, so one swizzle pairs c and a with the
          // remaining inputs.
          out << "result += vec4(" << lit(c) << "," << lit(a) << "," << lit(c) << "," << lit(a)
              << ")*pc.grab;\n";
        }
      } else {
        if (b != 0) {
          out << "result += vec4(" << lit(b) << "," << lit(b) << "," << lit(a) << "," << lit(a)
              << ")*pc.rgrg;\n";
          out << "result += vec4(" << lit(c) << "," << lit(c) << "," << lit(b) << "," << lit(b)
              << ")*pc.baba;\n";
        } else {
          // The same single product for rows: barg lines c up with the bottom pixels and a with
          // the top ones.
          out << "result += vec4(" << lit(c) << "," << lit(c) << "," << lit(a) << "," << lit(a)
              << ")*pc.barg;\n";
        }
      }
    }
  }
  // The output keeps the input layout: r and g hold the top pair of each 2 x 2 block, b and a the
  // bottom pair.
  out << "gl_FragColor = result;}\n";
  return out.str();
}

FilterGLSL::FilterGLSL(float sigma) {
  const std::vector<float> taps =
      GaussianFilterTaps(sigma, GlobalParam::filter_width_factor, half_width);
  const bool loops = GlobalParam::shader_loops != 0;
  // packed_pyramid selects the 2 x 2 texel layout and shader_loops selects loops over unrolled
  // lines; both are read only here.
  if (GlobalParam::packed_pyramid) {
    const bool mirror = GlobalParam::packed_border_mirroring != 0;
    horizontal = new ProgramGLSL(PackedFilterSource(taps, false, mirror, loops).c_str());
    vertical = new ProgramGLSL(PackedFilterSource(taps, true, mirror, loops).c_str());
  } else {
    horizontal = new ProgramGLSL(UnpackedFilterSource(taps, false, loops).c_str());
    vertical = new ProgramGLSL(UnpackedFilterSource(taps, true, loops).c_str());
  }
  if (GlobalParam::verbose && GlobalParam::detail_output) {
    // Reports the full kernel size, e.g. 13x13 for half width 6.
    const int width = 2 * half_width + 1;
    std::cout << "Filter: sigma = " << sigma << ", size = " << width << "x" << width << std::endl;
  }
}

}  // namespace quellam
