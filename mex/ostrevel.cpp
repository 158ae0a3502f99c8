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
// A host error may end the call without unwinding the stack, so all memory of a call is the
// host's (mxMalloc and friends, the heap's too), which the host takes back.

#include <cmath>
#include <cstdint>

#include "mex.h"
#include "mex/ostrevel_front.h"

namespace quellam {
namespace {

const double* end_points;
mwSize nb_end_points;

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
  if (nlhs <= 0) mexErrMsgTxt("1 or 2 output arguments are required.");
  if (const char* e = bind_inputs(nrhs, prhs)) mexErrMsgTxt(e);

  plhs[0] = mxCreateDoubleMatrix(n, 1, mxREAL);
  D = mxGetPr(plhs[0]);
  S = static_cast<signed char*>(mxMalloc(n * sizeof(signed char)));
  heap_pool = static_cast<fibheap_el**>(mxMalloc(n * sizeof(fibheap_el*)));
  is_end_point = static_cast<bool*>(mxCalloc(n, sizeof(bool)));
  for (mwSize k = 0; k < nb_end_points; ++k)
    is_end_point[static_cast<mwIndex>(end_points[k])] = true;

  ostrevel(nullptr);
  // Outputs past the second are left to the host, as for any function that returns two.
  if (nlhs >= 2) {
    plhs[1] = mxCreateDoubleMatrix(n, 1, mxREAL);
    double* states = mxGetPr(plhs[1]);
    for (mwSize i = 0; i < n; ++i) states[i] = S[i];
  }
  mxFree(S);
  mxFree(heap_pool);
  mxFree(is_end_point);
}

// Weak: the MEX scripts of the MATLAB releases that build ".mexglx" files link in their own.
extern "C" __attribute__((weak)) const char* mexVersion() { return "MATLAB R14 native"; }
