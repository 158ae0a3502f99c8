// Ostrevel: shortest-path distances over a sparse graph for MATLAB (and GNU Octave).
//
//   [D, S] = ostrevel(W, start_points, end_points, nb_iter_max [, H])
//
// W is an n x n real sparse matrix whose column a lists the edges leaving vertex a (row index =
// neighbour, value = weight). start_points and end_points hold 0-based vertex indices; only
// their number of columns counts, so a k x 1 column is a single point. At most nb_iter_max
// vertices are settled, and the run stops once an end vertex is settled. H, empty or n x 1,
// is a heuristic added to the distance when ordering the front.
// D holds the distances (1e9 where not reached), S the states: 1 far, 0 open, -1 dead.
//
// A host error may end the call without unwinding the stack, so memory is either the host's
// (mxMalloc and friends, released by the host) or released before an error is raised.

#include <cmath>
#include <cstdint>

#include "mex.h"
#include "mex/fibheap.h"

namespace quellam {
namespace {

constexpr double kUnreached = 1e9;
constexpr int kFar = 1;
constexpr int kOpen = 0;
constexpr int kDead = -1;

using ostrevel_filter = bool (*)(mwIndex, mwIndex);

// Bindings of the current call, read by the routine and by the heap's comparator.
const double* W;
const mwIndex* irs;
const mwIndex* jcs;
mwSize n;
const double* start_points;
mwSize nb_start_points;
const double* end_points;
mwSize nb_end_points;
double nb_iter_max;
const double* H;
double* D;
// The states, one byte per vertex while the front runs (written to the second output at the
// end): the relaxation reads the state of every neighbour, and a byte array stays in the
// caches where a double array does not.
signed char* S;
fibheap_el** heap_pool;
// Marks the end vertices, so the stop test does not scan the end list on every settle.
bool* is_end_point;

void* vertex_item(mwIndex v) { return reinterpret_cast<void*>(static_cast<std::uintptr_t>(v)); }
mwIndex item_vertex(void* data) {
  return static_cast<mwIndex>(reinterpret_cast<std::uintptr_t>(data));
}

// The heap's order: key(v) = D[v] + H[v] (or D[v]), read when compared. Used by the heap's
// code where it is called, so that the comparison is inlined.
struct VertexOrder {
  static int compare(mwIndex a, mwIndex b) {
    const double ka = H != nullptr ? D[a] + H[a] : D[a];
    const double kb = H != nullptr ? D[b] + H[b] : D[b];
    if (ka < kb) return -1;
    if (ka == kb) return 0;
    return 1;
  }
  int operator()(const fibheap_el* a, const fibheap_el* b) const {
    return compare(item_vertex(a->data), item_vertex(b->data));
  }
};

// The same order for the heap's comparator pointer.
int compare_points(void* p, void* q) {
  return VertexOrder::compare(item_vertex(p), item_vertex(q));
}

// Runs the front from the start points. Returns the error text, or null; the heap is released
// either way. Updates of settled vertices (negative weights) are counted in non_monotone.
const char* ostrevel(ostrevel_filter filter, mwSize* non_monotone) {
  fibheap* heap = fh_makeheap();
  if (heap == nullptr) return "Out of memory.";
  fh_setcmp(heap, compare_points);
  for (mwIndex i = 0; i < n; ++i) {
    D[i] = kUnreached;
    S[i] = kFar;
    heap_pool[i] = nullptr;
  }

  const char* error = nullptr;
  auto open = [&](mwIndex v, double distance) {
    D[v] = distance;
    S[v] = kOpen;
    heap_pool[v] = fh_insert(heap, vertex_item(v), VertexOrder{});
    if (heap_pool[v] == nullptr) error = "Out of memory.";
  };
  for (mwIndex k = 0; k < nb_start_points && error == nullptr; ++k) {
    const auto v = static_cast<mwIndex>(start_points[k]);
    if (D[v] == 0) {
      error = "start_points should not contain duplicates.";
    } else {
      open(v, 0);
    }
  }

  mwSize settled = 0;
  bool end_reached = false;
  while (error == nullptr && !fh_isempty(heap) && settled < nb_iter_max && !end_reached) {
    const mwIndex a = item_vertex(fh_extractmin(heap, VertexOrder{}));
    heap_pool[a] = nullptr;
    S[a] = kDead;
    ++settled;
    // The neighbours of an end vertex are still relaxed.
    end_reached = is_end_point[a];

    for (mwIndex j = jcs[a]; j < jcs[a + 1] && error == nullptr; ++j) {
      const mwIndex c = irs[j];
      // Unsigned, so that a negative index (mwIndex is signed in some hosts) is out of range.
      if (static_cast<std::uintmax_t>(c) >= static_cast<std::uintmax_t>(n)) continue;
      if (filter != nullptr && !filter(c, c)) continue;
      const double distance = D[a] + W[j];
      switch (S[c]) {
        case kDead:
          if (distance < D[c]) {
            ++*non_monotone;
            D[c] = distance;
          }
          break;
        case kOpen:
          if (distance < D[c]) {
            if (heap_pool[c] == nullptr) {
              error = "Error in heap pool allocation.";
              break;
            }
            D[c] = distance;
            fh_replacedata(heap, heap_pool[c], heap_pool[c]->data, VertexOrder{});
          }
          break;
        case kFar:
          if (D[c] != kUnreached) {
            error = "Distance must be initialized to Inf";
          } else {
            open(c, distance);
          }
          break;
        default:
          error = "Unkwnown state.";
      }
    }
  }
  fh_deleteheap(heap);
  return error;
}

bool is_real_double(const mxArray* a) { return mxIsDouble(a) && !mxIsComplex(a); }

bool has_nan(const double* values, mwSize count) {
  for (mwSize i = 0; i < count; ++i)
    if (std::isnan(values[i])) return true;
  return false;
}

// Binds a list of vertices (input 2 or 3): only its number of columns counts.
const char* bind_points(const mxArray* a, const char* error, const double** points, mwSize* count) {
  if (!is_real_double(a) || mxIsSparse(a)) return error;
  *points = mxGetPr(a);
  *count = mxGetNumberOfElements(a) == 0 ? 0 : mxGetN(a);
  for (mwSize k = 0; k < *count; ++k) {
    const double v = (*points)[k];
    if (!(v >= 0 && v < static_cast<double>(n) && v == std::floor(v))) return error;
  }
  return nullptr;
}

// Binds and checks the inputs before anything is allocated. Returns the error text, or null.
const char* bind_inputs(int nrhs, const mxArray* prhs[]) {
  const mxArray* w = prhs[0];
  if (!mxIsSparse(w) || !is_real_double(w)) return "W must be a real double sparse matrix.";
  n = mxGetM(w);
  if (static_cast<mwSize>(mxGetN(w)) < n) return "W must have at least as many columns as rows.";
  // The heap counts its elements in an int.
  if (n > static_cast<mwSize>(INT32_MAX)) return "W has too many vertices.";
  W = mxGetPr(w);
  irs = mxGetIr(w);
  jcs = mxGetJc(w);
  if (has_nan(W, jcs[n])) return "W must not contain NaN.";

  if (const char* e =
          bind_points(prhs[1], "start_points must hold integral vertex indices in 0..n-1.",
                      &start_points, &nb_start_points))
    return e;
  if (const char* e =
          bind_points(prhs[2], "end_points must hold integral vertex indices in 0..n-1.",
                      &end_points, &nb_end_points))
    return e;

  const mxArray* limit = prhs[3];
  if (!mxIsNumeric(limit) || mxIsComplex(limit) || mxIsEmpty(limit) ||
      std::isnan(mxGetScalar(limit)))
    return "nb_iter_max must be a real number.";
  nb_iter_max = std::trunc(mxGetScalar(limit));

  H = nullptr;
  if (nrhs == 5 && !mxIsEmpty(prhs[4])) {
    const mxArray* h = prhs[4];
    if (!is_real_double(h) || mxIsSparse(h)) return "H must be a real double array.";
    if (static_cast<mwSize>(mxGetM(h)) != n || mxGetN(h) != 1) return "H must be of size n x 1.";
    H = mxGetPr(h);
    if (has_nan(H, n)) return "H must not contain NaN.";
  }
  return nullptr;
}

}  // namespace
}  // namespace quellam

