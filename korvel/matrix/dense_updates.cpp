/*
 * Keeps a Cholesky factor current when its matrix gains or loses rows, without refactoring.
 * Appending solves for the new row and takes its pivot from what remains of the diagonal. Deleting
 * closes the gap in the rows first, which leaves entries right of the diagonal, and then rotates
 * pairs of columns until the factor is lower triangular again. Repacking happens in place, so the
 * direction of each copy loop matters. The weighted product at the end is independent of the
 * factor routines.
 */
#include "korvel/matrix/dense_updates.h"

#include <cmath>
#include <cstring>

#include "common/numeric/blas_wrappers.h"

namespace blas = ovr::numeric::blas;

namespace {

// Applies the rotation to rows first..last-1 of two columns.
void rotate_columns(double* x, double* y, int64_t first, int64_t last, double c, double s) {
    for (int64_t i = first; i < last; ++i) {
        const double xi = x[i], yi = y[i];
        x[i] = c * xi + s * yi;
        y[i] = c * yi - s * xi;
    }
}

}  // namespace

void givens_rotation(double* a, double* b, double* c, double* s) {
    // Dividing by |a| + |b| keeps the squares from overflowing or underflowing. For a = 3, b = 4:
    // t = 7, r = 5, c = 0.6, s = 0.8.
    const double t = std::fabs(*a) + std::fabs(*b);
    if (t == 0.0) {
        *c = 1.0;
        *s = 0.0;
        return;
    }
    const double p = *a / t, q = *b / t;
    const double r = t * std::sqrt(p * p + q * q);
    *c = *a / r;
    *s = *b / r;
    *a = r;
    *b = 0.0;
}

// The solve must come before the repacking because it reads L with leading dimension n. With L =
// [2] and v = (2, 5), the new row is 1, the pivot is sqrt(5 - 1) = 2, and v ends as (1, 1).
int32_t dense_cholesky_append(int32_t n, double* L, double* v, double tolerance) {
    if (n > 0)
        blas::dtrsv(blas::Layout::ColMajor, blas::Uplo::Lower, blas::Trans::No, blas::Diag::NonUnit,
                    n, L, n, v, 1);
    const int64_t old_ld = n, ld = int64_t(n) + 1;
    // Leading dimension n to n+1: every element moves forward by its column index.
    for (int64_t j = n - 1; j >= 1; --j)
        for (int64_t i = n - 1; i >= j; --i) L[i + j * ld] = L[i + j * old_ld];
    for (int64_t j = 0; j < n; ++j) L[n + j * ld] = v[j];
    double& pivot = L[n + n * ld];
    // The diagonal is saved here because the next statement overwrites v[n].
    pivot = v[n];
    v[n] = n > 0 ? blas::ddot(n, v, 1, v, 1) : 0.0;
    const double d = pivot - v[n];
    // Written as a negated comparison so that a NaN is refused too.
    if (!(d > tolerance)) return 5;
    pivot = std::sqrt(d);
    return 0;
}

int32_t dense_cholesky_delete(int32_t n, int32_t k, double* L, double tolerance) {
    if (k < 0 || k >= n) return 0;
    if (n < 2) return 0;
    const int64_t old_ld = n, ld = int64_t(n) - 1;
    for (int64_t j = 0; j < n; ++j)
        for (int64_t i = j; i < n; ++i) {
            if (i == k) continue;
            // The target never lies beyond the source, so ascending order overwrites no entry
            // still to be read. For columns after k the old diagonal lands one place above the new
            // one.
            L[(i > k ? i - 1 : i) + j * ld] = L[i + j * old_ld];
        }
    // Without its last row the factor is already triangular.
    if (k == n - 1) return 0;
    for (int64_t j = k; j <= n - 2; ++j) {
        double c, s;
        // Clears the entry right of the diagonal in row j; the rows below must take the same
        // rotation.
        givens_rotation(&L[j + j * ld], &L[j + (j + 1) * ld], &c, &s);
        if (!(L[j + j * ld] > tolerance)) return 5;
        rotate_columns(L + j * ld, L + (j + 1) * ld, j + 1, n - 1, c, s);
    }
    return 0;
}

int32_t dense_cholesky_delete_list(int32_t n, int32_t m, const int32_t* list, double* L,
                                   double tolerance) {
    if (m <= 0 || m >= n) return 0;
    const int64_t old_ld = n, e = int64_t(n) - m;
    // Rows repacked to leading dimension e, all n columns kept.
    for (int64_t j = 0; j < n; ++j) {
        int64_t below = 0;  // listed indices below the row
        while (below < m && list[below] < j) ++below;
        for (int64_t i = j; i < n; ++i) {
            if (below < m && list[below] == i) {
                ++below;
                continue;
            }
            L[(i - below) + j * e] = L[i + j * old_ld];
        }
    }
    // old_row is the original index of new row j, and below counts the deleted rows before it,
    // which is also the number of entries to clear right of the diagonal. For n = 5 and list {1,
    // 3}, new row 2 is old row 4 and needs two rotations.
    int64_t old_row = 0, below = 0;
    for (int64_t j = 0; j < e; ++j, ++old_row) {
        while (below < m && list[below] == old_row) {
            ++below;
            ++old_row;
        }
        // Rows ahead of the first deleted index keep their pivots.
        if (j < list[0]) continue;
        const int64_t p = below;
        // Works from the right, so each cleared entry is folded into its left neighbour and ends
        // in the diagonal.
        for (int64_t d = j + p - 1; d >= j; --d) {
            double c, s;
            givens_rotation(&L[j + d * e], &L[j + (d + 1) * e], &c, &s);
            rotate_columns(L + d * e, L + (d + 1) * e, j + 1, e, c, s);
        }
        if (!(L[j + j * e] > tolerance)) return 5;
    }
    return 0;
}

void dense_xwxt_vector_product(uint32_t m, int32_t n, const double* X, int32_t ld, const double* w,
                               const double* x, double* y) {
    if (m == 0) return;
    if (n <= 0) {
        std::memset(y, 0, size_t(m) * sizeof(double));
        return;
    }
    const int64_t rows = m;
    // The first columns assign y instead of adding to it, so its old contents do not matter.
    bool first = true;
    int32_t j = 0;
    // Takes eight columns per pass over the rows; n = 19 gives two such passes and three single
    // columns.
    for (; j + 8 <= n; j += 8) {
        double t[8] = {};
        for (int64_t i = 0; i < rows; ++i)
            for (int c = 0; c < 8; ++c) t[c] += X[i + int64_t(j + c) * ld] * x[i];
        for (int c = 0; c < 8; ++c) t[c] *= w[j + c];
        for (int64_t i = 0; i < rows; ++i) {
            double s = 0;
            for (int c = 0; c < 8; ++c) s += t[c] * X[i + int64_t(j + c) * ld];
            y[i] = first ? s : y[i] + s;
        }
        first = false;
    }
    for (; j < n; ++j) {
        const double* col = X + int64_t(j) * ld;
        double t = 0;
        for (int64_t i = 0; i < rows; ++i) t += col[i] * x[i];
        t *= w[j];
        for (int64_t i = 0; i < rows; ++i) y[i] = first ? t * col[i] : y[i] + t * col[i];
        first = false;
    }
}
