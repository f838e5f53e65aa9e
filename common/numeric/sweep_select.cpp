// Pivot selection over the sweep operator.
#include "common/numeric/sweep_select.h"

#include <cmath>
#include <cstring>

#include "common/numeric/sweep_packed.h"
#include "common/numeric/sweep_service.h"
#include "common/numeric/sweep_threaded.h"

namespace ovr::numeric {
namespace {

// Chooses pivots greedily and sweeps them one at a time until no candidate in the range passes the
// tolerance. Option letters are decoded first, then the mask and reference diagonal are prepared,
// because every later choice reads both. Each round rescans the diagonal, since the previous sweep
// changed it, and sends the winner through either a work area or the packed service. Rows left
// unswept can be zeroed only after the last round.
struct SelectOptions {
    bool zero_unswept = false;
    bool copy_diagonal = false;
    bool flush_tiny = false;
    bool reset_mask = false;
};

SelectOptions read_options(const char* text) {
    SelectOptions o;
    if (text == nullptr) return o;
    for (const char* p = text; *p != '\0'; ++p) {
        switch (*p) {
            case kSelectZeroUnswept:
                o.zero_unswept = true;
                break;
            case kSelectCopyDiagonal:
                o.copy_diagonal = true;
                break;
            case kSelectFlushTiny:
                o.flush_tiny = true;
                break;
            case kSelectResetMask:
                o.reset_mask = true;
                break;
            default:
                break;
        }
    }
    return o;
}

// Walks the packed triangle: row i is contiguous, then column i below it is reached by adding j at
// each row. For i = 1, n = 4 this clears offsets 1 and 2, then 4 and 7.
void zero_row_and_column(double* A, int i, int n) {
    double* row = A + packed_index(i, 0);
    for (int j = 0; j <= i; ++j) row[j] = 0.0;
    double* p = row + i;
    for (int j = i + 1; j < n; ++j) {
        p += j;
        *p = 0.0;
    }
}

}  // namespace

int sweep_select_pivots(double* A, int first, int last, int n, char* mask, double* diag,
                        double* work, double tol, double* logdet, const char* options,
                        SweepWork* area, int threads, int* nonpositive) {
    // The outputs are cleared before the argument checks, so a rejected call still reports zeros.
    if (logdet != nullptr) *logdet = 0.0;
    if (nonpositive != nullptr) *nonpositive = 0;
    if (A == nullptr || mask == nullptr || first < 0 || last >= n || first > last) return 0;
    if (area == nullptr && work == nullptr) return 0;

    SweepWork own;
    bool own_area = false;
    if (area == nullptr && n > kSweepThreadMinOrder) {
        if (threads < 0) threads = host_cpu_count();
        const ParallelRunner runner = default_parallel_runner();
        if (threads > 1 && runner.run != nullptr) {
            sweep_setup(threads, n, 0, false, &own, runner);
            area = &own;
            own_area = true;
        }
    }

    const SelectOptions opt = read_options(options);
    // Acceptance is decided here on the ratio, so the kernel gets only a tiny absolute tolerance.
    // With tol 1e-8, a pivot of 5e-11 against a reference of 1e-10 has ratio 0.5 and must not be
    // refused for its scale.
    const double sweep_tol = tol >= 0.0 ? std::fmin(tol, kSweepTinyPivot) : -kSweepTinyPivot;
    const double threshold = std::fabs(tol);
    if (opt.reset_mask) std::memset(mask, kPivotUnswept, static_cast<std::size_t>(n));
    if (opt.copy_diagonal && diag != nullptr) {
        for (int i = 0; i < n; ++i) {
            const double d = A[packed_index(i, i)];
            diag[i] = (opt.flush_tiny && std::fabs(d) <= kDiagonalFlushLimit) ? 0.0 : d;
        }
    }

    int count = 0;
    const PackedSweepFn service = packed_sweep_service();
    for (int round = 0; round <= last - first; ++round) {
        int best = -1;
        double bar = threshold;
        for (int i = first; i <= last; ++i) {
            if (mask[i] != kPivotUnswept) continue;
            double r = A[packed_index(i, i)];
            if (diag != nullptr) {
                if (diag[i] == 0.0) continue;
                r /= std::fabs(diag[i]);
            }
            if (tol < 0.0) r = std::fabs(r);
            if (r > bar) {
                best = i;
                // Raising the bar by the margin makes near ties go to the lower index: after 0.5,
                // a ratio of 0.500000005 does not win.
                bar = r + kPivotRatioMargin;
            }
        }
        if (best < 0) break;
        // Read before the sweep, which overwrites this diagonal with its reciprocal.
        const double pivot = A[packed_index(best, best)];
        if (logdet != nullptr) *logdet += std::log(std::fabs(pivot));
        if (!(pivot > 0.0) && nonpositive != nullptr) ++*nonpositive;
        if (area != nullptr)
            sweep(A, best, mask, sweep_tol, area);
        else
            service(A, best, n, mask, work, sweep_tol);
        ++count;
    }

    if (opt.zero_unswept) {
        for (int i = first; i <= last; ++i)
            if (mask[i] == kPivotUnswept) zero_row_and_column(A, i, n);
    }
    if (own_area) sweep_release(&own);
    return count;
}

}  // namespace ovr::numeric
