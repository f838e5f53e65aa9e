// Singular value decomposition A = U·diag(w)·V' of a dense matrix by
// Householder bidiagonalisation and implicit-shift QR.
#pragma once

namespace ovr::numeric {

// Status of svd_decompose besides 0 (success) and -(j+1) (singular value j
// did not converge, or a cancellation rotation had zero length).
inline constexpr int kSvdResidualSuperdiagonal = 1;  // a superdiagonal stayed above sqrt(tol)
inline constexpr int kSvdNotFinite = 2;              // A holds a NaN or an infinity
inline constexpr int kSvdBadArguments = 99;

// A: m x n by rows, overwritten by U when U is formed. V: n x n by rows, or
// null (not wanted); V == A asks for V only (formed in that array; U is not
// formed; square matrices). w: n singular values, descending. work: n doubles.
// On a nonzero status the outputs are not usable.
int svd_decompose(int m, int n, double* A, double* V, double* w, double* work);

// The phases of svd_decompose. U is the m x n array holding the matrix; V is
// null when not wanted; form_u false leaves U as Householder data.
double svd_bidiagonalize(int m, int n, double* U, double* V, double* w, double* work, bool form_u);
int svd_qr_iterations(int m, int n, double* U, double* V, double* w, double* work, bool form_u,
                      double anorm);
void svd_sort_and_signs(bool form_u, int m, int n, int u_stride, int v_stride, double* U, double* V,
                        double* w);

}  // namespace ovr::numeric
