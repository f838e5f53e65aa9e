// The sweep operator on one pivot of a packed symmetric matrix with a pivot
// mask.
//
// Storage: A is packed lower triangle by rows, (r,c), r >= c, at r(r+1)/2 + c.
// The mask holds one character per row: '1' swept, '0' not swept. Sweeping
// pivot k toggles mask[k] ('1' becomes '0', anything else '1').
//
// Sign convention: let G be the full matrix produced by the sweep operator on
// the pivots marked '1' (pivot k with d = G(k,k): G(k,k) <- 1/d,
// G(k,j) <- G(k,j)/d, G(i,k) <- -G(i,k)/d, G(i,j) <- G(i,j) - G(i,k)G(k,j)/d).
// The packed position (r,c), r >= c, holds G(c,r). After sweeping a set S of
// pivots the S x S block holds the inverse of A_SS, the unswept block holds
// A_RR - A_RS A_SS^-1 A_SR, and a mixed position holds the entry of
// A_SS^-1 A_SR when its row r is unswept and its negative when r is swept.
// Sweeping a pivot a second time restores the matrix up to rounding.
//
// Tolerance: with tol >= 0 a pivot d is refused when d <= tol; with tol < 0
// when |d| <= |tol| (negative pivots are then taken). A NaN pivot is taken.
#pragma once

#include <cstdint>

namespace ovr::numeric {

inline constexpr char kPivotSwept = '1';
inline constexpr char kPivotUnswept = '0';

// Status of a one-pivot sweep.
enum SweepStatus : int {
    kSweepDone = 0,          // swept (or unswept) the pivot; mask[k] toggled
    kSweepRefused = 1,       // the pivot failed the tolerance; nothing changed
    kSweepInvalidPivot = 2,  // k outside [0, n) or a null argument; nothing changed
    kSweepRunnerFailed = 3,  // the thread runner failed: the matrix is not usable
};

// Index of (r,c), r >= c, in packed storage.
inline std::int64_t packed_index(std::int64_t r, std::int64_t c) { return r * (r + 1) / 2 + c; }

// True when the pivot value d passes the tolerance rule above.
bool sweep_pivot_accepted(double d, double tol);

// Sweeps A (order n) on pivot k in place and toggles mask[k]; work holds n
// doubles. The serial sweep: every other form (threaded, host service) gives
// bit-identical results.
int sweep_kernel(double* A, int k, int n, char* mask, double* work, double tol);

// Steps of the sweep shared with the threaded form.
//
// sweep_prepare_pivot: tolerance test, A(k,k) <- 1/d, mask toggle, the vector
// u (n doubles, u[k] = 0) and the scaled pivot column (rows below k). The
// multipliers of the rows above k (v_i, i < k) are written to v_above (k
// doubles), which may be the pivot row itself. Returns kSweepDone or
// kSweepRefused.
int sweep_prepare_pivot(double* A, int k, int n, char* mask, double* u, double* v_above,
                        double tol);
// Rank-one update of rows [row_begin, row_end) except k: A(j,m) -= u_m·v_j for
// m <= j, m != k; v_j = v_above[j] above the pivot and A(j,k) below it. Rows
// are independent, so any split of the row range gives the same result.
void sweep_update_rows(double* A, int k, const double* u, const double* v_above, int row_begin,
                       int row_end);
// Final pivot row: A(k,i) <- -u_i·c for i < k, c = A(k,k) after preparation.
void sweep_finish_pivot_row(double* A, int k, const double* u);

}  // namespace ovr::numeric
