/*
 * Matches SIFT descriptors through an implementation chosen lazily: the first CheckGraphicsContext
 * builds a CUDA matcher when a device check passes, and otherwise builds an OpenGL one. The choice
 * follows backend_ and GlobalParam, and SelectBackend and ParseDeviceArguments only have an effect
 * before it is made. Until then every load is ignored and every match returns 0. MatchReply owns
 * the malloc'd pair rows and best and second distance arrays of one result. BuildMatchReply fills
 * one from per-row arrays and hands them to the caller, who releases them with FreeMatchReply.
 */
#include "engine/sift_matcher.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "engine/back_ends.h"
#include "engine/class_allocation.h"
#include "engine/cuda/sift_match_cu.h"
#include "engine/gl/sift_match_gl.h"
#include "engine/global_param.h"
#include "engine/option_key.h"

namespace quellam {

// pairs holds two row arrays (first and second index). The rows are freed before the outer array,
// and each pointer may be null.
void FreeMatchReply(int** pairs, float* best, float* second) {
  if (pairs != nullptr) {
    std::free(pairs[0]);
    std::free(pairs[1]);
  }
  std::free(pairs);
  std::free(best);
  std::free(second);
}

// The previous result is freed first, so repeated fetches into one reply do not leak.
void MatchReply::Fetch(SiftMatcher& matcher, int count, float distmax, float ratiomax) {
  FreeMatchReply(pairs, best, second);
  rows = matcher.MatchWithDistances(count, &pairs, &best, &second, distmax, ratiomax);
}

void MatchReply::Allocate(int n) {
  FreeMatchReply(pairs, best, second);
  // At least one element, so n = 0 still gets real buffers rather than zero-size allocations.
  const size_t count = static_cast<size_t>(std::max(n, 1));
  rows = 0;
  // calloc leaves both row pointers null, so a partial failure frees only what was really
  // allocated.
  pairs = static_cast<int**>(std::calloc(2, sizeof(int*)));
  if (pairs != nullptr) {
    pairs[0] = static_cast<int*>(std::malloc(count * sizeof(int)));
    pairs[1] = static_cast<int*>(std::malloc(count * sizeof(int)));
  }
  best = static_cast<float*>(std::malloc(count * sizeof(float)));
  second = static_cast<float*>(std::malloc(count * sizeof(float)));
  if (pairs == nullptr || pairs[0] == nullptr || pairs[1] == nullptr || best == nullptr ||
      second == nullptr) {
    // On any failed allocation everything is freed and nulled before throwing, with rows left at
    // 0.
    FreeMatchReply(pairs, best, second);
    pairs = nullptr;
    best = second = nullptr;
    throw std::bad_alloc();
  }
  // rows is set only once every buffer exists.
  rows = n;
}

// Ownership passes to the caller, who frees the buffers with FreeMatchReply. Nulling the members
// leaves this reply referring to nothing.
void MatchReply::Release(int*** pairs_out, float** best_out, float** second_out) {
  *pairs_out = pairs;
  *best_out = best;
  *second_out = second;
  pairs = nullptr;
  best = second = nullptr;
  rows = 0;
}

// Class allocation goes through EngineAllocate; the engine tests expect std::bad_alloc when it
// fails.
void* SiftMatcher::operator new(std::size_t size) { return EngineAllocate(size); }

void SiftMatcher::operator delete(void* p) { EngineFree(p); }

// Capacity is raised to at least 1024.
SiftMatcher::SiftMatcher(int capacity) : capacity_(capacity >= 1024 ? capacity : 1024) {}

SiftMatcher::~SiftMatcher() { delete implementation_; }

int SiftMatcher::CreateGraphicsContext() {
  // Values below 3 try to make an OpenGL context first. With no creator, or a failed creation,
  // backend_ becomes 3 and the CUDA path is used.
  if (backend_ < 3) {
    const BackEnds& back_ends = EngineBackEnds();
    if (back_ends.create_gl_context == nullptr || back_ends.create_gl_context() == 0) {
      backend_ = 3;
    }
  }
  return CheckGraphicsContext();
}

int SiftMatcher::CheckGraphicsContext() {
  if (implementation_ == nullptr) CreateImplementation();
  return GlobalParam::graphics_state;
}

void SiftMatcher::CreateImplementation() {
  const BackEnds& back_ends = EngineBackEnds();
  // 1 and 2 ask for OpenGL, and 0 follows use_cuda.
  const bool wants_gl = backend_ == 1 || backend_ == 2 || (backend_ == 0 && !GlobalParam::use_cuda);
  if (wants_gl) {
    // An OpenGL back end that cannot run counts as failed.
    if (back_ends.check_gl_support != nullptr) back_ends.check_gl_support();
    // The support check reports through graphics_state, where 0 means OpenGL cannot run.
    if (back_ends.check_gl_support == nullptr || GlobalParam::graphics_state == 0) backend_ = 3;
  }
  const bool wants_cuda = backend_ == 3 || (backend_ == 0 && GlobalParam::use_cuda);
  // CUDA is used only when the device check for cuda_device_index returns nonzero.
  if (wants_cuda && back_ends.check_cuda_device != nullptr &&
      back_ends.check_cuda_device(GlobalParam::cuda_device_index) != 0) {
    backend_ = 3;
    implementation_ = new SiftMatchCU(capacity_);
  } else {
    // Without a usable device the OpenGL matcher is the fall-back; when
    // OpenGL cannot run either, its operations fail.
    backend_ = 2;
    implementation_ = new SiftMatchGL(capacity_, 1);
  }
  if (GlobalParam::verbose) std::printf("[SiftMatcher]: %s\n\n", backend_ == 3 ? "CUDA" : "GLSL");
  implementation_->PrepareMatcher();
}

void SiftMatcher::SelectBackend(int language) {
  if (implementation_ != nullptr) return;
  // Values from 3 up pick CUDA device language - 3: for example, 4 selects device 1 with backend
  // 3.
  if (language >= 3) GlobalParam::cuda_device_index = language - 3;
  backend_ = std::min(language, 3);
}

void SiftMatcher::ParseDeviceArguments(int argc, const char* const* argv) {
  // Only read before an implementation exists and while graphics_state is still -1.
  if (implementation_ != nullptr || GlobalParam::graphics_state != -1 || argv == nullptr) return;
  // i + 1 < argc gives every key a value. A consumed value is skipped by the ++i inside each
  // branch.
  for (int i = 0; i + 1 < argc; ++i) {
    const std::string key = OptionKey(argv[i]);
    const char* value = argv[i + 1];
    if (key == "cuda") {
      int device = 0;
      // A value that is not a number selects device 0.
      if (value == nullptr || std::sscanf(value, "%d", &device) != 1) device = 0;
      GlobalParam::cuda_device_index = device;
      ++i;
    } else if (key == "winp" && GlobalParam::graphics_state != 2) {
      int x = 0, y = 0;
      // The window position is written as "XxY", for example "100x50".
      if (value != nullptr && std::sscanf(value, "%dx%d", &x, &y) == 2) {
        GlobalParam::window_x = x;
        GlobalParam::window_y = y;
      }
      ++i;
    } else if (key == "disp" && GlobalParam::graphics_state != 2) {
      GlobalParam::display_name = value;
      ++i;
    }
  }
}

void SiftMatcher::SetFeatureCapacity(int n) {
  // The floor here is 128, lower than the constructor's 1024. Before an implementation exists, the
  // value only replaces the capacity it will be built with.
  const int capacity = std::max(n, 128);
  if (implementation_ != nullptr) {
    implementation_->SetFeatureCapacity(capacity);
  } else {
    capacity_ = capacity;
  }
}

// Without an implementation (none could be made) every operation fails
// quietly: loads do nothing and matches return 0.
void SiftMatcher::LoadDescriptorBytes(int set, int count, const unsigned char* bytes, int id) {
  if (implementation_ != nullptr) implementation_->LoadDescriptorBytes(set, count, bytes, id);
}

void SiftMatcher::LoadDescriptorFloats(int set, int count, const float* floats, int id) {
  if (implementation_ != nullptr) implementation_->LoadDescriptorFloats(set, count, floats, id);
}

int SiftMatcher::MatchDescriptors(int max_match, int (*pairs)[2], float distmax, float ratiomax,
                                  int mutual) {
  if (implementation_ == nullptr) return 0;
  return implementation_->MatchDescriptors(max_match, pairs, distmax, ratiomax, mutual);
}

int SiftMatcher::MatchWithDistances(int count, int*** pairs_out, float** best_out,
                                    float** second_out, float distmax, float ratiomax) {
  if (implementation_ == nullptr) {
    *pairs_out = nullptr;
    *best_out = nullptr;
    *second_out = nullptr;
    return 0;
  }
  return implementation_->MatchWithDistances(count, pairs_out, best_out, second_out, distmax,
                                             ratiomax);
}

void SiftMatcher::LoadFeatureLocations(int set, const float* locations, int gap) {
  if (implementation_ != nullptr) implementation_->LoadFeatureLocations(set, locations, gap);
}

int SiftMatcher::MatchGuided(int max_match, int (*pairs)[2], const float* H, const float* F,
                             float distmax, float ratiomax, float hdistmax, float fdistmax,
                             int mutual) {
  if (implementation_ == nullptr) return 0;
  // Without either matrix this is a plain descriptor match.
  if (H == nullptr && F == nullptr) {
    return implementation_->MatchDescriptors(max_match, pairs, distmax, ratiomax, mutual);
  }
  // A missing matrix becomes the identity, paired with a 1e20 threshold so that its distance test
  // does not reject matches.
  static const float kIdentity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  return implementation_->MatchGuided(
      max_match, pairs, H != nullptr ? H : kIdentity, F != nullptr ? F : kIdentity, distmax,
      ratiomax, H != nullptr ? hdistmax : 1e20f, F != nullptr ? fdistmax : 1e20f, mutual);
}

// rows[i] is row i's candidate column; values outside 0..n1-1 are skipped. With columns given, a
// pair is kept only when the match goes both ways. Example: rows {1, -1, 0} and columns {2, 0}
// give (0, 1) and (2, 0). Output stops at max_match.
int CollectMatchPairs(const int* rows, int n0, const int* columns, int n1, int max_match,
                      int (*pairs)[2]) {
  int written = 0;
  for (int i = 0; i < n0 && written < max_match; ++i) {
    const int j = rows[i];
    if (j < 0 || j >= n1) continue;
    if (columns != nullptr && columns[j] != i) continue;
    pairs[written][0] = i;
    pairs[written][1] = j;
    ++written;
  }
  return written;
}

int BuildMatchReply(const int* index, const float* best, const float* second, int n, bool every_row,
                    int*** pairs_out, float** best_out, float** second_out) {
  int m = n;
  // With every_row set, all n rows are returned, including those whose index is negative.
  // Otherwise only rows with a match are counted and copied.
  if (!every_row)
    m = static_cast<int>(std::count_if(index, index + n, [](int j) { return j >= 0; }));
  MatchReply rows;
  // Throws std::bad_alloc when the buffers cannot be allocated.
  rows.Allocate(m);
  int k = 0;
  for (int i = 0; i < n; ++i) {
    if (!every_row && index[i] < 0) continue;
    rows.pairs[0][k] = i;
    rows.pairs[1][k] = index[i];
    rows.best[k] = best[i];
    rows.second[k] = second[i];
    ++k;
  }
  rows.Release(pairs_out, best_out, second_out);
  return m;
}

}  // namespace quellam
