// Serial sweep of one pivot of a packed symmetric matrix.
#include "common/numeric/sweep_packed.h"

#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ovr::numeric {
namespace {

// row[m] -= u[m]·v for m in [begin, end). Each element is one multiply and
// one subtract, with or without vector instructions, so every form of the
// sweep gives the same bits.
inline void subtract_scaled(double* __restrict row, const double* __restrict u, double v, int begin,
                            int end) {
    int m = begin;
#if defined(__SSE2__)
    const __m128d vv = _mm_set1_pd(v);
    for (; m + 4 <= end; m += 4) {
        const __m128d r0 = _mm_loadu_pd(row + m), r1 = _mm_loadu_pd(row + m + 2);
        const __m128d u0 = _mm_loadu_pd(u + m), u1 = _mm_loadu_pd(u + m + 2);
        _mm_storeu_pd(row + m, _mm_sub_pd(r0, _mm_mul_pd(u0, vv)));
        _mm_storeu_pd(row + m + 2, _mm_sub_pd(r1, _mm_mul_pd(u1, vv)));
    }
#endif
    for (; m < end; ++m) row[m] -= u[m] * v;
}

}  // namespace

bool sweep_pivot_accepted(double d, double tol) {
    if (tol >= 0.0) return !(d <= tol);
    return !(std::fabs(d) <= std::fabs(tol));
}

int sweep_prepare_pivot(double* A, int k, int n, char* mask, double* u, double* v_above,
                        double tol) {
    double* row_k = A + packed_index(k, 0);
    const double d = row_k[k];
    if (!sweep_pivot_accepted(d, tol)) return kSweepRefused;
    const double c = 1.0 / d;
    const bool t = mask[k] == kPivotSwept;
    row_k[k] = c;
    mask[k] = t ? kPivotUnswept : kPivotSwept;
    for (int i = 0; i < k; ++i) {
        const double a = row_k[i];
        u[i] = a;
        v_above[i] = ((mask[i] == kPivotSwept) == t ? a : -a) * c;
    }
    u[k] = 0.0;
    double* p = row_k + k;  // (k,k); (j,k) is reached from (j-1,k) by adding j
    for (int j = k + 1; j < n; ++j) {
        p += j;
        const double a = *p;
        u[j] = (mask[j] == kPivotSwept) == t ? a : -a;
        *p = a * c;
    }
    return kSweepDone;
}

void sweep_update_rows(double* A, int k, const double* __restrict u,
                       const double* __restrict v_above, int row_begin, int row_end) {
    // A row whose multiplier is 0 is left as it is: subtracting zeros would
    // change nothing, and sparse matrices (design cross-products, curvatures
    // of crossed random effects) have many such rows at each pivot.
    int j = row_begin;
    for (; j < row_end && j < k; ++j) {
        if (v_above[j] == 0) continue;
        double* __restrict row = A + packed_index(j, 0);
        subtract_scaled(row, u, v_above[j], 0, j + 1);
    }
    if (j == k) ++j;
    for (; j < row_end; ++j) {
        double* __restrict row = A + packed_index(j, 0);
        const double v = row[k];
        if (v == 0) continue;
        subtract_scaled(row, u, v, 0, k);
        subtract_scaled(row, u, v, k + 1, j + 1);
    }
}

void sweep_finish_pivot_row(double* A, int k, const double* u) {
    double* row_k = A + packed_index(k, 0);
    const double c = row_k[k];
    for (int i = 0; i < k; ++i) row_k[i] = -u[i] * c;
}

int sweep_kernel(double* A, int k, int n, char* mask, double* work, double tol) {
    if (A == nullptr || mask == nullptr || work == nullptr || k < 0 || k >= n)
        return kSweepInvalidPivot;
    double* row_k = A + packed_index(k, 0);
    // The pivot row holds the multipliers of the rows above the pivot during
    // the update, so n doubles of work suffice.
    const int status = sweep_prepare_pivot(A, k, n, mask, work, row_k, tol);
    if (status != kSweepDone) return status;
    sweep_update_rows(A, k, work, row_k, 0, n);
    sweep_finish_pivot_row(A, k, work);
    return kSweepDone;
}

}  // namespace ovr::numeric
