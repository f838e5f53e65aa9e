// Gram-Schmidt QR with column scaling.
#pragma once

namespace ovr::numeric {

// Orthonormalises the columns of X (m x n by rows) into Q (m x n by rows) by
// two-pass modified Gram-Schmidt; R (n(n+1)/2, packed lower) receives U',
// X = Q·U on the independent columns. A dependent column has a zero column
// of Q and a zero row of U. Returns the number of dependent columns.
int gram_schmidt_qr(int m, int n, const double* X, double* Q, double* R);

}  // namespace ovr::numeric
