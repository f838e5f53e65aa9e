// Small dense and packed helpers of the estimation's per-subject algebra.
#pragma once

#include <cstdint>

namespace kor_linear {

inline int64_t pk(int64_t i, int64_t j) {
    return i >= j ? i * (i + 1) / 2 + j : j * (j + 1) / 2 + i;
}
inline int64_t packed_size(int64_t n) { return n * (n + 1) / 2; }

// Solves L x = b in place for packed lower-triangular L (order n), the
// columns of B (n x m by rows) at once.
void forward_solve_columns(const double* L, int32_t n, double* B, int32_t m);
// Solves L' x = b in place, the columns of B at once.
void backward_solve_columns(const double* L, int32_t n, double* B, int32_t m);
// Dense inverse (n x n) of V = LL' from its packed factor.
void inverse_from_factor(const double* L, int32_t n, double* inverse);
// Packed V (order n) += Z G Z', Z n x q by rows, G packed q.
void add_zgz(const double* Z, const double* G, int32_t n, int32_t q, double* V);
// The small dense products of the per-subject algebra, row-major. Up to
// kSmallProduct multiply-adds they run as plain loops here, where a library
// call would cost more than its arithmetic; larger ones go to the BLAS.
inline constexpr int64_t kSmallProduct = 4096;
// C = A B, A m x q, B q x n.
void gemm(int32_t m, int32_t n, int32_t q, const double* a, const double* b, double* c);
// C = A'B, A n x m, B n x p (C m x p).
void gemm_tn(int32_t m, int32_t p, int32_t n, const double* a, const double* b, double* c);
// y = A x, A m x n.
void gemv(int32_t m, int32_t n, const double* a, const double* x, double* y);
// The inverse (packed) of the packed positive definite matrix a / divisor
// (order n) with its log-determinant; false when a pivot is not above tol
// (out untouched).
bool packed_spd_inverse(const double* a, int32_t n, double divisor, double tol, double* out, double* log_det);
// Unpacks a packed symmetric matrix into a dense square.
void unpack(const double* P, int32_t n, double* D);
// tr(A B) of two dense symmetric n x n matrices.
double trace_product(const double* A, const double* B, int32_t n);

}  // namespace kor_linear
