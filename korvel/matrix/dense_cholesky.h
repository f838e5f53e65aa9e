// Dense Cholesky factorisation with singularity tolerances: the recursive
// blocked kernel of one block, the tiled factorisation on host threads, the
// pivots' log-determinant and rank, and the solve with a tiled factor.
//
// Tiled (panel) storage of a symmetric matrix of order n with tile size b:
// tile column k (width b, the last one n - b*floor(n/b) when that is not 0) is
// one panel of rows k*b .. n-1 of the lower triangle, row after row. Read
// column-major with the panel width as leading dimension a tile is the
// transpose of its lower-triangle block, so the tiled factor is A = U'U.
#pragma once

#include <cstdint>

#include "korvel/matrix/kor_matlib.h"

// The value a factorisation stores in place of a singular pivot: 2^256 - 2^203
// (2^32 in single precision). The rest of that pivot's row (column) is 0.
inline constexpr double kSingularMarker = 1.1579208923731618e77;
inline constexpr float kSingularMarkerF32 = 4294967296.0f;
// A pivot of this magnitude or more ends a factorisation with status 8.
inline constexpr double kPivotOverflow = 1e38;
inline constexpr float kPivotOverflowF32 = 1e9f;

// Upper form A = U'U of the n x n column-major block (upper triangle, lda),
// with per-row tolerances (or the scalar when tol is null); strict 1 makes a
// singular pivot an error. 0, 5 not positive definite, 8 overflow.
int32_t cholesky_recursive(int32_t n, double* a, int32_t lda, double scalar_tol, const double* tol,
                           int32_t strict);
// Lower form A = LL'. When not strict a failure of the leading half does not
// stop the trailing half; the first failure is returned.
int32_t cholesky_recursive_lower(int32_t n, double* a, int32_t lda, double scalar_tol,
                                 const double* tol, int32_t strict);
int32_t cholesky_recursive_lower_f32(int32_t n, float* a, int32_t lda, float scalar_tol,
                                     const float* tol, int32_t strict);

// Geometry of the tiled storage (64-bit: orders beyond 46000 stay exact).
int64_t tiled_size(int64_t n, int64_t b);            // doubles of the whole matrix
int64_t tiled_panel_start(int64_t n, int64_t b, int64_t k);  // first double of panel k

// Tile size of an operation (1 the packed adapters' factorisation, 0 that of
// the threaded sweep) for the handle's thread count and schedule; min(n, size).
// 0 when n <= 0.
int32_t choose_tile_size(int32_t n, int32_t operation, const KorMatLibHandle* handle);

// Tiled Cholesky on the handle's threads. form 1: tiled storage, A = U'U;
// form 0: square column-major array (lda), A = LL'. Per-row tolerances, or the
// handle's pivotTolerance when tol is null. 0; 1 storage, a host object or a
// thread start not available (or the task pool could not grow); 2 the wait
// for the started threads failed; 5 a pivot failed; 8 overflow of the first
// (or only) tile; 13 interrupted.
int32_t dense_factor_threaded(int32_t n, int32_t form, int32_t b, int32_t lda, double* a,
                              const double* tol, const KorMatLibHandle* handle);

// Rank, pivot string ('1' taken, '0' marked; no terminator) and log-determinant
// 2*sum(ln pivot) of a factor in tiled storage (tiled 1, tile size b) or square
// storage (lda). With clear 1 the column of a marked pivot is zeroed. 8 when
// the log-determinant overflows (only with a log-determinant output).
int32_t dense_logdet_rank(int32_t n, int32_t tiled, int32_t b, int32_t lda, int32_t clear,
                          double* factor, int32_t* rank, char* pivots, double* logdet);

// Solves A x = x with a tiled factor A = U'U.
void dense_tiled_solve(int32_t n, int32_t b, const double* factor, double* x);
