// Quadratic and bilinear forms, traces and congruences of packed matrices.
#include <cstdint>
#include <vector>

#include "common/numeric/packed_kernels.h"
#include "common/numeric/vector_kernels.h"

namespace ovr::numeric {
namespace {

// Start of packed row i: row 3 starts at 6, after rows of 1, 2 and 3 elements. The 64-bit type
// matters, since i(i + 1) exceeds a 32-bit int from i = 46341.
inline std::int64_t row0(std::int64_t i) { return i * (i + 1) / 2; }

// With factor 0 the old value is never read, so out may be uninitialised.
inline void store(double* out, double value, int factor) {
    if (factor == 0)
        *out = value;
    else
        *out += static_cast<double>(factor) * value;
}

}  // namespace

// Forms X A X' for the m rows of X, storing the lower triangle packed in out. work needs n
// elements, though a single row bypasses it.
void packed_quad_forms(const double* A, int n, const double* X, int m, double* out, double* work,
                       int accumulate) {
    if (n < 1 || m < 1) return;
    if (m == 1) {
        const double s = packed_quad_form(X, A, n, 1);
        out[0] = accumulate ? out[0] + s : s;
        return;
    }
    for (int i = 0; i < m; ++i) {
        const double* xi = X + static_cast<std::int64_t>(i) * n;
        // A x_i is formed once and reused for each j up to i, so only a dot product remains per
        // pair.
        for (int r = 0; r < n; ++r) work[r] = dot_packed_row(A + row0(r), r, xi, n);
        for (int j = 0; j <= i; ++j) {
            const double s = dot_product(work, X + static_cast<std::int64_t>(j) * n, n);
            double& o = out[row0(i) + j];
            o = accumulate ? o + s : s;
        }
    }
}

double packed_trace(const double* A, int n) {
    double s = 0.0;
    for (int i = 0; i < n; ++i) s += A[row0(i) + i];
    return s;
}

// Each off-diagonal product occurs twice in the full trace but is stored once. For A = {1, 2, 3}
// and B = {4, 5, 6}, diag = 22 and off = 10, giving 42.
double packed_trace_product(const double* A, const double* B, int n) {
    double diag = 0.0, off = 0.0;
    for (int i = 0; i < n; ++i) {
        const std::int64_t r = row0(i);
        for (int j = 0; j < i; ++j) off += A[r + j] * B[r + j];
        diag += A[r + i] * B[r + i];
    }
    return diag + 2.0 * off;
}

// Reads each stored element once and doubles the part left of the diagonal. With x = (1, 1) and A
// = {1, 2, 3} the rows add 1 and 2·2 + 3 = 7, giving 8. The stride lets x be a column of a matrix
// stored by rows.
double packed_quad_form(const double* x, const double* A, int n, int stride) {
    double sum = 0.0;
    for (int i = 0; i < n; ++i) {
        const double* row = A + row0(i);
        double t = 0.0;
        for (int j = 0; j < i; ++j) t += row[j] * x[static_cast<std::int64_t>(j) * stride];
        const double xi = x[static_cast<std::int64_t>(i) * stride];
        sum += xi * (2.0 * t + row[i] * xi);
    }
    return sum;
}

// B is full and need not be symmetric. A zero in x skips its row, so that row's contents cannot
// affect the sum.
double dense_quad_form(const double* x, const double* B, int n, int stride) {
    double sum = 0.0;
    for (int i = 0; i < n; ++i) {
        const double xi = x[static_cast<std::int64_t>(i) * stride];
        if (xi == 0.0) continue;
        sum += xi * dot_product_strided(x, stride, B + static_cast<std::int64_t>(i) * n,
                                        static_cast<std::uint64_t>(n));
    }
    return sum;
}

// This is the trace of X' A X for an n x m X: column c starts at X + c and its elements lie m
// apart.
double packed_quad_form_sum(const double* X, const double* A, int n, int m) {
    double s = 0.0;
    for (int c = 0; c < m; ++c) s += packed_quad_form(X + c, A, n, m);
    return s;
}

double packed_bilinear_form(const double* x, const double* y, const double* A, int n) {
    double s = 0.0;
    for (int i = 0; i < n; ++i) {
        if (x[i] == 0.0) continue;
        s += x[i] * dot_packed_row(A + row0(i), i, y, n);
    }
    return s;
}

double packed_bilinear_strided(const double* v, const double* x, const double* A, int n, int incv,
                               int incx) {
    double s = 0.0;
    for (int i = 0; i < n; ++i) {
        const double vi = v[static_cast<std::int64_t>(i) * incv];
        if (vi == 0.0) continue;
        s += vi * dot_packed_row_strided(A + row0(i), i, x, incx, static_cast<std::uint32_t>(n));
    }
    return s;
}

// y must not overlap x, because later rows still read x after y[i] is written. The stride applies
// to x only.
void packed_times_vector_strided(const double* x, const double* A, double* y, int stride, int n) {
    for (int i = 0; i < n; ++i)
        y[i] = dot_packed_row_strided(A + row0(i), i, x, stride, static_cast<std::uint32_t>(n));
}

// Forms P A P' for an r x n P, as a packed r x r result. out must not overlap P or A, which are
// read until the end.
void packed_congruence(const double* P, const double* A, double* out, int r, int n, int factor) {
    if (r < 1 || n < 1) return;
    // A p_t once per row t of P, then its products with the rows s >= t: the
    // same sums, term by term, as forming A p_t again for every s.
    std::vector<double> w(static_cast<std::size_t>(n));
    for (int t = 0; t < r; ++t) {
        const double* pt = P + static_cast<std::int64_t>(t) * n;
        for (int i = 0; i < n; ++i) w[static_cast<std::size_t>(i)] = dot_packed_row(A + row0(i), i, pt, n);
        // Starting at s = t visits each element of the lower triangle exactly once, so an
        // accumulating factor is applied once.
        for (int s = t; s < r; ++s) {
            const double* ps = P + static_cast<std::int64_t>(s) * n;
            double sum = 0.0;
            for (int i = 0; i < n; ++i) {
                if (ps[i] == 0.0) continue;
                sum += ps[i] * w[static_cast<std::size_t>(i)];
            }
            store(out + row0(s) + t, sum, factor);
        }
    }
}

// Forms P' A P for an n x m P, whose columns are read with stride m. work holds A times column i,
// n elements, while row i of the result is filled.
void packed_congruence_t(const double* P, const double* A, double* out, int n, int m, double* work,
                         int factor) {
    if (n < 1 || m < 1) return;
    for (int i = 0; i < m; ++i) {
        for (int r = 0; r < n; ++r)
            work[r] =
                dot_packed_row_strided(A + row0(r), r, P + i, m, static_cast<std::uint32_t>(n));
        for (int j = 0; j <= i; ++j)
            store(out + row0(i) + j,
                  dot_product_strided(P + j, m, work, static_cast<std::uint64_t>(n)), factor);
    }
}

// Replaces A by L A L'. work takes the full n x n product L A, and row i of L contributes only its
// i + 1 elements up to the diagonal.
void lower_congruence_inplace(const double* L, double* A, int n, double* work) {
    if (n < 1) return;
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j)
            work[static_cast<std::int64_t>(i) * n + j] =
                dot_packed_row(A + row0(j), j, L + row0(i), i + 1);
    // This must wait until work is complete, since it overwrites the A that the first pass reads.
    // The result is symmetric, so j stops at i.
    for (int i = 0; i < n; ++i)
        for (int j = 0; j <= i; ++j)
            A[row0(i) + j] =
                dot_product(work + static_cast<std::int64_t>(i) * n, L + row0(j), j + 1);
}

