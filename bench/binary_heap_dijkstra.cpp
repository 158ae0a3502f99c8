// The yardstick of the Ostrevel benchmark: a plain Dijkstra over the same graph layout, with a
// binary heap of (distance, vertex) entries in which a lowered distance adds an entry and stale
// ones are skipped when they come out.
//
//   D = binary_heap_dijkstra(W, start_points)
//
// W and start_points as for ostrevel (0-based start vertices); runs until every reachable
// vertex is settled. D holds 1e9 where no path reaches.

#include <functional>
#include <queue>
#include <utility>
#include <vector>

#include "mex.h"

extern "C" void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  if (nrhs != 2 || nlhs != 1 || !mxIsSparse(prhs[0])) {
    mexErrMsgTxt("D = binary_heap_dijkstra(W, start_points) with a sparse W.");
  }
  const mwSize n = mxGetM(prhs[0]);
  const double* weights = mxGetPr(prhs[0]);
  const mwIndex* rows = mxGetIr(prhs[0]);
  const mwIndex* starts = mxGetJc(prhs[0]);
  const double* start_points = mxGetPr(prhs[1]);
  const mwSize start_count = mxGetNumberOfElements(prhs[1]);

  plhs[0] = mxCreateDoubleMatrix(n, 1, mxREAL);
  double* d = mxGetPr(plhs[0]);
  std::vector<bool> settled(n, false);
  for (mwSize i = 0; i < n; ++i) d[i] = 1e9;
  using Entry = std::pair<double, mwIndex>;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> heap;
  for (mwSize k = 0; k < start_count; ++k) {
    const auto v = static_cast<mwIndex>(start_points[k]);
    if (v >= n) mexErrMsgTxt("start_points must hold vertex indices in 0..n-1.");
    d[v] = 0;
    heap.push({0.0, v});
  }
  while (!heap.empty()) {
    const auto [distance, a] = heap.top();
    heap.pop();
    if (settled[a] || distance > d[a]) continue;
    settled[a] = true;
    for (mwIndex j = starts[a]; j < starts[a + 1]; ++j) {
      const mwIndex c = rows[j];
      const double candidate = d[a] + weights[j];
      if (!settled[c] && candidate < d[c]) {
        d[c] = candidate;
        heap.push({candidate, c});
      }
    }
  }
}
