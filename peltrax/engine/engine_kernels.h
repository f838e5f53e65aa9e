// Packed and dense kernels of the linearised engine that the rest of PELTRAX
// shares: the sweep of a pivot range with a pivot mask, placement of a packed
// triangle into a larger packed matrix, and the kernel fill Z K Z'. Packed
// symmetric matrices are the lower triangle by rows. None keeps state.
#pragma once

#include <cstdint>

namespace ovr::peltrax {

// Sweeps pivots s .. s+m-1 of the packed matrix A of order n. The mask's
// characters of the range are set to '0' first; diag (n doubles) receives the
// diagonal before the sweep and work (n doubles) is the sweep's scratch. A
// pivot k is taken when it passes the tolerance tol * |d_k| (tol itself when
// |d_k| <= tol), d_k its diagonal before the range was swept; with sign 0 the
// tolerance is negated, so that negative pivots of large enough magnitude are
// taken too. A taken pivot adds ln|pivot| to *log_det (when given); a pivot
// not taken has its row and column zeroed. Returns the number taken.
int32_t sweep_packed(double* A, int32_t s, int32_t m, int32_t n, char* mask, double* diag,
                     double* work, double tol, double* log_det, int32_t sign);

// Copies (add 0) or adds the packed triangle T of order m onto the diagonal of
// P at rows and columns offset .. offset+m-1.
void packed_put_triangle(const double* T, int32_t m, double* P, int64_t offset, int32_t add);

// P(i, j) = z_i' K z_j over the n rows z_i of Z (c values each, rows ld
// doubles apart), K packed of order c: assigned when factor is 0, else added
// times the factor.
void fill_packed_kernel(const double* Z, const double* K, double* P, int32_t n, int32_t c,
                        int32_t ld, double factor);

// Replaces A (packed, order n) by the inverse of its Cholesky factor, the
// pivot tolerance scaled by each diagonal's magnitude (tol itself for a zero
// diagonal); singular pivots give zero rows and columns. diag and marks: n
// doubles and n characters of the caller's work.
void packed_chol_factor(double* A, int32_t n, double* diag, char* marks, double tol);

}  // namespace ovr::peltrax
