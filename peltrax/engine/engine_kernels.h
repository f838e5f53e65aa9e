// Packed and dense kernels of the linearised engine that the rest of PELTRAX
// shares: the sweep of a pivot range with a pivot mask, placement of a packed
// triangle into a larger packed matrix, and the kernel fill Z K Z'. Packed
// symmetric matrices are the lower triangle by rows. None keeps state.
#pragma once

#include <cstdint>

struct HostPool;

namespace ovr::peltrax {

// Storage of the kernels that need more than the caller gives: from the pool
// (zero-filled when asked), null when the pool has none. Released with
// engine_release.
void* engine_alloc(HostPool* pool, int64_t bytes, bool zeroed);
void engine_release(HostPool* pool, void* block);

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
// Adds blocks along the diagonal of the packed matrix P, the first at row and
// column a: block i of order sizes[i] from stores[i], its `sizes[i]` values
// on the diagonal when diagonal[i] is non-zero, else its packed lower
// triangle. Returns the row after the last block. Nothing with no blocks.
int64_t accumulate_packed_blocks(int32_t block_count, const int32_t* sizes, const char* diagonal,
                                 const double* const* stores, double* P, int64_t a);

// P(i, j) = z_i' K z_j over the n rows z_i of Z (c values each, rows ld
// doubles apart), K packed of order c: assigned when factor is 0, else added
// times the factor.
void fill_packed_kernel(const double* Z, const double* K, double* P, int32_t n, int32_t c,
                        int32_t ld, double factor);

// Replaces A (packed, order n) by the inverse of its Cholesky factor, the
// pivot tolerance scaled by each diagonal's magnitude (tol itself for a zero
// diagonal). Every row whose factor pivot is not above tol counts as
// singular and gives a zero row and column, so the inverse never stops half
// way. diag and marks: n doubles and n characters of the caller's work.
void packed_chol_factor(double* A, int32_t n, double* diag, char* marks, double tol);

// Whether BLAS products of about this many multiply-adds in all run on the
// calling thread alone: below it the library's threads cost more to wake
// and to wait for than they save. The bits are the same either way.
inline bool blas_work_is_small(double multiply_adds) { return multiply_adds < 1.0e9; }

// Cholesky factor of the packed A (order n) in place, by blocks of columns
// with level-3 products, for large orders. Row k follows the row rule: an
// entry below a zero pivot is 0, and the pivot is sqrt(d), or 0 when d does
// not exceed tol[k]; d_out[k] receives that d. 0, or 1016 without storage
// for the dense n x n work square.
int32_t packed_chol_blocked(double* A, int64_t n, const double* tol, double* d_out, HostPool* pool);
// The packed lower-triangular L (order n, no zero on its diagonal) replaced
// by its inverse, by halves with level-3 products. 0, or 1016.
int32_t packed_lower_invert_blocked(double* L, int64_t n, HostPool* pool);

// Cholesky factor of A (packed, order n) with the relative tolerance: in
// place when in_place is set, else on pool storage (A unchanged). diag: n
// doubles. *log_det (when given) = sum of 2 ln L_kk over the pivots above
// tol. Returns the rank (pivots above tol), or -1 when storage is lacking.
int32_t sweep_rank_logdet(double* A, int32_t n, double* diag, double* log_det, double tol,
                          int32_t in_place, HostPool* pool);

// A <- W A^- W over the pivots of A that pass the tolerance (W, A packed
// order n); G (when given) <- A^-. work: n*n + n doubles, or null for pool
// storage. 0, or 1016 when storage is lacking.
int32_t packed_inverse_sandwich(const double* W, double* A, int32_t n, double* work, double tol,
                                double* G, HostPool* pool);

// P = sum over the m rows x (n values each) of x x'; rows holding a missing
// value are skipped.
void packed_crossproduct_rows(const double* X, int32_t m, int32_t n, double* P);
// Row i of B (m x k) to row a+i of packed P, columns c .. c+k-1.
void packed_put_rows(const double* B, int32_t m, int32_t k, double* P, int64_t a, int64_t c,
                     int32_t add);
// Row i of B (m x k) to row a+i of dense D (leading dimension h), columns c ...
void dense_put_rows(const double* B, int32_t m, int32_t k, double* D, int64_t h, int64_t a,
                    int64_t c, int32_t add);
// Q = P'A (or Q += P'A): P k x m, A k x n, Q m x n.
void block_product_put(const double* P, const double* A, double* Q, int32_t k, int32_t m,
                       int32_t n, int32_t add);
// out[i] = S[i*h + c], i < m.
void strided_copy(const double* S, int32_t m, int64_t h, int32_t c, double* out);
// Mode 'u': full[i] = a * compact[k] (or +=) at the k-th '1' of the mask;
// otherwise compact[k] = a * full[i] (or +=). Returns the count of '1's.
int32_t mask_scatter_vector(double* full, double* compact, const char* mask, int32_t n, double a,
                            char mode, int32_t add);
// P (order n) = S (order r) spread over the '1' positions of the mask, zero
// rows and columns elsewhere. Returns n.
int32_t packed_expand_mask(const double* S, double* P, const char* mask, int32_t n);
int32_t fill_int(int32_t value, int32_t* array, int32_t n);

}  // namespace ovr::peltrax
