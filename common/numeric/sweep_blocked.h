// Sweep of a run of consecutive pivots of a packed symmetric matrix, taken in
// index order, with the decisions and results of one sweep_kernel call per
// pivot (up to rounding) but most of the work in matrix-matrix products.
//
// The pivots go in panels of up to kSweepPanel. The diagonal a pivot is tested
// on depends only on the panel's own block, so each panel is first swept on a
// copy of that block with the one-pivot kernel: the same tolerance test on the
// same values the one-pivot road would test. When every pivot of the panel is
// unswept and passes, the panel is applied to the rest of the matrix at once:
// with W the panel's rows outside the panel and C the inverse of the panel's
// block,
//   panel rows        <- C W
//   rest of the matrix <- rest - W' C W   (signs by the rows' masks)
// through BLAS. Otherwise (a pivot refused, or one already swept) the panel
// runs pivot by pivot through sweep_kernel, which is also the road for short
// runs: the matrix then passes through exactly the states the one-pivot road
// gives, and the caller's refusal hook sees the matrix as that road leaves it.
//
// Storage, mask and tolerance as in sweep_packed.h.
#pragma once

#include <cstdint>
#include <vector>

#include "common/numeric/sweep_parallel.h"

namespace ovr::numeric {

// Pivots per panel (chosen by bench/numeric2: 48-96 are within a few per cent
// of each other at n = 1000 to 3000).
inline constexpr int kSweepPanel = 64;
// Shorter runs, and matrices of smaller order, go pivot by pivot.
inline constexpr int kSweepBlockedMinPivots = 16;
inline constexpr int kSweepBlockedMinOrder = 96;

// Called for each refused pivot, in sweep order, with the matrix as the
// one-pivot road leaves it at that point (the caller may zero the pivot's row
// and column there).
using SweepRefusedFn = void (*)(void* context, double* A, int n, int k);
// Called for each pivot about to be swept, in sweep order, with the pivot's
// current value on the matrix's diagonal (inside a panel the rest of the
// matrix may still hold the state before the panel).
using SweepPivotFn = void (*)(void* context, const double* A, int n, int k);

// Work areas kept between calls (grown as needed).
struct SweepBlockWork {
    std::vector<double> panel;  // packed copy of the panel's block
    std::vector<double> c;      // the Cholesky factor of the panel's block
    std::vector<double> inverse;  // C, full
    std::vector<double> w;      // W, panel rows x other indices, column-major
    std::vector<double> y;      // C W
    std::vector<double> t;      // products of one row block
    std::vector<double> pivot;  // work of the one-pivot kernel
    std::vector<char> mask;
    std::vector<double> values;  // the panel's pivot values as swept
    ParallelRunner runner;      // shares each panel's update when usable
    int threads = 1;
};

// What a run may ask beyond one tolerance.
struct SweepRunOptions {
    double tol = 0.0;                     // the tolerance of every pivot ...
    const double* tolerances = nullptr;   // ... or one per pivot (indexed by row)
    double* pivot_values = nullptr;       // out: each swept pivot's value when swept (by row)
    SweepRefusedFn on_refused = nullptr;  // called for each refused pivot
    SweepPivotFn before_pivot = nullptr;  // called for each pivot before it is swept
    void* context = nullptr;
};

// Sweeps pivots [k_begin, k_end) of A (order n) in index order. Returns
// kSweepDone, kSweepRunnerFailed (the matrix is not usable), or
// kSweepInvalidPivot (nothing changed) for a null argument or a range outside
// [0, n]. The mask records which pivots were swept.
int sweep_range_blocked(double* A, int n, int k_begin, int k_end, char* mask, const SweepRunOptions& options,
                        SweepBlockWork* work);

// The same, pivot by pivot (the reference the blocked road is checked against).
int sweep_range_unblocked(double* A, int n, int k_begin, int k_end, char* mask, const SweepRunOptions& options,
                          SweepBlockWork* work);

}  // namespace ovr::numeric
