/*
 * Matches two sets of SIFT descriptors on the GPU: each set is stored as bytes in a device image,
 * optionally with a device image of point locations, and every match call multiplies the two sets
 * through the CUDA kernels, downloads the best column per row and turns it into index pairs on the
 * host. Calls must come in order: PrepareMatcher first, then descriptors for both sets, then
 * locations (needed only for guided matching), then a match call.
 */
#include "engine/cuda/sift_match_cu.h"

#include <algorithm>
#include <cstdio>

#include "engine/cuda/cuda_kernels.h"
#include "engine/global_param.h"

namespace quellam {

namespace {

// Each descriptor's 128 bytes fill this many four-channel texels of a one-row image.
constexpr int kTexelsPerDescriptor = 8;

int clamp_set(int set) { return std::clamp(set, 0, 1); }

unsigned char descriptor_byte(float v) {
  const float scaled = v * 512.0f + 0.5f;
  if (!(scaled > 0.0f)) return 0;  // NaN too
  return scaled >= 255.0f ? 255 : static_cast<unsigned char>(scaled);
}

void clear_outputs(int*** pairs_out, float** best_out, float** second_out) {
  *pairs_out = nullptr;
  *best_out = nullptr;
  *second_out = nullptr;
}

}  // namespace

// With no positive count, the capacity stays as the base class leaves it.
SiftMatchCU::SiftMatchCU(int max_features) : SiftMatcher(4096) {
  if (max_features > 0) {
    SetFeatureCapacity(max_features);
  }
}

void SiftMatchCU::PrepareMatcher() {
  if (initialized_) return;
  // CUDA needs no OpenGL context.
  if (GlobalParam::graphics_state < 1) GlobalParam::graphics_state = 1;
  initialized_ = 1;
}

// Rounds up to a multiple of 32, at least 32, and never past the texture limit: 100 becomes 128, 0
// becomes 32.
void SiftMatchCU::SetFeatureCapacity(int n) {
  const int rounded = (std::max(n, 1) + 31) / 32 * 32;
  max_features_ = std::min(rounded, GlobalParam::texture_size_limit);
}

void SiftMatchCU::LoadDescriptorBytes(int set, int count, const unsigned char* bytes, int id) {
  if (!initialized_) return;
  set = clamp_set(set);
  // Cleared even when the reload is skipped below, so locations must be loaded again after every
  // descriptor load.
  locations_loaded_[set] = false;
  // A repeated identifier other than -1 keeps the descriptors already on the device.
  if (id != -1 && has_identifier_[set] && id == identifier_[set]) return;
  identifier_[set] = id;
  has_identifier_[set] = true;
  // Descriptors beyond the capacity are dropped.
  const int n = std::clamp(count, 0, max_features_);
  feature_count_[set] = n;
  if (n == 0 || bytes == nullptr) {
    feature_count_[set] = 0;
    return;
  }
  descriptors_[set].InitTexture(n * kTexelsPerDescriptor, 1, 4);
  descriptors_[set].UploadFromHost(bytes);
  // A failed allocation leaves an empty image: nothing to match against.
  if (descriptors_[set].data() == nullptr) feature_count_[set] = 0;
}

void SiftMatchCU::LoadDescriptorFloats(int set, int count, const float* floats, int id) {
  if (!initialized_ || floats == nullptr) return;
  const int n = std::clamp(count, 0, max_features_);
  std::vector<unsigned char> bytes(static_cast<size_t>(n) * 128);
  // Only the first n descriptors are converted, so the input needs n * 128 floats.
  for (size_t k = 0; k < bytes.size(); ++k) bytes[k] = descriptor_byte(floats[k]);
  LoadDescriptorBytes(clamp_set(set), n, bytes.data(), id);
}

void SiftMatchCU::LoadFeatureLocations(int set, const float* locations, int gap) {
  if (set < 0 || set > 1 || locations == nullptr) return;
  // The count comes from the last descriptor load, so that load must come first.
  const int n = feature_count_[set];
  if (n <= 0) return;
  locations_[set].InitTexture(n, 1, 2);
  if (gap == 0) {
    locations_[set].UploadFromHost(locations);
  } else {
    std::vector<float> packed(2 * static_cast<size_t>(n));
    // gap is the number of extra floats after each x, y pair; with gap 2, records of 4 floats give
    // their first two, and a negative gap reads packed pairs.
    const size_t stride = 2 + static_cast<size_t>(std::max(gap, 0));
    for (int i = 0; i < n; ++i) {
      packed[2 * i] = locations[i * stride];
      packed[2 * i + 1] = locations[i * stride + 1];
    }
    locations_[set].UploadFromHost(packed.data());
  }
  locations_loaded_[set] = locations_[set].data() != nullptr;
}

bool SiftMatchCU::Ready() const {
  return initialized_ && feature_count_[0] > 0 && feature_count_[1] > 0;
}

int SiftMatchCU::CollectPairs(int max_match, int (*pairs)[2], float distmax, float ratiomax,
                              int mutual) {
  const int n0 = feature_count_[0], n1 = feature_count_[1];
  CudaKernels::MatchRows(&dot_, &row_match_, distmax, ratiomax);
  // Row matches fill the first n0 entries and column matches the next n1; anything not downloaded
  // stays -1, meaning no match.
  host_buffer_.assign(static_cast<size_t>(n0) + n1, -1);
  if (row_match_.data() != nullptr) row_match_.DownloadToHost(host_buffer_.data());
  if (mutual) {
    CudaKernels::MatchColumns(&column_maxima_, &column_match_, distmax, ratiomax);
    if (column_match_.data() != nullptr) column_match_.DownloadToHost(host_buffer_.data() + n0);
  }
  int written = 0;
  for (int i = 0; i < n0 && written < max_match; ++i) {
    const int j = host_buffer_[i];
    if (j < 0 || j >= n1) continue;
    // In mutual mode, row i's pick j is kept only if column j picked i back.
    if (mutual && host_buffer_[n0 + j] != i) continue;
    pairs[written][0] = i;
    pairs[written][1] = j;
    ++written;
  }
  return written;
}

int SiftMatchCU::MatchDescriptors(int max_match, int (*pairs)[2], float distmax, float ratiomax,
                                  int mutual) {
  if (!Ready()) return 0;
  // Column maxima are computed only when mutual matching will read them.
  CudaKernels::MultiplyDescriptors(&descriptors_[0], &descriptors_[1], &dot_,
                                   mutual ? &column_maxima_ : nullptr);
  return CollectPairs(max_match, pairs, distmax, ratiomax, mutual);
}

int SiftMatchCU::MatchGuided(int max_match, int (*pairs)[2], const float* H, const float* F,
                             float distmax, float ratiomax, float hdistmax, float fdistmax,
                             int mutual) {
  if (!Ready() || !locations_loaded_[0] || !locations_loaded_[1]) return 0;
  CudaKernels::MultiplyDescriptorsGuided(&descriptors_[0], &descriptors_[1], &locations_[0],
                                         &locations_[1], &dot_, mutual ? &column_maxima_ : nullptr,
                                         H, hdistmax, F, fdistmax);
  return CollectPairs(max_match, pairs, distmax, ratiomax, mutual);
}

int SiftMatchCU::MatchWithDistances(int count, int*** pairs_out, float** best_out,
                                    float** second_out, float distmax, float ratiomax) {
  // Cleared first so that every early return leaves the caller null outputs.
  clear_outputs(pairs_out, best_out, second_out);
  if (!Ready()) return 0;
  const int n0 = feature_count_[0];
  // A count clamped by the capacity no longer equals the requested count, and the call then
  // returns nothing.
  if (count != n0) {
    std::fprintf(stderr,
                 "[SiftMatchCU]: %d descriptors asked for, %d loaded (feature capacity %d); "
                 "no matches\n",
                 count, n0, max_features_);
    return 0;
  }
  CudaKernels::MultiplyDescriptors(&descriptors_[0], &descriptors_[1], &dot_, nullptr);
  CudaKernels::LaunchRowMatchWithDistances(&dot_, &row_match_, &best_distance_, &second_distance_,
                                           distmax, ratiomax);
  // A failed device allocation leaves an empty image: no rows rather than stale ones.
  if (dot_.height() != n0 || row_match_.width() != n0 || best_distance_.width() != n0 ||
      second_distance_.width() != n0 || row_match_.data() == nullptr ||
      best_distance_.data() == nullptr || second_distance_.data() == nullptr) {
    return 0;
  }
  host_buffer_.resize(n0);
  std::vector<float> best(n0), second(n0);
  row_match_.DownloadToHost(host_buffer_.data());
  best_distance_.DownloadToHost(best.data());
  second_distance_.DownloadToHost(second.data());

  // With both limits exactly 1, every row is reported, including rows whose match is -1; otherwise
  // only rows with a match are.
  const bool every_row = distmax == 1.0f && ratiomax == 1.0f;
  int m = n0;
  if (!every_row) {
    m = static_cast<int>(
        std::count_if(host_buffer_.begin(), host_buffer_.end(), [](int j) { return j >= 0; }));
  }
  MatchReply rows;
  rows.Allocate(m);
  int k = 0;
  for (int i = 0; i < n0; ++i) {
    if (!every_row && host_buffer_[i] < 0) continue;
    rows.pairs[0][k] = i;
    rows.pairs[1][k] = host_buffer_[i];
    rows.best[k] = best[i];
    rows.second[k] = second[i];
    ++k;
  }
  // Gives the caller the three arrays, each m entries long.
  rows.Release(pairs_out, best_out, second_out);
  return m;
}

}  // namespace quellam
