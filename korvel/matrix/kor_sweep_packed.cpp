/*
 * Sweeps the pivots f to f+k-1 of a symmetric matrix stored as a packed lower triangle, and
 * returns how many were accepted. Large orders go to the sweep extension when one is bound;
 * otherwise long runs go through the blocked sweep and the rest one pivot at a time. Each road
 * first resets the marks of its range to '0', treats '1' as swept, and adds the log of each swept
 * pivot's absolute value to log_det, which may be null.
 */
#include "korvel/matrix/kor_sweep_packed.h"

#include <cmath>

#include "common/host/abi/host_abi.h"
#include "common/host/abi/sweep_extension.h"
#include "common/numeric/sweep_blocked.h"
#include "common/numeric/sweep_packed.h"
#include "common/numeric/sweep_service.h"

namespace {

using ovr::numeric::packed_index;

// Only the lower triangle is stored, so the row is cleared up to the diagonal and the rest as a
// column: for i = 1, n = 3 these are (1,0), (1,1) and (2,1).
void zero_row_column(double* A, int32_t i, int32_t n) {
    for (int32_t j = 0; j <= i; ++j) A[packed_index(i, j)] = 0.0;
    for (int32_t j = i + 1; j < n; ++j) A[packed_index(j, i)] = 0.0;
}

template <class Fn>
Fn ext_slot(void* object, int slot) {
    return slot_entry<Fn>(object, slot);
}

int32_t sweep_threaded_road(void* extension, double* A, int32_t f, int32_t k, int32_t n,
                            char* pivots, double* diag, double t, double* log_det, int32_t flag) {
    int32_t count = 0;
    if (log_det) *log_det = 0.0;
    for (int32_t i = f; i < f + k; ++i) pivots[i] = '0';
    // Scale the pivots of the range to a diagonal near one: the relative test
    // of the serial road becomes the extension's absolute test against t. The
    // scale is the power of two nearest 1/sqrt(d), so that scaling and its undoing
    // leave every entry exact.
    for (int32_t i = 0; i < n; ++i) diag[i] = 1.0;
    for (int32_t i = f; i < f + k; ++i) {
        const double d = std::fabs(A[packed_index(i, i)]);
        // A tiny or non-finite diagonal keeps scale 1 and so meets the test against t unscaled.
        if (d > t && std::isfinite(d)) {
            int e = 0;
            // For d = 100, 1/sqrt(d) = 0.1 = 0.8 * 2^-3, so the scale is 0.125 and the scaled
            // diagonal 1.5625.
            const double m = std::frexp(1.0 / std::sqrt(d), &e);  // m in [1/2, 1)
            diag[i] = std::ldexp(1.0, m < 0.75 ? e - 1 : e);
        }
    }
    for (int32_t i = 0; i < n; ++i)
        for (int32_t j = 0; j <= i; ++j) A[packed_index(i, j)] *= diag[i] * diag[j];

    // The worker adds to count and log_det while the job runs and needs the scale in diag, which
    // must not be inverted before the job is done.
    SweepWorkerContext worker{A, log_det, &count, diag};
    const SweepJobBlock block{flag == 0 ? -t : t, &worker, &kor_sweep_worker, nullptr};
    void* job =
        ext_slot<SweepJobCreateFn>(extension, kSweepExtensionCreateJob)(extension, 0, &block);
    // Without a job, or when the matrix is not accepted, no sweep is started and count stays 0.
    // The range call takes its last pivot inclusively, hence the test for k > 0.
    if (job != nullptr) {
        const SweepMatrixBlock description{n, 0, A, nullptr, pivots};
        if (ext_slot<SweepJobSetMatrixFn>(job, kSweepJobSetMatrix)(
                job, kSweepSetMatrixZero, kSweepSetMatrixOne, &description, 0, 0) == 0 &&
            k > 0)
            ext_slot<SweepJobSweepRangeFn>(job, kSweepJobSweepRange)(job, 0, f, f + k - 1);
        ext_slot<SweepJobReleaseFn>(job, kSweepJobRelease)(job);
    }
    // Undo the scale: a swept row carries s_i, an unswept one 1/s_i.
    for (int32_t i = 0; i < n; ++i)
        if (pivots[i] != '1') diag[i] = 1.0 / diag[i];
    // Outside the range the scale is 1, so marks already set there make no difference.
    for (int32_t i = 0; i < n; ++i)
        for (int32_t j = 0; j <= i; ++j) A[packed_index(i, j)] *= diag[i] * diag[j];
    return count;
}

// The tolerance of a pivot whose diagonal was d before the run.
double pivot_tolerance(double d, double t, int32_t flag) {
    const double d0 = std::fabs(d);
    // With t = 1e-8, a diagonal of 100 gives 1e-6, and one of 1e-10 gives 1e-8. Flag 0 passes the
    // tolerance on negated.
    const double tol = d0 > t ? t * d0 : t;
    return flag == 0 ? -tol : tol;
}

// Here k is the index of the refused pivot, not the length of the run.
void zero_refused(void*, double* A, int n, int k) { zero_row_column(A, k, n); }

// A long run: panels of pivots through the blocked sweep, with the same
// decisions; work takes the tolerances, diag the pivots' values as swept.
int32_t sweep_blocked_logdet(double* A, int32_t f, int32_t k, int32_t n, char* pivots, double* work,
                             double* diag, double t, double* log_det, int32_t flag) {
    // All tolerances are taken before the run, since sweeping one pivot changes the diagonals of
    // the others.
    for (int32_t i = f; i < f + k; ++i) work[i] = pivot_tolerance(A[packed_index(i, i)], t, flag);
    ovr::numeric::SweepRunOptions options;
    options.tolerances = work;
    options.pivot_values = diag;
    options.on_refused = &zero_refused;
    ovr::numeric::SweepBlockWork block;
    ovr::numeric::sweep_range_blocked(A, n, f, f + k, pivots, options, &block);
    int32_t count = 0;
    for (int32_t i = f; i < f + k; ++i) {
        if (pivots[i] != '1') continue;
        if (log_det) *log_det += std::log(std::fabs(diag[i]));
        ++count;
    }
    return count;
}

}  // namespace

