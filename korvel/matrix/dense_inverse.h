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
