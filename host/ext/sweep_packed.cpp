// Packed sweep service of the host.
#include "host/ext/sweep_packed.h"

#include <cmath>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace host {
namespace {

constexpr char kSwept = '1';
constexpr char kUnswept = '0';

inline std::int64_t row_start(std::int64_t r) { return r * (r + 1) / 2; }

// row[m] -= u[m]·v for m in [begin, end): one multiply and one subtract per
// element, two elements per vector instruction where available.
inline void row_update(double* __restrict row, const double* __restrict u, double v, int begin,
                       int end) {
    int m = begin;
#if defined(__SSE2__)
    const __m128d vv = _mm_set1_pd(v);
    for (; m + 4 <= end; m += 4) {
        const __m128d lo = _mm_sub_pd(_mm_loadu_pd(row + m), _mm_mul_pd(_mm_loadu_pd(u + m), vv));
        const __m128d hi =
            _mm_sub_pd(_mm_loadu_pd(row + m + 2), _mm_mul_pd(_mm_loadu_pd(u + m + 2), vv));
        _mm_storeu_pd(row + m, lo);
        _mm_storeu_pd(row + m + 2, hi);
    }
#endif
    for (; m < end; ++m) row[m] -= u[m] * v;
}

}  // namespace

namespace sweep_parts {

bool pivot_taken(double d, double tol) {
    if (tol >= 0.0) return !(d <= tol);
    return !(std::fabs(d) <= std::fabs(tol));
}

int prepare(double* a, int k, int n, char* mask, double* u, double* v_above, double tol) {
    double* pivot_row = a + row_start(k);
    const double d = pivot_row[k];
    if (!pivot_taken(d, tol)) return kSweepPackedRefused;

    const double c = 1.0 / d;
    const bool was_swept = mask[k] == kSwept;
    pivot_row[k] = c;
    mask[k] = was_swept ? kUnswept : kSwept;

    // u: the pivot row and column before scaling, the column part signed by
    // the mask; v: the multipliers of the rows, signed for the rows above the
    // pivot; the pivot column below the diagonal is scaled by c and is itself
    // the multiplier of its row.
    for (int i = 0; i < k; ++i) {
        const double x = pivot_row[i];
        u[i] = x;
        v_above[i] = ((mask[i] == kSwept) == was_swept ? x : -x) * c;
    }
    u[k] = 0.0;
    for (int j = k + 1; j < n; ++j) {
        double& x = a[row_start(j) + k];
        u[j] = (mask[j] == kSwept) == was_swept ? x : -x;
        x = x * c;
    }
    return kSweepPackedDone;
}

void update_rows(double* a, int k, const double* u, const double* v_above, int begin, int end) {
    int j = begin;
    for (; j < end && j < k; ++j) row_update(a + row_start(j), u, v_above[j], 0, j + 1);
    if (j == k) ++j;
    for (; j < end; ++j) {
        double* row = a + row_start(j);
        const double v = row[k];
        row_update(row, u, v, 0, k);
        row_update(row, u, v, k + 1, j + 1);
    }
}

void finish_pivot_row(double* a, int k, const double* u) {
    double* pivot_row = a + row_start(k);
    const double c = pivot_row[k];
    for (int i = 0; i < k; ++i) pivot_row[i] = -u[i] * c;
}

}  // namespace sweep_parts

int sweep_packed(double* a, int k, int n, char* mask, double* work, double tol) {
    if (a == nullptr || mask == nullptr || work == nullptr || k < 0 || k >= n)
        return kSweepPackedInvalid;
    // The pivot row carries the multipliers of the rows above the pivot
    // during the update, so work needs only n doubles.
    double* pivot_row = a + row_start(k);
    const int status = sweep_parts::prepare(a, k, n, mask, work, pivot_row, tol);
    if (status != kSweepPackedDone) return status;
    sweep_parts::update_rows(a, k, work, pivot_row, 0, n);
    sweep_parts::finish_pivot_row(a, k, work);
    return kSweepPackedDone;
}

}  // namespace host