int32_t sweep_packed_logdet(double* A, int32_t f, int32_t k, int32_t n, char* pivots, double* work,
                            double* diag, double t, double* log_det, int32_t flag) {
    if (log_det) *log_det = 0.0;
    for (int32_t i = f; i < f + k; ++i) pivots[i] = '0';
    if (k >= ovr::numeric::kSweepBlockedMinPivots && n >= ovr::numeric::kSweepBlockedMinOrder)
        return sweep_blocked_logdet(A, f, k, n, pivots, work, diag, t, log_det, flag);
    // Keeps the diagonals from before the run, on which the tolerances are based.
    for (int32_t i = f; i < n; ++i) diag[i] = A[packed_index(i, i)];
    const ovr::numeric::PackedSweepFn sweep = ovr::numeric::packed_sweep_service();
    int32_t count = 0;
    for (int32_t i = f; i < f + k; ++i) {
        // The sweep overwrites the pivot, so its value is saved for the logarithm. For [[4, 2],
        // [2, 5]] the pivots are 4 and 5 - 1 = 4, and the logs add up to log 16, the
        // log-determinant.
        const double a_ii = A[packed_index(i, i)];
        sweep(A, i, n, pivots, work, pivot_tolerance(diag[i], t, flag));
        if (pivots[i] == '1') {
            if (log_det) *log_det += std::log(std::fabs(a_ii));
            ++count;
        } else {
            // Clearing a refused row and column keeps it from contributing to later pivots.
            zero_row_column(A, i, n);
        }
    }
    return count;
}

int32_t kor_sweep_packed_with(const KorSweepBinding& binding, double* A, int32_t f, int32_t k,
                              int32_t n, char* pivots, double* work, double* diag, double t,
                              double* log_det, int32_t flag) {
    // The order n decides, not the number of pivots k. The extension's road needs room for n
    // values in diag and does not use work.
    if (binding.extension != nullptr && n >= binding.threaded_order)
        return sweep_threaded_road(binding.extension, A, f, k, n, pivots, diag, t, log_det, flag);
    return sweep_packed_logdet(A, f, k, n, pivots, work, diag, t, log_det, flag);
}

// Called back by the extension's job for a pivot; other marks than the swept one are ignored.
void kor_sweep_worker(void* context, int32_t pivot, char mark) {
    auto* w = static_cast<SweepWorkerContext*>(context);
    if (mark != kSweepWorkerMarkSwept) return;
    if (w->log_det) {
        double d = std::fabs(w->matrix[packed_index(pivot, pivot)]);
        // Removes the scale from the logarithm: 1.5625 / 0.125^2 gives back 100.
        if (w->scale) d /= w->scale[pivot] * w->scale[pivot];
        *w->log_det += std::log(d);
    }
    ++*w->count;
}
