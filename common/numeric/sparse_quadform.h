// A quadratic form in a packed symmetric matrix that skips the zero entries
// of the vector (a NaN counts as non-zero).
#pragma once

namespace ovr::numeric {

// s * x'Ax, A packed (lower triangle by rows) of order n.
double sparse_packed_quadform(const double* x, const double* A, int n, double s);

}  // namespace ovr::numeric
