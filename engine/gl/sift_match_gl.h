#pragma once

// The OpenGL descriptor matcher: both descriptor sets in RGBA8 rectangle
// textures (one feature a row of 32 texels), all dot products drawn into an
// M x M float texture (set 1 along x, set 0 along y; M the capacity), then one
// program that finds the best and second-best match of every row (or column)
// into a target 16 texels wide, read back with glReadPixels.

#include <memory>
#include <vector>

#include "engine/gl/gl_tex_image.h"
#include "engine/gl/program_glsl.h"
#include "engine/sift_matcher.h"

namespace quellam {

// Internal format of the dot-product texture and the match targets: the
// engine's default float format without float buffers and two-channel
// textures, else NVIDIA's three-channel float format where it exists.
unsigned MatchTextureFormat(bool float_buffers, bool two_channel_textures, bool nv_float_buffers,
                            unsigned default_format);

class SiftMatchGL : public SiftMatcher {
 public:
  // Up to `max_features` per set, rounded up to a multiple of 32; 4096 below 1.
  explicit SiftMatchGL(int max_features, int flag = 0);
  ~SiftMatchGL() override;

  // On the first call: the capability check, then textures and programs.
  void PrepareMatcher() override;
  void SetFeatureCapacity(int n) override;
  void LoadDescriptorBytes(int set, int count, const unsigned char* bytes, int id = -1) override;
  void LoadDescriptorFloats(int set, int count, const float* floats, int id = -1) override;
  int MatchDescriptors(int max_match, int (*pairs)[2], float distmax, float ratiomax,
                       int mutual) override;
  int MatchWithDistances(int count, int*** pairs_out, float** best_out, float** second_out,
                         float distmax, float ratiomax) override;
  void LoadFeatureLocations(int set, const float* locations, int gap) override;
  int MatchGuided(int max_match, int (*pairs)[2], const float* H, const float* F, float distmax,
                  float ratiomax, float hdistmax, float fdistmax, int mutual) override;

  int MaxFeatures() const { return max_features_; }
  bool Initialized() const { return initialized_ != 0; }
  const GLTexImage* DotProducts() const { return dot_.get(); }
  const GLTexImage* RowMatchTarget() const { return row_match_.get(); }
  unsigned MatchFormat() const { return format_; }

 private:
  void AllocateTextures();
  bool Ready() const;
  // Draws the dot products of the loaded sets (guided with H and F when given).
  void MultiplyDescriptors(const float* H, const float* F, float hdistmax, float fdistmax);
  // Runs the row (columns = false) or column match into its target and reads
  // it back, padded to the whole target: the index of each texel, or with
  // distances (index, best angle, second angle).
  std::vector<float> MatchLines(bool columns, float distmax, float ratiomax, bool with_distances);
  int CollectPairs(int max_match, int (*pairs)[2], float distmax, float ratiomax, int mutual);

  std::unique_ptr<GLTexImage> locations_[2];
  std::unique_ptr<GLTexImage> descriptors_[2];
  std::unique_ptr<GLTexImage> dot_;
  std::unique_ptr<GLTexImage> row_match_;
  std::unique_ptr<GLTexImage> column_match_;
  std::unique_ptr<ProgramGLSL> multiply_;
  std::unique_ptr<ProgramGLSL> multiply_guided_;
  std::unique_ptr<ProgramGLSL> column_program_;
  std::unique_ptr<ProgramGLSL> row_program_;
  unsigned format_ = 0;  // of the dot products and the match targets
  int max_features_ = 4096;
  int feature_count_[2] = {0, 0};
  // A first load is never skipped: no identifier has been stored yet.
  bool has_identifier_[2] = {false, false};
  int identifier_[2] = {0, 0};
  bool locations_loaded_[2] = {false, false};
  int initialized_ = 0;
  bool prepared_ = false;
  std::vector<int> host_buffer_;
};

}  // namespace quellam
