#pragma once

namespace quellam {

// n x n matrices as arrays of row pointers. free_float_matrix releases the
// rows and the pointer array.
float** alloc_float_matrix(int rows, int cols);
void free_float_matrix(float** m, int rows);

// Crout LU decomposition of a (in place) with implicit partial pivoting; the
// row order goes to perm. False when a row is all zeros. A zero pivot is
// replaced by a tiny one so nearly singular systems still give a result.
bool lu_decompose(float** a, int n, int* perm);
// Solves the decomposed system in place on x (b in, solution out).
void lu_substitute(float** a, int n, const int* perm, float* x);
// Solves a x = b (a is overwritten by its decomposition). Prints a message
// and returns false when the matrix has a zero row.
bool lusolve(float** a, float* x, const float* b, int n);

}  // namespace quellam
