// Products of packed, triangular and dense matrices; the triangular inverse.
#include <cmath>
#include <cstdint>

#include "common/numeric/blas_wrappers.h"
#include "common/numeric/packed_kernels.h"
#include "common/numeric/vector_kernels.h"

namespace ovr::numeric {
namespace {

// The arithmetic is 64-bit because i * (i + 1) no longer fits in 32 bits from i = 46341 on.
inline std::int64_t row0(std::int64_t i) { return i * (i + 1) / 2; }
inline double sym(const double* A, std::int64_t i, std::int64_t j) {
    return i >= j ? A[row0(i) + j] : A[row0(j) + i];
}

}  // namespace

// Entry (i, j) of L L' needs entries 0..j of rows i and j as they were before the call. Going from
// the last row up, and from the diagonal leftwards within a row, overwrites an entry after its
// last use. Either loop run forwards would read finished products as input.
void lower_times_lower_t_inplace(double* L, int n) {
    for (int i = n - 1; i >= 0; --i)
        for (int j = i; j >= 0; --j) L[row0(i) + j] = dot_product(L + row0(i), L + row0(j), j + 1);
}

// Entry (i, j) of L'L sums over rows k >= i, so rows are finished from the top and the rows below
// still hold L. Within row i the diagonal is needed for every j and is replaced last.
void lower_t_times_lower_inplace(double* L, int n) {
    for (int i = 0; i < n; ++i)
        for (int j = 0; j <= i; ++j) {
            double s = 0.0;
            for (int k = i; k < n; ++k) s += L[row0(k) + i] * L[row0(k) + j];
            L[row0(i) + j] = s;
        }
}

// Gauss-Jordan elimination, one pivot at a time. Until its own pivot comes, a row holds its part
// of the inverse with the sign reversed, which is why row i is scaled by -1 / d. For rows (2) and
// (4, 5), pivot 0 leaves 0.5 and 4 / 2 = 2, then pivot 1 gives 2 * -1 / 5 = -0.4 and 0.2. work
// needs n entries.
int lower_invert_inplace(double* L, int n, double* work, double tolerance) {
    for (int i = 0; i < n; ++i) {
        double* row = L + row0(i);
        // work: row i, (i,0)..(i,i), then the column below, (i+1,i)..(n-1,i).
        for (int j = 0; j <= i; ++j) work[j] = row[j];
        for (int k = i + 1; k < n; ++k) work[k] = L[row0(k) + i];
        const double d = row[i];
        // With tolerance 0 an exactly zero pivot is still refused. On return 1 the rows above i
        // are already changed, so L no longer holds its input.
        if (tolerance >= std::fabs(d)) return 1;
        for (int k = i + 1; k < n; ++k) {
            double* rk = L + row0(k);
            const double lki = work[k];
            for (int j = 0; j < i; ++j) rk[j] -= lki * work[j] / d;
        }
        scale_vector(row, row, i, -1.0 / d);
        row[i] = 1.0 / d;
        for (int k = i + 1; k < n; ++k) L[row0(k) + i] /= d;
    }
    return 0;
}

// The product of two symmetric matrices is in general not symmetric, so all n x n entries are
// formed. Column j of B is read as its row j.
void packed_product_dense(const double* A, const double* B, double* out, int n) {
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j)
            out[static_cast<std::int64_t>(i) * n + j] =
                packed_rows_dot(A + row0(i), i, B + row0(j), j, n);
}

void packed_square(const double* A, double* out, int n) {
    for (int i = 0; i < n; ++i)
        for (int j = 0; j <= i; ++j)
            out[row0(i) + j] = packed_rows_dot(A + row0(i), i, A + row0(j), j, n);
}

// A B + B A equals its own transpose, so the lower triangle is enough.
void packed_sym_product(const double* A, const double* B, double* out, int n) {
    for (int i = 0; i < n; ++i)
        for (int j = 0; j <= i; ++j)
            out[row0(i) + j] = packed_rows_dot(A + row0(i), i, B + row0(j), j, n) +
                               packed_rows_dot(B + row0(i), i, A + row0(j), j, n);
}

void packed_times_lower(const double* A, const double* L, double* out, int n) {
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            double s = 0.0;
            // The sum starts at k = j because L(k, j) is zero above the diagonal.
            for (int k = j; k < n; ++k) s += sym(A, i, k) * L[row0(k) + j];
            out[static_cast<std::int64_t>(i) * n + j] = s;
        }
}

void packed_times_dense(const double* A, const double* X, double* out, int n, int m) {
    for (int i = 0; i < n; ++i)
        for (int c = 0; c < m; ++c)
            out[static_cast<std::int64_t>(i) * m + c] =
                dot_packed_row_strided(A + row0(i), i, X + c, m, static_cast<std::uint32_t>(n));
}

// Row i of L has i + 1 stored entries. X is stored by rows, so its column c is read with stride m.
// out must not overlap X, whose first row is read again for each row of L.
void lower_times_dense(const double* L, const double* X, double* out, int n, int m) {
    for (int i = 0; i < n; ++i)
        for (int c = 0; c < m; ++c)
            out[static_cast<std::int64_t>(i) * m + c] =
                dot_product_strided(X + c, m, L + row0(i), static_cast<std::uint64_t>(i + 1));
}

