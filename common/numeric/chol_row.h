// One row of a packed Cholesky factor.
#pragma once

namespace ovr::numeric {

// Rows 0..k-1 of packed A already hold the factor L; row k holds row k of the
// matrix (k+1 values) and is overwritten with row k of L: L(k,j) =
// (a(k,j) - sum_{i<j} L(j,i)L(k,i)) / L(j,j) (0 when L(j,j) is exactly 0),
// L(k,k) = sqrt(d) when d > tolerance, else 0, d = a(k,k) - sum L(k,i)^2
// (a NaN d gives a NaN diagonal). Returns d, the pivot before the root, so
// that a caller can tell a failing pivot; 0 when k < 0.
double packed_chol_row(int k, double* A, double tolerance);

}  // namespace ovr::numeric
