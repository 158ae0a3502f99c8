#pragma once

// The CUDA descriptor matcher: all dot products between the two loaded sets on
// the device, then one best match per feature of set 0 (and, for mutual
// matching, per feature of set 1). Device images keep their storage between
// calls and only grow.

#include <vector>

#include "engine/cuda/cu_tex_image.h"
#include "engine/sift_matcher.h"

namespace quellam {

class SiftMatchCU : public SiftMatcher {
 public:
  // Up to `max_features` per set, a multiple of 32; 4096 for a value <= 0.
  explicit SiftMatchCU(int max_features);

  void PrepareMatcher() override;
  // Rounded up to a multiple of 32 and limited to the texture size limit.
  void SetFeatureCapacity(int n) override;
  void LoadDescriptorBytes(int set, int count, const unsigned char* bytes, int id = -1) override;
  // Each value v becomes the byte trunc(v * 512 + 0.5), saturated to 0..255.
  void LoadDescriptorFloats(int set, int count, const float* floats, int id = -1) override;
  int MatchDescriptors(int max_match, int (*pairs)[2], float distmax, float ratiomax,
                       int mutual) override;
  int MatchWithDistances(int count, int*** pairs_out, float** best_out, float** second_out,
                         float distmax, float ratiomax) override;
  void LoadFeatureLocations(int set, const float* locations, int gap) override;
  // H and F are never null here (the front puts the identity in place).
  int MatchGuided(int max_match, int (*pairs)[2], const float* H, const float* F, float distmax,
                  float ratiomax, float hdistmax, float fdistmax, int mutual) override;

  int MaxFeatures() const { return max_features_; }
  int FeatureCount(int set) const { return feature_count_[set]; }

 private:
  // Rows of the last dot products into the start of the host buffer, then
  // (mutual) the columns behind them; writes the accepted pairs.
  int CollectPairs(int max_match, int (*pairs)[2], float distmax, float ratiomax, int mutual);
  bool Ready() const;

  CuTexImage locations_[2];
  CuTexImage descriptors_[2];
  CuTexImage dot_;
  CuTexImage row_match_;
  CuTexImage column_match_;
  CuTexImage column_maxima_;
  CuTexImage best_distance_;
  CuTexImage second_distance_;
  int max_features_ = 4096;
  int feature_count_[2] = {0, 0};
  // A first load is never skipped: no identifier has been stored yet.
  bool has_identifier_[2] = {false, false};
  int identifier_[2] = {0, 0};
  bool locations_loaded_[2] = {false, false};
  int initialized_ = 0;
  std::vector<int> host_buffer_;
};

}  // namespace quellam
