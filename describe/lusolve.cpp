/*
 * Solves small dense systems held as arrays of row pointers. lu_decompose factors a in place, with
 * L's unit-diagonal part below the diagonal and U on and above it, and records each row swap in
 * perm. lu_substitute must then get that same perm to reorder and solve the right side.
 */
#include "describe/lusolve.h"

#include <cmath>
#include <cstdio>
#include <utility>
#include <vector>

namespace quellam {

float** alloc_float_matrix(int rows, int cols) {
  float** m = new float*[rows];
  for (int i = 0; i < rows; ++i) m[i] = new float[cols]();
  return m;
}

void free_float_matrix(float** m, int rows) {
  for (int i = 0; i < rows; ++i) delete[] m[i];
  delete[] m;
}

bool lu_decompose(float** a, int n, int* perm) {
  constexpr float kTiny = 1e-10f;
  std::vector<float> scale(n);
  for (int i = 0; i < n; ++i) {
    float largest = 0.0f;
    for (int j = 0; j < n; ++j) largest = std::fmax(largest, std::fabs(a[i][j]));
    // Every row is checked before any entry changes, so a refused matrix is left as it was.
    if (largest == 0.0f) return false;
    scale[i] = 1.0f / largest;
  }
  for (int j = 0; j < n; ++j) {
    for (int i = 0; i < j; ++i) {
      float sum = a[i][j];
      for (int k = 0; k < i; ++k) sum -= a[i][k] * a[k][j];
      a[i][j] = sum;
    }
    float best = 0.0f;
    int pivot = j;
    for (int i = j; i < n; ++i) {
      float sum = a[i][j];
      for (int k = 0; k < j; ++k) sum -= a[i][k] * a[k][j];
      a[i][j] = sum;
      const float merit = scale[i] * std::fabs(sum);
      // With >=, a tie goes to the later row and an all-zero column picks row n-1; for rows (0 2
      // 1), (1 1 0), (3 0 1) the scaled merits in column 0 are 0, 1, 1, so row 2 becomes the
      // pivot.
      if (merit >= best) {
        best = merit;
        pivot = i;
      }
    }
    if (pivot != j) {
      for (int k = 0; k < n; ++k) std::swap(a[pivot][k], a[j][k]);
      // Only the pivot's slot needs a scale: row j's old scale moves down with its row, and slot j
      // is never read again because later columns only search rows below j.
      scale[pivot] = scale[j];
    }
    perm[j] = pivot;
    if (a[j][j] == 0.0f) a[j][j] = kTiny;
    for (int i = j + 1; i < n; ++i) a[i][j] /= a[j][j];
  }
  return true;
}

void lu_substitute(float** a, int n, const int* perm, float* x) {
  int first_nonzero = -1;
  for (int i = 0; i < n; ++i) {
    float sum = x[perm[i]];
    x[perm[i]] = x[i];
    if (first_nonzero >= 0) {
      for (int j = first_nonzero; j < i; ++j) sum -= a[i][j] * x[j];
    } else if (sum != 0.0f) {
      first_nonzero = i;
    }
    x[i] = sum;
  }
  for (int i = n - 1; i >= 0; --i) {
    float sum = x[i];
    for (int j = i + 1; j < n; ++j) sum -= a[i][j] * x[j];
    x[i] = sum / a[i][i];
  }
}

bool lusolve(float** a, float* x, const float* b, int n) {
  std::vector<int> perm(n);
  if (!lu_decompose(a, n, perm.data())) {
    std::printf("lusolve::lu decomposition failed\n");
    return false;
  }
  for (int i = 0; i < n; ++i) x[i] = b[i];
  lu_substitute(a, n, perm.data(), x);
  return true;
}

}  // namespace quellam
