#pragma once

// The front object of the GPU descriptor matcher. It holds two sets of SIFT
// descriptors (set 0, the query set, and set 1) and returns, per feature of
// set 0, its best match in set 1. On the first CheckGraphicsContext it creates
// its implementation (the CUDA matcher or the OpenGL one) and forwards every loading and matching
// operation to it.
//
// Descriptors are 128 unsigned bytes; a unit float descriptor v is stored as
// trunc(v * 512 + 0.5) limited to 0..255, so the dot product of two stored
// descriptors is about 512^2 times the cosine of their angle.

#include <cstddef>

namespace quellam {

class SiftMatcher {
 public:
  // Feature capacity n, at least 1024.
  explicit SiftMatcher(int capacity = 4096);
  // Matchers come from malloc; an exhausted heap throws std::bad_alloc
  // ("bad allocation").
  static void* operator new(std::size_t size);
  static void operator delete(void* p);
  SiftMatcher(const SiftMatcher&) = delete;
  SiftMatcher& operator=(const SiftMatcher&) = delete;

  // Slots in order.
  virtual void PrepareMatcher() {}
  // Below the CUDA back end, tries the OpenGL context first; then as
  // CheckGraphicsContext.
  virtual int CreateGraphicsContext();
  // Creates the implementation on the first call; returns the engine's
  // graphics state.
  virtual int CheckGraphicsContext();
  // 3 + k: CUDA device k; 1 or 2: OpenGL; ignored once the implementation exists.
  virtual void SelectBackend(int language);
  // "-cuda" n, "-winpos" XxY, "-display" name, while the graphics state is
  // undecided; ignored once the implementation exists.
  virtual void ParseDeviceArguments(int argc, const char* const* argv);
  // At least 128.
  virtual void SetFeatureCapacity(int n);
  virtual ~SiftMatcher();
  // Loads `count` descriptors into set 0 or 1; counts above the capacity are
  // cut to it. A set loaded with an identifier other than -1 is not uploaded
  // again while the same identifier is given.
  virtual void LoadDescriptorBytes(int set, int count, const unsigned char* bytes, int id = -1);
  virtual void LoadDescriptorFloats(int set, int count, const float* floats, int id = -1);
  // Pairs (set-0 index, set-1 index), at most max_match, in increasing set-0
  // index. distmax limits the best angle (radians), ratiomax the ratio of the
  // best to the second-best angle; mutual keeps pairs that are each other's best.
  virtual int MatchDescriptors(int max_match, int (*pairs)[2], float distmax, float ratiomax,
                               int mutual);
  // count must equal the loaded set-0 count (else a message and 0). With both
  // limits 1.0 returns count rows: i, the best index or -1, the best and the
  // second-best angle. Otherwise only the rows that pass, in increasing i.
  // *pairs_out receives two malloc'd int arrays (set-0, then set-1 indices)
  // in a malloc'd array; *best_out and *second_out malloc'd floats. The caller
  // frees all five with free. They are null when 0 is returned.
  virtual int MatchWithDistances(int count, int*** pairs_out, float** best_out, float** second_out,
                                 float distmax, float ratiomax);
  // (x, y) of every loaded feature of the set, each record 2 + gap floats.
  virtual void LoadFeatureLocations(int set, const float* locations, int gap);
  // H and F are 3 x 3 row-major, or null; pairs disagreeing beyond hdistmax
  // (pixels) or fdistmax (squared epipolar distance) cannot match.
  virtual int MatchGuided(int max_match, int (*pairs)[2], const float* H, const float* F,
                          float distmax, float ratiomax, float hdistmax, float fdistmax,
                          int mutual);

  int FeatureCapacity() const { return capacity_; }
  int Backend() const { return backend_; }
  bool HasImplementation() const { return implementation_ != nullptr; }

 private:
  void CreateImplementation();

  int capacity_;
  int backend_ = 0;  // 0 not chosen, 1 or 2 OpenGL, 3 CUDA
  SiftMatcher* implementation_ = nullptr;
};

// The implementations' common last steps. Pairs (i, rows[i]) in increasing i,
// with columns (mutual matching) only those that are each other's best;
// rows[i] < 0 is no match.
int CollectMatchPairs(const int* rows, int n0, const int* columns, int n1, int max_match,
                      int (*pairs)[2]);
// A MatchWithDistances reply from per-row results: every row, or only the
// rows with a match; returns the row count.
int BuildMatchReply(const int* index, const float* best, const float* second, int n, bool every_row,
                    int*** pairs_out, float** best_out, float** second_out);

// Frees the five blocks of a MatchWithDistances reply (any may be null).
void FreeMatchReply(int** pairs, float* best, float* second);

// Owns one MatchWithDistances reply.
struct MatchReply {
  int rows = 0;
  int** pairs = nullptr;  // pairs[0][k] set-0 index, pairs[1][k] set-1 index or -1
  float* best = nullptr;
  float* second = nullptr;

  MatchReply() = default;
  MatchReply(const MatchReply&) = delete;
  MatchReply& operator=(const MatchReply&) = delete;
  ~MatchReply() { FreeMatchReply(pairs, best, second); }

  // Replaces the reply with the matcher's answer.
  void Fetch(SiftMatcher& matcher, int count, float distmax, float ratiomax);
  // Replaces the reply with n rows of unset values, each block from malloc;
  // throws std::bad_alloc when memory runs out.
  void Allocate(int n);
  // Hands the blocks over to the caller, who frees them; the reply is empty after.
  void Release(int*** pairs_out, float** best_out, float** second_out);
};

}  // namespace quellam
