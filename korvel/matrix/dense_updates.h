// Updates of a dense lower Cholesky factor (append one row and column, delete
// one or several) with plane rotations, and the weighted Gram product
// X diag(w) X' x. A factor of order n is column-major with leading dimension n.
#pragma once

#include <cstdint>

// The rotation that zeroes b against a: a <- r >= 0, b <- 0; (0, 0) gives c 1, s 0.
void givens_rotation(double* a, double* b, double* c, double* s);
// L (room for (n+1)^2) becomes the factor of the matrix with the new last
// column v (v[n] its diagonal); v[0..n-1] <- inv(L) v, v[n] <- their sum of
// squares. 5 (the new diagonal left unfactored) when the new pivot is at or
// below the tolerance.
int32_t dense_cholesky_append(int32_t n, double* L, double* v, double tolerance);
// L becomes the factor of order n-1 of the matrix without row and column k;
// k out of range changes nothing. 5 when a new pivot is at or below the tolerance.
int32_t dense_cholesky_delete(int32_t n, int32_t k, double* L, double tolerance);
// The same for the m strictly ascending indices of list; m outside 1..n-1
// changes nothing.
int32_t dense_cholesky_delete_list(int32_t n, int32_t m, const int32_t* list, double* L,
                                   double tolerance);

// y = X diag(w) X' x for the m x n column-major X (ld); y must not overlap the
// inputs. With n = 0, y = 0.
void dense_xwxt_vector_product(uint32_t m, int32_t n, const double* X, int32_t ld, const double* w,
                               const double* x, double* y);
