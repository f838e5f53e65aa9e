// The bridge from the procedure's packed symmetric matrices (lower triangle by
// rows, element (i, j), j <= i, at i(i+1)/2 + j) to the library's tiled
// factorisation on host threads.
#pragma once

#include <cstdint>

#include "korvel/matrix/kor_matlib.h"

// Factors the packed matrix in place into L (A = LL', by rows) with the
// per-row tolerances |a_ii| * chol_tolerance. A singular pivot's column of L,
// diagonal included, is 0 and its pivot character '0' ('1' for a pivot taken);
// the rank counts the pivots taken and the log-determinant is 2 sum(ln L_ii)
// over them. Each output is written only when given.
//
// The work runs on the handle's threads (tiles from its allocator's pool); the
// result equals the serial packed_chol_row loop with the same tolerances. When
// the tiled factorisation stops early (a negative pivot above its tolerance,
// an overflowing pivot, an interrupt, no storage for its threads) the factor
// and outputs come from that serial loop and its status is returned. Without a
// handle the serial loop does the work. 0, or 8 when the log-determinant
// overflows, or the status of a tiled factorisation that stopped early.
// n <= 0 returns 0 at once; a packed size above 2147483647 issues 337/349 and
// ends the step with 1016, as does a failed allocation.
int32_t kor_packed_cholesky(const KorMatLibHandle* handle, double chol_tolerance, double* packed,
                            int32_t n, int32_t* rank, char* pivots, double* logdet);

// Factors as above and solves A x = rhs into solution (rhs may be solution).
// A singular pivot's entry of the solution is (almost) 0.
int32_t kor_packed_solve(const KorMatLibHandle* handle, double chol_tolerance, double* packed,
                         int32_t n, const double* rhs, double* solution);

// The copy loops between packed and tiled storage, for 8-byte elements of any
// type; the upper part of diagonal tiles is left as it is. Both return 0.
int32_t kor_tiled_to_packed(const void* tiled, void* packed, int32_t n, int32_t b);
int32_t kor_packed_to_tiled(const void* packed, void* tiled, int32_t n, int32_t b);

// The serial route: packed_chol_row on every row with the given per-row
// tolerances, with the same outputs (and overflow rule) as kor_packed_cholesky.
int32_t kor_packed_cholesky_serial(double* packed, int32_t n, const double* tol, int32_t* rank,
                                   char* pivots, double* logdet);