void dense_times_packed(const double* X, const double* A, double* out, int r, int n) {
    for (int s = 0; s < r; ++s)
        for (int j = 0; j < n; ++j)
            out[static_cast<std::int64_t>(s) * n + j] =
                dot_packed_row(A + row0(j), j, X + static_cast<std::int64_t>(s) * n, n);
}

void dense_times_lower(const double* X, const double* L, double* out, int r, int n) {
    for (int s = 0; s < r; ++s)
        for (int j = 0; j < n; ++j)
            out[static_cast<std::int64_t>(s) * n + j] =
                lower_column_dot(L + row0(j) + j, j, X + static_cast<std::int64_t>(s) * n, n);
}

void dense_times_lower_t(const double* X, const double* L, double* out, int r, int n) {
    for (int s = 0; s < r; ++s)
        for (int j = 0; j < n; ++j)
            out[static_cast<std::int64_t>(s) * n + j] =
                dot_product(X + static_cast<std::int64_t>(s) * n, L + row0(j), j + 1);
}

void dense_multiply(const double* A, const double* B, double* out, int r, int k, int c) {
    if (r < 1 || c < 1) return;
    // With no inner dimension the product is an empty sum, so out is set to zero without calling
    // BLAS.
    if (k < 1) {
        for (std::int64_t i = 0; i < static_cast<std::int64_t>(r) * c; ++i) out[i] = 0.0;
        return;
    }
    blas::dgemm(blas::Layout::RowMajor, blas::Trans::No, blas::Trans::No, r, c, k, 1.0, A, k, B, c,
                0.0, out, c);
}

void transpose_copy(const double* src, double* dst, int r, int c) {
    if (r < 1 || c < 1) return;
    const std::int64_t total = static_cast<std::int64_t>(r) * c;
    if (src != dst) {
        for (int i = 0; i < r; ++i)
            for (int j = 0; j < c; ++j)
                dst[static_cast<std::int64_t>(j) * r + i] =
                    src[static_cast<std::int64_t>(i) * c + j];
        return;
    }
    // In place: follow the permutation cycles, each from its smallest index.
    auto next = [&](std::int64_t p) { return (p % c) * r + p / c; };
    // next(p) is where the entry at p belongs after transposition. For a 2 x 3 matrix the entries
    // move 1 to 2 to 4 to 3 to 1. The walk from start stops at the first index not above it: a
    // smaller one means this cycle was already rotated, and rotating it again would spoil it.
    for (std::int64_t start = 0; start < total; ++start) {
        std::int64_t p = next(start);
        while (p > start) p = next(p);
        if (p != start) continue;
        double carried = dst[start];
        p = next(start);
        while (p != start) {
            const double t = dst[p];
            dst[p] = carried;
            carried = t;
            p = next(p);
        }
        dst[start] = carried;
    }
}

// Adds X'X to the lower triangle already in out, one row of X at a time, so the caller sets the
// starting values.
void cross_product_packed(const double* X, int r, int n, double* out) {
    for (int s = 0; s < r; ++s) {
        const double* xs = X + static_cast<std::int64_t>(s) * n;
        for (int i = 0; i < n; ++i) {
            if (xs[i] == 0.0) continue;
            blas::daxpy(i + 1, xs[i], xs, 1, out + row0(i), 1);
        }
    }
}

void packed_add_row_gram(const double* P, int m, int n, double* out) {
    for (int i = 0; i < m; ++i)
        for (int j = 0; j <= i; ++j)
            out[row0(i) + j] += dot_product(P + static_cast<std::int64_t>(i) * n,
                                            P + static_cast<std::int64_t>(j) * n, n);
}

// Returns 0 when a is zero and A is left as it was, otherwise 1, also for an empty x.
int packed_rank1_update(const double* x, int n, double a, double* A) {
    if (n < 1) return 1;
    if (a == 0.0) return 0;
    for (int i = 0; i < n; ++i) {
        if (x[i] == 0.0) continue;
        blas::daxpy(i + 1, a * x[i], x, 1, A + row0(i), 1);
    }
    return 1;
}

int packed_add_outer(const double* x, int n, double* A) {
    for (int i = 0; i < n; ++i) {
        if (x[i] == 0.0) continue;
        blas::daxpy(i + 1, x[i], x, 1, A + row0(i), 1);
    }
    return 1;
}

void dense_rank1_update(const double* x, const double* y, double* A, int m, int c) {
    for (int i = 0; i < m; ++i) {
        if (x[i] == 0.0) continue;
        blas::daxpy(c, x[i], y, 1, A + static_cast<std::int64_t>(i) * c, 1);
    }
}

// Inverse of lower_tri_index for the lower triangle: k = 4 gives the estimate 2.37, so row 2, and
// column 4 - 3 = 1. The two loops correct an estimate that rounding in the square root has put in
// a neighbouring row. row and col may be null.
std::int64_t packed_index_to_row_col(std::int64_t k, std::int64_t* col, std::int64_t* row) {
    std::int64_t i =
        static_cast<std::int64_t>((std::sqrt(8.0 * static_cast<double>(k) + 1.0) - 1.0) / 2.0);
    while (row0(i + 1) <= k) ++i;
    while (i > 0 && row0(i) > k) --i;
    if (row != nullptr) *row = i;
    if (col != nullptr) *col = k - row0(i);
    return i;
}

std::int64_t lower_tri_index(std::int64_t i, std::int64_t j) {
    const std::int64_t lo = i < j ? i : j, hi = i < j ? j : i;
    return lo + hi * (hi + 1) / 2;
}

}  // namespace ovr::numeric