void lower_congruence_profiled(const double* L, double* A, int n, double* work,
                               const std::int32_t* profile) {
    if (n < 1) return;
    for (int i = 0; i < n; ++i) {
        // profile[i] counts the elements of row i in use, ending at the diagonal. For i = 5 and
        // profile 3 these are columns 3 to 5; anything further left is taken as zero and not read.
        const int lo = i - profile[i] + 1;
        const double* li = L + row0(i);
        for (int j = 0; j < n; ++j) {
            double s = 0.0;
            // The index picks the stored mirror when (k, j) lies above the diagonal.
            for (int k = lo; k <= i; ++k) s += li[k] * A[k >= j ? row0(k) + j : row0(j) + k];
            work[static_cast<std::int64_t>(i) * n + j] = s;
        }
    }
    for (int i = 0; i < n; ++i)
        for (int j = 0; j <= i; ++j) {
            const int lo = j - profile[j] + 1;
            A[row0(i) + j] = dot_product(work + static_cast<std::int64_t>(i) * n + lo,
                                         L + row0(j) + lo, profile[j]);
        }
}

// Replaces A by L' A L, with the n x n product L' A in work. Row i of L' is column i of L, which
// is zero above the diagonal, so k starts at i.
void lower_t_congruence_inplace(const double* L, double* A, int n, double* work) {
    if (n < 1) return;
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            double s = 0.0;
            for (int k = i; k < n; ++k) s += L[row0(k) + i] * A[k >= j ? row0(k) + j : row0(j) + k];
            work[static_cast<std::int64_t>(i) * n + j] = s;
        }
    for (int i = 0; i < n; ++i)
        for (int j = 0; j <= i; ++j)
            A[row0(i) + j] =
                lower_column_dot(L + row0(j) + j, j, work + static_cast<std::int64_t>(i) * n, n);
}

