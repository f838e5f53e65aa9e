// The host's packed sweep service: one pivot of a packed symmetric matrix
// with a pivot mask.
//
// A is the lower triangle by rows, (r,c), r >= c, at r(r+1)/2 + c; mask holds
// one character per row, '1' swept and '0' not swept, and sweeping pivot k
// toggles mask[k]. The swept block holds the inverse, the border A^-1 B (its
// negative in rows that are swept against unswept columns), and the unswept
// block C - B'A^-1 B. Sweeping a pivot twice restores the matrix. With
// tol >= 0 a pivot d is taken when d > tol; with tol < 0 when |d| > |tol|.
#pragma once

namespace host {

enum SweepPackedStatus : int {
    kSweepPackedDone = 0,     // pivot swept (or unswept); mask[k] toggled
    kSweepPackedRefused = 1,  // pivot failed the tolerance; nothing changed
    kSweepPackedInvalid = 2,  // k outside [0, n) or a null argument; nothing changed
};

// work holds n doubles.
int sweep_packed(double* a, int k, int n, char* mask, double* work, double tol);

// The steps of sweep_packed, shared with the threaded sweep extension.
namespace sweep_parts {
bool pivot_taken(double d, double tol);
// Tolerance test, pivot inverse, mask toggle, the vector u (n doubles) and
// the scaled pivot column; the multipliers of the rows above the pivot go to
// v_above (k doubles, which may be the pivot row itself).
int prepare(double* a, int k, int n, char* mask, double* u, double* v_above, double tol);
// Rank-one update of rows [begin, end) except k; rows are independent.
void update_rows(double* a, int k, const double* u, const double* v_above, int begin, int end);
// Pivot row left of the diagonal: -u_i / d.
void finish_pivot_row(double* a, int k, const double* u);
}  // namespace sweep_parts

}  // namespace host
