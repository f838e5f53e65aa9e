/*
 * Dense linear algebra on two storage forms: symmetric and triangular matrices as packed lower
 * triangles addressed through pk, and full matrices by rows. The triangular solves work in place
 * and together turn a Cholesky factor into an inverse, while the product routines choose by
 * operation count between plain loops and BLAS, with kSmallProduct as the limit. add_zgz builds on
 * unpack and gemm and keeps its work arrays per thread between calls. packed_spd_inverse goes its
 * own way, with a column-major copy that it factors and solves through BLAS.
 */
#include "korvel/estimation/kor_linear.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "common/numeric/blas_wrappers.h"
#include "korvel/matrix/dense_cholesky.h"

namespace blas = ovr::numeric::blas;

namespace kor_linear {

// Overwrites B (n x m, by rows) with the solution X of L X = B. Row i needs the finished rows
// above it, hence the ascending order; the diagonal of L must be nonzero.
void forward_solve_columns(const double* L, int32_t n, double* B, int32_t m) {
    for (int32_t i = 0; i < n; ++i) {
        const double* row = L + pk(i, 0);
        double* bi = B + static_cast<int64_t>(i) * m;
        for (int32_t j = 0; j < i; ++j) {
            const double l = row[j];
            if (l == 0.0) continue;
            const double* bj = B + static_cast<int64_t>(j) * m;
            for (int32_t c = 0; c < m; ++c) bi[c] -= l * bj[c];
        }
        const double d = row[i];
        for (int32_t c = 0; c < m; ++c) bi[c] /= d;
    }
}

// Solves L' X = B in place, from the last row up. Row i of L' is column i of L, so its elements
// are fetched through pk(j, i) and do not lie next to each other.
void backward_solve_columns(const double* L, int32_t n, double* B, int32_t m) {
    for (int32_t i = n - 1; i >= 0; --i) {
        double* bi = B + static_cast<int64_t>(i) * m;
        for (int32_t j = i + 1; j < n; ++j) {
            const double l = L[pk(j, i)];
            if (l == 0.0) continue;
            const double* bj = B + static_cast<int64_t>(j) * m;
            for (int32_t c = 0; c < m; ++c) bi[c] -= l * bj[c];
        }
        const double d = L[pk(i, i)];
        for (int32_t c = 0; c < m; ++c) bi[c] /= d;
    }
}

// With A = L L' the inverse is L'^-1 L^-1, so the identity goes through the forward solve first
// and the backward solve second.
void inverse_from_factor(const double* L, int32_t n, double* inverse) {
    for (int64_t i = 0; i < static_cast<int64_t>(n) * n; ++i) inverse[i] = 0.0;
    for (int32_t i = 0; i < n; ++i) inverse[static_cast<int64_t>(i) * n + i] = 1.0;
    forward_solve_columns(L, n, inverse, n);
    backward_solve_columns(L, n, inverse, n);
    for (int32_t i = 0; i < n; ++i)
        for (int32_t j = 0; j < i; ++j) {
            // Rounding can leave the two halves slightly different; storing their mean in both
            // places makes the result exactly symmetric.
            const double a = 0.5 * (inverse[static_cast<int64_t>(i) * n + j] +
                                    inverse[static_cast<int64_t>(j) * n + i]);
            inverse[static_cast<int64_t>(i) * n + j] = a;
            inverse[static_cast<int64_t>(j) * n + i] = a;
        }
}

void add_zgz(const double* Z, const double* G, int32_t n, int32_t q, double* V) {
    if (n == 0 || q == 0) return;
    // Kept per thread so that repeated calls reuse the memory. Old contents do not matter, because
    // the products and unpack overwrite the parts that are read.
    thread_local std::vector<double> g, zg, zgz;
    g.resize(static_cast<size_t>(q) * q);
    zg.resize(static_cast<size_t>(n) * q);
    unpack(G, q, g.data());
    gemm(n, q, q, Z, g.data(), zg.data());
    // Both branches add the lower triangle of (Z G) Z' to the packed V and do not clear it, so
    // contributions can be accumulated over calls. The BLAS branch forms the full square first and
    // then picks out the lower half.
    if (int64_t(n) * n * q <= kSmallProduct) {
        // Only the lower triangle is wanted.
        for (int32_t i = 0; i < n; ++i) {
            const double* zgi = zg.data() + int64_t(i) * q;
            double* vi = V + pk(i, 0);
            for (int32_t j = 0; j <= i; ++j) {
                const double* zj = Z + int64_t(j) * q;
                double sum = 0.0;
                for (int32_t l = 0; l < q; ++l) sum += zgi[l] * zj[l];
                vi[j] += sum;
            }
        }
        return;
    }
    zgz.resize(static_cast<size_t>(n) * n);
    blas::dgemm(blas::Layout::RowMajor, blas::Trans::No, blas::Trans::Yes, n, n, q, 1.0, zg.data(), q, Z, q,
                0.0, zgz.data(), n);
    for (int32_t i = 0; i < n; ++i)
        for (int32_t j = 0; j <= i; ++j) V[pk(i, j)] += zgz[static_cast<size_t>(int64_t(i) * n + j)];
}

namespace {

// Four columns of one row of C = A B at once: c[j] = sum over l of a[l] b[l][j],
// summed in the order l = 0, 1, ... in registers (the same sum as adding into
// a cleared C row by row, without storing C between the terms).
inline void row_times_four(const double* a, int64_t a_step, const double* b, int64_t ldb, int32_t q,
                           double* c) {
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    for (int32_t l = 0; l < q; ++l) {
        const double f = a[l * a_step];
        const double* bl = b + l * ldb;
        s0 += f * bl[0];
        s1 += f * bl[1];
        s2 += f * bl[2];
        s3 += f * bl[3];
    }
    c[0] = s0;
    c[1] = s1;
    c[2] = s2;
    c[3] = s3;
}

inline double row_times_one(const double* a, int64_t a_step, const double* b, int64_t ldb, int32_t q) {
    double s = 0.0;
    for (int32_t l = 0; l < q; ++l) s += a[l * a_step] * b[l * ldb];
    return s;
}

// C (m x n) with C[i][j] = sum over l < q of A(i, l) B[l][j], where A(i, l) is
// a[i * a_row + l * a_step].
void small_product(int32_t m, int32_t n, int32_t q, const double* a, int64_t a_row, int64_t a_step,
                   const double* b, double* c) {
    for (int32_t i = 0; i < m; ++i) {
        const double* ai = a + int64_t(i) * a_row;
        double* ci = c + int64_t(i) * n;
        int32_t j = 0;
        // Columns go in blocks of four and the rest singly: n = 6 takes columns 0 to 3 together,
        // then 4 and 5. The step n through b moves down a column of B.
        for (; j + 4 <= n; j += 4) row_times_four(ai, a_step, b + j, n, q, ci + j);
        for (; j < n; ++j) ci[j] = row_times_one(ai, a_step, b + j, n, q);
    }
}

}  // namespace

// C (m x n) = A (m x q) B (q x n), all by rows; C is overwritten and must not overlap A or B. The
// count is widened to 64 bits before multiplying, since m = n = q = 2000 already gives 8e9.
void gemm(int32_t m, int32_t n, int32_t q, const double* a, const double* b, double* c) {
    if (int64_t(m) * n * q > kSmallProduct) {
        blas::dgemm(blas::Layout::RowMajor, blas::Trans::No, blas::Trans::No, m, n, q, 1.0, a, q, b, n,
                    0.0, c, n);
        return;
    }
    small_product(m, n, q, a, q, 1, b, c);
}

// C (m x p) = A' B, with A of n x m and B of n x p. The loops need no transposed copy: a row step
// of 1 and a term step of m read A by columns.
void gemm_tn(int32_t m, int32_t p, int32_t n, const double* a, const double* b, double* c) {
    if (int64_t(m) * n * p > kSmallProduct) {
        blas::dgemm(blas::Layout::RowMajor, blas::Trans::Yes, blas::Trans::No, m, p, n, 1.0, a, m, b, p,
                    0.0, c, p);
        return;
    }
    small_product(m, p, n, a, 1, m, b, c);
}

void gemv(int32_t m, int32_t n, const double* a, const double* x, double* y) {
    if (int64_t(m) * n > kSmallProduct) {
        blas::dgemv(blas::Layout::RowMajor, blas::Trans::No, m, n, 1.0, a, n, x, 1, 0.0, y, 1);
        return;
    }
    for (int32_t i = 0; i < m; ++i) {
        const double* ai = a + int64_t(i) * n;
        double sum = 0.0;
        for (int32_t j = 0; j < n; ++j) sum += ai[j] * x[j];
        y[i] = sum;
    }
}

void unpack(const double* P, int32_t n, double* D) {
    for (int32_t i = 0; i < n; ++i)
        for (int32_t j = 0; j <= i; ++j) {
            D[static_cast<int64_t>(i) * n + j] = P[pk(i, j)];
            D[static_cast<int64_t>(j) * n + i] = P[pk(i, j)];
        }
}

// The elementwise sum is the trace of A B', which equals that of A B when at least one of them is
// symmetric. For A = (1 2; 3 4) and B = (5 6; 6 7) both give 63.
double trace_product(const double* A, const double* B, int32_t n) {
    double sum = 0.0;
    for (int64_t i = 0; i < static_cast<int64_t>(n) * n; ++i) sum += A[i] * B[i];
    return sum;
}

// Inverts a / divisor, not a itself, and returns the log determinant of that scaled matrix: for n
// = 1, a = 8 and divisor = 2 the result is 0.25 with log_det = log 4.
bool packed_spd_inverse(const double* a, int32_t n, double divisor, double tol, double* out, double* log_det) {
    const size_t m = static_cast<size_t>(n);
    std::vector<double> f(m * m, 0.0), x(m * m, 0.0);
    for (int32_t i = 0; i < n; ++i)
        for (int32_t j = 0; j <= i; ++j) f[size_t(i) + size_t(j) * m] = a[pk(i, j)] / divisor;
    // On failure the function leaves before out and log_det are written, so the caller's values
    // stay as they were.
    if (cholesky_recursive_lower(n, f.data(), n, tol, nullptr, 1) != 0) return false;
    double ld = 0.0;
    for (int32_t i = 0; i < n; ++i) ld += 2.0 * std::log(f[size_t(i) * (m + 1)]);
    // Column by column: L^-T L^-1 e_j.
    for (int32_t j = 0; j < n; ++j) x[size_t(j) * (m + 1)] = 1.0;
    blas::dtrsm(blas::Layout::ColMajor, blas::Side::Left, blas::Uplo::Lower, blas::Trans::No, blas::Diag::NonUnit, n, n,
                1.0, f.data(), n, x.data(), n);
    blas::dtrsm(blas::Layout::ColMajor, blas::Side::Left, blas::Uplo::Lower, blas::Trans::Yes, blas::Diag::NonUnit, n,
                n, 1.0, f.data(), n, x.data(), n);
    // The input was copied into f before this point, so out may be the same array as a.
    for (int32_t i = 0; i < n; ++i)
        for (int32_t j = 0; j <= i; ++j) out[pk(i, j)] = x[size_t(i) + size_t(j) * m];
    *log_det = ld;
    return true;
}

}  // namespace kor_linear