void lower_t_congruence_profiled(const double* L, double* A, int n, double* work,
                                 const std::int32_t* profile) {
    if (n < 1) return;
    // Column c of L is walked down from (c,c) and stops at the first row whose
    // profile does not reach column c.
    auto column_end = [&](int c) {
        // The diagonal is counted without a test, so the end is at least c + 1. With profile {1,
        // 2, 3, 1}, column 0 passes rows 1 and 2 and stops at row 3, giving 3.
        int k = c + 1;
        while (k < n && k - profile[k] + 1 <= c) ++k;
        return k;
    };
    for (int i = 0; i < n; ++i) {
        const int end = column_end(i);
        for (int j = 0; j < n; ++j) {
            double s = 0.0;
            for (int k = i; k < end; ++k)
                s += L[row0(k) + i] * A[k >= j ? row0(k) + j : row0(j) + k];
            work[static_cast<std::int64_t>(i) * n + j] = s;
        }
    }
    // Columns are the outer loop here so that column_end runs once per column. A may be
    // overwritten now because only work and L are read.
    for (int j = 0; j < n; ++j) {
        const int end = column_end(j);
        for (int i = j; i < n; ++i) {
            const double* w = work + static_cast<std::int64_t>(i) * n;
            double s = 0.0;
            for (int k = j; k < end; ++k) s += w[k] * L[row0(k) + j];
            A[row0(i) + j] = s;
        }
    }
}

// Replaces Q by P Q P for symmetric P and Q, with work holding the n x n product P Q.
void packed_sandwich_inplace(const double* P, double* Q, int n, double* work) {
    if (n < 1) return;
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j)
            work[static_cast<std::int64_t>(i) * n + j] =
                packed_rows_dot(P + row0(i), i, Q + row0(j), j, n);
    // P Q is not symmetric in general, which is why work is kept in full; multiplying by P again
    // restores symmetry, so the lower triangle suffices.
    for (int i = 0; i < n; ++i)
        for (int j = 0; j <= i; ++j)
            Q[row0(i) + j] =
                dot_packed_row(P + row0(j), j, work + static_cast<std::int64_t>(i) * n, n);
}

}  // namespace ovr::numeric
