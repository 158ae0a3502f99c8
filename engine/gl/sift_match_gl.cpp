/*
 * Matches two sets of SIFT descriptors on the GPU through GLSL programs drawn into textures. Each
 * set's 128 descriptor bytes per feature go into one RGBA8 texture row, and the optional feature
 * positions go into a one-column float texture. MultiplyDescriptors fills a dot-product texture
 * with set 1 across and set 0 down. In guided mode it zeroes pairs that fail a homography or
 * epipolar limit. MatchLines then scans its rows or columns for the best and second-best product,
 * turns them into angles, applies the distance and ratio limits, and reads the winners back.
 * PrepareMatcher must succeed before any load or match does anything, and positions must be loaded
 * after the descriptors of the same set.
 */
#include "engine/gl/sift_match_gl.h"

#include <GL/glew.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>

#include "engine/back_ends.h"
#include "engine/gl/global_util.h"
#include "engine/gl/shader_man.h"
#include "engine/global_param.h"

namespace quellam {

namespace {

// 32 RGBA8 texels hold the 128 bytes of one descriptor, so each feature fills exactly one texture
// row.
constexpr int kTexelsPerFeature = 32;
// Match results are laid out 16 features per row, so line k sits at column k % 16, row k / 16.
constexpr int kBlockWidth = 16;
// 255^2 / 512^2: products of texels normalised to 0..1 back to the dot
// product of the unit descriptors.
constexpr const char* kDotScale = "0.248050689697265625";

// An index below 0 selects set 0 and one above 1 selects set 1.
int ClampSet(int set) { return std::clamp(set, 0, 1); }

// Scales by 512 and rounds half up, saturating at 255. For example, 0.1 gives 51.2 + 0.5 = 51.7,
// stored as 51, and any value from about 0.497 up stores 255.
unsigned char DescriptorByte(float v) {
  const float scaled = v * 512.0f + 0.5f;
  // A NaN fails every comparison, so the negated test sends it to 0 along with zero and negative
  // values.
  if (!(scaled > 0.0f)) return 0;  // NaN too
  return scaled >= 255.0f ? 255 : static_cast<unsigned char>(scaled);
}

// Output texel (x, y) holds the dot product of set-0 feature y (tex1) and set-1 feature x (tex2).
// The guided variant writes 0 for pairs outside either limit, and a 0 can never be chosen as a
// best match.
std::string MultiplySource(bool guided) {
  std::ostringstream s;
  if (GlobalParam::nvidia_gpu) s << "#pragma optionNV(ifcvt none)\n#pragma optionNV(unroll all)\n";
  s << "#define SIFT_PER_STRIPE 1.0\n#define PIXEL_PER_SIFT " << kTexelsPerFeature << "\n"
    << "uniform sampler2DRect tex1; uniform sampler2DRect tex2;\n";
  if (guided) {
    s << "uniform sampler2DRect texL1; uniform sampler2DRect texL2;\n"
         "uniform mat3 H; uniform mat3 F; uniform vec3 size;\n";
  } else {
    s << "uniform vec2 size;\n";
  }
  // One feature per texture row: row = index / SIFT_PER_STRIPE, columns from 0.
  s << "void main(){\n"
       "  vec2 p = floor(gl_TexCoord[0].st);\n"
       "  float r1 = floor(p.y / SIFT_PER_STRIPE) + 0.5; float r2 = floor(p.x / SIFT_PER_STRIPE) + "
       "0.5;\n";
  // A pair exactly at a guide's limit still matches (the CUDA kernel drops it).
  if (guided) {
    // Positions are read from the red and alpha channels of the location textures. A pair is kept
    // when its homography transfer error on each axis is within size.y and its Sampson-style
    // epipolar error is within size.z. Here loc2 * F is F transposed times loc2. The negated tests
    // also reject NaN results.
    s << "  vec3 loc1 = vec3(texture2DRect(texL1, vec2(0.5, r1)).ra, 1.0);\n"
         "  vec3 loc2 = vec3(texture2DRect(texL2, vec2(0.5, r2)).ra, 1.0);\n"
         "  vec3 h = H * loc1;\n"
         "  vec2 d = abs(h.xy / h.z - loc2.xy);\n"
         "  if(!(max(d.x, d.y) <= size.y)){ gl_FragColor = vec4(0.0); return; }\n"
         "  vec3 l = F * loc1; vec3 k = loc2 * F; float e = dot(loc2, l);\n"
         "  if(!(e * e / (dot(l.xy, l.xy) + dot(k.xy, k.xy)) <= size.z)){ gl_FragColor = "
         "vec4(0.0); "
         "return; }\n";
  }
  // The 32 RGBA products are summed per channel, then collapsed and rescaled by the dot with the
  // constant vector.
  s << "  vec4 sum = vec4(0.0);\n"
       "  for(int i = 0; i < PIXEL_PER_SIFT; ++i){\n"
       "    float c = float(i) + 0.5;\n"
       "    sum += texture2DRect(tex1, vec2(c, r1)) * texture2DRect(tex2, vec2(c, r2));\n"
       "  }\n"
       "  gl_FragColor = vec4(dot(sum, vec4("
    << kDotScale << ")), 0.0, 0.0, 0.0);\n}\n";
  return s.str();
}

// Row match (a set-0 feature against every set-1 feature) or column match.
// The row match passes at equality with the limits, the column match fails.
// Only a product above 0 names a best feature, as in the CUDA kernels: a line
// of zeros (every pair dropped by a guide) keeps index -1.
std::string MatchSource(bool columns) {
  // Each fragment handles line k = p.x + 16 * p.y, scanning param.x entries. The strict > keeps
  // the earliest index on ties, and a tie pushes the equal value into second. Worked case: best
  // 0.9 gives a1 of about 0.451 and second 0.7 gives a2 of about 0.795. With ratio 0.8 the bound
  // is about 0.636, so the match is kept if distmax is at least 0.451. The output is (index, a1,
  // a2, k).
  std::ostringstream s;
  s << "#define BLOCK_WIDTH " << kBlockWidth << ".0\n"
    << "uniform sampler2DRect tex; uniform vec3 param;\n"
       "void main(){\n"
       "  vec2 p = floor(gl_TexCoord[0].st);\n"
       "  float k = p.x + p.y * BLOCK_WIDTH;\n"
       "  float best = 0.0; float second = 0.0; float index = -1.0;\n"
       "  for(float i = 0.0; i < param.x; i += 1.0){\n"
    << (columns ? "    float v = texture2DRect(tex, vec2(k + 0.5, i + 0.5)).r;\n"
                : "    float v = texture2DRect(tex, vec2(i + 0.5, k + 0.5)).r;\n")
    << "    if(v > best){ second = best; best = v; index = i; }\n"
       "    else if(v > second) second = v;\n"
       "  }\n"
       "  float a1 = acos(min(best, 1.0)); float a2 = acos(min(second, 1.0));\n"
    << (columns ? "  if(a1 >= param.y || a1 >= param.z * a2) index = -1.0;\n"
                : "  if(a1 > param.y || a1 > param.z * a2) index = -1.0;\n")
    << "  gl_FragColor = vec4(index, a1, a2, k);\n}\n";
  return s.str();
}

// Linking is not checked here; PrepareMatcher tests IsLinked on every program it builds.
std::unique_ptr<ProgramGLSL> Build(const std::string& source) {
  return std::make_unique<ProgramGLSL>(source.c_str());
}

}  // namespace

// Returns default_format when both float buffers and two-channel textures are off. Otherwise it
// returns an RGB float format, the NV one when nv_float_buffers is set, so that angles and indices
// are stored unquantised.
unsigned MatchTextureFormat(bool float_buffers, bool two_channel_textures, bool nv_float_buffers,
                            unsigned default_format) {
  if (!float_buffers && !two_channel_textures) return default_format;
  return nv_float_buffers ? GL_FLOAT_RGB_NV : GL_RGB32F;
}

// The flag is ignored. The capacity is rounded up to a multiple of 32, so 1000 becomes 1024, and
// anything below 1 becomes 4096.
SiftMatchGL::SiftMatchGL(int max_features, int /*flag*/) : SiftMatcher(4096) {
  max_features_ = max_features < 1 ? 4096 : (max_features + 31) / 32 * 32;
}

SiftMatchGL::~SiftMatchGL() = default;

void SiftMatchGL::PrepareMatcher() {
  // prepared_ is set before any check, so a failed preparation is never retried and leaves
  // initialized_ unset.
  if (prepared_) return;
  prepared_ = true;
  // The engine's context must be current for any texture or program; a back
  // end without a context or capability check cannot run.
  const BackEnds& back_ends = EngineBackEnds();
  if (back_ends.create_gl_context == nullptr || back_ends.check_gl_support == nullptr) return;
  if (!back_ends.create_gl_context()) return;
  back_ends.check_gl_support();
  if (GlobalParam::graphics_state == 0) return;
  // Capacity cannot exceed what one texture dimension allows, because the dot texture is capacity
  // by capacity.
  max_features_ = std::min(max_features_, GlobalParam::texture_size_limit);
  AllocateTextures();
  multiply_ = Build(MultiplySource(false));
  multiply_guided_ = Build(MultiplySource(true));
  column_program_ = Build(MatchSource(true));
  row_program_ = Build(MatchSource(false));
  // Every load and match is gated on initialized_, which needs all four programs to link.
  initialized_ = multiply_->IsLinked() && multiply_guided_->IsLinked() &&
                 column_program_->IsLinked() && row_program_->IsLinked();
}

// Creates fresh textures, replacing and freeing any earlier ones. With m = 4096 the dot texture is
// 4096 x 4096 and each match texture is 16 x 256.
void SiftMatchGL::AllocateTextures() {
  const int m = std::min(max_features_, GlobalParam::texture_size_limit);
  for (int set = 0; set < 2; ++set) {
    descriptors_[set] = std::make_unique<GLTexImage>();
    descriptors_[set]->InitTexture(kTexelsPerFeature, m, true, GL_RGBA8);
    locations_[set] = std::make_unique<GLTexImage>();
    locations_[set]->InitTexture(1, m, true);
  }
  // The float-buffer flag is NVIDIA's extension itself, whoever made the driver.
  format_ = MatchTextureFormat(GlobalParam::float_buffers, GlobalParam::two_channel_textures,
                               GlobalParam::float_buffers, GlobalParam::internal_format);
  dot_ = std::make_unique<GLTexImage>();
  row_match_ = std::make_unique<GLTexImage>();
  column_match_ = std::make_unique<GLTexImage>();
  dot_->InitTexture(m, m, true, format_);
  row_match_->InitTexture(kBlockWidth, std::max(1, m / kBlockWidth), true, format_);
  column_match_->InitTexture(kBlockWidth, std::max(1, m / kBlockWidth), true, format_);
}

void SiftMatchGL::SetFeatureCapacity(int n) {
  // Rounded up to a multiple of 32 and clamped to the texture limit, so n = 1000 gives 1024 and n
  // <= 0 gives 32.
  const int m = std::min((std::max(n, 1) + 31) / 32 * 32, GlobalParam::texture_size_limit);
  if (m > max_features_) {
    max_features_ = m;
    if (initialized_) AllocateTextures();
    for (int set = 0; set < 2; ++set) {
      identifier_[set] = -1;
      has_identifier_[set] = true;
      feature_count_[set] = 1;
      locations_loaded_[set] = false;
    }
  } else {
    // Shrinking keeps the larger textures and only lowers the per-load clamp.
    max_features_ = m;
  }
}

void SiftMatchGL::LoadDescriptorBytes(int set, int count, const unsigned char* bytes, int id) {
  if (!initialized_) return;
  set = ClampSet(set);
  // Positions are invalidated even when the upload is skipped, so they must be reloaded after
  // every descriptor load.
  locations_loaded_[set] = false;
  // Calling again with the same id skips the upload and ignores count, keeping the earlier feature
  // count. An id of -1 always uploads.
  if (id != -1 && has_identifier_[set] && id == identifier_[set]) return;
  identifier_[set] = id;
  has_identifier_[set] = true;
  const int n = std::clamp(count, 0, max_features_);
  feature_count_[set] = bytes == nullptr ? 0 : n;
  if (feature_count_[set] == 0) return;
  GLTexImage* t = descriptors_[set].get();
  t->BindTex();
  // Rows of 32 * 4 bytes need no padding; alignment 1 is set for the upload and restored to 4
  // after it. Unbinding the unpack buffer makes bytes a client-memory pointer.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
  glTexSubImage2D(GlobalParam::texture_target, 0, 0, 0, kTexelsPerFeature, n, GL_RGBA,
                  GL_UNSIGNED_BYTE, bytes);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  t->UnbindTex();
}

void SiftMatchGL::LoadDescriptorFloats(int set, int count, const float* floats, int id) {
  // A null pointer returns here without touching any state, unlike a null byte pointer, which
  // records zero features.
  if (!initialized_ || floats == nullptr) return;
  const int n = std::clamp(count, 0, max_features_);
  std::vector<unsigned char> bytes(static_cast<std::size_t>(n) * 128);
  // Reads exactly n * 128 floats, after count has been clamped to capacity.
  for (std::size_t k = 0; k < bytes.size(); ++k) bytes[k] = DescriptorByte(floats[k]);
  LoadDescriptorBytes(ClampSet(set), n, bytes.data(), id);
}

void SiftMatchGL::LoadFeatureLocations(int set, const float* locations, int gap) {
  // Here the set index is rejected rather than clamped.
  if (!initialized_ || set < 0 || set > 1 || locations == nullptr) return;
  // Uses the count from the last descriptor load of this set, so descriptors must be loaded first.
  const int n = feature_count_[set];
  if (n <= 0) return;
  std::vector<float> pairs(2 * static_cast<std::size_t>(n));
  // Each feature takes x, y, then gap skipped floats. With gap 2, the second feature's x and y are
  // read at offsets 4 and 5; a negative gap counts as 0.
  const std::size_t stride = 2 + static_cast<std::size_t>(std::max(gap, 0));
  for (int i = 0; i < n; ++i) {
    pairs[2 * i] = locations[i * stride];
    pairs[2 * i + 1] = locations[i * stride + 1];
  }
  GLTexImage* t = locations_[set].get();
  t->BindTex();
  glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
  // Uploaded as two-channel float data, which the guided shader reads back through .ra.
  glTexSubImage2D(GlobalParam::texture_target, 0, 0, 0, 1, n, GL_LUMINANCE_ALPHA, GL_FLOAT,
                  pairs.data());
  t->UnbindTex();
  locations_loaded_[set] = true;
}

bool SiftMatchGL::Ready() const {
  return initialized_ && feature_count_[0] > 0 && feature_count_[1] > 0;
}

void SiftMatchGL::MultiplyDescriptors(const float* H, const float* F, float hdistmax,
                                      float fdistmax) {
  const int n0 = feature_count_[0], n1 = feature_count_[1];
  // Width n1 and height n0, so column x indexes set 1 and row y indexes set 0, matching the
  // shader's r2 and r1.
  dot_->SetImageSize(n1, n0);
  FramebufferBinding binding;
  glDrawBuffer(GL_COLOR_ATTACHMENT0_EXT);
  dot_->AttachToFramebuffer(0);
  dot_->FitDrawViewport();
  glActiveTexture(GL_TEXTURE0);
  descriptors_[0]->BindTex();
  glActiveTexture(GL_TEXTURE1);
  descriptors_[1]->BindTex();
  // A non-null H selects the guided program, which also binds both location textures on units 2
  // and 3.
  ProgramGLSL* program = H ? multiply_guided_.get() : multiply_.get();
  program->UseProgram();
  glUniform1i(program->Uniform("tex1"), 0);
  glUniform1i(program->Uniform("tex2"), 1);
  if (H) {
    glActiveTexture(GL_TEXTURE2);
    locations_[0]->BindTex();
    glActiveTexture(GL_TEXTURE3);
    locations_[1]->BindTex();
    glUniform1i(program->Uniform("texL1"), 2);
    glUniform1i(program->Uniform("texL2"), 3);
    // Row-major matrices: the GL transposes them.
    glUniformMatrix3fv(program->Uniform("H"), 1, GL_TRUE, H);
    glUniformMatrix3fv(program->Uniform("F"), 1, GL_TRUE, F);
    glUniform3f(program->Uniform("size"), float(max_features_), hdistmax, fdistmax);
  } else {
    glUniform2f(program->Uniform("size"), float(max_features_), float(max_features_));
  }
  dot_->DrawQuad();
  // Unbinds the four units used in guided mode or the two used otherwise.
  GLTexImage::UnbindMultiTex(H ? 4 : 2);
  glUseProgram(0);
  GLTexImage::DetachFromFramebuffer(0);
}

std::vector<float> SiftMatchGL::MatchLines(bool columns, float distmax, float ratiomax,
                                           bool with_distances) {
  // Row matching runs one line per set-0 feature across all set-1 features; column matching does
  // the reverse.
  const int lines = feature_count_[columns ? 1 : 0];
  const int across = feature_count_[columns ? 0 : 1];
  // Rounded up to whole rows of 16; 100 features give 7 rows, or 112 result slots.
  const int rows = (lines + kBlockWidth - 1) / kBlockWidth;
  GLTexImage* target = columns ? column_match_.get() : row_match_.get();
  // The target only grows. The shader reads the whole dot texture, so MultiplyDescriptors must run
  // first.
  if (target->GetTexHeight() < rows) target->InitTexture(kBlockWidth, rows, true, format_);
  target->SetImageSize(kBlockWidth, rows);
  // Whole rows of 16 are read back, beyond the last feature.
  const int channels = with_distances ? 3 : 1;
  // Pre-filled with -1 so slots the read does not cover still mean no match. With distances, each
  // slot holds index, best angle and second angle.
  std::vector<float> out(static_cast<std::size_t>(kBlockWidth) * rows * channels, -1.0f);
  FramebufferBinding binding;
  glDrawBuffer(GL_COLOR_ATTACHMENT0_EXT);
  target->AttachToFramebuffer(0);
  target->FitDrawViewport();
  glActiveTexture(GL_TEXTURE0);
  dot_->BindTex();
  ProgramGLSL* program = columns ? column_program_.get() : row_program_.get();
  program->UseProgram();
  glUniform1i(program->Uniform("tex"), 0);
  glUniform3f(program->Uniform("param"), float(across), distmax, ratiomax);
  target->DrawQuad();
  glUseProgram(0);
  dot_->UnbindTex();
  glReadBuffer(GL_COLOR_ATTACHMENT0_EXT);
  glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
  glReadPixels(0, 0, kBlockWidth, rows, with_distances ? GL_RGB : GL_RED, GL_FLOAT, out.data());
  GLTexImage::DetachFromFramebuffer(0);
  return out;
}

int SiftMatchGL::CollectPairs(int max_match, int (*pairs)[2], float distmax, float ratiomax,
                              int mutual) {
  const int n0 = feature_count_[0], n1 = feature_count_[1];
  const std::vector<float> rows = MatchLines(false, distmax, ratiomax, false);
  // The first n0 entries hold set-1 indices for each set-0 feature; when mutual is set, the next
  // n1 entries hold set-0 indices for each set-1 feature. The float indices are truncated to int.
  host_buffer_.assign(static_cast<std::size_t>(n0) + n1, -1);
  for (int i = 0; i < n0; ++i) host_buffer_[i] = static_cast<int>(rows[i]);
  if (mutual) {
    const std::vector<float> columns = MatchLines(true, distmax, ratiomax, false);
    for (int j = 0; j < n1; ++j) host_buffer_[n0 + j] = static_cast<int>(columns[j]);
  }
  return CollectMatchPairs(host_buffer_.data(), n0, mutual ? host_buffer_.data() + n0 : nullptr, n1,
                           max_match, pairs);
}

int SiftMatchGL::MatchDescriptors(int max_match, int (*pairs)[2], float distmax, float ratiomax,
                                  int mutual) {
  // Returns 0 unless both sets hold at least one feature.
  if (!Ready()) return 0;
  MultiplyDescriptors(nullptr, nullptr, 0, 0);
  return CollectPairs(max_match, pairs, distmax, ratiomax, mutual);
}

int SiftMatchGL::MatchGuided(int max_match, int (*pairs)[2], const float* H, const float* F,
                             float distmax, float ratiomax, float hdistmax, float fdistmax,
                             int mutual) {
  // Guided matching also needs both position textures loaded since their sets' last descriptor
  // loads, plus both matrices, which are read as row-major 3x3.
  if (!Ready() || !locations_loaded_[0] || !locations_loaded_[1] || H == nullptr || F == nullptr) {
    return 0;
  }
  MultiplyDescriptors(H, F, hdistmax, fdistmax);
  return CollectPairs(max_match, pairs, distmax, ratiomax, mutual);
}

int SiftMatchGL::MatchWithDistances(int count, int*** pairs_out, float** best_out,
                                    float** second_out, float distmax, float ratiomax) {
  *pairs_out = nullptr;
  *best_out = nullptr;
  *second_out = nullptr;
  if (!Ready()) return 0;
  const int n0 = feature_count_[0];
  // The caller's count must equal the number of set-0 descriptors actually loaded, which may be
  // smaller after clamping to capacity.
  if (count != n0) {
    std::fprintf(stderr,
                 "[SiftMatchGL]: %d descriptors asked for, %d loaded (feature capacity %d); "
                 "no matches\n",
                 count, n0, max_features_);
    return 0;
  }
  MultiplyDescriptors(nullptr, nullptr, 0, 0);
  // Only row matches are computed here, with both angles read back for each set-0 feature.
  const std::vector<float> rows = MatchLines(false, distmax, ratiomax, true);
  std::vector<float> best(n0), second(n0);
  host_buffer_.resize(n0);
  for (int i = 0; i < n0; ++i) {
    host_buffer_[i] = static_cast<int>(rows[3 * i]);
    best[i] = rows[3 * i + 1];
    second[i] = rows[3 * i + 2];
  }
  // The flag passed is true only when both limits are exactly 1.0.
  return BuildMatchReply(host_buffer_.data(), best.data(), second.data(), n0,
                         distmax == 1.0f && ratiomax == 1.0f, pairs_out, best_out, second_out);
}

}  // namespace quellam
