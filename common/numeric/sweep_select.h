// Sweeping a range of pivots in order of their current-to-initial diagonal
// ratio, with rank and log-determinant.
#pragma once

namespace ovr::numeric {

struct SweepWork;

// Options letters of sweep_select_pivots.
inline constexpr char kSelectZeroUnswept = 'z';   // zero unswept rows/columns of the range
inline constexpr char kSelectCopyDiagonal = 'd';  // copy the current diagonal into diag first
inline constexpr char kSelectFlushTiny = 'f';     // with 'd': copy tiny values as 0
inline constexpr char kSelectResetMask = '0';     // set the whole mask to '0' first

// A later pivot replaces the best one only when its ratio is larger by more
// than this margin.
inline constexpr double kPivotRatioMargin = 1.053671212772351e-8;
// Magnitude at or below which 'f' copies a diagonal value as 0.
inline constexpr double kDiagonalFlushLimit = 1.110223024625157e-16;
// Smallest normal double: the tolerance handed on to each one-pivot sweep.
inline constexpr double kSweepTinyPivot = 2.2250738585072014e-308;

// Sweeps pivots first..last (inclusive) of the packed matrix A of order n,
// each time the unswept pivot of the range with the largest ratio of its
// diagonal to |diag[i]| (diag[i] == 0 skipped; the diagonal itself when diag is
// null; the magnitude of the ratio when tol < 0), until no ratio exceeds |tol|.
// work holds n doubles for the packed sweep service when area is null; with
// area the sweeps go through sweep(). threads: 0 serial; below 0 the host's
// processor count; above 1 (and n above the minimum order) a work area over
// the module-wide runner is made for the call.
//
// logdet (may be null) receives the sum of ln|pivot| of the pivots swept (the
// diagonal value before each sweep). A pivot taken with a negative value
// (possible only with tol < 0) is counted in *nonpositive (may be null), so a
// caller can tell that the determinant is not positive.
//
// Returns the number of pivots swept; 0 for an empty or invalid range.
int sweep_select_pivots(double* A, int first, int last, int n, char* mask, double* diag,
                        double* work, double tol, double* logdet, const char* options,
                        SweepWork* area, int threads, int* nonpositive = nullptr);

}  // namespace ovr::numeric