extern "C" void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  using namespace quellam;
  if (nrhs < 4) mexErrMsgTxt("4 or 5 input arguments are required.");
  if (nlhs <= 0 || nlhs > 2) mexErrMsgTxt("1 or 2 output arguments are required.");
  if (const char* e = bind_inputs(nrhs, prhs)) mexErrMsgTxt(e);

  plhs[0] = mxCreateDoubleMatrix(n, 1, mxREAL);
  D = mxGetPr(plhs[0]);
  S = static_cast<signed char*>(mxMalloc(n * sizeof(signed char)));
  heap_pool = static_cast<fibheap_el**>(mxMalloc(n * sizeof(fibheap_el*)));
  is_end_point = static_cast<bool*>(mxCalloc(n, sizeof(bool)));
  for (mwSize k = 0; k < nb_end_points; ++k)
    is_end_point[static_cast<mwIndex>(end_points[k])] = true;

  mwSize non_monotone = 0;
  const char* error = ostrevel(nullptr, &non_monotone);
  if (error == nullptr && nlhs >= 2) {
    plhs[1] = mxCreateDoubleMatrix(n, 1, mxREAL);
    double* states = mxGetPr(plhs[1]);
    for (mwSize i = 0; i < n; ++i) states[i] = S[i];
  }
  mxFree(S);
  mxFree(heap_pool);
  mxFree(is_end_point);
  if (error != nullptr) mexErrMsgTxt(error);
  // Shown after the heap is gone: a warning turned into an error must not leak it.
  if (non_monotone > 0) mexWarnMsgTxt("The update is not monotone");
}

// Weak: the MEX scripts of the MATLAB releases that build ".mexglx" files link in their own.
extern "C" __attribute__((weak)) const char* mexVersion() { return "MATLAB R14 native"; }
