// Serial dense inversions of the matrix library: the inverse of a triangle,
// the products L'L (U U') and L L', and the inverse of a symmetric positive
// semidefinite matrix through its Cholesky factor. Column-major with leading
// dimension ld; only the chosen triangle is read or written.
#pragma once

#include <cstdint>

// uplo 'L' the lower triangle, anything else the upper. n < 1 does nothing.
void dense_triangular_inverse(char uplo, int32_t n, double* a, int32_t ld);
// 'L': L'L replaces L (lower triangle); otherwise U U' replaces U.
void dense_ltl_product(char uplo, int32_t n, double* a, int32_t ld);
// L L' replaces L (lower triangle).
void dense_llt_product(int32_t n, double* a, int32_t ld);
// The lower triangle of the symmetric matrix is replaced by that of its
// (generalised) inverse: factor with the scalar tolerance (singular pivots
// marked unless strict), invert the factor, form L'L. 0; 5 a pivot failed
// (negative beyond the tolerance, or singular when strict); 8 overflow.
int32_t dense_spd_inverse(int32_t n, double* a, int32_t ld, double tolerance, int32_t strict);

struct KorMatLibHandle;

// Threaded forms on a square grid of tiles of size t, on the handle's
// threads. upper 0: the lower triangle of a column-major array (ld); upper 1:
// the upper triangle in the tiled panel storage (ld unused). 0; 1 storage, an
// event or a thread start not available; 2 the wait for the threads failed;
// 13 interrupted.
int32_t dense_triangular_inverse_threaded(int32_t n, int32_t upper, int32_t t, int32_t ld,
                                          double* a, const KorMatLibHandle* handle);
// L'L replaces L (upper 0), U U' replaces U (upper 1).
int32_t dense_ltl_product_threaded(int32_t n, int32_t upper, int32_t t, int32_t ld, double* a,
                                   const KorMatLibHandle* handle);

// Sweeps the leading k x k block of the symmetric matrix (lower triangle,
// column-major, ld) on the handle's threads: A11 <- inv(A11) (generalised when
// pivots are singular), A21 <- -A21 inv(A11), A22 <- A22 - A21 inv(A11) A21'.
// Per-row tolerances (or the handle's); the pivot string gets '1' for a pivot
// taken and '0' for a singular one. The first non-zero status of the
// factorisation, the inverse or the product.
int32_t dense_sweep_threaded(int32_t n, int32_t k, int32_t ld, double* a, const double* tol,
                             char* pivots, const KorMatLibHandle* handle);
